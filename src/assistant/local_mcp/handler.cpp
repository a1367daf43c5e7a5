/*
 * Answers the endpoint's JSON-RPC requests, chosen by method name. The handshake, ping and the
 * empty lists are answered without a binding; tools/list and tools/call first find the caller's
 * binding by its bearer token, then load that binding's session from the database for each
 * request. A tool call passes through two races: the outer one against the client's cancellation
 * of the request, the inner one against the run's cancellation and the end of the binding. What
 * the router returns is then wrapped as a tools/call result.
 */
#include "assistant/local_mcp/handler.hpp"

#include "assistant/decisions/pending_requests.hpp"
#include "assistant/repository/async.hpp"
#include "assistant/services/app_services.hpp"
#include "assistant/tools/mcp/mcp_discovery.hpp"
#include "assistant/tools/offered.hpp"
#include "assistant/tools/router.hpp"
#include "json/bounded.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/session.hpp"
#include "util/runtime.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::local_mcp {

namespace rpc = mcp::jsonrpc;

namespace {

std::shared_ptr<const ToolRouter> router_of(const LocalMcpBinding& b) {
  return b.tools ? b.tools : tools::builtin_tool_router();
}

json listed_tool(tools::McpToolListing t) {
  // Clients refuse a tool whose schema is not typed as an object (the protocol asks for it).
  if (!t.input_schema.contains("type")) t.input_schema["type"] = "object";
  return json{{"annotations", json{{"openWorldHint", t.open_world_hint}}},
              {"description", std::move(t.description)},
              {"inputSchema", std::move(t.input_schema)},
              {"name", std::move(t.name)},
              {"title", std::move(t.title)}};
}

rt::Task<std::expected<json, json>> list_local_mcp_tools(const McpRequest& request) {
  auto entry = authorize_local_mcp_request(request.bindings, request.authorization);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  // A reference into this coroutine's own copy of the entry, so it stays valid across the awaits
  // below even if the lease ends and the registry drops its entry meanwhile.
  const auto& binding = entry->binding;
  auto session = co_await repository::load_assistant_session(binding.db, binding.session_id);
  if (!session) co_return std::unexpected(rpc::error_object(rpc::kInternalError, std::move(session.error().text)));
  // Two levels: the outer result fails when the load itself failed, the inner one is empty when
  // the load worked but there is no such session.
  if (!*session) co_return std::unexpected(rpc::error_object(rpc::kInvalidRequest, "assistant session not found"));
  auto mcp_tools = co_await discover_session_mcp_tools(request.app, **session, binding.run_id);
  auto definitions = router_of(binding)->build_tool_definitions((*session)->context, mcp_tools);
  json tools = json::array();
  for (auto& t : tools::tool_defs_to_mcp_tools(std::move(definitions))) tools.push_back(listed_tool(std::move(t)));
  co_return json{{"tools", std::move(tools)}};
}

rt::Task<std::expected<json, json>> begin_local_mcp_tool_call(const McpRequest& request, json params) {
  auto entry = authorize_local_mcp_request(request.bindings, request.authorization);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  // Once authorized, every failure is a tool result, a malformed call too; nothing runs then.
  auto refuse = [](std::string text) { return local_mcp_tool_result(fail(ErrorKind::InvalidInput, std::move(text))); };
  auto name = params.find("name");
  if (name == params.end() || !name->is_string()) co_return refuse("tools/call needs a tool name");
  // The number past the range was read as null, so running the tool would hand it a changed
  // argument. The refusal comes after the name check because its text names the tool.
  if (request.out_of_range)
    co_return refuse(vexa::json::tool_arguments_out_of_range(name->get<std::string>(), *request.out_of_range));
  json arguments = json::object();
  // Missing or null arguments count as an empty object; an array, string or number is refused.
  if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) {
    if (!a->is_object()) co_return refuse("tools/call arguments must be an object");
    arguments = std::move(*a);
  }
  // When the client's cancellation wins, the outcome is empty and a Cancelled error is answered
  // instead of the tool's result.
  auto outcome = co_await rt::race(
      await_local_mcp_tool_result(request.app, *entry, name->get<std::string>(), std::move(arguments)),
      request.cancelled);
  if (!outcome) co_return local_mcp_tool_result(fail(ErrorKind::Cancelled, "MCP request cancelled"));
  co_return local_mcp_tool_result(*outcome);
}

}  // namespace

std::string local_mcp_protocol_version(std::optional<std::string> requested) {
  // A version we do not speak is not an error: the client gets our own version back and can decide
  // whether to go on.
  if (requested && mcp::detail::is_supported_version(*requested)) return std::move(*requested);
  return std::string(mcp::detail::kProtocolVersion);
}

json local_mcp_server_info(std::optional<std::string> requested) {
  return json{{"capabilities", json{{"tools", json::object()}}},
              {"instructions", kLocalMcpInstructions},
              {"protocolVersion", local_mcp_protocol_version(std::move(requested))},
              {"serverInfo", json{{"name", "vexa"}, {"version", "1.0.0"}}}};
}

