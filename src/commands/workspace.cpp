/*
 * Creates workspaces, lists them and gathers the full picture of one of them. Creation builds
 * everything on disk first and registers the workspace last, so other commands meet it complete or
 * not at all. The snapshot combines four places: the configuration, the workspace database, live
 * state held in memory, and the files in the workspace folder. The list and the snapshot both take
 * the time to the next run from the schedule table, under that table's lock.
 */
#include "commands/workspace.hpp"

#include <mutex>
#include <shared_mutex>

#include <algorithm>
#include <map>

#include "agents/scheduler/schedule_table.hpp"
#include "app/app_state.hpp"
#include "app/command_args.hpp"
#include "assistant/decisions/ask_user_pending.hpp"
#include "assistant/events/live_replies.hpp"
#include "assistant/repository/messages.hpp"
#include "assistant/repository/queue.hpp"
#include "assistant/repository/runs.hpp"
#include "assistant/repository/sessions.hpp"
#include "assistant/repository/tool_calls.hpp"
#include "assistant/repository/workspace_task_queries.hpp"
#include "assistant/runs/owner.hpp"
#include "workspace/agent_profiles.hpp"
#include "workspace/list.hpp"
#include "workspace/paths.hpp"
#include "workspace/scan.hpp"
#include "workspace/session_context.hpp"
#include "config/templates.hpp"
#include "config/workspace_file.hpp"
#include "db/open.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/time.hpp"
#include "util/tree.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"
#include "util/workspace_state.hpp"
#include "workspace_index/db_cache.hpp"
#include "workspace_index/resolve.hpp"

