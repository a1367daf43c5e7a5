#include "assistant/cli_runs.hpp"

#include "assistant/repository/async.hpp"
#include "assistant/run_endings.hpp"

namespace vexa::assistant {

boost::asio::awaitable<RunOutcome> run_cli_agent_turn(RunContext& ctx, const AssistantRunRequest& request) {
  auto error = providers::ProviderError::request_failed("CLI agent runs are not available yet");
  auto session = co_await repository::load_assistant_session(ctx.db, request.session_id);
  auto run = co_await repository::load_assistant_run(ctx.db, request.run_id);
  if (session && *session && run && *run && (*run)->session_id == request.session_id &&
      records::is_active((*run)->status)) {
    auto failed = co_await fail_provider_run(ctx, **session, request.run_id, providers::fmt_provider_error(error),
                                             std::nullopt);
    if (!failed) co_return failed;
  }
  co_return std::unexpected(AssistantRunError(ProviderFailure{std::move(error)}));
}

}  // namespace vexa::assistant
