/*
 * Routes a tool call by its exact name to one body. `read_params` turns the JSON arguments into
 * the tool's record first, so a bad call ends with an "Invalid … params" text before any body
 * starts. The filesystem tools go through `blocking_fs` to the blocking pool, while grant, shell
 * and web tools are awaited directly as coroutines. Failures come back as the result's error.
 */
#include "assistant/tools/local_dispatch.hpp"

#include <fmt/format.h>

#include "assistant/tools/call/blocking_call.hpp"
#include "assistant/tools/files/fs_tools.hpp"
#include "assistant/tools/params/params.hpp"
#include "assistant/tools/requests/path_grant_request.hpp"
#include "assistant/tools/shell/guarded_shell.hpp"
#include "assistant/tools/web/web_fetch.hpp"
#include "assistant/tools/web/web_search.hpp"
#include "json/codec.hpp"

namespace vexa::assistant::tools {
namespace {

// g++ 12 warns wrongly about the coroutine frame's delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

template <class Params>
Result<Params> read_params(std::string_view tool, const nlohmann::json& arguments) {
  // The codec's own error is kept behind the tool name, so the caller can see which member was
  // wrong.
  auto params = json::from_json<Params>(arguments);
  if (!params) return fail(fmt::format("Invalid {} params: {}", tool, params.error()));
  return params;
}

// A filesystem body on the blocking pool, with its own copies of the call's context.
template <class Params>
boost::asio::awaitable<ToolResult> blocking_fs(std::string_view tool, const ToolContext& context,
                                               const nlohmann::json& arguments,
                                               Result<nlohmann::json> (*body)(const ToolContext&, const Params&)) {
  // Read before the job is built, so arguments that do not fit never take up a place on the pool.
  auto params = read_params<Params>(tool, arguments);
  if (!params) co_return std::unexpected(params.error());
  // Named, not written inside the co_await: g++ 12 destroys a lambda with non-trivial
  // captures at the wrong address when it is part of a co_await operand.
  std::function<Result<nlohmann::json>()> job = [context, params = std::move(*params), body] {
    return body(context, params);
  };
  co_return co_await run_blocking_tool(std::move(job));
}

}  // namespace

// `name` and `arguments` are taken by value and live in this coroutine's frame, so the views and
// references passed down stay valid across each wait. `host` and `context` are only references:
// the caller must keep both alive until the result arrives.
boost::asio::awaitable<ToolResult> run_local_tool(const ToolHost& host, const ToolContext& context, std::string name,
                                                  nlohmann::json arguments) {
  if (name == "fs_list") co_return co_await blocking_fs<FsListParams>(name, context, arguments, &run_fs_list);
  if (name == "fs_glob") co_return co_await blocking_fs<FsGlobParams>(name, context, arguments, &run_fs_glob);
  if (name == "fs_read") co_return co_await blocking_fs<FsReadParams>(name, context, arguments, &run_fs_read);
  if (name == "fs_write") co_return co_await blocking_fs<FsWriteParams>(name, context, arguments, &run_fs_write);
  if (name == "fs_request_grant") {
    auto params = read_params<FsRequestGrantParams>(name, arguments);
    if (!params) co_return std::unexpected(params.error());
    // Only this tool and `bash_exec` receive `host.decisions`.
    co_return co_await request_path_grant(host.decisions, context, std::move(*params));
  }
  if (name == "bash_exec") {
    auto params = read_params<BashExecParams>(name, arguments);
    if (!params) co_return std::unexpected(params.error());
    co_return co_await run_guarded_shell(host.decisions, context, std::move(*params));
  }
  if (name == "web_fetch") {
    auto params = read_params<WebFetchParams>(name, arguments);
    if (!params) co_return std::unexpected(params.error());
    co_return co_await web_fetch(std::move(*params));
  }
  if (name == "web_search") {
    auto params = read_params<WebSearchParams>(name, arguments);
    if (!params) co_return std::unexpected(params.error());
    co_return co_await web_search(std::move(*params));
  }
  // Reached when no name matched exactly; "FS_READ", for example, ends here because the comparison
  // is case-sensitive.
  co_return std::unexpected(fmt::format("Unknown local tool: {}", name));
}

#pragma GCC diagnostic pop

}  // namespace vexa::assistant::tools
