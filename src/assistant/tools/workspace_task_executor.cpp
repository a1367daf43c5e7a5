/*
 * Runs one workspace task as an assistant run and records how it ended. The task is marked
 * running, the run is executed and awaited, and then the stored run and the session's messages are
 * read back to settle the final status, error and summary. The same task row is updated at the
 * start and at the end, and a task that does not end as completed also raises an attention event,
 * after its row is written. Results of the status updates are ignored, so a failed write does not
 * stop the task.
 */
#include "assistant/tools/workspace_task_executor.hpp"

#include "assistant/repository/async.hpp"
#include "assistant/repository/workspace_tasks.hpp"
#include "assistant/run_error.hpp"
#include "assistant/runs/owner.hpp"
#include "assistant/services.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::tools {
namespace {

namespace repo = assistant::repository;
namespace ar = assistant::records;
constexpr std::string_view kLog = "vexa_lib::tools::workspace_tasks";

// The newest non-blank text of the assistant's replies, trimmed; tool and thinking parts
// never count.
std::optional<std::string> reply_summary(const std::vector<ar::AssistantMessage>& messages) {
  // Both loops go backwards: if the last reply holds "Done" and then a blank text part, the blank
  // one is passed over and "Done" is returned. A reply with no usable text lets the search go on
  // to the one before it.
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    if (m->role != ar::MessageRole::Assistant) continue;
    for (auto p = m->content.rbegin(); p != m->content.rend(); ++p) {
      const auto* text = std::get_if<ar::TextPart>(&*p);
      if (!text) continue;
      std::string_view trimmed = trim_white_space(text->text);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return std::nullopt;
}

}  // namespace

// g++ 12 warns wrongly about the coroutine frame's delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

rt::Task<void> run_workspace_task(AppServices& app, db::WorkspaceDb db, WorkspaceTaskRun task) {
  repo::WorkspaceTaskStatusUpdate running{
      .status = ar::WorkspaceTaskStatus::Running, .session_id = task.session_id, .run_id = task.run_id};
  (void)co_await repo::update_workspace_task_status(db, task.task_id, std::move(running));

  runs::RunToExecute exec{.session_id = task.session_id,
                          .run_id = task.run_id,
                          .connection_id = task.connection_id,
                          .trigger = ar::RunTrigger::WorkspaceTask};
  // The ids in `exec` were copied from `task`, which is still needed for the updates below.
  auto outcome = co_await app.runs->execute_run(db, std::move(exec));

  // An error here means there is no outcome to read back, so the task is closed as failed at once,
  // without a summary.
  if (!outcome) {
    std::string error = fmt_run_start_error(outcome.error());
    log::warn(kLog, "Workspace task run failed task_id={} run_id={} error={}", task.task_id, task.run_id, error);
    repo::WorkspaceTaskStatusUpdate failed{.status = ar::WorkspaceTaskStatus::Failed,
                                           .session_id = task.session_id,
                                           .run_id = task.run_id,
                                           .error = std::move(error),
                                           .completed = true};
    (void)co_await repo::update_workspace_task_status(db, task.task_id, std::move(failed));
    (void)co_await repo::emit_task_attention(app.events, db, task.workspace_id, task.task_id);
    co_return;
  }

  // A run row that cannot be read says nothing of success: the task counts as failed.
  auto run = co_await repo::load_assistant_run(db, task.run_id);
  // Starts as failed, so both branches that find no run only have to set the error text.
  ar::WorkspaceTaskStatus base = ar::WorkspaceTaskStatus::Failed;
  std::optional<std::string> error;
  if (!run) {
    error = "Failed to load the task's run: " + run.error();
  } else if (!*run) {
    error = "The task's run " + task.run_id + " is missing.";
  } else {
    const auto& r = **run;
    // Any status other than failed or cancelled counts as completed at this point; the reply may
    // still change that below.
    if (r.status != ar::RunStatus::Failed && r.status != ar::RunStatus::Cancelled)
      base = ar::WorkspaceTaskStatus::Completed;
    error = r.error;
  }

  std::optional<std::string> summary;
  // If the messages cannot be listed, the summary stays empty and the task is still closed.
  if (auto messages = co_await repo::list_assistant_messages(db, task.session_id)) summary = reply_summary(*messages);
  // The view points into `summary`, which therefore has to stay alive and unmoved during this
  // call.
  ar::WorkspaceTaskStatus status =
      repo::task_status_from_reply(summary ? std::optional<std::string_view>(*summary) : std::nullopt, base);

  // `summary` is copied and not moved, since the JSON result below reads it again.
  repo::WorkspaceTaskStatusUpdate done{.status = status,
                                       .session_id = task.session_id,
                                       .run_id = task.run_id,
                                       .error = std::move(error),
                                       .result_summary = summary,
                                       .completed = true};
  if (summary) done.result_json = nlohmann::json{{"summary", *summary}};
  (void)co_await repo::update_workspace_task_status(db, task.task_id, std::move(done));
  if (status != ar::WorkspaceTaskStatus::Completed)
    (void)co_await repo::emit_task_attention(app.events, db, task.workspace_id, task.task_id);
}

#pragma GCC diagnostic pop

}  // namespace vexa::assistant::tools
