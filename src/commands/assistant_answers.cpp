// The user's answer to an ask_user question, and whether a connection takes images.
#include "app/app_state.hpp"
#include "app/command_args.hpp"
#include "assistant/decisions/ask_user_pending.hpp"
#include "assistant/providers/catalog.hpp"
#include "assistant/records/requests.hpp"
#include "assistant/runs/session_inputs.hpp"
#include "commands/assistant.hpp"

namespace vexa::commands {
namespace {
namespace ar = assistant::records;

// Hands the answer to whoever waits under pending_id, and the outcome of that hand-over is the
// command's reply. The text and the index list are moved out of the request, which is this
// coroutine's own copy.
rt::Task<Status> submit_user_input(AppState&, ar::AssistantSubmitUserInputRequest request) {
  co_return assistant::decisions::ask_user_resolve_pending(
      request.pending_id, assistant::decisions::AskUserAnswer{std::move(request.answer), request.selected_option_index,
                                                              std::move(request.selected_option_indexes)});
}

// The connection is looked up first, so an id that cannot be resolved yields an error rather than
// false. A false answer therefore means the connection was found and does not take images.
rt::Task<Result<bool>> connection_supports_images(AppState& state, std::string connection_id) {
  auto connection = assistant::runs::get_provider_connection(*state.config, connection_id);
  if (!connection) co_return fail(std::move(connection.error()));
  co_return assistant::providers::connection_supports_images(*connection);
}

}  // namespace

AsyncOutcome assistant_submit_user_input(CommandCall& c) {
  return async_command<&submit_user_input, Req<ar::AssistantSubmitUserInputRequest, "request">>(c);
}
AsyncOutcome assistant_connection_supports_images(CommandCall& c) {
  return async_command<&connection_supports_images, Req<std::string, "connectionId">>(c);
}

}  // namespace vexa::commands
