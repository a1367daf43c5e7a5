#include "assistant/runs/unstored_endings.hpp"

#include <algorithm>

#include "assistant/events/events.hpp"
#include "assistant/repository/async.hpp"
#include "assistant/repository/runs.hpp"
#include "assistant/repository/tool_calls.hpp"
#include "assistant/runs/owner.hpp"
#include "assistant/services/app_services.hpp"
#include "db/transaction.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/time.hpp"
#include "workspace_index/db_cache.hpp"
#include "workspace_index/registry.hpp"

namespace vexa::assistant::runs {

namespace {

namespace ar = records;

// What a database said of a run whose ending was to be stored in it.
struct EndAttempt {
  enum class Found { Stored, Ended, Absent } found = Found::Absent;
  std::vector<ar::AssistantToolCall> closed;  // Stored: its calls failed with it
  ar::AssistantRun run;                       // Stored, Ended: as it is stored now
};

// The run failed with `error`, its open calls too, in one transaction, when its row is
// still unfinished; else what the row is.
Result<EndAttempt> end_if_unfinished(db::Connection& c, std::string_view run_id, const std::string& error) {
  auto tx = db::Transaction::begin(c);
  if (!tx) return fail("Failed to start run ending transaction: " + tx.error());
  auto stored = repository::load_assistant_run(c, run_id);
  if (!stored) return fail(std::move(stored.error()));
  if (!*stored) return EndAttempt{};
  if (!ar::is_active((*stored)->status)) return EndAttempt{EndAttempt::Found::Ended, {}, std::move(**stored)};
  auto closed = repository::fail_open_tool_calls(c, run_id, error);
  if (!closed) return fail(std::move(closed.error()));
  auto run = repository::finish_assistant_run(c, run_id, ar::RunStatus::Failed, std::nullopt,
                                              Error{ErrorKind::Other, error}, {});
  if (!run) return fail(std::move(run.error()));
  if (auto st = tx->commit(); !st) return fail("Failed to commit run ending transaction: " + st.error());
  return EndAttempt{EndAttempt::Found::Stored, std::move(*closed), std::move(*run)};
}

rt::Task<Result<EndAttempt>> end_in(db::WorkspaceDb db, std::string run_id, std::string error) {
  co_return co_await db.run([&](db::Connection& c) { return end_if_unfinished(c, run_id, error); });
}

// The calls an ending closed, told to the page; then the ending itself, unless told before.
void announce_stored(AppServices& app, const ar::AssistantSession& session, EndAttempt& ended, bool told) {
  for (auto& call : ended.closed)
    (void)emit_logged(app.events, session, ended.run.id, ar::ToolCallFailed{std::move(call)});
  if (!told) (void)emit_logged(app.events, session, ended.run.id, ar::RunFailed{ended.run});
}

}  // namespace

rt::Task<RunHolder> find_run_holder(AppServices& app, db::WorkspaceDb own) {
  auto place = [&own] { return own.pool().place(); };
  if (co_await rt::blocking(place) == db::Place::Here) co_return RunHolder{std::move(own), false};
  auto workspace = find_workspace_id_at(*app.workspace_registry, own.pool().options().folder);
  if (!workspace) co_return RunHolder{std::move(own), true};
  auto current = co_await get_workspace_db(app.workspace_registry, *workspace);
  if (!current) co_return RunHolder{std::move(own), false};
  co_return RunHolder{std::move(*current), false};
}

rt::Task<std::optional<std::string>> UnstoredEndings::settle(AppServices& app, db::WorkspaceDb db, KnownRun known,
                                                             std::string error,
                                                             std::span<const std::chrono::milliseconds> retries,
                                                             CancellationToken stop) {
  const std::string run_id = known.run.id;
  // What the database holding the run says of it now: ended already (by whoever ended it,
  // who told the page), or not there at all (a database that never had it, put back in
  // place). One that cannot be read says nothing: the ending is tried and may wait.
  ar::AssistantRun announced = known.run;
  Status last;
  {
    auto holder = co_await find_run_holder(app, db);
    auto stored = co_await repository::load_assistant_run(holder.db, run_id);
    if (!stored) {
      last = fail(std::move(stored.error()));
    } else if (!*stored) {
      log::warn(kRunsLog, "The database of run {} holds no such run any more; its end is told, not stored: {}", run_id,
                error);
      announced.status = ar::RunStatus::Failed;
      announced.error = error;
      announced.error_kind = ErrorKind::Other;
      announced.completed_at = now_ms();
      (void)emit_logged(app.events, known.session, run_id, ar::RunFailed{std::move(announced)});
      co_return std::nullopt;
    } else if (!ar::is_active((*stored)->status)) {
      co_return std::nullopt;
    } else {
      announced = std::move(**stored);
    }
  }

  // A Stop heard before the first wait is no reason to hurry: the run's own attempt has
  // just failed.
  bool stopped = stop.is_cancelled();
  for (auto wait : retries) {
    if (stopped) co_await rt::sleep_for(wait);
    else stopped = !co_await rt::race_void(rt::sleep_for(wait), stop);
    auto holder = co_await find_run_holder(app, db);
    auto attempt = co_await end_in(holder.db, run_id, error);
    if (!attempt) {
      last = fail(std::move(attempt.error()));
      continue;
    }
    switch (attempt->found) {
      case EndAttempt::Found::Stored: announce_stored(app, known.session, *attempt, false); break;
      case EndAttempt::Found::Ended: break;
      case EndAttempt::Found::Absent:
        // The run went from its database between two attempts: told, as above.
        announced.status = ar::RunStatus::Failed;
        announced.error = error;
        announced.error_kind = ErrorKind::Other;
        announced.completed_at = now_ms();
        (void)emit_logged(app.events, known.session, run_id, ar::RunFailed{std::move(announced)});
        break;
    }
    co_return std::nullopt;
  }
  log::error(kRunsLog, "Failed to store the end of run {}; it is tried again until it is stored: {}", run_id,
             last ? std::string("no attempt made") : last.error().text);
  announced.status = ar::RunStatus::Failed;
  announced.error = error;
  announced.error_kind = ErrorKind::Other;
  announced.completed_at = now_ms();
  std::string session_id = known.session.id;
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(Waiting{KnownRun{known.session, announced}, std::move(error)});
  }
  (void)emit_logged(app.events, known.session, run_id, ar::RunFailed{std::move(announced)});
  co_return session_id;
}

