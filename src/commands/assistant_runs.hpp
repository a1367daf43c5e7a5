#pragma once
// How a session's runs are started and chained: the run task that drives one run through
// the engine and then starts the follow-up run for messages that waited meanwhile.
#include <optional>
#include <string>
#include <string_view>

#include "assistant/providers/connection.hpp"
#include "assistant/records/events.hpp"
#include "assistant/records/run.hpp"
#include "assistant/records/session.hpp"
#include "config/capabilities.hpp"
#include "db/workspace_db.hpp"
#include "util/result.hpp"

namespace vexa {
struct AppState;
}

namespace vexa::commands {

inline constexpr std::string_view kAssistantLog = "vexa_lib::commands::assistant";

// A copy of the configured connection; "Provider connection not found: {id}".
Result<assistant::providers::ProviderConnection> get_provider_connection(const AppState& state, std::string_view id);

// The capabilities of the session's workspace agent when they differ from the ones stored
// with the session; none when they are equal or the session has no agent or workspace.
Result<std::optional<config::ExecutionCapabilityConfig>> refresh_session_execution(
    const AppState& state, const assistant::records::AssistantSession& session);

// Registers the run's cancellation and starts its run task; returns at once. The task
// waits for the session's lock before the run begins, so a caller that holds it can still
// announce the run first.
void spawn_assistant_run(AppState& state, db::WorkspaceDb db, std::string session_id, std::string run_id,
                         assistant::records::RunTrigger trigger, std::string connection_id,
                         std::optional<std::string> trigger_message_id);

// When the session is idle and messages wait: one run, on the connection of the oldest
// waiting message, takes them all and is started. None when no run is due.
boost::asio::awaitable<Result<std::optional<assistant::records::AssistantRun>>> start_queued_followup_run(
    AppState& state, db::WorkspaceDb db, std::string session_id);
// The same for a caller that holds the session's lock.
boost::asio::awaitable<Result<std::optional<assistant::records::AssistantRun>>> start_queued_followup_run_locked(
    AppState& state, db::WorkspaceDb db, std::string session_id);

// Messages left waiting by an earlier process (it stopped with them queued) get their
// follow-up runs: every session of the database with pending messages and no active run.
boost::asio::awaitable<void> resume_pending_queues(AppState& state, std::string workspace_id, db::WorkspaceDb db);

// Makes every later open of a workspace database resume its pending queues.
void install_assistant_run_hooks(AppState& state);

// Emits and logs a failure; the failure text is given back for callers that report it.
Status emit_logged(const AppState& state, const assistant::records::AssistantSession& session,
                   std::optional<std::string_view> run_id, assistant::records::AssistantUiEvent event);

}  // namespace vexa::commands
