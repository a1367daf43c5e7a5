#include "assistant/local_agent/dispatch.hpp"

#include <fmt/format.h>

#include "assistant/codex_app_server/messages.hpp"
#include "assistant/engine/compaction/compaction.hpp"
#include "assistant/engine/compaction/compaction_policy.hpp"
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

constexpr std::string_view kTarget = "vexa_lib::assistant::local_agent";

std::unexpected<AssistantRunError> persistence(std::string text) {
  return std::unexpected(AssistantRunError(Persistence{std::move(text)}));
}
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
                                               trigger, forced, turn.run_id, dir);
  if (!done) co_return Compacted{Compacted::Kind::Failed, done.error()};
  if (!*done) co_return Compacted{Compacted::Kind::NothingToCompact, {}};
  auto reset = co_await reset_cli_session_after_compaction(turn.ctx.db, turn.session);
  if (!reset) co_return Compacted{Compacted::Kind::ResetFailed, reset.error()};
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

Task<RunOutcome> fail_turn(CliTurn& turn, const AssistantRunRequest& request, std::string text,
                           const std::optional<records::RunUsage>& usage) {
  auto finished = co_await finish_cli_run(turn, text, usage);
  if (!finished) co_return persistence(finished.error());
  co_await discard_unanswered_cli_input(turn, request);
  co_return provider(std::move(text));
}

