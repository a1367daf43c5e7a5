#pragma once
// What a run is given and what it ends with: shared by the run loop, the CLI turns and
// the endings they both store.
#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "assistant/engine/run/run_error.hpp"
#include "assistant/records/run.hpp"
#include "assistant/tools/call/tool_router.hpp"
#include "db/workspace_db.hpp"
#include "util/cancel.hpp"

namespace vexa::assistant {
struct AppServices;
}

namespace vexa::assistant {

// What a run works with, built by its caller.
struct RunContext {
  AppServices& app;
  db::WorkspaceDb db;                       // the session's workspace
  std::shared_ptr<const ToolRouter> tools;  // tools::builtin_tool_router() when empty
  // When given, set once the run's row holds its ending, stored and announced by the run
  // (or by whoever ended it before it began): its owner then has no ending to give it.
  std::shared_ptr<std::atomic<bool>> ended;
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

}  // namespace vexa::assistant
