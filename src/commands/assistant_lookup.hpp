#pragma once
// Which workspace holds a session or a run: the assistant commands carry no workspace id,
// so the registry's index of ids names the database (workspace_index/record_index.hpp).
#include <string>
#include <utility>

#include "assistant/records/run.hpp"
#include "assistant/records/session.hpp"
#include "db/workspace_db.hpp"
#include "util/error.hpp"
#include "util/result.hpp"

namespace vexa {
struct AppState;
}

namespace vexa::commands {

struct LocatedSession {
  db::WorkspaceDb db;
  assistant::records::AssistantSession session;
};
struct LocatedRun {
  db::WorkspaceDb db;
  assistant::records::AssistantRun run;
};

// The workspace whose database holds the id, as the index names it and that database
// confirms. A workspace whose database cannot be opened or read is logged and passed over,
// so one gone or broken workspace does not hide every other one; one whose folder moved
// away is let go of until it returns.
// NotFound, "Assistant session not found: {id}" / "Assistant run not found: {id}", when none does, or
// the failure of a database that could not be read where it is.
boost::asio::awaitable<Result<LocatedSession>> locate_assistant_session(AppState& state, std::string session_id);
boost::asio::awaitable<Result<LocatedRun>> locate_assistant_run(AppState& state, std::string run_id);

}  // namespace vexa::commands