namespace vexa::commands {
namespace fs = std::filesystem;

namespace {
// The workspace commands' log target (a fixed name, see util/log.hpp).
constexpr const char* kWorkspaceLog = "vexa_lib::commands::workspace";

// ------------------------------------------------------------------ workspace_create

rt::Task<Result<std::string>> create_workspace(AppState& state, std::optional<std::string> requested_title) {
  std::string id = new_uuid();
  std::string manager_id = new_uuid();
  std::int64_t now = now_ms();
  // Only an absent title gets the default; a given one is used after strip_nul, with no test here
  // for being blank.
  std::string title = requested_title ? strip_nul(std::move(*requested_title)) : std::string("New Workspace");

  auto dir = resolve_workspace_directory(state.config->snapshot(), std::nullopt);
  if (!dir) co_return fail(dir.error());
  fs::path root = *dir / id;
  // A refused creation (a full disk, say) takes its half-made folder away again: no folder
  // is left that the list does not show. The folder's name is the new id, so it is ours.
  auto undo = [&root](std::string error) -> Result<std::string> {
    // A failed clean-up is logged and no more, so the caller still learns why the creation itself
    // failed.
    if (auto removed = remove_tree(root); !removed)
      log::warn(kWorkspaceLog, "Failed to remove a workspace folder whose creation failed path={} error={}",
                root.string(), removed.error());
    return fail(ErrorKind::Other, std::move(error));
  };
  if (auto st = create_dirs(root, 0755); !st)
    co_return undo("Failed to create workspace directory: " + st.error().text);
  if (auto st = ensure_workspace_memory_dirs(root); !st)
    co_return undo("Failed to create workspace directory: " + st.error().text);

  // The manager id made above is given to the new configuration here. The default provider
  // connection is assigned before the save, so the first file on disk already holds the choice.
  config::WorkspaceConfig cfg = config::new_workspace_config(id, title, now, manager_id);
  config::assign_default_provider_connection(cfg, state.config->snapshot().provider_connections, now);
  if (auto err = config::save_workspace_config(root, cfg)) co_return undo(err->text());

  // Opened before the registry lock is taken: this step can suspend the coroutine, and a
  // std::unique_lock must not be held across that, since the coroutine may resume on another
  // thread.
  auto db = co_await db::open_workspace_db(root);
  if (!db) co_return undo(db.error().text);

  {
    // Registered and cached together: no command can find the workspace without its pool.
    std::unique_lock lock(state.workspace_registry->lock);
    upsert_workspace_entry(state.workspace_registry->registry, root, cfg);
    cache_workspace_db(state.workspace_registry->registry, id, std::make_shared<db::WorkspaceDb>(std::move(*db)));
  }
  log::info(kWorkspaceLog, "Created new general workspace workspace_id={} title={}", id, title);
  co_return id;
}

// ------------------------------------------------------------------ workspace_list

namespace repo = assistant::repository;
namespace ar = assistant::records;

// Seconds until the next run, by agent id, taken once under the table's lock.
rt::Task<workspace::NextRunsByAgent> next_runs_by_agent(AppState& state) {
  // Without a schedule table the map stays empty, and an agent with no due time gets no entry. If
  // several instances belong to one agent, the one visited last sets the value.
  workspace::NextRunsByAgent out;
  if (!state.schedule_table) co_return out;
  auto guard = co_await state.schedule_table->mutex.lock();
  for (const auto& [id, e] : state.schedule_table->instances)
    if (auto s = agents::seconds_until_due(*state.schedule_table, id)) out.insert_or_assign(e.agent_id, *s);
  co_return out;
}

rt::Task<RawJson> list_body(AppState& state) {
  // Fetched first and passed on as a plain map, so the schedule lock is already free while the
  // workspaces are being listed.
  auto next = co_await next_runs_by_agent(state);
  auto items = co_await workspace::list_workspaces(state.workspace_registry, std::move(next));
  co_return RawJson{json::to_compact(items)};
}

// ------------------------------------------------------------------ workspace_get_snapshot

// What the snapshot reads of the workspace database, on one connection.
Status read_snapshot_rows(db::Connection& c, const workspace::WorkspaceScope& scope,
                          const std::string& default_agent_id, bool payload,
                          const std::map<std::string, std::string, std::less<>>& names,
                          workspace::WorkspaceSnapshot& out) {
  // The default agent id cannot be missing here: the configuration was read once for all steps.
  auto session = workspace::find_workspace_session(c, scope, default_agent_id);
  if (!session) return fail(session.error());
  // A workspace may have no session yet. Then the runs, messages, tool calls and queue stay empty,
  // but the tasks below are still loaded, as they belong to the workspace.
  if (*session) {
    // Refers into the session itself, which is why the session is moved into the snapshot only
    // after the last query that uses this id.
    const std::string& id = (*session)->id;
    auto runs = repo::list_assistant_runs(c, id);
    if (!runs) return fail(runs.error());
    out.runs = std::move(*runs);
    // The payload flag governs the messages and tool calls, the bulky part; runs and queued
    // message ids are read either way.
    if (payload) {
      auto messages = repo::list_assistant_messages(c, id);
      if (!messages) return fail(messages.error());
      out.messages = std::move(*messages);
      auto calls = repo::list_assistant_tool_calls(c, id, std::nullopt);
      if (!calls) return fail(calls.error());
      out.tool_calls = std::move(*calls);
    }
    auto queued = repo::list_pending_queued_message_ids(c, id);
    if (!queued) return fail(queued.error());
    out.queued_message_ids = std::move(*queued);
    out.session = std::move(**session);
  }
  auto tasks = assistant::repository::load_snapshot_tasks(c, scope.workspace_id, names);
  if (!tasks) return fail(tasks.error());
  out.tasks = std::move(*tasks);
  return {};
}

// Does plain disk work, so the snapshot runs it as a blocking job. A missing memory folder gives
// an empty list; an error during the walk ends the reading before the artifacts are counted.
Status read_snapshot_files(const fs::path& root, workspace::WorkspaceSnapshot& out) {
  fs::path memory = workspace::agent_memory_dir(root);
  if (path_exists(memory))
    if (auto st = workspace::walk_workspace_dir(memory, root, out.memories, false); !st) return st;
  workspace::sort_workspace_artifacts(out.memories);
  auto summary = workspace::summarize_workspace_artifacts(root);
  out.artifact_count = summary.count;
  out.artifact_count_capped = summary.capped;
  out.artifact_latest_modified_at = summary.latest_modified_at;
  return {};
}

// Resolves the workspace, reads its rows, lays the live state over them, walks the files and then
// fills in the fields from the configuration. A failure in resolving, in the database or in the
// files ends the command with that error instead of a partial snapshot.
rt::Task<Result<RawJson>> workspace_snapshot(AppState& state, std::optional<std::string> workspace_id,
                                             std::optional<workspace::WorkspaceSnapshotOptions> options) {
  // Both parts are on by default: without options, or with anything but a stored false, the part
  // is included.
  bool payload = !(options && options->include_session_payload == false);
  bool files = !(options && options->include_files == false);

  auto resolved = workspace::resolve_workspace(*state.workspace_registry, workspace_id);
  if (!resolved) co_return fail(resolved.error());
  // Both references point into resolved, which stays in the coroutine's frame, so they remain
  // valid across the awaits below.
  const workspace::WorkspaceScope& scope = resolved->scope;
  const config::WorkspaceConfig& cfg = resolved->config;
  // Asking for a snapshot can therefore create folders on disk, even when the files part is turned
  // off.
  if (scope.root_path)
    if (auto st = workspace::ensure_agent_memory_dirs(*scope.root_path); !st) co_return fail(st.error());
  auto db = co_await get_workspace_db(state.workspace_registry, scope.workspace_id);
  if (!db) co_return fail(db.error());

  // The connections, the agents and the names for the tasks all come from this one copy, so they
  // match each other even if the settings change during an await.
  config::AppConfig app = state.config->snapshot();
  workspace::SessionConnectionOptions connections = workspace::collect_session_connection_options(app, scope);
  workspace::WorkspaceAgentList agents = workspace::workspace_agent_list(app, cfg);
  auto names = workspace::collect_snapshot_entries(workspace::workspace_agent_profiles(app, cfg));

  workspace::WorkspaceSnapshot snap;
  // The lambda writes into snap by reference. The await ends before snap is used again, so the two
  // never touch it at the same time.
  auto rows = co_await db->run(
      [&](db::Connection& c) { return read_snapshot_rows(c, scope, cfg.default_agent_id, payload, names, snap); });
  if (!rows) co_return fail(rows.error());
  // Has to follow the database read, because it works on the rows just loaded: live replies go
  // over the messages, and endings still waiting are shown on the runs.
  if (state.live_replies) state.live_replies->overlay(snap.messages);
  if (state.runs) state.runs->show_waiting_endings(snap.runs);
  // Looked up by session id, so it needs the session found above; without one the field stays as
  // it was initialized.
  if (snap.session) snap.pending_ask_user = assistant::decisions::find_pending_ask_user(snap.session->id);
  if (files && scope.root_path) {
    auto walk = [&] { return read_snapshot_files(*scope.root_path, snap); };
    auto st = co_await rt::blocking(walk);
    if (!st) co_return fail(st.error());
  }

  snap.workspace_id = scope.workspace_id;
  snap.kind = "general";
  snap.title = scope.title;
  // Moves the agent list alone out of agents; the default agent id read on the next line is a
  // separate member and still intact.
  snap.assigned_agents = std::move(agents.agents);
  snap.default_workspace_agent_id = agents.default_agent_id;
  if (scope.root_path) snap.root_path = scope.root_path->string();
  snap.provider_connection_ids = std::move(connections.provider_connection_ids);
  snap.provider_connection_names = std::move(connections.provider_connection_names);
  snap.selected_mcp_server_ids = scope.selected_mcp_server_ids;
  snap.disabled_mcp_server_ids = scope.disabled_mcp_server_ids;
  // With the schedule off, these fields keep their initial values. A paused schedule still reports
  // its kind but no next run, so the table is not consulted for it.
  if (cfg.schedule.enabled) {
    snap.schedule_enabled = true;
    snap.schedule_paused = cfg.schedule.paused;
    snap.schedule_kind = cfg.schedule.kind;
    if (!cfg.schedule.paused) {
      auto next = co_await next_runs_by_agent(state);
      // The table's times are kept by agent id, and the workspace's schedule is shown through its
      // default agent. If that agent has no due time, the field is left unset.
      if (auto it = next.find(cfg.default_agent_id); it != next.end()) snap.next_run_in_seconds = it->second;
    }
  }
  co_return RawJson{workspace::serialize_workspace_snapshot(snap)};
}

}  // namespace

AsyncOutcome workspace_list(CommandCall& c) { return async_command<&list_body>(c); }
AsyncOutcome workspace_get_snapshot(CommandCall& c) {
  return async_command<&workspace_snapshot, Opt<std::string, "workspaceId">,
                       Opt<workspace::WorkspaceSnapshotOptions, "options">>(c);
}

AsyncOutcome workspace_create(CommandCall& c) { return async_command<&create_workspace, Opt<std::string, "title">>(c); }

}  // namespace vexa::commands