std::optional<ar::AssistantRun> UnstoredEndings::waiting_run(std::string_view run_id) {
  std::lock_guard lock(mutex_);
  for (const auto& w : waiting_)
    if (w.announced.run.id == run_id) return w.announced.run;
  return std::nullopt;
}

std::optional<std::string> UnstoredEndings::waiting_error(std::string_view run_id) {
  std::lock_guard lock(mutex_);
  for (const auto& w : waiting_)
    if (w.announced.run.id == run_id) return w.error;
  return std::nullopt;
}

void UnstoredEndings::show_waiting(std::vector<ar::AssistantRun>& runs) {
  std::lock_guard lock(mutex_);
  if (waiting_.empty()) return;
  for (auto& run : runs) {
    if (!ar::is_active(run.status)) continue;
    for (const auto& w : waiting_)
      if (w.announced.run.id == run.id) run = w.announced.run;
  }
}

void UnstoredEndings::forget(std::string_view run_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(waiting_, [&](const Waiting& w) { return w.announced.run.id == run_id; });
}

rt::Task<Status> UnstoredEndings::store_waiting(AppServices& app, db::WorkspaceDb db, std::string session_id) {
  std::vector<Waiting> mine;
  {
    std::lock_guard lock(mutex_);
    std::vector<Waiting> others;
    for (auto& w : waiting_) (w.announced.session.id == session_id ? mine : others).push_back(std::move(w));
    waiting_ = std::move(others);
  }
  Status first;
  for (auto& w : mine) {
    if (first) {
      auto attempt = co_await end_in(db, w.announced.run.id, w.error);
      if (attempt) {
        if (attempt->found == EndAttempt::Found::Stored) announce_stored(app, w.announced.session, *attempt, true);
        continue;
      }
      first = fail(std::move(attempt.error()));
    }
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(w));
  }
  co_return first;
}

}  // namespace vexa::assistant::runs
