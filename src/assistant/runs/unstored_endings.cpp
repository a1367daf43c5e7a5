#include "assistant/runs/unstored_endings.hpp"

#include "assistant/engine/run/run_endings.hpp"
#include "assistant/events/events.hpp"
#include "assistant/repository/async.hpp"
#include "assistant/runs/owner.hpp"
#include "assistant/services/app_services.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/time.hpp"

namespace vexa::assistant::runs {

namespace {

rt::Task<Status> store_failed_ending(AppServices& app, db::WorkspaceDb db, const records::AssistantSession& session,
                                     const std::string& run_id, const std::string& error) {
  RunContext ctx{app, std::move(db), nullptr};
  auto failed = co_await fail_provider_run(ctx, session, run_id, error, std::nullopt);
  if (!failed) co_return fail(fmt_run_start_error(failed.error()));
  co_return Status{};
}

}  // namespace

rt::Task<std::optional<std::string>> UnstoredEndings::settle(AppServices& app, db::WorkspaceDb db, std::string run_id,
                                                             std::string error,
                                                             std::span<const std::chrono::milliseconds> retries,
                                                             CancellationToken stop) {
  auto stored = co_await repository::load_assistant_run(db, run_id);
  if (!stored || !*stored || !records::is_active((*stored)->status)) co_return std::nullopt;
  records::AssistantRun run = std::move(**stored);
  auto session = co_await repository::load_assistant_session(db, run.session_id);
  if (!session || !*session) co_return std::nullopt;  // gone with its session

  Status last = fail("no attempt made");
  // A Stop heard before the first wait is no reason to hurry: the run's own attempt has
  // just failed.
  bool stopped = stop.is_cancelled();
  for (auto wait : retries) {
    if (stopped) co_await rt::sleep_for(wait);
    else stopped = !co_await rt::race_void(rt::sleep_for(wait), stop);
    last = co_await store_failed_ending(app, db, **session, run_id, error);
    if (last) co_return std::nullopt;
  }
  log::error(kRunsLog, "Failed to store the end of run {}; it is tried again until it is stored: {}", run_id,
             last.error());
  run.status = records::RunStatus::Failed;
  run.error = error;
  run.completed_at = now_ms();
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(Waiting{run.session_id, run_id, std::move(error), run});
  }
  (void)emit_logged(app.events, **session, run_id, records::RunFailed{std::move(run)});
  co_return (*session)->id;
}

std::optional<records::AssistantRun> UnstoredEndings::waiting_run(std::string_view run_id) {
  std::lock_guard lock(mutex_);
  for (const auto& w : waiting_)
    if (w.run_id == run_id) return w.announced;
  return std::nullopt;
}

rt::Task<Status> UnstoredEndings::store_waiting(AppServices& app, db::WorkspaceDb db, std::string session_id) {
  std::vector<Waiting> mine;
  {
    std::lock_guard lock(mutex_);
    std::vector<Waiting> others;
    for (auto& w : waiting_) (w.session_id == session_id ? mine : others).push_back(std::move(w));
    waiting_ = std::move(others);
  }
  if (mine.empty()) co_return Status{};
  Status first;
  auto session = co_await repository::load_assistant_session(db, session_id);
  if (!session) first = fail(std::move(session.error()));
  for (auto& w : mine) {
    if (first) {
      if (!*session) continue;  // the session and its runs are gone
      auto run = co_await repository::load_assistant_run(db, w.run_id);
      if (!run) {
        first = fail(std::move(run.error()));
      } else if (*run && records::is_active((**run).status)) {
        first = co_await store_failed_ending(app, db, **session, w.run_id, w.error);
      }
      if (first) continue;
    }
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(w));
  }
  co_return first;
}

}  // namespace vexa::assistant::runs
