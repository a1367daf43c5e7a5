#include "commands/workspace_fork.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "agents/scheduler/schedule_table.hpp"
#include "app/app_state.hpp"
#include "app/command_args.hpp"
#include "assistant/decisions/pending_requests.hpp"
#include "assistant/runs/owner.hpp"
#include "commands/errors.hpp"
#include "workspace/files.hpp"
#include "workspace/fork.hpp"
#include "workspace/paths.hpp"
#include "workspace/records.hpp"
#include "config/workspace_file.hpp"
#include "assistant/repository/runs.hpp"
#include "db/open.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/path_confinement.hpp"
#include "util/runtime.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"
#include "workspace_index/db_cache.hpp"
#include "workspace_index/leftovers.hpp"
#include "workspace_index/resolve.hpp"

namespace vexa::commands {
namespace fs = std::filesystem;
namespace pg = path_confinement;

namespace {
// The workspace commands' log target (a fixed name, see util/log.hpp).
constexpr const char* kForkLog = "vexa_lib::commands::workspace";

// ------------------------------------------------------------------ workspace_fork

rt::Task<Result<std::string>> fork_workspace(AppState& s, workspace::WorkspaceForkRequest req) {
  auto source_id = workspace::resolve_workspace_id(*s.workspace_registry, req.workspace_id);
  if (!source_id) co_return fail(source_id.error());
  auto loaded = workspace::load_workspace_config_by_id(*s.workspace_registry, *source_id);
  if (!loaded) co_return fail(loaded.error());
  const config::WorkspaceConfig& source = loaded->config;

  std::int64_t now = now_ms();
  std::string id = new_uuid();
  config::WorkspaceConfig cfg;
  cfg.version = source.version;
  cfg.id = id;
  cfg.created_at = cfg.updated_at = now;
  cfg.preferred_provider_connection_id = source.preferred_provider_connection_id;
  cfg.schedule.kind = source.schedule.kind;
  std::map<std::string, std::string, std::less<>> new_ids;
  for (const auto& a : source.agents) {
    config::WorkspaceAgent copy = a;
    copy.id = new_uuid();
    copy.created_at = copy.updated_at = now;
    new_ids.emplace(a.id, copy.id);
    cfg.agents.push_back(std::move(copy));
  }
  if (cfg.agents.empty()) co_return fail("Source workspace has no agents to fork");
  auto mapped = new_ids.find(source.default_agent_id);
  cfg.default_agent_id = mapped != new_ids.end() ? mapped->second : cfg.agents.front().id;
  std::string title(req.title ? trim_white_space(*req.title) : std::string_view{});
  cfg.title = title.empty() ? source.title + " (Fork)" : title;

  auto dir = resolve_workspace_directory(s.config->snapshot(), std::nullopt);
  if (!dir) co_return fail(dir.error());
  fs::path root = *dir / id;
  // A copy made inside the tree it copies would meet itself on the way.
  auto real_source = pg::real_location(loaded->root);
  auto real_root = pg::real_location(root);
  if (!real_source || !real_root || pg::path_lies_inside(*real_root, *real_source))
    co_return fail("Cannot fork a workspace into a folder inside itself: " + root.string());

  // Built beside its place under a name the start-up scan never registers (and removes),
  // then moved into place whole: an interrupted or failed fork leaves no workspace behind.
  fs::path staging = fork_staging_path(*dir, id);
  auto body = [&] {
    return workspace::build_fork_folder(loaded->root, staging, root, cfg, *source_id, source.title, req.prompt);
  };
  if (auto st = co_await rt::blocking(body); !st) co_return fail(st.error());
  auto db = co_await db::open_workspace_db(root);
  if (!db) {
    auto undo = [&] { workspace::withdraw_fork_folder(root, staging); };
    co_await rt::blocking(undo);
    co_return fail(db.error());
  }

  {
    std::unique_lock lock(s.workspace_registry->lock);
    upsert_workspace_entry(s.workspace_registry->registry, root, cfg);
    cache_workspace_db(s.workspace_registry->registry, id, std::make_shared<db::WorkspaceDb>(std::move(*db)));
  }
  log::info(kForkLog, "Forked workspace into a new workspace source_workspace_id={} workspace_id={} agents={} title={}",
            *source_id, id, cfg.agents.size(), cfg.title);
  co_return id;
}

// ------------------------------------------------------------------ workspace_delete

// Drops the workspace's waiting requests (their tools see the reply channel close) and
// cancels the runs that waited on them; answers those runs' ids.
template <class Table>
rt::Task<std::vector<std::string>> purge_pending_requests(Table& table, AppState& s, std::string workspace_id) {
  auto guard = co_await table.mutex.lock();
  std::set<std::string> runs;
  for (auto it = table.requests.begin(); it != table.requests.end();) {
    if (it->second.workspace_id == workspace_id) {
      runs.insert(it->second.scope);
      it = table.requests.erase(it);
    } else {
      ++it;
    }
  }
  table.counts.erase(std::optional<std::string>(workspace_id));
  guard.release();
  for (const auto& run : runs) s.runs->cancellations().cancel_registered_run(run);
  co_return std::vector<std::string>(runs.begin(), runs.end());
}

rt::Task<Status> delete_workspace(AppState& s, std::string requested) {
  // A blank id or "default" picks the first workspace elsewhere; here it would delete
  // someone's work by a slip, so deletion wants the workspace's own id.
  std::string_view trimmed = trim_white_space(requested);
  if (trimmed.empty()) co_return fail("A workspace id is required to delete a workspace.");
  std::string id(trimmed);
  if (id == "default" && !find_workspace_entry(*s.workspace_registry, id))
    co_return fail("Workspace default not found: deleting needs the workspace's own id.");
  auto root = find_workspace_entry(*s.workspace_registry, id);
  if (!root) co_return fail("Workspace " + id + " not found");

  // The active-run test and the removal are one decision: its sessions' sends, retries and
  // follow-ups wait until the workspace is gone or kept.
  std::optional<assistant::runs::ClosedGate> closed;
  closed.emplace(co_await s.runs->close_workspace(db::workspace_db_path(*root)));
  // A folder already deleted on disk has no database that could hold an active run.
  auto folder_there = [&] {
    std::error_code ec;
    return fs::exists(fs::symlink_status(*root, ec));
  };
  const bool there = co_await rt::blocking(folder_there);
  if (there) {
    auto db = co_await get_workspace_db(s.workspace_registry, id);
    if (!db) co_return fail(db.error());
    auto active = co_await db->run([](db::Connection& c) -> Result<std::int64_t> {
      return assistant::repository::count_workspace_active_runs(c);
    });
    if (!active) co_return fail("Failed to check workspace for active runs: " + active.error());
    if (*active > 0)
      co_return fail("Workspace " + id +
                     " has an active run. Cancel or wait for it to finish before deleting the workspace.");
  }

  // The folder leaves its place whole first: when it cannot, the workspace stays as it was,
  // listed, scheduled and with its cards. What is then not removed of it is removed at the
  // next start.
  fs::path doomed = *root;
  if (there) {
    doomed = deleted_workspace_path(*root);
    auto move_away = [&]() -> Status {
      if (::rename(root->c_str(), doomed.c_str()) != 0)
        return fail("Failed to delete workspace directory " + root->string() + ": " + os_error_text(errno));
      return {};
    };
    if (auto st = co_await rt::blocking(move_away); !st) co_return st;
  }
  std::optional<WorkspaceEntry> removed;
  {
    std::unique_lock lock(s.workspace_registry->lock);
    removed = remove_workspace_entry(s.workspace_registry->registry, id);
  }
  if (!removed) co_return fail("Workspace " + id + " not found.");

  // A workspace whose configuration cannot be read is deleted as one without agents.
  auto read_agents = [&] {
    return collect_into_vec(config::load_workspace_config(doomed)).value_or(std::vector<std::string>{});
  };
  std::vector<std::string> agent_ids = there ? co_await rt::blocking(read_agents) : std::vector<std::string>{};
  if (!agent_ids.empty() && s.schedule_table) {
    auto guard = co_await s.schedule_table->mutex.lock();
    for (const auto& agent : agent_ids) {
      agents::unschedule_workspace(*s.schedule_table, agent);
      s.schedule_table->registered_agents.erase(agent);
    }
  }
  closed.reset();

  if (there) {
    auto remove = [&] { return workspace::remove_workspace_folder(doomed); };
    if (auto st = co_await rt::blocking(remove); !st)
      log::warn(kForkLog, "A deleted workspace's folder was not removed whole; the rest goes at the next start: {}",
                st.error());
  }

  std::vector<std::string> approvals, grants;
  if (s.pending_permissions) approvals = co_await purge_pending_requests(*s.pending_permissions, s, id);
  if (s.pending_path_grants) grants = co_await purge_pending_requests(*s.pending_path_grants, s, id);
  std::set<std::string> cancelled(approvals.begin(), approvals.end());
  cancelled.insert(grants.begin(), grants.end());
  log::info(kForkLog,
            "Deleted general workspace workspace_id={} agents_cleared={} approvals_purged={} path_grants_purged={} "
            "runs_cancelled={}",
            id, agent_ids.size(), approvals.size(), grants.size(), cancelled.size());
  co_return Status{};
}

}  // namespace

rt::Task<CommandOutcome> workspace_fork(CommandCall& c) {
  return async_command<&fork_workspace, Req<workspace::WorkspaceForkRequest, "request">>(c);
}
rt::Task<CommandOutcome> workspace_delete(CommandCall& c) {
  return async_command<&delete_workspace, Req<std::string, "workspaceId">>(c);
}

}  // namespace vexa::commands
