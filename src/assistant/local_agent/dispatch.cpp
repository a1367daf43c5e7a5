#include "assistant/local_agent/dispatch.hpp"

#include <variant>

#include <fmt/format.h>

#include "assistant/codex_app_server/messages.hpp"
#include "assistant/engine/compaction/compaction.hpp"
#include "assistant/engine/compaction/compaction_policy.hpp"
#include "assistant/engine/run/lifecycle.hpp"
#include "assistant/engine/run/run_endings.hpp"
#include "assistant/engine/run/run_error.hpp"
#include "assistant/events/events.hpp"
#include "assistant/local_agent/claude.hpp"
#include "assistant/local_agent/codex_app_server_turn.hpp"
#include "assistant/local_agent/mcp_binding.hpp"
#include "assistant/local_agent/runners.hpp"
#include "assistant/repository/async.hpp"
#include "assistant/services/app_services.hpp"
#include "util/log.hpp"
#include "util/redact.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace vexa::assistant::local_agent {

namespace {

constexpr std::string_view kDispatchLog = "vexa_lib::assistant::local_agent";

std::unexpected<AssistantRunError> provider(std::string text) {
  return std::unexpected(AssistantRunError(ProviderFailure{providers::ProviderError::request_failed(std::move(text))}));
}

struct Compacted {
  enum class Kind { Compacted, NothingToCompact, Failed, ResetFailed };
  Kind kind = Kind::Compacted;
  std::string error;
};

// A compaction of the session on its own CLI connection; its summary is announced.
Task<Compacted> compact(CliTurn& turn, records::CompactionTrigger trigger, bool forced) {
  std::optional<std::string> dir;
  if (turn.workspace_root) dir = turn.workspace_root->string();
  auto done = co_await compact_session_history(turn.ctx.app.credentials, turn.ctx.db, turn.session, turn.connection,
                                               trigger, forced, turn.run_id, dir, turn.cancel);
  if (!done) co_return Compacted{Compacted::Kind::Failed, done.error().text};
  if (!*done) co_return Compacted{Compacted::Kind::NothingToCompact, {}};
  auto reset = co_await reset_cli_session_after_compaction(turn.ctx.db, turn.session);
  if (!reset) co_return Compacted{Compacted::Kind::ResetFailed, reset.error().text};
  turn.emit(records::SessionCompacted{(*done)->compaction, (*done)->summary_message});
  co_return Compacted{};
}

// The input of a run that failed before any reply goes; one with a reply stays.
Task<void> discard_unanswered_cli_input(CliTurn& turn, const AssistantRunRequest& request) {
  bool discard = true;
  std::optional<std::string> placeholder;
  if (turn.slot) {
    auto stored = co_await repository::load_assistant_message(turn.ctx.db, turn.slot->id);
    if (!stored) co_return;
    if (*stored) {
      for (const auto& p : (*stored)->content) {
        auto* t = std::get_if<records::TextPart>(&p);
        if (!t || !t->text.empty()) discard = false;
      }
      if (discard) placeholder = (*stored)->id;
    }
  }
  if (discard)
    co_await discard_unanswered_run_input(turn.ctx, turn.session, turn.run_id, request.trigger_message_id, placeholder);
}

// The run fails with `failure`, through its lifecycle; the input it never answered goes.
Task<RunOutcome> fail_cli_run(RunLife& life, CliTurn& turn, Error failure,
                              const std::optional<records::RunUsage>& usage) {
  std::string text = failure.text;
  auto finished = co_await finish_run(life, RunEnding::failed(std::move(failure), usage));
  if (!finished) co_return finished;
  co_await discard_unanswered_cli_input(turn, life.req);
  co_return provider(std::move(text));
}

// The turn as the runners see it, on its own copy of the session, whose CLI session id it
// keeps up to date.
CliTurn make_cli_turn(RunLife& life) {
  CliTurn turn{life.ctx,         life.session, life.connection, life.req.run_id, life.req.cancel,
               life.req.trigger, {},           std::nullopt,    std::nullopt,    std::nullopt};
  if (auto ws = records::session_workspace_id(turn.session.context))
    turn.workspace_root = find_workspace_entry(*life.ctx.app.workspace_registry, *ws);
  turn.shared = life.shared;
  return turn;
}

// Before the first attempt: the CLI session of another protocol is forgotten, and a long
// history compacted (a failure is only told in the failure's text).
Task<RunOutcome> prepare_cli_session(RunLife& life, CliTurn& turn, const std::string& pid) {
  auto& context = turn.session.context;
  if (context.cli_session_id && context.cli_session_provider && *context.cli_session_provider != pid) {
    auto cleared = co_await clear_cli_session_id(turn);
    if (!cleared) co_return persistence_error(cleared.error().text);
  }
  auto messages = co_await repository::list_assistant_messages(life.ctx.db, turn.session.id);
  if (!messages) co_return persistence_error(messages.error().text);
  auto history = co_await load_compacted_history(life.ctx.db, turn.session.id, std::move(*messages));
  if (!history) co_return persistence_error(history.error().text);
  if (!should_auto_compact(*history, {})) co_return RunOutcome{};
  auto done = co_await compact(turn, records::CompactionTrigger::Automatic, false);
  if (done.kind == Compacted::Kind::ResetFailed) co_return persistence_error(done.error);
  if (done.kind == Compacted::Kind::Failed) {
    log::warn(kDispatchLog, "Automatic CLI session compaction failed session_id={} run_id={} error={}", turn.session.id,
              turn.run_id, done.error);
    note_compaction_failed(life, done.error);
  }
  co_return RunOutcome{};
}

// An attempt that could not start for a reason of ours: the run fails with it, untried again.
struct NotStarted {
  std::string failure;
};
using AttemptStop = std::variant<AssistantRunError, NotStarted>;
using CliAttempt = std::expected<CliTurnOutcome, AttemptStop>;

std::unexpected<AttemptStop> storing_failed(std::string text) {
  return std::unexpected<AttemptStop>(AssistantRunError(Persistence{std::move(text)}));
}

// Claude Code resumes the session's CLI session, or starts one under a new id stored first.
Task<CliAttempt> run_claude_attempt(CliTurn& turn, const std::string& pid) {
  auto& context = turn.session.context;
  ClaudeAttempt attempt;
  if (context.cli_session_id) {
    attempt.session_id = *context.cli_session_id;
    attempt.fresh_session = false;
  } else {
    attempt.session_id = new_uuid();
    context.cli_session_id = attempt.session_id;
  }
  if (attempt.fresh_session || context.cli_session_provider != pid) {
    context.cli_session_provider = pid;
    turn.session.updated_at = now_ms();
    auto saved = co_await repository::update_assistant_session(turn.ctx.db, turn.session);
    if (!saved) co_return storing_failed(saved.error().text);
  }
  auto config = write_claude_mcp_config(*turn.files, turn.mcp);
  if (!config) co_return std::unexpected<AttemptStop>(NotStarted{config.error().text});
  attempt.mcp_config = *config;
  auto outcome = co_await run_claude_code_turn(turn, attempt);
  // The file holds the turn's token; it goes with the attempt.
  std::error_code ec;
  std::filesystem::remove(*config, ec);
  co_return outcome;
}

// One attempt of the protocol's runner.
Task<CliAttempt> run_protocol_attempt(CliTurn& turn, CliProtocol protocol, const std::string& pid) {
  switch (protocol) {
    case CliProtocol::ClaudeCode: co_return co_await run_claude_attempt(turn, pid);
    case CliProtocol::Codex:
      // Asked on every attempt: the switch may change while the application runs.
      if (codex_app_server::codex_app_server_enabled()) co_return co_await run_codex_app_server_turn(turn);
      co_return co_await run_codex_exec_turn(turn);
    case CliProtocol::OpenCode: break;
  }
  co_return co_await run_opencode_turn(turn);
}

// One attempt, its failure known by kind: the agent's words for a lost session are read
// here, once (a usage limit is read where every failure's words are).
Task<CliAttempt> run_attempt(CliTurn& turn, CliProtocol protocol, const std::string& pid) {
  auto outcome = co_await run_protocol_attempt(turn, protocol, pid);
  if (outcome && outcome->kind == CliTurnOutcome::Kind::Failed &&
      is_cli_missing_session_error(protocol, outcome->error))
    outcome->error_kind = ErrorKind::NotFound;
  co_return outcome;
}

// Attempts until one does not fail or no retry is left: one after a lost CLI session, and
// the run's context-limit recovery, which compacts through the same agent and starts a
// fresh CLI session.
Task<CliAttempt> run_attempts(RunLife& life, CliTurn& turn, CliProtocol protocol) {
  const std::string pid(protocol_id(protocol));
  bool lost_session_retried = false;
  for (;;) {
    auto outcome = co_await run_attempt(turn, protocol, pid);
    if (!outcome || outcome->kind != CliTurnOutcome::Kind::Failed) co_return outcome;

    if (!lost_session_retried && outcome->error_kind == ErrorKind::NotFound) {
      log::info(kDispatchLog, "{} session was lost; restarting with a fresh session provider={} run_id={}",
                display_name(protocol), pid, turn.run_id);
      auto cleared = co_await clear_cli_session_id(turn);
      if (!cleared) co_return storing_failed(cleared.error().text);
      lost_session_retried = true;
      continue;
    }
    if (!start_context_limit_recovery(life, outcome->error_kind)) co_return outcome;
    auto done = co_await compact(turn, records::CompactionTrigger::ErrorRecovery, true);
    if (done.kind == Compacted::Kind::ResetFailed) co_return storing_failed(done.error);
    CompactionEnd end = done.kind == Compacted::Kind::Failed             ? CompactionEnd::Failed
                        : done.kind == Compacted::Kind::NothingToCompact ? CompactionEnd::NothingToCompact
                                                                         : CompactionEnd::Compacted;
    switch (end_context_limit_recovery(life, end, std::move(done.error))) {
      case Recovery::Retry: continue;
      case Recovery::Cancelled: co_return CliTurnOutcome::cancelled(outcome->usage);
      case Recovery::Fail: co_return outcome;
    }
  }
}

// The run's ending from the last attempt's outcome.
Task<RunOutcome> end_cli_run(RunLife& life, CliTurn& turn, const CliTurnOutcome& outcome, CliProtocol protocol) {
  switch (outcome.kind) {
    case CliTurnOutcome::Kind::Completed: co_return co_await finish_run(life, RunEnding::completed(outcome.usage));
    case CliTurnOutcome::Kind::Cancelled: co_return co_await finish_run(life, RunEnding::cancelled(outcome.usage));
    case CliTurnOutcome::Kind::Failed: break;
  }
  std::string text = run_failure_text(life, display_name(protocol), outcome.error_kind, outcome.error);
  if (outcome.error_kind == ErrorKind::RateLimited)
    log::warn(kDispatchLog, "{} reported a usage/rate limit: {} provider={} run_id={}", display_name(protocol), text,
              protocol_id(protocol), turn.run_id);
  co_return co_await fail_cli_run(life, turn, Error{outcome.error_kind, std::move(text)}, outcome.usage);
}

}  // namespace

