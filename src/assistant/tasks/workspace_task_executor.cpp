#include "assistant/tasks/workspace_task_executor.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>

#include "assistant/engine/run/run_error.hpp"
#include "assistant/events/events.hpp"
#include "assistant/repository/async.hpp"
#include "assistant/repository/workspace_tasks.hpp"
#include "assistant/runs/owner.hpp"
#include "assistant/runs/unstored_endings.hpp"
#include "assistant/services/app_services.hpp"
#include "util/cancel.hpp"
#include "util/log.hpp"
#include "util/oneshot.hpp"
#include "util/runtime.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::tasks {
namespace {

namespace repo = assistant::repository;
namespace ar = assistant::records;
// The delegation tools' log target (a fixed name, see util/log.hpp).
constexpr std::string_view kTaskExecutorLog = "vexa_lib::tools::workspace_tasks";

// The newest non-blank text of the assistant's replies, trimmed; tool and thinking parts
// never count.
std::optional<std::string> reply_summary(const std::vector<ar::AssistantMessage>& messages) {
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

// The running slots of one workspace's tasks; a task beyond the cap waits in line.
class TaskSlots {
 public:
  class Guard {
   public:
    Guard(TaskSlots* slots, std::string workspace) : slots_(slots), workspace_(std::move(workspace)) {}
    Guard(Guard&& o) noexcept : slots_(std::exchange(o.slots_, nullptr)), workspace_(std::move(o.workspace_)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (slots_) slots_->release(workspace_);
    }

   private:
    TaskSlots* slots_;
    std::string workspace_;
  };

  // A slot, or none when `cancel` fires while the task waits for one.
  rt::Task<std::optional<Guard>> acquire(std::string workspace, CancellationToken cancel) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [sender, receiver] = rt::make_oneshot<bool>(ex);
    auto waiter = std::make_shared<Waiter>(std::move(sender));
    {
      std::lock_guard lock(mutex_);
      auto& w = workspaces_[workspace];
      if (w.running < kMaxRunningWorkspaceTasks) {
        ++w.running;
        co_return Guard(this, std::move(workspace));
      }
      w.waiting.push_back(waiter);
    }
    auto subscription = cancel.on_cancel([this, workspace, waiter] { withdraw(workspace, waiter); });
    // The slot is handed over, under the lock, by the task that frees it.
    auto granted = co_await receiver.receive();
    cancel.unsubscribe(subscription);
    if (!granted || !*granted) co_return std::nullopt;
    co_return Guard(this, std::move(workspace));
  }

 private:
  struct Waiter {
    explicit Waiter(rt::OneShotSender<bool> s) : sender(std::move(s)) {}
    rt::OneShotSender<bool> sender;
  };
  struct Workspace {
    std::size_t running = 0;
    std::deque<std::shared_ptr<Waiter>> waiting;
  };

  void withdraw(const std::string& workspace, const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    auto it = workspaces_.find(workspace);
    if (it == workspaces_.end()) return;
    auto& q = it->second.waiting;
    if (auto at = std::find(q.begin(), q.end(), waiter); at != q.end()) {
      q.erase(at);
      (void)waiter->sender.send(false);
    }
  }

  void release(const std::string& workspace) {
    std::lock_guard lock(mutex_);
    auto it = workspaces_.find(workspace);
    if (it == workspaces_.end()) return;
    auto& w = it->second;
    // A waiter that is gone (its task ended with the runtime) takes nothing.
    while (!w.waiting.empty()) {
      auto next = std::move(w.waiting.front());
      w.waiting.pop_front();
      if (next->sender.send(true)) return;
    }
    if (--w.running == 0) workspaces_.erase(it);
  }

  std::mutex mutex_;
  std::map<std::string, Workspace> workspaces_;
};

TaskSlots& task_slots() {
  static TaskSlots slots;
  return slots;
}

// A run cancelled while its task waited for a slot ends cancelled without starting.
rt::Task<void> cancel_waiting_run(AppServices& app, db::WorkspaceDb db, const WorkspaceTaskRun& task) {
  auto cancelled = co_await repo::cancel_assistant_run_if_active(db, task.run_id);
  if (!cancelled || !cancelled->changed) co_return;
  auto session = co_await repo::load_assistant_session(db, task.session_id);
  if (session && *session) (void)emit_logged(app.events, **session, task.run_id, ar::RunCancelled{cancelled->run});
}

// The task's status stored in the database that holds it now (its own while its file is in
// place, else the one at its workspace's place), tried again after each of the waits a
// run's ending is tried again after: the database it went into, or none (said in the log).
rt::Task<std::optional<db::WorkspaceDb>> store_task_status(AppServices& app, db::WorkspaceDb db,
                                                           const std::string& task_id,
                                                           const repo::WorkspaceTaskStatusUpdate& update,
                                                           std::span<const std::chrono::milliseconds> retries) {
  Status last;
  for (std::size_t attempt = 0;; ++attempt) {
    auto holder = co_await runs::find_run_holder(app, db);
    last = co_await repo::update_workspace_task_status(holder.db, task_id, update);
    if (last) co_return std::move(holder.db);
    if (holder.lost || attempt >= retries.size()) break;
    if (!co_await rt::race_void(rt::sleep_for(retries[attempt]), app.shutdown)) break;
  }
  log::error(kTaskExecutorLog, "Failed to store the status of task {}; its row keeps the one it had: {}", task_id,
             last.error());
  co_return std::nullopt;
}

std::mutex g_step_mutex;
TaskRunStepHook g_step_hook;

}  // namespace

