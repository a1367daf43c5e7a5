#pragma once
// Carries out a delegated task's queued run through the run owner and stores the outcome
// on the task; a failed or blocked task is announced with "workspace://task-attention".
// At most kMaxRunningWorkspaceTasks tasks of one workspace run at a time; the others stay
// queued, in the order they were assigned, until a slot frees.
#include <cstddef>
#include <functional>
#include <string>

#include "db/workspace_db.hpp"
#include "util/task.hpp"

namespace vexa::assistant {
struct AppServices;
}

namespace vexa::assistant::tasks {

inline constexpr std::size_t kMaxRunningWorkspaceTasks = 4;

struct WorkspaceTaskRun {
  std::string workspace_id;
  std::string task_id;
  std::string session_id;
  std::string run_id;
  std::string connection_id;
};

// Never fails: every error along the way is absorbed; the task row says what happened.
rt::Task<void> run_workspace_task(AppServices& app, db::WorkspaceDb db, WorkspaceTaskRun task);

// The steps of a task's run from its stored row to its execution, in order. Stop may come
// at any of them; tests hold each (set_task_run_step_hook) to press it there.
enum class TaskRunStep { RowStored, TaskQueued, Spawned, SlotTaken, TaskRunning };
using TaskRunStepHook = std::function<rt::Task<void>(TaskRunStep step, std::string run_id)>;
void set_task_run_step_hook(TaskRunStepHook hook);
// Awaits the hook, when one is set.
rt::Task<void> task_run_step(TaskRunStep step, const std::string& run_id);

}  // namespace vexa::assistant::tasks
