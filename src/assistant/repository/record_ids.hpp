#pragma once
// The ids of a workspace database's sessions and runs, for the index of which workspace
// holds which (workspace_index/record_index.hpp).
#include "db/connection.hpp"
#include "util/result.hpp"
#include "workspace_index/record_index.hpp"

namespace vexa::assistant::repository {

Result<RecordIds> list_record_ids(db::Connection& c);

}  // namespace vexa::assistant::repository
