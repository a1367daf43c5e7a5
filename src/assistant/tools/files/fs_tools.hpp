#pragma once
// The four filesystem tools: a window of a text file, a whole-file write, a folder listing
// and a glob across the agent's roots. Each takes its checked parameters and returns the
// result object or the error text the model sees. They block; callers run them off the
// event loop.
#include <nlohmann/json.hpp>

#include "assistant/tools/call/context.hpp"
#include "assistant/tools/params/params.hpp"
#include "util/result.hpp"

namespace vexa::assistant::tools {

inline constexpr std::uint64_t kFsReadDefaultLimit = 20000;
inline constexpr std::uint64_t kFsReadMaxLimit = 200000;
inline constexpr std::uint64_t kFsListDefaultLimit = 200;
inline constexpr std::uint64_t kFsListMaxLimit = 2000;

Result<nlohmann::json> run_fs_read(const ToolContext& context, const FsReadParams& params);
Result<nlohmann::json> run_fs_write(const ToolContext& context, const FsWriteParams& params);
Result<nlohmann::json> run_fs_list(const ToolContext& context, const FsListParams& params);
Result<nlohmann::json> run_fs_glob(const ToolContext& context, const FsGlobParams& params);

}  // namespace vexa::assistant::tools
