/*
 * Builds the in-memory registry of workspaces from the folders on disk and keeps it in step with
 * later edits, deletions and database opens. The start-up scan lists folders, loads their
 * configurations on a few threads, then sorts them into entries and issues on one thread.
 * Functions given a WorkspaceRegistry do no locking and rely on the caller to hold the lock; those
 * given a SharedWorkspaceRegistry take it themselves, so calling them with it held can deadlock.
 * Configurations are loaded and saved outside that lock, which is why an edit looks its entry up
 * again before updating it.
 */
#include "workspace_index/registry.hpp"
#include "workspace_index/leftovers.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "config/paths.hpp"
#include "config/workspace_file.hpp"
#include "util/fs.hpp"
#include "util/tree.hpp"
#include "util/log.hpp"
#include "util/stable_sort.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vexa {
namespace fs = std::filesystem;

namespace {
constexpr const char* kRegistryLog = "vexa_lib::workspace_index";
// Stands between two uuids in a hidden folder name, as in `.{id}.partial-{uuid}`; the function
// that builds such names and the one that recognises them must use the same mark.
constexpr std::string_view kForkStagingMark = ".partial-";
constexpr std::string_view kDeletedMark = ".deleted-";

// A configuration save killed between writing and renaming leaves its temporary file. The
// scan runs at start-up, under the instance lock and before anything writes workspace
// files, so such a file is stale. A `.vexa` that is a link is not looked into.
void remove_stale_config_tmp(const fs::path& folder) {
  constexpr const char* kTmp = "config.json.tmp";
  // The check and the unlink below both go through this descriptor, so they act on one folder even
  // if its path is replaced meanwhile.
  int dir = ::open((folder / ".vexa").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  struct stat st{};
  // A link or a folder of that name is left in place, and a failed removal is passed over without
  // a log line.
  if (::fstatat(dir, kTmp, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && ::unlinkat(dir, kTmp, 0) == 0)
    log::info(kRegistryLog, "Removed stale temporary file {}", (folder / ".vexa" / kTmp).string());
  ::close(dir);
}

WorkspaceEntry make_entry(const fs::path& root, const config::WorkspaceConfig& c) {
  WorkspaceEntry e;
  e.id = c.id;
  e.root = root;
  e.title = c.title;
  e.default_agent_id = c.default_agent_id;
  // Left empty for a disabled schedule, so a set kind implies `schedule_enabled`.
  if (c.schedule.enabled) e.schedule_kind = c.schedule.kind;
  e.updated_at = c.updated_at;
  e.last_run_completed_at = c.last_run_completed_at;
  e.last_opened_at = c.last_opened_at;
  e.starred_at = c.starred_at;
  e.schedule_enabled = c.schedule.enabled;
  e.schedule_paused = c.schedule.paused;
  return e;
}
}  // namespace

// Sorts newest `updated_at` first. The ids start in map order and the sort is stable, so equal
// times stay in ascending id order: a=5, b=9, c=5 gives b, a, c. Run it after any change to the
// entries, or the order would name removed ids or sort by old times.
void rebuild_workspace_order(WorkspaceRegistry& r) {
  r.order.clear();
  r.order.reserve(r.entries.size());
  for (const auto& [id, e] : r.entries) r.order.push_back(id);
  if (r.order.size() < 2) return;
  vexa::stable_sort(r.order.begin(), r.order.end(), [&](const std::string& a, const std::string& b) {
    return r.entries.at(a).updated_at > r.entries.at(b).updated_at;
  });
}

void upsert_workspace_entry(WorkspaceRegistry& r, const fs::path& root, const config::WorkspaceConfig& c) {
  // A new workspace, or one at another place, is not yet read.
  if (auto it = r.entries.find(c.id); it == r.entries.end() || it->second.root != root) forget_record_ids(r, c.id);
  // Replaces the whole entry, so the comparison with the old root has to come first.
  r.entries.insert_or_assign(c.id, make_entry(root, c));
  rebuild_workspace_order(r);
}

// Drops the database, summary and index data held under the id, then hands back the entry, or
// nothing if the id was not registered. Erasing the pool gives up the registry's reference only:
// whoever still shares it keeps the database alive.
std::optional<WorkspaceEntry> remove_workspace_entry(WorkspaceRegistry& r, std::string_view id) {
  if (auto p = r.pools.find(id); p != r.pools.end()) r.pools.erase(p);
  if (auto p = r.released.find(id); p != r.released.end()) r.released.erase(p);
  if (auto p = r.misplaced.find(id); p != r.misplaced.end()) r.misplaced.erase(p);
  if (auto p = r.summaries.find(id); p != r.summaries.end()) r.summaries.erase(p);
  forget_record_ids(r, id);
  std::optional<WorkspaceEntry> out;
  if (auto it = r.entries.find(id); it != r.entries.end()) {
    out = std::move(it->second);
    r.entries.erase(it);
  }
  rebuild_workspace_order(r);
  return out;
}

std::optional<fs::path> lookup_workspace_entry(const WorkspaceRegistry& r, std::string_view id) {
  if (auto it = r.entries.find(id); it != r.entries.end()) return it->second.root;
  return std::nullopt;
}

std::optional<WorkspaceEntry> clone_workspace_entry(const WorkspaceRegistry& r, std::string_view id) {
  if (auto it = r.entries.find(id); it != r.entries.end()) return it->second;
  return std::nullopt;
}

void cache_workspace_db(WorkspaceRegistry& r, std::string_view id, std::shared_ptr<db::WorkspaceDb> pool) {
  // What was read of a pool it replaces describes that pool's file, not this one's.
  if (auto kept = r.summaries.find(id); kept != r.summaries.end()) r.summaries.erase(kept);
  // This also moves the index epoch, so the next refresh does not take the index as settled.
  forget_record_ids(r, id);
  r.pools.insert_or_assign(std::string(id), std::move(pool));
}

// Compares addresses, not ids or paths. A null `pool`, such as one from an expired weak pointer,
// is never the cached one, and neither is anything for an id without a cached database.
bool is_cached_pool(const WorkspaceRegistry& r, std::string_view id, const db::Pool* pool) {
  auto cached = r.pools.find(id);
  return pool && cached != r.pools.end() && cached->second && &cached->second->pool() == pool;
}

std::vector<WorkspaceEntry> collect_indexed_workspaces(const WorkspaceRegistry& r) {
  std::vector<WorkspaceEntry> out;
  out.reserve(r.order.size());
  for (const auto& id : r.order)
    if (auto e = clone_workspace_entry(r, id)) out.push_back(std::move(*e));
  return out;
}

std::string other_workspace_text(const fs::path& root, std::string_view id, const config::WorkspaceConfig& found) {
  return fmt::format("Workspace folder {} holds another workspace, {} (\"{}\"), not {}", root.string(), found.id,
                     found.title, id);
}

// The tests run from the outside in, and the first to fail decides the kind: folder, configuration
// file, its content, then its id. Only a configuration that loads but names another id gives
// OtherWorkspace.
std::expected<config::WorkspaceConfig, NotTheWorkspace> load_workspace_at(const fs::path& root, std::string_view id) {
  using Kind = NotTheWorkspace::Kind;
  struct stat st{};
  // `stat` follows links, so a root that is a link to a folder is accepted.
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(NotTheWorkspace{Kind::Gone, "Workspace folder not found: " + root.string()});
  auto file = config::workspace_config_path(root);
  // `lstat` does not follow links: a configuration that is a link with a missing target goes on to
  // the load instead of being reported as Gone.
  if (::lstat(file.c_str(), &st) != 0)
    return std::unexpected(NotTheWorkspace{Kind::Gone, "Workspace configuration not found: " + file.string()});
  auto cfg = config::load_workspace_config(root);
  if (!cfg) return std::unexpected(NotTheWorkspace{Kind::Unreadable, cfg.error().text()});
  if (cfg->id != id)
    return std::unexpected(NotTheWorkspace{Kind::OtherWorkspace, other_workspace_text(root, id, *cfg)});
  return std::move(*cfg);
}

std::optional<fs::path> find_workspace_entry(const SharedWorkspaceRegistry& r, std::string_view id) {
  std::shared_lock lock(r.lock);
  return lookup_workspace_entry(r.registry, id);
}

std::optional<std::string> find_workspace_id_at(const SharedWorkspaceRegistry& r, const fs::path& root) {
  std::shared_lock lock(r.lock);
  // A walk over the entries, as the map is keyed by id. Paths are compared as written, without
  // asking the disk, so another link to the same folder does not match.
  for (const auto& [id, entry] : r.registry.entries)
    if (entry.root == root) return id;
  return std::nullopt;
}

std::expected<config::WorkspaceConfig, NotTheWorkspace> edit_registered_workspace(
    SharedWorkspaceRegistry& r, std::string_view id, const std::function<Status(config::WorkspaceConfig&)>& change) {
  auto root = find_workspace_entry(r, id);
  if (!root)
    return std::unexpected(NotTheWorkspace{NotTheWorkspace::Kind::Gone, "Workspace not found: " + std::string(id)});
  // The edit loads the file once more under the lock: the rule is applied to what it loaded.
  std::optional<NotTheWorkspace> refused;
  auto saved = config::edit_workspace_config(*root, [&](config::WorkspaceConfig& c) -> Status {
    if (c.id != id) {
      // Kept outside the lambda because the returned Status cannot carry the kind; it also tells
      // this refusal from one made by `change`.
      refused = NotTheWorkspace{NotTheWorkspace::Kind::OtherWorkspace, other_workspace_text(*root, id, c)};
      return fail(ErrorKind::Other, refused->text);
    }
    return change(c);
  });
  if (!saved) {
    if (refused) return std::unexpected(std::move(*refused));
    // Not loaded: the rule says what is there instead.
    auto there = load_workspace_at(*root, id);
    if (!there) return std::unexpected(std::move(there.error()));
    // The folder is still the right workspace, so the change refused or the save failed, and the
    // edit's own error text is the one to report.
    return std::unexpected(NotTheWorkspace{NotTheWorkspace::Kind::Failed, std::move(saved.error().text)});
  }
  std::unique_lock lock(r.lock);
  // A workspace deleted meanwhile is not registered again.
  if (r.registry.entries.contains(id)) upsert_workspace_entry(r.registry, *root, *saved);
  return std::move(*saved);
}

// Stays in the same parent, so moving the folder there is a rename within one directory: `/w/{id}`
// becomes `/w/.{id}.deleted-{uuid}`. The new uuid keeps repeated deletions of one id apart.
fs::path deleted_workspace_path(const fs::path& root) {
  return root.parent_path() / ("." + root.filename().string() + std::string(kDeletedMark) + new_uuid());
}

// The scan removes matching folders whole, so both halves must parse as uuids; the dot and the
// mark alone are not enough.
bool is_deleted_workspace_name(std::string_view name) {
  if (!name.starts_with('.')) return false;
  std::size_t mark = name.find(kDeletedMark);
  if (mark == std::string_view::npos) return false;
  // With a 36-character id the mark is at 37 and the first half is `substr(1, 36)`. If the mark is
  // at 0, `mark - 1` wraps to the largest value and the half becomes text beginning with
  // `deleted-`, which is no uuid.
  return parse_uuid(name.substr(1, mark - 1)).has_value() &&
         parse_uuid(name.substr(mark + kDeletedMark.size())).has_value();
}

fs::path fork_staging_path(const fs::path& workspace_dir, std::string_view id) {
  return workspace_dir / ("." + std::string(id) + std::string(kForkStagingMark) + new_uuid());
}

// As strict as the test for deleted folders, for the same reason: `.notes.partial-1` is not a
// match and stays on disk.
bool is_fork_staging_name(std::string_view name) {
  if (!name.starts_with('.')) return false;
  std::size_t mark = name.find(kForkStagingMark);
  if (mark == std::string_view::npos) return false;
  return parse_uuid(name.substr(1, mark - 1)).has_value() &&
         parse_uuid(name.substr(mark + kForkStagingMark.size())).has_value();
}

namespace {
// A folder without a configuration file is a creation that never finished, not a workspace.
bool has_config_file(const fs::path& folder) {
  // Any failure of `lstat` counts as no file, while a link counts as one even if its target is
  // missing.
  struct stat st{};
  return ::lstat(config::workspace_config_path(folder).c_str(), &st) == 0;
}
}  // namespace

std::vector<WorkspaceIssue> unopened_workspaces(const SharedWorkspaceRegistry& r) {
  std::shared_lock lock(r.lock);
  std::vector<WorkspaceIssue> out;
  for (const auto& issue : r.registry.issues) {
    // The scan leaves an issue in the list for good, so one whose folder name has since been
    // registered as a workspace is filtered out here.
    if (r.registry.entries.contains(issue.path.filename().native())) continue;
    // The disk is asked again on each call, under the shared lock, and just for this kind of
    // issue: a configuration removed since the scan takes its folder off the list.
    bool unreadable = issue.kind == WorkspaceIssue::Kind::UnreadableConfig && has_config_file(issue.path);
    if (unreadable || issue.kind == WorkspaceIssue::Kind::IdMismatch) out.push_back(issue);
  }
  return out;
}

std::optional<WorkspaceIssue> find_unopened_workspace(const SharedWorkspaceRegistry& r, std::string_view id) {
  // Searches the filtered copy, so it finds nothing for the kinds left out there. The lock is
  // already released while the loop runs.
  for (auto& issue : unopened_workspaces(r))
    if (issue.path.filename().native() == id) return issue;
  return std::nullopt;
}

std::optional<WorkspaceIssue> misplaced_workspace(const SharedWorkspaceRegistry& r, std::string_view id) {
  std::shared_lock lock(r.lock);
  if (auto it = r.registry.misplaced.find(id); it != r.registry.misplaced.end()) return it->second;
  return std::nullopt;
}

// Works in three steps: list the folders and clear leftovers, load the configurations in parallel,
// merge the results in order. As it deletes staging and deleted folders by name alone, it must not
// run while a fork or a deletion is under way.
WorkspaceRegistry scan_workspace_dirs(const config::AppConfig& cfg) {
  struct Candidate {
    fs::path folder;
    std::string name;
    std::optional<std::expected<config::WorkspaceConfig, config::WorkspaceConfigError>>
        config;  // none: not a workspace id
  };
  std::vector<Candidate> found;
  // This pass just logs the entries that cannot be used; the loop below goes by its own collected
  // list.
  for (const auto& entry : cfg.workspace_dirs)
    if (auto dir = config::workspace_dir_of(entry); !dir)
      log::warn(kRegistryLog, "Skipping a workspace dir: {}", dir.error());
  for (const auto& dir : config::collect_workspace_dirs(cfg.workspace_dirs)) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
      log::warn(kRegistryLog, "Skipping unreadable workspace dir: {} path={}", os_error_text(errno), dir.string());
      continue;
    }
    while (dirent* ent = ::readdir(d)) {
      std::string name = ent->d_name;
      // Under the instance lock, before anything forks: an unfinished fork of a run that ended.
      if (is_fork_staging_name(name)) {
        if (int err = remove_tree_at(::dirfd(d), name.c_str()); err != 0)
          log::warn(kRegistryLog, "Failed to remove an unfinished fork: {} path={}", os_error_text(err),
                    (dir / name).string());
        else log::info(kRegistryLog, "Removed an unfinished fork path={}", (dir / name).string());
        continue;
      }
      // What a deletion moved out of the way and could not remove whole.
      if (is_deleted_workspace_name(name)) {
        if (int err = remove_tree_at(::dirfd(d), name.c_str()); err != 0)
          log::warn(kRegistryLog, "Failed to remove what is left of a deleted workspace: {} path={}",
                    os_error_text(err), (dir / name).string());
        else log::info(kRegistryLog, "Removed what was left of a deleted workspace path={}", (dir / name).string());
        continue;
      }
      // Has to follow the two tests above, whose names also begin with a dot. It drops `.` and
      // `..` as well.
      if (name.empty() || name[0] == '.') continue;
      if (!is_valid_utf8(name)) continue;
      fs::path folder = dir / name;
      std::error_code ec;
      // Links to folders are followed and count; a folder whose status cannot be read is skipped.
      if (!fs::is_directory(folder, ec)) continue;
      found.push_back({std::move(folder), std::move(name), std::nullopt});
    }
    ::closedir(d);
  }

