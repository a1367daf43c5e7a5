/*
 * Small helpers that read or copy parts of a session's context and touch nothing but their
 * arguments.
 */
#include "assistant/records/session.hpp"

namespace vexa::assistant::records {

std::optional<std::string> session_workspace_id(const SessionContext& context) {
  if (context.workspace_id) return context.workspace_id;
  return context.agent_workspace_id;
}

RunUsage kept_total_of(const std::optional<CliSessionTotal>& kept, const std::optional<std::string>& session_id) {
  // An absent session_id never equals a kept id, so it also gives the zero total.
  if (!kept || kept->session_id != session_id) return {};
  return kept->total;
}

void carry_cli_session(SessionContext& to, const SessionContext& from) {
  to.cli_session_id = from.cli_session_id;
  to.cli_session_provider = from.cli_session_provider;
  to.cli_session_total = from.cli_session_total;
}

}  // namespace vexa::assistant::records
