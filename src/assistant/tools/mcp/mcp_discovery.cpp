/*
 * Asks the client map for the tools of the session's servers, passing each server's start state on
 * as an event, and turns the definitions into `McpTool` records; without a client map the list is
 * empty, not an error.
 */
#include "assistant/tools/mcp/mcp_discovery.hpp"

#include "assistant/events/events.hpp"
#include "assistant/services/app_services.hpp"
#include "mcp/client_map.hpp"

namespace vexa::assistant {

boost::asio::awaitable<std::vector<McpTool>> discover_session_mcp_tools(AppServices& app,
                                                                        const records::AssistantSession& session,
                                                                        const std::string& run_id) {
  std::vector<McpTool> out;
  if (!app.mcp_clients) co_return out;
  auto events = app.events;
  // `session` and `run_id` are captured by reference, so both must outlive the wait below. The
  // emit result is dropped: a lost event does not stop discovery.
  auto report = [events, &session, &run_id](const mcp::McpServerStart& s) {
    (void)emit_assistant_event(events, session, run_id,
                               records::McpServerStatus{s.server_id, s.server_name, s.state, s.error});
  };
  auto defs = co_await mcp::discover_mcp_tool_definitions(*app.mcp_clients, session.context.mcp_server_ids, report);
  for (auto& d : defs) out.push_back({"", std::move(d.name), std::move(d.description), std::move(d.input_schema)});
  co_return out;
}

}  // namespace vexa::assistant
