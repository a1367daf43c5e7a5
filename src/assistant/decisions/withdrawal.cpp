/*
 * Cleans up after waits that end without a reply. The destructor of an armed guard cancels the run
 * and then withdraws its request: permission and path-grant tables sit behind an async mutex, so a
 * detached task does the removal and the events, while the ask_user table is cleared in the
 * destructor and only the announcement is detached. An answer and a withdrawal may race for the
 * same entry; whoever takes it out of the table first wins.
 */
#include "assistant/decisions/withdrawal.hpp"

#include "assistant/decisions/ask_user_pending.hpp"
#include "assistant/decisions/pending_requests.hpp"
#include "assistant/events/events.hpp"
#include "assistant/services/app_services.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace vexa::assistant::decisions {

namespace {

// Dropping cannot wait: the withdrawal runs as a task of its own.
void spawn(rt::Runtime* runtime, rt::Task<void> task, const char* what) {
  // The runtime given wins; the current one is the fallback for services that carry none.
  if (!runtime) runtime = rt::Runtime::current();
  if (!runtime) {
    // The run's log target: a withdrawal ends a run's wait (a fixed name, see util/log.hpp).
    log::warn("vexa_lib::assistant::engine", "No runtime to withdraw an abandoned request on");
    return;
  }
  rt::spawn_detached(runtime->executor(), std::move(task), what);
}
void spawn(AppServices& app, rt::Task<void> task, const char* what) { spawn(app.runtime, std::move(task), what); }

// Parameters are taken by value because the coroutine frame outlives the guard that started it;
// references to the guard's members would dangle.
rt::Task<void> withdraw_permission(decisions::DecisionServices services, std::string request_id,
                                   std::optional<std::string> workspace_id) {
  if (!services.permissions) co_return;
  auto& table = *services.permissions;
  // Held until the coroutine ends, so both events go out before another holder of the mutex can
  // change the count they report.
  auto lock = co_await table.mutex.lock();
  auto taken = table.take_locked(request_id);
  // The entry is already gone, for instance because an answer took it, so no events are sent for
  // it from here.
  if (!taken) co_return;
  decisions::emit_permission_resolved(services.events, request_id);
  // With three requests waiting in the workspace, withdrawing one reports a count of 2; the last
  // one reports 0.
  decisions::emit_permission_attention(services.events,
                                       decisions::PendingRequestCount{std::move(workspace_id), taken->remaining});
}

// The path-grant twin of withdraw_permission, with the same order of lock, removal and events; a
// change to one usually belongs in the other.
rt::Task<void> withdraw_path_grant(decisions::DecisionServices services, std::string request_id,
                                   std::optional<std::string> workspace_id) {
  if (!services.path_grants) co_return;
  auto& table = *services.path_grants;
  auto lock = co_await table.mutex.lock();
  auto taken = table.take_locked(request_id);
  if (!taken) co_return;
  decisions::emit_path_grant_resolved(services.events, request_id);
  decisions::emit_path_grant_attention(services.events,
                                       decisions::PendingRequestCount{std::move(workspace_id), taken->remaining});
}

// The session and ids are owned by the task, but app is a reference and has to outlive it.
rt::Task<void> announce_ask_user_resolved(AppServices& app, records::AssistantSession session, std::string run_id,
                                          std::string pending_id) {
  (void)emit_assistant_event(app.events, session, run_id, records::AskUserResolved{std::move(pending_id)});
  // Without this the function would not be a coroutine, as its body awaits nothing.
  co_return;
}

}  // namespace

// The source is left disarmed, so a request moved through several guards is withdrawn by the last
// one alone. The token is copied and the other handles are moved.
DecisionWaitScope::DecisionWaitScope(DecisionWaitScope&& o) noexcept
    : area_(o.area_),
      services_(std::move(o.services_)),
      request_id_(std::move(o.request_id_)),
      workspace_id_(std::move(o.workspace_id_)),
      run_cancel_(o.run_cancel_),
      armed_(std::exchange(o.armed_, false)) {}

DecisionWaitScope::~DecisionWaitScope() {
  if (!armed_) return;
  // The run is cancelled before the withdrawal is queued, so it does not depend on a runtime being
  // found.
  run_cancel_.cancel();
  rt::Runtime* runtime = services_.runtime;
  if (area_ == Area::Permission)
    spawn(runtime, withdraw_permission(std::move(services_), std::move(request_id_), std::move(workspace_id_)),
          "permission request withdrawal");
  else
    spawn(runtime, withdraw_path_grant(std::move(services_), std::move(request_id_), std::move(workspace_id_)),
          "path-grant request withdrawal");
}

// Disarms the source as the other guard does, which keeps a moved-from guard from clearing the
// question or cancelling the run.
PendingAskUserScope::PendingAskUserScope(PendingAskUserScope&& o) noexcept
    : app_(o.app_),
      pending_id_(std::move(o.pending_id_)),
      session_(std::move(o.session_)),
      run_id_(std::move(o.run_id_)),
      run_cancel_(o.run_cancel_),
      armed_(std::exchange(o.armed_, false)) {}

PendingAskUserScope::~PendingAskUserScope() {
  if (!armed_) return;
  run_cancel_.cancel();
  {
    // The table is a plain mutex: cleared here, synchronously; the sender closes the channel.
    std::optional<decisions::PendingAskUser> removed;
    // The removed entry is declared outside the lock's scope, so its sender is destroyed after the
    // mutex is released and whatever the closing channel wakes does not meet a held lock.
    auto& table = decisions::pending_ask_users();
    {
      std::lock_guard lock(table.mutex);
      // No entry means the question was already taken, for instance by ask_user_resolve_pending,
      // and there is nothing to erase.
      if (auto it = table.entries.find(pending_id_); it != table.entries.end()) {
        removed.emplace(std::move(it->second));
        table.entries.erase(it);
      }
    }
  }
  // Announced whether or not the entry was still in the table, unlike the other withdrawals. The
  // id is moved from only here, after the lookup that needs it.
  spawn(*app_, announce_ask_user_resolved(*app_, std::move(session_), std::move(run_id_), std::move(pending_id_)),
        "ask_user withdrawal");
}

}  // namespace vexa::assistant::decisions