boost::asio::awaitable<RunOutcome> drive_cli_run(RunLife& life) {
  CliTurn turn = make_cli_turn(life);
  auto protocol = parse_cli_protocol(turn.connection.protocol_id);
  if (!protocol) {
    std::string text =
        fmt::format("CLI provider '{}' is registered but not implemented yet", turn.connection.protocol_id);
    co_return co_await fail_cli_run(life, turn, Error{ErrorKind::Other, std::move(text)}, std::nullopt);
  }
  if (auto prepared = co_await prepare_cli_session(life, turn, std::string(protocol_id(*protocol))); !prepared)
    co_return prepared;

  McpBindInput bind_input{turn.session.id, turn.run_id, life.ctx.db, life.req.cancel, life.shared, life.ctx.tools};
  auto binding = co_await bind_mcp_turn(life.ctx.app, std::move(bind_input));
  if (!binding) co_return persistence_error(binding.error().text);
  remember_secret(binding->endpoint.token);
  turn.mcp = binding->endpoint;
  // Every file the turn writes for its agent goes with the turn, however it ends.
  auto files = TurnFiles::create();
  if (!files) {
    binding->hold.reset();
    co_return co_await fail_cli_run(life, turn, "Failed to create the CLI turn's private folder: " + files.error(),
                                    std::nullopt);
  }
  turn.files = std::move(*files);

  auto attempts = co_await run_attempts(life, turn, *protocol);
  // The token stops working before the run is finished, and its files are gone.
  binding->hold.reset();
  turn.files.reset();
  if (!attempts) {
    if (auto* error = std::get_if<AssistantRunError>(&attempts.error())) co_return std::unexpected(std::move(*error));
    co_return co_await fail_cli_run(
        life, turn, Error{ErrorKind::Other, std::move(std::get<NotStarted>(attempts.error()).failure)}, std::nullopt);
  }
  co_return co_await end_cli_run(life, turn, *attempts, *protocol);
}

}  // namespace vexa::assistant::local_agent