Task<RunOutcome> run_turn(RunContext& ctx, const AssistantRunRequest& request, bool& running) {
  auto session = co_await repository::load_assistant_session(ctx.db, request.session_id);
  if (!session) co_return persistence(session.error());
  if (!*session) co_return std::unexpected(AssistantRunError(SessionNotFound{request.session_id}));
  auto connection = ctx.app.config ? ctx.app.config->find_provider_connection(request.connection_id) : std::nullopt;
  if (!connection) co_return std::unexpected(AssistantRunError(ProviderNotConfigured{request.connection_id}));
  auto stored = co_await repository::load_assistant_run(ctx.db, request.run_id);
  if (!stored) co_return persistence(stored.error());
  auto found = make_run_not_found_error(std::move(*stored), request.run_id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (found->connection_id != request.connection_id)
    co_return std::unexpected(AssistantRunError(RunConnectionMismatch{request.run_id}));
  auto started = co_await repository::update_assistant_run_status(ctx.db, request.run_id, records::RunStatus::Running,
                                                                  std::nullopt);
  if (!started) co_return persistence(started.error());
  // A row stopped before its run could start keeps its ending and is not driven on.
  if (started->status != records::RunStatus::Running) co_return RunOutcome{};
  running = true;

  CliTurn turn{ctx, std::move(**session), std::move(*connection), request.run_id, request.cancel, request.trigger,
               {},  std::nullopt,         std::nullopt,           std::nullopt};
  turn.mcp = McpEndpoint{};
  if (auto ws = records::session_workspace_id(turn.session.context))
    turn.workspace_root = find_workspace_entry(*ctx.app.workspace_registry, *ws);
  turn.emit(records::RunStarted{std::move(*started)});

  if (request.cancel.is_cancelled()) {
    auto c = co_await cancel_cli_run(turn, std::nullopt);
    if (!c) co_return persistence(c.error());
    co_return RunOutcome{};
  }

  auto protocol = parse_cli_protocol(turn.connection.protocol_id);
  if (!protocol) {
    std::string text =
        fmt::format("CLI provider '{}' is registered but not implemented yet", turn.connection.protocol_id);
    co_return co_await fail_turn(turn, request, std::move(text), std::nullopt);
  }
  const std::string pid(protocol_id(*protocol));
  const std::string name(display_name(*protocol));

  auto& context = turn.session.context;
  if (context.cli_session_id && context.cli_session_provider && *context.cli_session_provider != pid) {
    auto cleared = co_await clear_cli_session_id(turn);
    if (!cleared) co_return persistence(cleared.error());
  }

  ContextCompactionOutcome detail = ContextCompactionOutcome::none_recorded();
  {
    auto messages = co_await repository::list_assistant_messages(ctx.db, turn.session.id);
    if (!messages) co_return persistence(messages.error());
    auto history = co_await load_compacted_history(ctx.db, turn.session.id, std::move(*messages));
    if (!history) co_return persistence(history.error());
    if (should_auto_compact(*history, {})) {
      auto done = co_await compact(turn, records::CompactionTrigger::Automatic, false);
      if (done.kind == Compacted::Kind::ResetFailed) co_return persistence(done.error);
      if (done.kind == Compacted::Kind::Failed) {
        log::warn(kTarget, "Automatic CLI session compaction failed session_id={} run_id={} error={}", turn.session.id,
                  turn.run_id, done.error);
        detail = ContextCompactionOutcome::failed(done.error);
      }
    }
  }

  auto shared = std::make_shared<RunSharedLists>();
  McpBindInput bind_input{turn.session.id, turn.run_id, ctx.db, request.cancel, shared, ctx.tools};
  auto binding = co_await bind_mcp_turn(ctx.app, std::move(bind_input));
  if (!binding) co_return persistence(binding.error());
  remember_secret(binding->endpoint.token);
  turn.mcp = binding->endpoint;
  // Every file the turn writes for its agent goes with the turn, however it ends.
  auto files = TurnFiles::create();
  if (!files) {
    binding->hold.reset();
    co_return co_await fail_turn(turn, request, "Failed to create the CLI turn's private folder: " + files.error(),
                                 std::nullopt);
  }
  turn.files = std::move(*files);

  bool lost_session_retried = false, context_limit_retried = false;
  CliTurnOutcome outcome;
  for (;;) {
    if (*protocol == CliProtocol::ClaudeCode) {
      ClaudeAttempt attempt;
      if (context.cli_session_id) {
        attempt.session_id = *context.cli_session_id;
        attempt.fresh_session = false;
        if (context.cli_session_provider != pid) {
          context.cli_session_provider = pid;
          turn.session.updated_at = now_ms();
          auto saved = co_await repository::update_assistant_session(ctx.db, turn.session);
          if (!saved) co_return persistence(saved.error());
        }
      } else {
        attempt.session_id = new_uuid();
        context.cli_session_id = attempt.session_id;
        context.cli_session_provider = pid;
        turn.session.updated_at = now_ms();
        auto saved = co_await repository::update_assistant_session(ctx.db, turn.session);
        if (!saved) co_return persistence(saved.error());
      }
      auto config = write_claude_mcp_config(*turn.files, turn.mcp);
      if (!config) {
        std::string text = config.error();
        co_return co_await fail_turn(turn, request, std::move(text), std::nullopt);
      }
      attempt.mcp_config = *config;
      outcome = co_await run_claude_code_turn(turn, attempt);
      // The file holds the turn's token; it goes with the attempt.
      std::error_code ec;
      std::filesystem::remove(*config, ec);
    } else if (*protocol == CliProtocol::Codex) {
      // Asked on every attempt: the switch may change while the application runs.
      if (codex_app_server::codex_app_server_enabled()) outcome = co_await run_codex_app_server_turn(turn);
      else outcome = co_await run_codex_exec_turn(turn);
    } else {
      outcome = co_await run_opencode_turn(turn);
    }
    if (outcome.kind != CliTurnOutcome::Kind::Failed) break;

    if (!lost_session_retried && is_cli_missing_session_error(*protocol, outcome.error)) {
      log::info(kTarget, "{} session was lost; restarting with a fresh session provider={} run_id={}", name, pid,
                turn.run_id);
      auto cleared = co_await clear_cli_session_id(turn);
      if (!cleared) co_return persistence(cleared.error());
      lost_session_retried = true;
      continue;
    }
    if (!context_limit_retried && is_context_limit_error(outcome.error)) {
      log::info(kTarget,
                "{} reported a context limit; compacting local history and restarting with a fresh session provider={} "
                "run_id={}",
                name, pid, turn.run_id);
      auto done = co_await compact(turn, records::CompactionTrigger::ErrorRecovery, true);
      if (done.kind == Compacted::Kind::ResetFailed) co_return persistence(done.error);
      if (done.kind == Compacted::Kind::Failed) {
        log::warn(kTarget, "Context-limit CLI recovery compaction failed session_id={} run_id={} error={}",
                  turn.session.id, turn.run_id, done.error);
        if (detail.kind != ContextCompactionOutcome::Kind::Failed)
          detail = ContextCompactionOutcome::failed(done.error);
        break;
      }
      if (done.kind == Compacted::Kind::NothingToCompact) {
        log::warn(kTarget,
                  "Context-limit CLI recovery requested compaction but no compaction was produced session_id={} "
                  "run_id={}",
                  turn.session.id, turn.run_id);
        if (detail.kind == ContextCompactionOutcome::Kind::NoneRecorded)
          detail = ContextCompactionOutcome::nothing_to_compact();
        break;
      }
      context_limit_retried = true;
      continue;
    }
    break;
  }

  // The token stops working before the run is finished, and its files are gone.
  binding->hold.reset();
  turn.files.reset();

  switch (outcome.kind) {
    case CliTurnOutcome::Kind::Completed: {
      auto notices = shared->notices.take();
      auto status = notices.empty() ? records::RunStatus::Completed : records::RunStatus::CompletedWithWarnings;
      auto finished = co_await repository::finish_assistant_run(ctx.db, turn.run_id, status, outcome.usage,
                                                                std::nullopt, std::move(notices));
      if (!finished) co_return persistence(finished.error());
      turn.emit(records::RunCompleted{std::move(*finished)});
      co_return RunOutcome{};
    }
    case CliTurnOutcome::Kind::Cancelled: {
      auto c = co_await cancel_cli_run(turn, outcome.usage);
      if (!c) co_return persistence(c.error());
      co_return RunOutcome{};
    }
    case CliTurnOutcome::Kind::Failed: break;
  }
  std::string text =
      is_context_limit_error(outcome.error) ? format_context_limit_failure(name, outcome.error, detail) : outcome.error;
  if (is_cli_usage_limit_error(text))
    log::warn(kTarget, "{} reported a usage/rate limit: {} provider={} run_id={}", name, text, pid, turn.run_id);
  co_return co_await fail_turn(turn, request, std::move(text), outcome.usage);
}

}  // namespace

boost::asio::awaitable<RunOutcome> run_cli_agent_turn(RunContext& ctx, const AssistantRunRequest& request) {
  bool running = false;
  auto out = co_await run_turn(ctx, request, running);
  if (out || !running) co_return out;
  if (std::holds_alternative<ProviderFailure>(out.error())) co_return out;
  // Any other error once the run was running still ends it, failed, so the session is not
  // left busy until the next open of its database.
  auto session = co_await repository::load_assistant_session(ctx.db, request.session_id);
  auto run = co_await repository::load_assistant_run(ctx.db, request.run_id);
  if (session && *session && run && *run && records::is_active((*run)->status)) {
    auto failed =
        co_await fail_provider_run(ctx, **session, request.run_id, fmt_run_start_error(out.error()), std::nullopt);
    if (!failed)
      log::error(kTarget, "Failed to store the end of a failed CLI run run_id={} error={}", request.run_id,
                 fmt_run_start_error(failed.error()));
  }
  co_return out;
}

}  // namespace vexa::assistant::local_agent
