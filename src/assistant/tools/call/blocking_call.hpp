#pragma once
// Tool bodies that block (file walks, the history query) run on the blocking pool. The
// wait for one can be abandoned: a cancelled run does not wait for the body to end; it
// finishes on the pool and its result is dropped. The body must therefore own what it
// uses (copies, not references into the call).
#include <functional>

#include <nlohmann/json.hpp>

#include "util/result.hpp"
#include "util/runtime.hpp"

namespace vexa::assistant::tools {

rt::Task<Result<nlohmann::json>> run_blocking_tool(std::function<Result<nlohmann::json>()> body);

}  // namespace vexa::assistant::tools
