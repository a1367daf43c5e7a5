/*
 * Checks the question, replaces the session's older ones, then suspends the call until a reply
 * comes through a one-shot channel. The sending end waits in the shared table of pending
 * questions, which is touched only under its mutex and never across a suspension. The question is
 * stored first, guarded next and announced last, so an answer to the announcement finds its entry.
 * An answer, a newer question and a closed channel each end the call differently.
 */
#include "assistant/tools/requests/ask_user.hpp"

#include <mutex>

#include "assistant/decisions/ask_user_pending.hpp"
#include "assistant/decisions/withdrawal.hpp"
#include "assistant/events/events.hpp"
#include "assistant/records/events.hpp"
#include "assistant/repository/async.hpp"
#include "assistant/services/app_services.hpp"
#include "json/codec.hpp"
#include "util/oneshot.hpp"
#include "util/runtime.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vexa::assistant::tools {
namespace {

bool is_other_label(std::string_view label) {
  std::string_view t = trim_white_space(label);
  // Checked first so that the loop stays within the text. ` OTHER ` matches; `Others` does not.
  if (t.size() != 5) return false;
  for (std::size_t i = 0; i < 5; ++i) {
    char c = t[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "other"[i]) return false;
  }
  return true;
}

nlohmann::json answer_result(const decisions::AskUserAnswer& a) {
  nlohmann::json out = nlohmann::json::object();
  out["answer"] = a.answer;
  // An index field that was not set is left out of the result, not written as null.
  if (a.selected_option_index) out["selectedOptionIndex"] = *a.selected_option_index;
  if (a.selected_option_indexes) out["selectedOptionIndexes"] = *a.selected_option_indexes;
  return out;
}

}  // namespace

std::vector<std::string> supersede_pending_ask_users(std::string_view session_id) {
  std::vector<std::string> ids;
  auto& table = decisions::pending_ask_users();
  std::lock_guard lock(table.mutex);
  for (auto it = table.entries.begin(); it != table.entries.end();) {
    if (it->second.session_id != session_id) {
      ++it;
      continue;
    }
    // The id is copied and the reply sent before the erase destroys both. The ids go back to the
    // caller, who can then announce them without holding the lock.
    ids.push_back(it->first);
    (void)it->second.reply.send(decisions::Superseded{});
    it = table.entries.erase(it);
  }
  return ids;
}

std::optional<std::vector<AskUserOption>> collect_ask_user_options(
    const std::optional<std::vector<AskUserOption>>& options) {
  if (!options) return std::nullopt;
  std::vector<AskUserOption> kept;
  for (const auto& o : *options)
    if (!is_other_label(o.label)) kept.push_back(o);
  if (kept.empty()) return std::nullopt;
  return kept;
}

boost::asio::awaitable<ToolResult> run_ask_user(const ToolHost& host, const ToolCallContext& context,
                                                nlohmann::json arguments) {
  auto params = json::from_json<AskUserParams>(arguments);
  if (!params) co_return fail("Invalid ask_user params: " + params.error());
  // Trimmed before the test, so a question of white space alone is refused before older questions
  // are touched.
  std::string question(trim_white_space(params->question));
  if (question.empty()) co_return fail(ErrorKind::Other, std::string("ask_user: `question` is required."));

  auto loaded = co_await repository::load_assistant_session(host.db, context.session_id);
  if (!loaded) co_return std::unexpected(loaded.error());
  if (!*loaded) co_return fail(ErrorKind::NotFound, "Session not found: " + context.session_id);
  // Refers into `loaded`, which lives in the coroutine's frame and so lasts through the waits
  // below.
  const records::AssistantSession& session = **loaded;

  // The older questions are reported resolved before the new one is announced.
  for (auto& id : supersede_pending_ask_users(session.id))
    (void)emit_assistant_event(host.app.events, session, context.run_id, records::AskUserResolved{std::move(id)});

  std::string pending_id = new_uuid();
  records::AskUserRequested requested{pending_id, question, collect_ask_user_options(params->options),
                                      params->multi_select.value_or(false), params->context};
  // Same id and text as the event, but missing options become an empty list here. Built now
  // because `requested` is moved into the event later.
  decisions::PendingAskUserQuestion shown{pending_id, question,
                                          requested.options.value_or(std::vector<AskUserOption>{}),
                                          requested.multi_select, requested.extra_context};
  auto [sender, receiver] = rt::make_oneshot<decisions::AskUserReply>(co_await boost::asio::this_coro::executor);
  {
    auto& table = decisions::pending_ask_users();
    std::lock_guard lock(table.mutex);
    table.entries.insert_or_assign(
        pending_id,
        decisions::PendingAskUser{session.id, std::move(sender), std::move(shown), session.context.workspace_id});
  }
  // Covers the wait: if the call is dropped while suspended, the guard's destructor still runs and
  // can withdraw the question.
  decisions::PendingAskUserScope guard(host.app, pending_id, session, context.run_id, context.cancel);

  (void)emit_assistant_event(host.app.events, session, context.run_id, std::move(requested));

  auto reply = co_await receiver.receive();
  if (reply) {
    // Any reply settles the question, so nothing is left to withdraw. Only an answer is announced
    // as resolved here; for a superseded question that falls to the call that replaced it.
    guard.disarm();
    if (auto* answer = std::get_if<decisions::AskUserAnswer>(&*reply)) {
      (void)emit_assistant_event(host.app.events, session, context.run_id, records::AskUserResolved{pending_id});
      co_return answer_result(*answer);
    }
    co_return fail(ErrorKind::Other,
                   std::string("ask_user was superseded by a newer question before an answer arrived"));
  }
  // The channel closed without an answer: unless the run is already ending (the guard then
  // withdraws the question), take it back here and end the run.
  if (!context.cancel.is_cancelled()) {
    {
      auto& table = decisions::pending_ask_users();
      std::lock_guard lock(table.mutex);
      // Erasing by id does nothing if the entry has already gone.
      table.entries.erase(pending_id);
    }
    (void)emit_assistant_event(host.app.events, session, context.run_id, records::AskUserResolved{pending_id});
    // Disarmed before the cancellation, which may get this call dropped: an armed guard would then
    // withdraw the question a second time.
    guard.disarm();
    context.cancel.cancel();
  }
  // The caller's race normally drops the call during this wait; the failure below is the result if
  // it does not.
  co_await rt::wait_cancelled(context.cancel);
  co_return fail(ErrorKind::Other, std::string("Run cancelled"));
}

}  // namespace vexa::assistant::tools
