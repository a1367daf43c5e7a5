#include "workspace/lifecycle.hpp"

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>

#include "assistant/decisions/pending_requests.hpp"
#include "assistant/runs/owner.hpp"
#include "config/workspace_file.hpp"
#include "db/open.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/path_confinement.hpp"
#include "util/runtime.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"
#include "workspace/files.hpp"
#include "workspace/fork.hpp"
#include "workspace/paths.hpp"
#include "workspace_index/db_cache.hpp"
#include "workspace_index/leftovers.hpp"
#include "workspace_index/resolve.hpp"

namespace vexa::workspace {
namespace fs = std::filesystem;
namespace pg = path_confinement;

namespace {
// The workspace commands' log target (a fixed name, see util/log.hpp).
constexpr const char* kLifecycleLog = "vexa_lib::commands::workspace";

// Drops the workspace's waiting requests (their tools see the reply channel close) and
// cancels the runs that waited on them; answers those runs' ids.
template <class Table>
rt::Task<std::vector<std::string>> purge_pending_requests(Table& table, assistant::runs::RunOwner& owner,
                                                          std::string workspace_id) {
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
  for (const auto& run : runs) owner.cancellations().cancel_registered_run(run);
  co_return std::vector<std::string>(runs.begin(), runs.end());
}

// The ids of the agents of the workspace at `root`; none when its configuration cannot be
// read (it is then deleted as a workspace without agents).
std::vector<std::string> agent_ids_at(const fs::path& root) {
  auto loaded = config::load_workspace_config(root);
  std::vector<std::string> ids;
  if (!loaded) return ids;
  ids.reserve(loaded->agents.size());
  for (const auto& a : loaded->agents) ids.push_back(a.id);
  return ids;
}

}  // namespace

rt::Task<Result<std::string>> fork_workspace(assistant::AppServices& app, WorkspaceForkRequest req) {
  auto source_id = resolve_workspace_id(*app.workspace_registry, req.workspace_id);
  if (!source_id) co_return fail(std::move(source_id.error()));
  auto loaded = load_workspace_config_by_id(*app.workspace_registry, *source_id);
  if (!loaded) co_return fail(std::move(loaded.error()));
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
  if (cfg.agents.empty()) co_return fail(ErrorKind::Other, "Source workspace has no agents to fork");
  auto mapped = new_ids.find(source.default_agent_id);
  cfg.default_agent_id = mapped != new_ids.end() ? mapped->second : cfg.agents.front().id;
  std::string title(req.title ? trim_white_space(*req.title) : std::string_view{});
  cfg.title = title.empty() ? source.title + " (Fork)" : title;

  auto dir = resolve_workspace_directory(app.config->snapshot(), std::nullopt);
  if (!dir) co_return fail(std::move(dir.error()));
  fs::path root = *dir / id;
  // A copy made inside the tree it copies would meet itself on the way.
  auto real_source = pg::real_location(loaded->root);
  auto real_root = pg::real_location(root);
  if (!real_source || !real_root || pg::path_lies_inside(*real_root, *real_source))
    co_return fail(ErrorKind::Other, "Cannot fork a workspace into a folder inside itself: " + root.string());

  // Built beside its place under a name the start-up scan never registers (and removes),
  // then moved into place whole: an interrupted or failed fork leaves no workspace behind.
  fs::path staging = fork_staging_path(*dir, id);
  auto body = [&] { return build_fork_folder(loaded->root, staging, root, cfg, *source_id, source.title, req.prompt); };
  if (auto st = co_await rt::blocking(body); !st) co_return fail(std::move(st.error()));
  auto db = co_await db::open_workspace_db(root);
  if (!db) {
    auto undo = [&] { withdraw_fork_folder(root, staging); };
    co_await rt::blocking(undo);
    co_return fail(std::move(db.error()));
  }

  {
    std::unique_lock lock(app.workspace_registry->lock);
    upsert_workspace_entry(app.workspace_registry->registry, root, cfg);
    cache_workspace_db(app.workspace_registry->registry, id, std::make_shared<db::WorkspaceDb>(std::move(*db)));
  }
  log::info(kLifecycleLog,
            "Forked workspace into a new workspace source_workspace_id={} workspace_id={} agents={} title={}",
            *source_id, id, cfg.agents.size(), cfg.title);
  co_return id;
}

rt::Task<Result<void>> delete_workspace(assistant::AppServices& app, std::string requested,
                                        ForgetAgentSchedules forget_schedules) {
  // A blank id or "default" picks the first workspace elsewhere; here it would delete
  // someone's work by a slip, so deletion wants the workspace's own id.
  std::string_view trimmed = trim_white_space(requested);
  if (trimmed.empty()) co_return fail(ErrorKind::InvalidInput, "A workspace id is required to delete a workspace.");
  std::string id(trimmed);
  auto root = find_workspace_entry(*app.workspace_registry, id);
  if (!root && id == "default")
    co_return fail(ErrorKind::InvalidInput, "Workspace default not found: deleting needs the workspace's own id.");
  if (!root) co_return fail(ErrorKind::NotFound, "Workspace " + id + " not found");

  // A folder already deleted on disk has no database that could hold an active run.
  auto folder_there = [&] {
    std::error_code ec;
    return fs::exists(fs::symlink_status(*root, ec));
  };
  const bool there = co_await rt::blocking(folder_there);
  // The active-run test and the removal are one decision: its sessions' sends, retries and
  // follow-ups wait until the workspace is gone or kept.
  std::optional<assistant::runs::ClosedGate> closed;
  if (there) {
    auto db = co_await get_workspace_db(app.workspace_registry, id);
    if (!db) co_return fail(std::move(db.error()));
    auto idle = co_await app.runs->close_idle_workspace(
        *db, "Workspace " + id + " has an active run. Cancel or wait for it to finish before deleting the workspace.");
    if (!idle) co_return fail(std::move(idle.error()));
    closed.emplace(std::move(*idle));
  } else {
    closed.emplace(co_await app.runs->close_workspace(db::workspace_db_path(*root)));
  }

  // The folder leaves its place whole first: when it cannot, the workspace stays as it was,
  // listed, scheduled and with its cards. What is then not removed of it is removed at the
  // next start.
  fs::path doomed = *root;
  if (there) {
    doomed = deleted_workspace_path(*root);
    auto move_away = [&]() -> Result<void> {
      if (::rename(root->c_str(), doomed.c_str()) != 0)
        return fail(ErrorKind::Other,
                    "Failed to delete workspace directory " + root->string() + ": " + os_error_text(errno));
      return {};
    };
    if (auto st = co_await rt::blocking(move_away); !st) co_return st;
  }
  std::optional<WorkspaceEntry> removed;
  {
    std::unique_lock lock(app.workspace_registry->lock);
    removed = remove_workspace_entry(app.workspace_registry->registry, id);
  }
  if (!removed) co_return fail(ErrorKind::NotFound, "Workspace " + id + " not found.");

  auto read_agents = [&] { return agent_ids_at(doomed); };
  std::vector<std::string> agent_ids = there ? co_await rt::blocking(read_agents) : std::vector<std::string>{};
  if (!agent_ids.empty() && forget_schedules) co_await forget_schedules(agent_ids);
  closed.reset();

  if (there) {
    auto remove = [&] { return remove_workspace_folder(doomed); };
    if (auto st = co_await rt::blocking(remove); !st)
      log::warn(kLifecycleLog,
                "A deleted workspace's folder was not removed whole; the rest goes at the next start: {}", st.error());
  }

  std::vector<std::string> approvals, grants;
  if (app.pending_permissions) approvals = co_await purge_pending_requests(*app.pending_permissions, *app.runs, id);
  if (app.pending_path_grants) grants = co_await purge_pending_requests(*app.pending_path_grants, *app.runs, id);
  std::set<std::string> cancelled(approvals.begin(), approvals.end());
  cancelled.insert(grants.begin(), grants.end());
  log::info(kLifecycleLog,
            "Deleted general workspace workspace_id={} agents_cleared={} approvals_purged={} path_grants_purged={} "
            "runs_cancelled={}",
            id, agent_ids.size(), approvals.size(), grants.size(), cancelled.size());
  co_return Result<void>{};
}

}  // namespace vexa::workspace
