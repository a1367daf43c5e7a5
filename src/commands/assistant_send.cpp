// Sending a message: its attachments and connection are checked here; the run owner
// stores it, and it either waits in the session's queue behind the active run or starts a
// run (alone, or with the messages that waited before it).
#include "app/app_state.hpp"
#include "app/command_args.hpp"
#include "assistant/images/image_store.hpp"
#include "assistant/records/results.hpp"
#include "assistant/runs/owner.hpp"
#include "assistant/runs/session_inputs.hpp"
#include "commands/assistant.hpp"
#include "commands/assistant_lookup.hpp"

namespace vexa::commands {
namespace {
namespace ar = assistant::records;

rt::Task<Result<ar::SendMessageResult>> send_assistant_message(AppState& state, std::string session_id,
                                                               std::string text, std::string connection_id,
                                                               std::optional<std::vector<ar::ContentPart>> images) {
  std::vector<ar::ContentPart> attachments = images.value_or(std::vector<ar::ContentPart>{});
  if (auto st = assistant::check_image_attachments(attachments); !st) co_return fail(std::move(st.error()));
  auto located = co_await locate_assistant_session(state, std::move(session_id));
  if (!located) co_return fail(std::move(located.error()));
  // Once the workspace is known, an attachment must also lie in its store by its real location.
  if (!attachments.empty())
    if (auto workspace_id = session_workspace_id(located->session.context))
      if (auto root = find_workspace_entry(*state.workspace_registry, *workspace_id))
        if (auto st = assistant::check_stored_image_attachments(*root, attachments); !st)
          co_return fail(std::move(st.error()));
  auto connection = assistant::runs::get_provider_connection(*state.config, connection_id);
  if (!connection) co_return fail(std::move(connection.error()));
  co_return co_await state.runs->submit_message(std::move(located->db), std::move(located->session), std::move(text),
                                                std::move(attachments), std::move(*connection));
}

}  // namespace

AsyncOutcome assistant_send_message(CommandCall& c) {
  return async_command<&send_assistant_message, Req<std::string, "sessionId">, Req<std::string, "message">,
                       Req<std::string, "connectionId">, Opt<std::vector<ar::ContentPart>, "images">>(c);
}

}  // namespace vexa::commands
