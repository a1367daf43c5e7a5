// Sending a message: it is stored, and either waits in the session's queue behind the
// active run or starts a run (alone, or with the messages that waited before it).
#include "assistant/records/results.hpp"
#include "assistant/repository/async.hpp"
#include "commands/assistant.hpp"
#include "commands/assistant_lookup.hpp"
#include "commands/assistant_runs.hpp"
#include "commands/assistant_session_lock.hpp"
#include "commands/workspace_images.hpp"
#include "lib/app_state.hpp"
#include "lib/command_args.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace vexa::commands {
namespace {
namespace ar = assistant::records;
namespace repo = assistant::repository;

// Keeps the first failure; later steps still run.
void keep_first(Status& first, Status st) {
  if (first && !st) first = std::move(st);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

rt::Task<Result<ar::SendMessageResult>> send_assistant_message(AppState& state, std::string session_id,
                                                               std::string text, std::string connection_id,
                                                               std::optional<std::vector<ar::ContentPart>> images) {
  std::vector<ar::ContentPart> attachments = images.value_or(std::vector<ar::ContentPart>{});
  if (auto st = check_image_attachments(attachments); !st) co_return fail(std::move(st.error()));
  auto located = co_await locate_assistant_session(state, std::move(session_id));
  if (!located) co_return fail(std::move(located.error()));
  db::WorkspaceDb db = located->db;
  ar::AssistantSession session = std::move(located->session);
  // Once the workspace is known, an attachment must also lie in its store by its real location.
  if (!attachments.empty())
    if (auto workspace_id = session_workspace_id(session.context))
      if (auto root = find_workspace_entry(*state.workspace_registry, *workspace_id))
        if (auto st = check_stored_image_attachments(*root, attachments); !st) co_return fail(std::move(st.error()));
  auto connection = get_provider_connection(state, connection_id);
  if (!connection) co_return fail(std::move(connection.error()));

  // The decision, the writes and the announcements of one session happen one command at a time.
  auto lock = co_await lock_session(session.id);
  auto active = co_await repo::load_active_assistant_run(db, session.id);
  if (!active) co_return fail(std::move(active.error()));
  if (!*active) {
    auto refreshed = refresh_session_execution(state, session);
    if (!refreshed) co_return fail(std::move(refreshed.error()));
    if (*refreshed) {
      session.context.execution = std::move(**refreshed);
      session.updated_at = now_ms();
      auto stored = co_await repo::update_assistant_session(db, session);
      if (!stored) co_return fail(std::move(stored.error()));
      session = std::move(*stored);
    }
  }

  ar::AssistantMessage message;
  message.id = new_uuid();
  message.session_id = session.id;
  message.role = ar::MessageRole::User;
  message.content.reserve(attachments.size() + 1);
  message.content.push_back(ar::TextPart{std::move(text)});
  for (auto& part : attachments) message.content.push_back(std::move(part));
  message.created_at = now_ms();

  repo::NewRun run_if_idle;
  run_if_idle.session_id = session.id;
  run_if_idle.status = ar::RunStatus::Queued;
  run_if_idle.trigger = ar::RunTrigger::UserMessage;
  run_if_idle.connection_id = connection->id;
  run_if_idle.protocol_id = connection->protocol_id;
  run_if_idle.model_id = connection->model_id;
  // The busy test is repeated inside the write transaction, which also stores the
  // message with its queue row, or the run that takes it.
  auto stored = co_await repo::store_user_message(db, message, connection->id, run_if_idle);
  if (!stored) co_return fail(std::move(stored.error()));

  ar::SendMessageResult result{session, stored->message, std::nullopt, false};
  Status announced;
  if (stored->active_run) {
    keep_first(announced, emit_logged(state, session, stored->active_run->id, ar::MessageCreated{stored->message}));
    result.run = std::move(stored->active_run);
    result.queued = true;
  } else if (stored->new_run) {
    const ar::AssistantRun& run = *stored->new_run;
    // Started before it is announced, so a failed event never leaves the run without its
    // task; the task waits for our lock, so these events still come first.
    spawn_assistant_run(state, db, session.id, run.id, ar::RunTrigger::UserMessage, connection->id, message.id);
    keep_first(announced, emit_logged(state, session, run.id, ar::MessageCreated{stored->message}));
    keep_first(announced, emit_logged(state, session, run.id, ar::RunQueued{run}));
    result.run = std::move(stored->new_run);
  } else {
    keep_first(announced, emit_logged(state, session, std::nullopt, ar::MessageCreated{stored->message}));
    auto followup = co_await start_queued_followup_run_locked(state, db, session.id);
    if (!followup) co_return fail(std::move(followup.error()));
    result.run = std::move(*followup);
  }
  if (!announced) co_return fail(std::move(announced.error()));
  co_return result;
}

#pragma GCC diagnostic pop

}  // namespace

AsyncOutcome assistant_send_message(CommandCall& c) {
  return async_command<&send_assistant_message, Req<std::string, "sessionId">, Req<std::string, "message">,
                       Req<std::string, "connectionId">, Opt<std::vector<ar::ContentPart>, "images">>(c);
}

}  // namespace vexa::commands
