/*
 * Prepares workspace storage and the schedule table in the background while the application runs.
 * setup_app queues separate coroutines on the runtime's executor; one of them readies the
 * workspace databases first and fills the schedule table second, since the table is built from
 * registry entries that the first step may add. The steps share the workspace registry, whose lock
 * is held just long enough to copy or update entries and is released before a coroutine suspends.
 */
#include "startup/setup.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "agents/runner/agent_runner.hpp"
#include "agents/scheduler/schedule_table.hpp"
#include "agents/skills/git_sync.hpp"
#include "app/app_state.hpp"
#include "commands/errors.hpp"
#include "workspace/agent_profiles.hpp"
#include "config/paths.hpp"
#include "config/templates.hpp"
#include "config/workspace_file.hpp"
#include "db/open.hpp"
#include "updates/service.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "util/workspace_state.hpp"
#include "workspace_index/db_cache.hpp"
#include "workspace_index/resolve.hpp"

namespace vexa {
namespace {

constexpr const char* kSetupLog = "vexa_lib";
// Bounds how many opens run at once; with 20 workspaces, eight start and each later one waits for
// a result to arrive.
constexpr std::size_t kMaxParallelOpens = 8;

// Carries the result of one open from its task to the collecting loop; root travels along so that
// a failure can be reported against its directory.
struct OpenOutcome {
  std::string id;
  std::filesystem::path root;
  Result<std::shared_ptr<db::WorkspaceDb>> db;
};

// An opened database is in the cache already; a failed open is noted.
void store_opened_workspace_db(AppState& state, OpenOutcome o) {
  if (o.db) return;
  std::unique_lock lock(state.workspace_registry->lock);
  state.workspace_registry->registry.issues.push_back(
      {WorkspaceIssue::Kind::DatabaseNotOpened, o.root, o.db.error().text});
}

// Writes the config and directories and opens the database before touching the registry, so a
// failure at any step leaves no registry entry for a half-made workspace. Files already written
// stay on disk.
rt::Task<Status> create_default_workspace(AppState& state) {
  std::string workspace_id = new_uuid();
  std::string agent_id = new_uuid();
  std::int64_t now = now_ms();
  auto dir = resolve_workspace_directory(state.config->snapshot(), std::nullopt);
  if (!dir) co_return fail(dir.error());
  std::filesystem::path root = *dir / workspace_id;
  config::WorkspaceConfig cfg = config::new_workspace_config(workspace_id, "Default", now, agent_id);
  config::assign_default_provider_connection(cfg, state.config->list_provider_connections(), now);
  if (auto e = config::save_workspace_config(root, cfg)) co_return fail(ErrorKind::Other, e->text());
  if (auto s = commands::make_prepare_default_workspace_error(ensure_workspace_memory_dirs(root)); !s) co_return s;
  auto pool = co_await db::open_workspace_db(root);
  if (!pool) co_return fail(pool.error());
  // Locked only after the last co_await: a coroutine may resume on another thread, and a standard
  // mutex must be unlocked by the thread that locked it. Entry and database go in under one lock,
  // so no reader sees the first without the second.
  std::unique_lock lock(state.workspace_registry->lock);
  upsert_workspace_entry(state.workspace_registry->registry, root, cfg);
  cache_workspace_db(state.workspace_registry->registry, workspace_id,
                     std::make_shared<db::WorkspaceDb>(std::move(*pool)));
  co_return Status{};
}

// Separates two kinds of failure: a database that cannot be opened becomes a registry issue and
// the rest go on, while an exception inside an open task fails the whole call and stops further
// opens from starting.
rt::Task<Status> open_all_workspace_dbs(AppState& state) {
  std::vector<WorkspaceEntry> entries;
  {
    std::shared_lock lock(state.workspace_registry->lock);
    entries = collect_indexed_workspaces(state.workspace_registry->registry);
  }
  // At most eight opens at a time; each outcome is stored as it arrives.
  auto ex = co_await rt::asio::this_coro::executor;
  using Outcome = std::optional<OpenOutcome>;  // none: the open task itself failed
  // The opens finish on any I/O thread, so the channel must take sends from several threads.
  using Results = rt::asio::experimental::concurrent_channel<void(boost::system::error_code, Outcome, std::string)>;
  // Room for one result per workspace means try_send finds space even when nobody is receiving.
  // Shared ownership keeps the channel alive for open tasks that outlast this coroutine.
  auto results = std::make_shared<Results>(ex, entries.size());
  std::size_t next = 0, running = 0;
  Status status;
  while (next < entries.size() || running > 0) {
    // Tops the running set up to the limit, and starts nothing more once status holds a failure.
    while (status && next < entries.size() && running < kMaxParallelOpens) {
      const WorkspaceEntry& e = entries[next++];
      ++running;
      // The task copies id and root because it may outlive the entries vector, but it holds
      // AppState by plain pointer, so the state must outlive the task.
      rt::asio::co_spawn(
          ex,
          [results, app = &state, id = e.id, root = e.root]() -> rt::Task<void> {
            Outcome o;
            std::string failure;
            try {
              // Through the cache, which opens a workspace once: a command that reaches the
              // same workspace meanwhile waits for this open instead of opening (and
              // repairing) it a second time under its live runs.
              auto r = co_await get_workspace_db(app->workspace_registry, id);
              o = OpenOutcome{
                  id, root,
                  r ? Result<std::shared_ptr<db::WorkspaceDb>>(std::make_shared<db::WorkspaceDb>(std::move(*r)))
                    : Result<std::shared_ptr<db::WorkspaceDb>>(fail(r.error()))};
            } catch (const std::exception& ex) {
              // Passed on as text with an empty outcome, since an exception leaving a detached
              // coroutine would not reach the loop below, which would then wait for a result that
              // never comes.
              failure = ex.what();
            }
            results->try_send(boost::system::error_code{}, std::move(o), std::move(failure));
          },
          rt::asio::detached);
    }
    // Reached with entries left over when an earlier failure has stopped new starts and the last
    // running open is done; receiving here would wait forever.
    if (running == 0) break;
    auto [ec, outcome, failure] = co_await results->async_receive(rt::asio::as_tuple(rt::asio::use_awaitable));
    --running;
    if (ec) break;
    if (!outcome) {
      // The first failure is kept; later ones are dropped while the loop drains the opens still
      // running.
      if (status) status = fail(ErrorKind::Other, "Workspace DB initialization task failed: " + failure);
      continue;
    }
    if (status) store_opened_workspace_db(state, std::move(*outcome));
  }
  co_return status;
}

rt::Task<Status> init_workspace_storage(AppState& state) {
  auto cfg = state.config->snapshot();
  for (const auto& dir : config::collect_workspace_dirs(cfg.workspace_dirs)) {
    // Mode 0700 keeps the directories to the owner.
    if (auto s = create_dirs(dir, 0700); !s)
      co_return fail("Failed to create workspace dir " + dir.string() + ": " + s.error());
  }
  bool any;
  {
    // The lock ends with this block because both branches below lock the same registry again, and
    // the default-workspace branch needs it exclusively.
    std::shared_lock lock(state.workspace_registry->lock);
    any = !state.workspace_registry->registry.entries.empty();
  }
  if (!any) co_return co_await create_default_workspace(state);
  co_return co_await open_all_workspace_dbs(state);
}

// A workspace whose config cannot be loaded is left out without an error, so the others still get
// their schedules.
rt::Task<void> populate_scheduler(AppState& state) {
  std::vector<WorkspaceEntry> entries;
  {
    std::shared_lock lock(state.workspace_registry->lock);
    entries = collect_indexed_workspaces(state.workspace_registry->registry);
  }
  // Only a workspace whose schedule is on has anything to place in the table, and the files
  // are read before the table is locked: the workspace list waits for that lock.
  auto read = [&entries] {
    std::vector<config::WorkspaceConfig> out;
    for (const auto& e : entries)
      if (e.schedule_enabled)
        if (auto cfg = config::load_workspace_config(e.root)) out.push_back(std::move(*cfg));
    return out;
  };
  // File reads go to rt::blocking to keep them off the coroutine's executor. The lambda may refer
  // to entries because this frame stays alive until the await completes.
  auto scheduled = co_await rt::blocking(read);
  auto guard = co_await state.schedule_table->mutex.lock();
  for (const auto& cfg : scheduled) agents::schedule_workspace_automation(*state.schedule_table, cfg);
  // Set under the same guard as the schedules, so whoever locks the table next sees both together.
  if (state.config->snapshot().scheduler_paused) state.schedule_table->scheduler_state = agents::kPausedByUser;
}

// Takes the shared pointer by value so the state outlives the steps, which receive it by
// reference. A storage failure is logged and the scheduler is still filled from whatever the
// registry holds.
rt::Task<void> init_agents_task(std::shared_ptr<AppState> state) {
  if (auto s = co_await init_workspace_storage(*state); !s)
    log::warn(kSetupLog, "Failed to initialize workspace storage: {}", s.error());
  co_await populate_scheduler(*state);
}

// The roster a scheduled run's session carries, as the workspace session builds it.
agents::AgentSummariesLoader agent_summaries_loader(AppState& state) {
  return [&state](const std::string& workspace_id) -> Result<std::vector<assistant::records::WorkspaceAgentSummary>> {
    auto list = workspace::load_workspace_agent_list(*state.workspace_registry, state.config->snapshot(), workspace_id);
    if (!list) return fail(list.error());
    return workspace::session_agent_summaries(*list);
  };
}

}  // namespace

void setup_app(std::shared_ptr<AppState> state) {
  auto ex = state->runtime->executor();
  rt::spawn_detached(ex, agents::sync_bundled_skill_source(*state->config, state->shutdown, state->skill_syncs),
                     "bundled-skills-sync");
  rt::spawn_detached(ex, init_agents_task(state), "agents-init");
  // The runner and its loader refer to the state without owning it, so the state must outlive the
  // runner.
  auto runner = std::make_shared<agents::AgentRunner>(
      agents::AgentRunner{*state, state->schedule_table, agent_summaries_loader(*state)});
  start_agent_runner(std::move(runner));
  // Without an update service there is nothing to check, and the task is not started.
  if (state->updates) rt::spawn_detached(ex, updates::check_updates_at_startup(state->updates), "update-check");
}

}  // namespace vexa
