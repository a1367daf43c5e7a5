#pragma once
// One run of a session on one provider connection, from its queued row to its end: the
// entry point of the session commands, the agent runner and the task executor.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "assistant/records/run.hpp"
#include "assistant/run_error.hpp"
#include "assistant/tool_router.hpp"
#include "db/workspace_db.hpp"
#include "util/cancel.hpp"

namespace vexa::assistant {
struct AppServices;
}

namespace vexa::assistant {

// What a run works with, built by its caller.
struct RunContext {
  AppServices& app;
  db::WorkspaceDb db;                         // the session's workspace
  std::shared_ptr<const ToolRouter> tools;    // default_tool_router() when empty
};

struct AssistantRunRequest {
  std::string session_id;
  std::string connection_id;
  std::string run_id;  // the stored run, queued by the caller
  // The user message that started the run; discarded when the run fails before any reply.
  std::optional<std::string> trigger_message_id;
  CancellationToken cancel;
  records::RunTrigger trigger = records::RunTrigger::UserMessage;
};

using RunOutcome = std::expected<void, AssistantRunError>;

// Runs the queued run to its end, storing and announcing every step. Whatever happens once
// the run exists, its row ends in a finished status (completed, completed with warnings,
// failed or cancelled), so its session is never left busy; a failure is also the result.
// Awaited by the caller to the end; starts no tasks of its own. Cancelling the token ends
// the run promptly, whatever it waits for.
boost::asio::awaitable<RunOutcome> execute_assistant_run(RunContext context, AssistantRunRequest request);

}  // namespace vexa::assistant
