// Precompiled for the parser units of the fuzz build (fuzz/CMakeLists.txt).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/runtime.hpp"
