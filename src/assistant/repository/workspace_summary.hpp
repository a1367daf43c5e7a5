#pragma once
// What the workspace list shows of a workspace's database, read on one connection.
#include <string_view>

#include "db/connection.hpp"
#include "util/result.hpp"
#include "workspace_index/summary.hpp"

namespace vexa::assistant::repository {

// The message count of the workspace session (the default agent's; 0 when there is none or
// it cannot be counted), the delegated tasks running and needing attention, and the most
// urgent of those. Fails when the tasks cannot be read.
Result<WorkspaceSummary> load_workspace_summary(db::Connection& c, std::string_view workspace_id,
                                                std::string_view default_agent_id);

}  // namespace vexa::assistant::repository
