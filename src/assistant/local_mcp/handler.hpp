#pragma once
// What the local MCP endpoint answers: the server information, the session's tools and
// the calls of them in the caller's run, and fixed answers to everything else.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "assistant/local_mcp/registry.hpp"
#include "util/cancel.hpp"
#include "util/task.hpp"

namespace vexa::assistant::local_mcp {

using json = nlohmann::json;

inline constexpr std::string_view kLocalMcpInstructions =
    "Use only these VEXA MCP tools. Do not use CLI-native filesystem or shell tools.";

// The protocol version answered to a client that asked for `requested`: the one it asked
// for when we speak it, else our latest.
std::string local_mcp_protocol_version(std::optional<std::string> requested);
// The "initialize" result for a client that asked for `requested`.
json local_mcp_server_info(std::optional<std::string> requested);

// What the endpoint needs to answer one request.
struct McpRequest {
  AppServices& app;
  const detail::BindingRegistry& bindings;
  std::optional<std::string> authorization;  // the first Authorization header
  CancellationToken cancelled;               // the client cancelled this request
  // The message's first number past the range of a double (it read as null): the request
  // is refused, a tool call once it is authorized.
  std::optional<std::string> out_of_range = {};
};

// The answer to one JSON-RPC request (a whole response object with its id).
rt::Task<json> answer_local_mcp_request(const McpRequest& request, json message);

// One call in the binding's run, raced against the run's cancellation and the binding's
// end: the router's result, or "run cancelled", "run ended before this tool call
// completed", "Assistant session not found: <id>", or the router's error text.
rt::Task<ToolResult> await_local_mcp_tool_result(AppServices& app, const BindingEntry& entry, std::string name,
                                                 json arguments);

// The "tools/call" result for a tool's outcome.
json local_mcp_tool_result(const ToolResult& outcome);

}  // namespace vexa::assistant::local_mcp
