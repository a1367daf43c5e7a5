// Precompiled for the sanitized unit tests of the fuzz build (fuzz/CMakeLists.txt).
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/runtime.hpp"
