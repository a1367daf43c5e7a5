#pragma once
// A workspace's fork (a new workspace made from it: files, memory, agents under new ids, a
// note for its agents, a database of its own) and its deletion.
#include <functional>
#include <string>
#include <vector>

#include "assistant/services/app_services.hpp"
#include "util/error.hpp"
#include "util/task.hpp"
#include "workspace/records.hpp"

namespace vexa::workspace {

// The new workspace's id. Built aside and moved into place whole, then registered with its
// database open; a failed fork leaves no folder and no workspace.
rt::Task<Result<std::string>> fork_workspace(assistant::AppServices& app, WorkspaceForkRequest request);

// Forgets the schedules of a deleted workspace's agents, given their ids (the scheduler is
// the caller's).
using ForgetAgentSchedules = std::function<rt::Task<void>(std::vector<std::string> agent_ids)>;

// Deletes the workspace of id `workspace_id` (its own id: a blank one or "default" is
// refused as InvalidInput, an unknown one is NotFound), refused while one of its runs is
// active. In order, under the workspace's closed gate: its folder moved aside whole (when
// that fails the workspace stays as it was), its registration dropped, its agents'
// schedules forgotten; then the gate reopens, the folder is removed, and its waiting
// requests are dropped and the runs that waited on them cancelled.
rt::Task<Result<void>> delete_workspace(assistant::AppServices& app, std::string workspace_id,
                                        ForgetAgentSchedules forget_schedules);

}  // namespace vexa::workspace
