/*
 * Builds one workspace's summary from three reads on the same connection: the messages of its main
 * session, the task counters, then the task to show first. The message count is best effort, while
 * a failed task read ends the load with that read's error.
 */
#include "assistant/repository/workspace_summary.hpp"

#include <algorithm>

#include "assistant/repository/sessions.hpp"
#include "assistant/repository/workspace_task_queries.hpp"

namespace vexa::assistant::repository {

Result<WorkspaceSummary> load_workspace_summary(db::Connection& c, std::string_view workspace_id,
                                                std::string_view default_agent_id) {
  WorkspaceSummary out;
  // Listing and counting failures leave the count at 0.
  if (auto sessions = list_non_task_assistant_sessions(c))
    if (auto main = find_workspace_main_session(*sessions, default_agent_id, workspace_id))
      if (auto n = count_session_chain_messages(c, main->id, false)) out.message_count = std::max<std::int64_t>(*n, 0);
  auto counters = count_workspace_task_attention(c);
  if (!counters) return fail(std::move(counters.error()));
  out.running_tasks = counters->running;
  out.blocked_tasks = counters->blocked;
  out.failed_tasks = counters->failed;
  // Having no open blocked or failed task is a success with an empty optional, not an error.
  auto latest = load_latest_attention_task(c);
  if (!latest) return fail(std::move(latest.error()));
  out.latest_attention = std::move(*latest);
  return out;
}

}  // namespace vexa::assistant::repository
