#pragma once
// Sessions, their rotation links and the message counts of their chains. Each function
// runs on one connection (inside WorkspaceDb::run); errors are the operation's prefix and
// the database's text, or a mapper's text unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/records/session.hpp"
#include "db/connection.hpp"
#include "util/result.hpp"

namespace vexa::assistant::repository {

namespace records = vexa::assistant::records;

Result<std::optional<records::AssistantSession>> load_assistant_session(db::Connection& c, std::string_view id);
// Most recently updated first; equal times: the later inserted first.
Result<std::vector<records::AssistantSession>> list_assistant_sessions(db::Connection& c);
// The same without the sessions that a workspace task names.
Result<std::vector<records::AssistantSession>> list_non_task_assistant_sessions(db::Connection& c);

Result<records::AssistantSession> insert_assistant_session(db::Connection& c, records::SessionKind kind,
                                                           std::optional<std::string> title,
                                                           records::SessionContext context);
// Writes title, context and the caller's `updated_at`; gives back a copy of `session`.
Result<records::AssistantSession> update_assistant_session(db::Connection& c, const records::AssistantSession& session);
// Keeps `total` with the stored session's CLI session while that is still the one it names;
// the row's other members stay as stored (a run's copy of the session may be stale), and
// so does `updated_at`. Nothing is written when the row is gone or names another one.
Status keep_cli_session_total(db::Connection& c, std::string_view id, const records::CliSessionTotal& total);
Status touch_assistant_session(db::Connection& c, std::string_view id);
Status touch_assistant_session_at(db::Connection& c, std::string_view id, std::int64_t now);

Result<std::optional<std::string>> load_parent_session_id(db::Connection& c, std::string_view child_id);
// A new session continues `parent_id` after a rotation.
Status insert_session_rotation_link(db::Connection& c, std::string_view child_id, std::string_view parent_id);
// Messages of the session, or of it and every ancestor (a cycle of links ends too).
Result<std::int64_t> count_session_chain_messages(db::Connection& c, std::string_view session_id,
                                                  bool include_ancestors);

// Of the sessions whose context names the default agent and the workspace, the one with
// the greatest `updatedAt` (the later in the list on a tie): the workspace session.
std::optional<records::AssistantSession> find_workspace_main_session(
    const std::vector<records::AssistantSession>& sessions, std::string_view default_agent_id,
    std::string_view workspace_id);

// The dependent rows go with it (foreign keys cascade); the number of sessions deleted.
Result<std::int64_t> delete_assistant_session(db::Connection& c, std::string_view id);

records::SessionContext clone_session_context(const records::SessionContext& context);

}  // namespace vexa::assistant::repository
