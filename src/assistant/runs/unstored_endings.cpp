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

rt::Task<void> UnstoredEndings::settle(AppServices& app, db::WorkspaceDb db, std::string run_id, std::string error,
                                       std::span<const std::chrono::milliseconds> retries) {
  auto stored = co_await repository::load_assistant_run(db, run_id);
  if (!stored || !*stored || !records::is_active((*stored)->status)) co_return;
  records::AssistantRun run = std::move(**stored);
  auto session = co_await repository::load_assistant_session(db, run.session_id);
  if (!session || !*session) co_return;  // gone with its session

  Status last = fail("no attempt made");
  for (auto wait : retries) {
    co_await rt::sleep_for(wait);
    last = co_await store_failed_ending(app, db, **session, run_id, error);
    if (last) co_return;
  }
  log::error(kRunsLog, "Failed to store the end of run {}; it is stored at the session's next decision: {}", run_id,
             last.error());
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(Waiting{run.session_id, run_id, error});
  }
  run.status = records::RunStatus::Failed;
  run.error = std::move(error);
  run.completed_at = now_ms();
  (void)emit_logged(app.events, **session, run_id, records::RunFailed{std::move(run)});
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