void set_task_run_step_hook(TaskRunStepHook hook) {
  std::lock_guard lock(g_step_mutex);
  g_step_hook = std::move(hook);
}

rt::Task<void> task_run_step(TaskRunStep step, const std::string& run_id) {
  TaskRunStepHook hook;
  {
    std::lock_guard lock(g_step_mutex);
    hook = g_step_hook;
  }
  if (hook) co_await hook(step, run_id);
}

rt::Task<void> run_workspace_task(AppServices& app, db::WorkspaceDb db, WorkspaceTaskRun task) {
  co_await task_run_step(TaskRunStep::Spawned, task.run_id);
  // One registration from the wait in line to the run's end: a Stop at any point of it
  // reaches the run. One that came before it found no run and ended the row itself,
  // which the engine then never drives on.
  auto registration = app.runs->cancellations().register_run_cancellation(task.run_id);
  const CancellationToken stop = registration.token();
  auto slot = co_await task_slots().acquire(task.workspace_id, stop);
  if (slot) co_await task_run_step(TaskRunStep::SlotTaken, task.run_id);
  RunOutcome outcome;
  if (!slot || stop.is_cancelled()) {
    co_await cancel_waiting_run(app, db, task);
  } else {
    repo::WorkspaceTaskStatusUpdate running{
        .status = ar::WorkspaceTaskStatus::Running, .session_id = task.session_id, .run_id = task.run_id};
    // Tried once: how the task ends is stored either way.
    (void)co_await store_task_status(app, db, task.task_id, running, {});
    co_await task_run_step(TaskRunStep::TaskRunning, task.run_id);

    runs::RunToExecute exec{.session_id = task.session_id,
                            .run_id = task.run_id,
                            .connection_id = task.connection_id,
                            .trigger = ar::RunTrigger::WorkspaceTask};
    outcome = co_await app.runs->execute_run(db, std::move(exec), std::move(registration));
  }
  // The slot is held until the task's row says how it ended, so no more than the cap of
  // tasks ever reads as running. What the run ended with is read where it is now stored.
  db = (co_await runs::find_run_holder(app, std::move(db))).db;

  if (!outcome) {
    std::string error = fmt_run_start_error(outcome.error());
    log::warn(kTaskExecutorLog, "Workspace task run failed task_id={} run_id={} error={}", task.task_id, task.run_id,
              error);
    repo::WorkspaceTaskStatusUpdate failed{.status = ar::WorkspaceTaskStatus::Failed,
                                           .session_id = task.session_id,
                                           .run_id = task.run_id,
                                           .error = std::move(error),
                                           .completed = true};
    if (auto stored = co_await store_task_status(app, db, task.task_id, failed, runs::kEndingRetries))
      (void)co_await repo::emit_task_attention(app.events, *stored, task.workspace_id, task.task_id);
    co_return;
  }

  // A run row that cannot be read says nothing of success: the task counts as failed.
  auto run = co_await repo::load_assistant_run(db, task.run_id);
  ar::WorkspaceTaskStatus base = ar::WorkspaceTaskStatus::Failed;
  std::optional<std::string> error;
  if (!run) {
    error = "Failed to load the task's run: " + run.error().text;
  } else if (!*run) {
    error = "The task's run " + task.run_id + " is missing.";
  } else {
    const auto& r = **run;
    if (r.status != ar::RunStatus::Failed && r.status != ar::RunStatus::Cancelled)
      base = ar::WorkspaceTaskStatus::Completed;
    error = r.error;
  }

  std::optional<std::string> summary;
  if (auto messages = co_await repo::list_assistant_messages(db, task.session_id)) summary = reply_summary(*messages);
  ar::WorkspaceTaskStatus status =
      repo::task_status_from_reply(summary ? std::optional<std::string_view>(*summary) : std::nullopt, base);

  repo::WorkspaceTaskStatusUpdate done{.status = status,
                                       .session_id = task.session_id,
                                       .run_id = task.run_id,
                                       .error = std::move(error),
                                       .result_summary = summary,
                                       .completed = true};
  if (summary) done.result_json = nlohmann::json{{"summary", *summary}};
  auto stored = co_await store_task_status(app, db, task.task_id, done, runs::kEndingRetries);
  if (stored && status != ar::WorkspaceTaskStatus::Completed)
    (void)co_await repo::emit_task_attention(app.events, *stored, task.workspace_id, task.task_id);
}

}  // namespace vexa::assistant::tasks