json local_mcp_tool_result(const ToolResult& outcome) {
  // A failure becomes an object too: the error text "run cancelled" gives {"error":"run
  // cancelled"} with isError true, and that object also lands in structuredContent. The text is
  // dumped before the payload is moved.
  json payload = outcome ? *outcome : json{{"error", outcome.error().text}};
  json result{{"content", json::array({json{{"text", payload.dump()}, {"type", "text"}}})},
              {"isError", !outcome.has_value()}};
  // The protocol allows only an object here; other results travel as the text alone.
  if (payload.is_object()) result["structuredContent"] = std::move(payload);
  return result;
}

// Both app and entry are held by reference across suspensions, so the caller must keep them alive
// until the task ends; begin_local_mcp_tool_call keeps its entry in its own frame while it awaits.
rt::Task<ToolResult> await_local_mcp_tool_result(AppServices& app, const BindingEntry& entry, std::string name,
                                                 json arguments) {
  const auto& b = entry.binding;
  // Checked before the load, so that a cancelled run costs no database read.
  if (b.run_cancel.is_cancelled()) co_return fail(ErrorKind::Cancelled, "run cancelled");
  auto session = co_await repository::load_assistant_session(b.db, b.session_id);
  if (!session) co_return std::unexpected(std::move(session.error()));
  if (!*session) co_return fail(ErrorKind::NotFound, "Assistant session not found: " + b.session_id);
  const auto& c = (*session)->context;
  std::optional<std::filesystem::path> agent_root;
  if (c.agent_workspace_id && app.workspace_registry)
    agent_root = find_workspace_entry(*app.workspace_registry, *c.agent_workspace_id);
  // The call's own token: a request the agent gives up withdraws what it asked the user
  // and ends this call, not the whole run.
  ToolCallContext context =
      make_tool_call_context(b.session_id, b.run_id, {}, b.run_cancel.child(), c, std::move(agent_root), b.shared);
  ToolHost host{app, b.db, decisions::decision_services(app)};
  auto router = router_of(b);
  // Loading the session may have suspended for a while, so the run is checked again, and the
  // binding's end with it, before the router is given the call.
  if (b.run_cancel.is_cancelled()) co_return fail(ErrorKind::Other, std::string("run cancelled"));
  if (entry.ended.is_cancelled())
    co_return fail(ErrorKind::Other, std::string("run ended before this tool call completed"));
  auto r = co_await rt::first_of(router->route_tool_call(host, context, std::move(name), std::move(arguments)),
                                 rt::wait_cancelled(b.run_cancel), rt::wait_cancelled(entry.ended));
  // The index follows the order of the arguments above: 0 is the router, 1 the run's cancellation,
  // 2 the binding's end. Reordering the tasks means reordering these cases.
  switch (r.index()) {
    case 0: co_return std::get<0>(std::move(r));
    case 1: co_return fail(ErrorKind::Other, std::string("run cancelled"));
    default: co_return fail(ErrorKind::Other, std::string("run ended before this tool call completed"));
  }
}

// The message must be a JSON object, since value() throws on other types.
rt::Task<json> answer_local_mcp_request(const McpRequest& request, json message) {
  json id = message.value("id", json());
  std::string method = rpc::method_of(message);
  // Params that are missing or not an object, such as an array, are treated as empty.
  json params = json::object();
  // Moved, not copied: a call's arguments may be megabytes.
  if (auto p = message.find("params"); p != message.end() && p->is_object()) params = std::move(*p);
  // Moves the id into the response, so it can be called only once per request; each path below
  // returns with it at once.
  auto answer = [&](std::expected<json, json> r) {
    return r ? rpc::result_answer(std::move(id), std::move(*r))
             : rpc::error_answer(std::move(id), std::move(r.error()));
  };
  // tools/call is let through because begin_local_mcp_tool_call refuses such a number itself,
  // after authorization and as a tool result.
  if (request.out_of_range && method != "tools/call")
    co_return answer(std::unexpected(rpc::error_object(
        rpc::kInvalidParams,
        "Invalid params: the request holds " + vexa::json::out_of_range_text(*request.out_of_range))));
  if (method == "initialize") {
    std::optional<std::string> requested;
    if (auto v = params.find("protocolVersion"); v != params.end() && v->is_string()) requested = v->get<std::string>();
    co_return answer(local_mcp_server_info(std::move(requested)));
  }
  if (method == "ping") co_return answer(json::object());
  if (method == "tools/list") co_return answer(co_await list_local_mcp_tools(request));
  if (method == "tools/call") {
    // A call that asks to run as a task is refused before authorization, as a JSON-RPC error and
    // not as a tool result.
    if (params.contains("task"))
      co_return answer(std::unexpected(rpc::error_object(rpc::kInternalError, "Task processing not implemented")));
    co_return answer(co_await begin_local_mcp_tool_call(request, std::move(params)));
  }
  // We offer no prompts, resources or completions; empty lists let clients that ask anyway carry
  // on without an error.
  if (method == "prompts/list") co_return answer(json{{"prompts", json::array()}});
  if (method == "resources/list") co_return answer(json{{"resources", json::array()}});
  if (method == "resources/templates/list") co_return answer(json{{"resourceTemplates", json::array()}});
  if (method == "completion/complete") co_return answer(json{{"completion", json{{"values", json::array()}}}});
  co_return answer(std::unexpected(rpc::error_object(rpc::kMethodNotFound, method)));
}

}  // namespace vexa::assistant::local_mcp
