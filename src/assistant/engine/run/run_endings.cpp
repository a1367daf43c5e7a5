/*
 * Stores the endings of cancelled and failed runs, and removes the input messages of a run that
 * got no answer. Both endings take one path: a transaction closes the open tool calls and finishes
 * the run row, and only after its commit are the events sent, from the records it returned.
 * Discarding input is separate and best effort: it gathers message ids, deletes them one by one,
 * and logs what fails instead of reporting it to the caller.
 */
#include "assistant/engine/run/run_endings.hpp"

#include <algorithm>

#include "assistant/events/events.hpp"
#include "assistant/repository/async.hpp"
#include "assistant/repository/runs.hpp"
#include "assistant/repository/tool_calls.hpp"
#include "assistant/services/app_services.hpp"
#include "db/transaction.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace vexa::assistant {

using records::AssistantRun;
using records::AssistantToolCall;

namespace {

constexpr std::string_view kRunEndingsLog = "vexa_lib::assistant::engine";

// Carries the written records out of the database callback, so that the events show what was
// stored.
struct Ended {
  std::vector<AssistantToolCall> closed;
  AssistantRun run;
};

bool has_image(const records::AssistantMessage& m) {
  return std::any_of(m.content.begin(), m.content.end(),
                     [](const records::ContentPart& p) { return std::holds_alternative<records::ImagePart>(p); });
}

// Open calls failed with `error`, then the run row, in one transaction. No message is
// written: a call left without a result is dropped from the next request's history.
Result<Ended> end_run(db::Connection& c, std::string_view run_id, records::RunStatus status, const std::string& error,
                      const std::optional<records::RunUsage>& usage, const std::optional<Error>& run_error) {
  auto tx = db::Transaction::begin(c);
  if (!tx) return fail("Failed to start run ending transaction: " + tx.error());
  // The calls are closed before the row is finished, and an error in either step returns before
  // the commit, so the caller gets no records to announce.
  auto closed = repository::fail_open_tool_calls(c, run_id, error);
  if (!closed) return fail(std::move(closed.error()));
  auto run = repository::finish_assistant_run(c, run_id, status, usage, run_error, {});
  if (!run) return fail(std::move(run.error()));
  if (auto st = tx->commit(); !st) return fail("Failed to commit run ending transaction: " + st.error());
  return Ended{std::move(*closed), std::move(*run)};
}

boost::asio::awaitable<RunOutcome> end_provider_run(RunContext& ctx, const records::AssistantSession& session,
                                                    std::string_view run_id, records::RunStatus status, Error error,
                                                    const std::optional<records::RunUsage>& usage) {
  std::optional<Error> run_error;
  // Only a failed run keeps an error on its row. A cancelled one stores none there, though its
  // text, "Run cancelled", still becomes the error of the tool calls it closes.
  if (status == records::RunStatus::Failed) run_error = error;
  auto ended =
      co_await ctx.db.run([&](db::Connection& c) { return end_run(c, run_id, status, error.text, usage, run_error); });
  if (!ended) co_return std::unexpected(AssistantRunError(Persistence{std::move(ended.error().text)}));
  // Calls go out before the run's own ending, so a listener does not see a finished run with calls
  // still open. With no open calls the loop sends nothing.
  for (auto& call : ended->closed)
    (void)emit_assistant_event(ctx.app.events, session, run_id, records::ToolCallFailed{std::move(call)});
  // Any status but Cancelled is announced as failed, so this path takes only those two; a
  // completed run is stored in lifecycle.cpp.
  if (status == records::RunStatus::Cancelled)
    (void)emit_assistant_event(ctx.app.events, session, run_id, records::RunCancelled{std::move(ended->run)});
  else (void)emit_assistant_event(ctx.app.events, session, run_id, records::RunFailed{std::move(ended->run)});
  co_return RunOutcome{};
}

}  // namespace

boost::asio::awaitable<RunOutcome> cancel_provider_run(RunContext& ctx, const records::AssistantSession& session,
                                                       std::string_view run_id,
                                                       const std::optional<records::RunUsage>& usage) {
  co_return co_await end_provider_run(ctx, session, run_id, records::RunStatus::Cancelled,
                                      Error{ErrorKind::Cancelled, "Run cancelled"}, usage);
}

boost::asio::awaitable<RunOutcome> fail_provider_run(RunContext& ctx, const records::AssistantSession& session,
                                                     std::string_view run_id, Error failure,
                                                     const std::optional<records::RunUsage>& usage) {
  co_return co_await end_provider_run(ctx, session, run_id, records::RunStatus::Failed, std::move(failure), usage);
}

// Works on up to three sources: queued messages delivered to this run, the message that started
// it, and a placeholder. Messages with an image are kept, except that the placeholder is not
// checked for one.
boost::asio::awaitable<void> discard_unanswered_run_input(RunContext& ctx, const records::AssistantSession& session,
                                                          std::string_view run_id,
                                                          std::optional<std::string> trigger_message_id,
                                                          std::optional<std::string> placeholder_message_id) {
  std::vector<std::string> ids;
  auto delivered = co_await repository::list_delivered_queued_messages(ctx.db, session.id, std::string(run_id));
  // A failed listing is not the end: the trigger and the placeholder are still handled.
  if (!delivered) {
    log::warn(kRunEndingsLog, "Failed to list queued messages while discarding unanswered run input run_id={} error={}",
              run_id, delivered.error());
  } else {
    for (const auto& q : *delivered)
      if (!has_image(q.message)) ids.push_back(q.message.id);
  }
  // The trigger may also be among the delivered messages; adding an id once means one delete and
  // one event for it. With ids {a, b}, adding b changes nothing and adding c gives {a, b, c}.
  auto add = [&](const std::string& id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  if (trigger_message_id) {
    // Three results: a failed read keeps the message, since it might hold an image; a message not
    // found is still added; a found one is added only without an image.
    auto trigger = co_await repository::load_assistant_message(ctx.db, *trigger_message_id);
    if (!trigger)
      log::warn(kRunEndingsLog,
                "Failed to load trigger message while discarding unanswered run input run_id={} message_id={} "
                "error={}",
                run_id, *trigger_message_id, trigger.error());
    else if (!*trigger || !has_image(**trigger)) add(*trigger_message_id);
  }
  if (placeholder_message_id) add(*placeholder_message_id);
  for (const auto& id : ids) {
    auto deleted = co_await repository::delete_assistant_message(ctx.db, id);
    if (!deleted) {
      log::warn(kRunEndingsLog, "Failed to delete unanswered run input message run_id={} message_id={} error={}",
                run_id, id, deleted.error());
      // A message that could not be deleted is not announced as deleted, and the remaining ids
      // still get their turn, as each delete stands alone.
      continue;
    }
    (void)emit_assistant_event(ctx.app.events, session, run_id, records::MessageDeleted{id});
  }
}

}  // namespace vexa::assistant