  // Reading and parsing the configurations is most of start-up with many workspaces: a
  // few threads share it. Each folder is its own; the results are merged in listing order.
  std::atomic<std::size_t> next{0};
  auto load = [&found, &next] {
    // `fetch_add` hands each index to one thread, so no two touch the same candidate. `found` must
    // not grow from here on, as the threads hold references into it.
    for (std::size_t i; (i = next.fetch_add(1)) < found.size();) {
      Candidate& c = found[i];
      // Leaves `config` empty, which the merge reports as NotAWorkspaceId.
      if (!parse_uuid(c.name)) continue;
      remove_stale_config_tmp(c.folder);
      c.config = config::load_workspace_config(c.folder);
    }
  };
  // Below 16 folders there are no helpers and this thread does the work alone; 40 folders allow 2,
  // and 100 allow 3 if there are that many cores. An unknown core count is given as 0, which also
  // means no helpers.
  std::size_t helpers = std::min<std::size_t>({3, std::thread::hardware_concurrency(), found.size() / 16});
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < helpers; ++i) threads.emplace_back(load);
  load();
  // The joins make what the helpers wrote visible here, so the merge needs no lock.
  for (auto& t : threads) t.join();

  WorkspaceRegistry reg;
  for (auto& c : found) {
    if (!c.config) {
      reg.issues.push_back({WorkspaceIssue::Kind::NotAWorkspaceId, c.folder, {}});
      continue;
    }
    auto& cfg_or = *c.config;
    if (!cfg_or) {
      // A folder without the file is still recorded as an issue, but without a warning.
      if (has_config_file(c.folder))
        log::warn(kRegistryLog, "Workspace configuration cannot be read; listed as broken path={} error={}",
                  config::workspace_config_path(c.folder).string(), cfg_or.error().text());
      reg.issues.push_back({WorkspaceIssue::Kind::UnreadableConfig, c.folder, cfg_or.error().text()});
      continue;
    }
    // From here on the entry's key equals its folder's name, which `unopened_workspaces` relies on
    // when it matches issues to entries by name.
    if (cfg_or->id != c.name) {
      auto text = other_workspace_text(c.folder, c.name, *cfg_or);
      log::warn(kRegistryLog, "A workspace folder's name and its configuration's id disagree; listed, not opened: {}",
                text);
      reg.issues.push_back({WorkspaceIssue::Kind::IdMismatch, c.folder, std::move(text)});
      continue;
    }
    // Names are unique within a directory, so this takes the same id in two workspace dirs. The
    // one listed first is kept: with `/a/{id}` and then `/b/{id}`, the second becomes the issue.
    if (reg.entries.contains(cfg_or->id)) {
      reg.issues.push_back({WorkspaceIssue::Kind::DuplicateId, c.folder, cfg_or->id});
      continue;
    }
    reg.entries.emplace(cfg_or->id, make_entry(c.folder, *cfg_or));
  }
  // Once after the merge, instead of sorting again for each entry added.
  rebuild_workspace_order(reg);
  return reg;
}

}  // namespace vexa
