/*
 * Works out the parts of an interactive workspace session: the connections on offer, the context
 * to store, the matching stored session, and a one-line text preview. The context merges the
 * workspace scope, an optional automation profile and the previously stored context. The
 * comparison then lets a caller skip the write when both contexts serialise to the same JSON. Only
 * the session lookup reads the database.
 */
#include "workspace/session_context.hpp"

#include <algorithm>

#include "assistant/repository/sessions.hpp"
#include "config/provider_connection.hpp"
#include "json/codec.hpp"
#include "util/utf8.hpp"

namespace vexa::workspace {
namespace ar = assistant::records;

SessionConnectionOptions collect_session_connection_options(const config::AppConfig& app, const WorkspaceScope& scope) {
  // Pointers to the configuration's own elements rather than copies, because the search for
  // `chosen` below compares addresses, not ids.
  std::vector<const config::ProviderConnection*> kept;
  for (const auto& c : app.provider_connections)
    if (c.enabled) kept.push_back(&c);
  SessionConnectionOptions out;
  const auto* chosen = config::agent_provider_connection(app.provider_connections, scope.provider_connection_ids);
  // Without a connection for the agent, the result stays wholly empty, even if some connections
  // are enabled.
  if (!chosen) return out;
  auto preferred = std::find(kept.begin(), kept.end(), chosen);
  // Moves one element to the front and keeps the order of the rest: A, B, C with C chosen becomes
  // C, A, B.
  std::rotate(kept.begin(), preferred, preferred + 1);
  for (const auto* c : kept) {
    out.provider_connection_ids.push_back(c->id);
    out.provider_connection_names.push_back(c->name);
  }
  out.provider_connection_id = kept.front()->id;
  return out;
}

ar::SessionContext build_workspace_session_context(const WorkspaceScope& scope,
                                                   const std::optional<ar::AssistantSession>& stored,
                                                   std::vector<ar::WorkspaceAgentSummary> roster,
                                                   const std::optional<AgentAutomationProfile>& profile) {
  ar::SessionContext c;
  c.tool_scopes = scope.tool_scopes;
  // A profile makes the scope's selection replace the stored server list. Without one the stored
  // list is kept, less what the scope disables: stored a, b, c with b disabled gives a, c.
  if (profile) {
    c.mcp_server_ids = scope.selected_mcp_server_ids;
  } else if (stored) {
    for (const auto& id : stored->context.mcp_server_ids)
      if (std::find(scope.disabled_mcp_server_ids.begin(), scope.disabled_mcp_server_ids.end(), id) ==
          scope.disabled_mcp_server_ids.end())
        c.mcp_server_ids.push_back(id);
  }
  c.execution = profile ? profile->execution : scope.execution;
  c.workspace_agents = std::move(roster);
  if (stored) {
    c.space_id = stored->context.space_id;
    c.room_id = stored->context.room_id;
    ar::carry_cli_session(c, stored->context);
    c.inter_agent_call = stored->context.inter_agent_call;
  }
  c.workspace_id = scope.workspace_id;
  if (profile) c.automation_id = profile->id;
  if (scope.root_path) c.agent_workspace_id = scope.workspace_id;
  // The scope's agent name wins over the profile's, while `automation_id` above still comes from
  // the profile.
  if (scope.agent_name) c.automation_name = scope.agent_name;
  else if (profile) c.automation_name = profile->name;
  return c;
}

bool session_context_eq(const ar::SessionContext& a, const ar::SessionContext& b) {
  // The record's one writer covers every member in declaration order; absent optional
  // members are left out on both sides alike.
  return json::to_compact(a) == json::to_compact(b);
}

Result<std::optional<ar::AssistantSession>> find_workspace_session(db::Connection& c, const WorkspaceScope& scope,
                                                                   const std::optional<std::string>& default_agent_id) {
  if (!default_agent_id) return std::optional<ar::AssistantSession>();
  auto sessions = assistant::repository::list_non_task_assistant_sessions(c);
  if (!sessions) return fail(sessions.error());
  return find_workspace_main_session(*sessions, *default_agent_id, scope.workspace_id);
}

std::optional<std::string> preview_first_line(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (true) {
    // On the last line `nl` is npos and substr takes all that remains; if that is blank too, there
    // is no preview.
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_white_space(line);
    if (!line.empty()) {
      if (utf8_length(line) <= PREVIEW_MAX_CHARS) return std::string(line);
      // Finds the byte where character 241 starts, so the cut never splits a UTF-8 sequence. Bytes
      // of the form 10xxxxxx continue a character and are not counted: after 240 two-byte
      // characters, `end` stops at 480.
      std::size_t chars = 0, end = 0;
      for (; end < line.size(); ++end) {
        if ((static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) continue;
        if (chars == PREVIEW_MAX_CHARS) break;
        ++chars;
      }
      return std::string(line.substr(0, end)) + "...";
    }
    if (nl == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(nl + 1);
  }
}

}  // namespace vexa::workspace
