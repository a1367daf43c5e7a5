// Precompiled for the library, the helper programs and the benchmarks: most units include
// these, directly or through the records and config headers. Kept in a file (not a list
// in CMakeLists.txt) so that a change here rebuilds the precompiled header.
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "assistant/records/run.hpp"
#include "config/app_config.hpp"
#include "config/capabilities.hpp"
#include "db/workspace_db.hpp"
#include "json/codec.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"
