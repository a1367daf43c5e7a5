#include "workspace/list.hpp"

#include <mutex>
#include <shared_mutex>

#include "config/workspace_file.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/stable_sort.hpp"
#include "workspace_index/db_cache.hpp"
#include "workspace_index/leftovers.hpp"
#include "workspace_index/registry.hpp"
#include "workspace_index/summary.hpp"

namespace vexa::workspace {
namespace fs = std::filesystem;

namespace {
// The workspace commands' log target (a fixed name, see util/log.hpp).
constexpr const char* kListLog = "vexa_lib::commands::workspace";

WorkspaceListItem list_item_of(const WorkspaceEntry& e, const NextRunsByAgent& next) {
  WorkspaceListItem item;
  item.id = e.id;
  item.kind = "general";
  item.title = e.title;
  item.enabled = true;
  item.schedule_enabled = e.schedule_enabled;
  item.schedule_paused = e.schedule_paused;
  item.schedule_kind = e.schedule_kind;
  if (e.schedule_enabled && !e.schedule_paused)
    if (auto it = next.find(e.default_agent_id); it != next.end()) item.next_run_in_seconds = it->second;
  item.unread = e.last_run_completed_at > 0 && e.last_run_completed_at > e.last_opened_at;
  item.starred = e.starred_at > 0;
  item.updated_at = e.updated_at;
  return item;
}

void fill_list_figures(const WorkspaceSummary& s, WorkspaceListItem& item) {
  item.message_count = s.message_count;
  item.running_task_count = s.running_tasks;
  item.blocked_task_count = s.blocked_tasks;
  item.failed_task_count = s.failed_tasks;
  item.attention_task_count = s.blocked_tasks + s.failed_tasks;
  if (const auto& latest = s.latest_attention) {
    item.latest_attention_task_id = latest->id;
    item.latest_attention_task_title = latest->title;
    item.latest_attention_task_status = latest->status;
    item.latest_attention_task_summary = latest->summary;
    item.latest_attention_task_updated_at = latest->updated_at;
  }
}

constexpr const char* kOtherWorkspace = "otherWorkspace";

WorkspaceBroken broken_of(const fs::path& folder, std::string text, std::string kind) {
  return WorkspaceBroken{config::workspace_config_path(folder).string(), std::move(text), std::move(kind)};
}

}  // namespace

rt::Task<std::vector<WorkspaceListItem>> list_workspaces(std::shared_ptr<SharedWorkspaceRegistry> registry,
                                                         NextRunsByAgent next) {
  std::vector<WorkspaceEntry> entries;
  {
    std::shared_lock lock(registry->lock);
    entries = collect_indexed_workspaces(registry->registry);
  }

  // The databases are read a few at a time: each read is mostly waiting for a blocking
  // thread, and with thousands of workspaces (each connection reopened after its idle
  // period) one after the other would take seconds. Every item keeps its place.
  std::vector<WorkspaceListItem> items(entries.size());
  std::size_t next_entry = 0;
  auto reader = [&]() -> rt::Task<void> {
    for (std::size_t i; (i = next_entry++) < entries.size();) {
      const WorkspaceEntry& e = entries[i];
      WorkspaceListItem item = list_item_of(e, next);
      // One workspace whose database cannot be read is listed without its figures rather
      // than hiding every other workspace.
      auto db = co_await get_workspace_db(registry, e.id);
      if (!db) {
        // A folder holding another workspace says so; the registry noted it on the way.
        if (auto other = misplaced_workspace(*registry, e.id))
          item.broken = broken_of(other->path, other->detail, kOtherWorkspace);
        else
          log::warn(kListLog,
                    "Workspace list: database unavailable; listing without its figures workspace_id={} error={}", e.id,
                    db.error());
      } else if (auto kept = kept_workspace_summary(*registry, e.id, *db, e.default_agent_id)) {
        fill_list_figures(*kept, item);
      } else {
        auto read = co_await db->run(
            [&](db::Connection& c) { return read_workspace_summary(*registry, e.id, *db, c, e.default_agent_id); });
        if (read) {
          fill_list_figures(read->summary, item);
          std::unique_lock lock(registry->lock);
          keep_workspace_summary(registry->registry, e.id, std::move(*read));
        } else {
          (void)co_await release_moved_workspace_db(registry, e.id, *db);
          log::warn(kListLog,
                    "Workspace list: database unreadable; listing without its figures workspace_id={} error={}", e.id,
                    read.error());
        }
      }
      items[i] = std::move(item);
    }
  };
  // The readers' steps share one strand, so the counter needs no lock.
  (void)co_await rt::all_of(reader(), reader(), reader(), reader(), reader(), reader(), reader(), reader());
  // Folders whose configuration cannot be read, or names another id, stay in the list,
  // marked, after the others.
  for (const auto& issue : unopened_workspaces(*registry)) {
    WorkspaceListItem item;
    item.id = issue.path.filename().native();
    item.kind = "general";
    item.title = item.id;
    bool other = issue.kind == WorkspaceIssue::Kind::IdMismatch;
    item.broken = broken_of(issue.path, issue.detail, other ? kOtherWorkspace : "unreadable");
    items.push_back(std::move(item));
  }
  vexa::stable_sort(items.begin(), items.end(),
                    [](const WorkspaceListItem& a, const WorkspaceListItem& b) { return a.updated_at > b.updated_at; });
  co_return items;
}

}  // namespace vexa::workspace
