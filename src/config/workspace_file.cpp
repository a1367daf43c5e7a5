/*
 * Loads, saves and edits a workspace's config file, with one process-wide mutex around the writes.
 * An edit loads the file, hands the config to a `change_*` function and saves the result, all
 * under that lock. The `change_*` functions touch only the config in memory, so they take the
 * current time as an argument and report a refusal as a failed Status. A refusal ends the edit
 * before anything is written. Loading alone takes no lock; it relies on saves replacing the file
 * by a rename.
 */
#include "config/workspace_file.hpp"

#include <algorithm>

#include "config/config_manager.hpp"
#include "json/codec.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"
#include "util/workspace_state.hpp"

namespace vexa::config {
namespace fs = std::filesystem;

std::string WorkspaceConfigError::text() const {
  switch (kind) {
    case Kind::Io: return "Failed to " + operation + " " + path.string() + ": " + source;
    case Kind::Parse: return "Failed to parse " + path.string() + ": " + source;
    case Kind::Serialize: return "Failed to serialize workspace config: " + source;
  }
  return source;
}

namespace {
constexpr const char* kConfigName = "config.json";
// Written in the same directory as the final file, so the rename that ends a save stays within one
// directory.
constexpr const char* kConfigTmpName = "config.json.tmp";
}  // namespace

fs::path workspace_config_path(const fs::path& root) { return workspace_state_dir(root) / kConfigName; }

std::expected<WorkspaceConfig, WorkspaceConfigError> load_workspace_config(const fs::path& root) {
  fs::path path = workspace_config_path(root);
  auto fd = open_workspace_state_file(root, kConfigName);
  // A failed open and a failed read end up in the same Result, so both are reported as a "read"
  // error on the full path.
  Result<std::string> text = fd ? read_fd(fd->get()) : Result<std::string>(fail(fd.error()));
  if (!text)
    return std::unexpected(WorkspaceConfigError{WorkspaceConfigError::Kind::Io, "read", path, text.error().text});
  // Checked before parsing, so bad bytes count as an Io error and not as a JSON syntax error.
  if (!is_valid_utf8(*text))
    return std::unexpected(
        WorkspaceConfigError{WorkspaceConfigError::Kind::Io, "read", path, "stream did not contain valid UTF-8"});
  auto cfg = json::from_text<WorkspaceConfig>(*text);
  if (!cfg)
    return std::unexpected(
        WorkspaceConfigError{WorkspaceConfigError::Kind::Parse, {}, path, config_parse_cause(*text, cfg.error().text)});
  drop_empty_mcp_refs(*cfg);
  return std::move(*cfg);
}

namespace {
// The caller must hold `workspace_config_lock()`. Both public writers take it first, and this
// function can't take it again because `std::mutex` isn't recursive.
std::optional<WorkspaceConfigError> save_unlocked(const fs::path& root, const WorkspaceConfig& cfg) {
  fs::path dir = workspace_state_dir(root);
  // A save may come first, before anything else made the workspace folder.
  auto made = create_dirs(root, 0700);
  // A failure to make the root is carried into `dir_fd`, so both steps share the one "create
  // directory" error below.
  auto dir_fd =
      made ? open_workspace_state_dir(root, {}, true, 0700) : Result<path_confinement::UniqueFd>(fail(made.error()));
  if (!dir_fd)
    return WorkspaceConfigError{WorkspaceConfigError::Kind::Io, "create directory", dir, dir_fd.error().text};
  std::string text = json::to_pretty(cfg);
  if (auto err = write_file_atomically_at(dir_fd->get(), dir, kConfigName, kConfigTmpName, text)) {
    const char* op = "create";
    // Turns the failed step into the verb of the message, so a failed rename reads "Failed to
    // rename", then the path and the cause.
    switch (err->step) {
      case AtomicWriteStep::Create: op = "create"; break;
      case AtomicWriteStep::Write: op = "write"; break;
      case AtomicWriteStep::Sync: op = "sync"; break;
      case AtomicWriteStep::Rename: op = "rename"; break;
    }
    return WorkspaceConfigError{WorkspaceConfigError::Kind::Io, op, err->path, err->cause};
  }
  return std::nullopt;
}

}  // namespace

std::mutex& workspace_config_lock() {
  // A function-local static is built on first use, and the language makes that thread-safe, so
  // there is no start-up order to mind.
  static std::mutex m;
  return m;
}

// `change` runs with the lock held, so it must not call `save_workspace_config` or this function,
// which would lock the same mutex again. It should also be quick, as writers for other workspaces
// wait on the same lock.
Result<WorkspaceConfig> edit_workspace_config(const fs::path& root,
                                              const std::function<Status(WorkspaceConfig&)>& change) {
  std::lock_guard lock(workspace_config_lock());
  auto cfg = load_workspace_config(root);
  if (!cfg) return fail(ErrorKind::Other, cfg.error().text());
  // `change` works on a loaded copy, so a refusal midway discards its partial changes and leaves
  // the file as it was.
  if (auto s = change(*cfg); !s) return fail(s.error());
  if (auto e = save_unlocked(root, *cfg)) return fail(ErrorKind::Other, e->text());
  return std::move(*cfg);
}

// Every writer takes the lock, so a whole-file write never interleaves with an edit.
std::optional<WorkspaceConfigError> save_workspace_config(const fs::path& root, const WorkspaceConfig& cfg) {
  std::lock_guard lock(workspace_config_lock());
  return save_unlocked(root, cfg);
}

namespace {
// The pointer leads into `c.agents` and is valid only until that vector grows or loses elements.
// Null means no agent has the id.
WorkspaceAgent* find_agent(WorkspaceConfig& c, std::string_view id) {
  for (auto& a : c.agents)
    if (a.id == id) return &a;
  return nullptr;
}
}  // namespace

// The default agent is refused first, so `default_agent_id` can't be left pointing at a deleted
// agent. `agent_id` must not view a string inside `c.agents`, since the erase moves those elements
// while still comparing.
Status change_delete_agent(WorkspaceConfig& c, std::string_view agent_id, std::int64_t now) {
  if (agent_id == c.default_agent_id)
    return fail(ErrorKind::Other, "Cannot delete the workspace's manager agent. Designate a different manager first.");
  if (!find_agent(c, agent_id)) return fail(ErrorKind::NotFound, "Workspace agent not found: " + std::string(agent_id));
  std::erase_if(c.agents, [&](const WorkspaceAgent& a) { return a.id == agent_id; });
  c.updated_at = now;
  return {};
}

// Overwrites the agent's editable fields with those of `u`; these are full replacements, so an
// empty list clears the old one.
Status change_update_agent(WorkspaceConfig& c, const AgentUpdate& u, std::int64_t at) {
  WorkspaceAgent* a = find_agent(c, u.agent_id);
  if (!a) return fail(ErrorKind::NotFound, "Workspace agent not found: " + u.agent_id);
  a->name = u.name;
  a->description = u.description;
  a->provider_connection_ids = u.provider_connection_ids;
  a->execution = u.execution;
  a->enabled = u.enabled;
  a->selected_skills = u.selected_skills;
  // Built apart from the agent's list because the loop still reads the old `disabled` flags. With
  // old refs a (disabled) and b, and new ids a and c, the result is a (disabled) and c (enabled),
  // and b is dropped.
  std::vector<McpRef> refs;
  refs.reserve(u.selected_mcp_server_ids.size());
  for (const auto& id : u.selected_mcp_server_ids) {
    bool was_disabled = false;
    for (const auto& old : a->selected_mcp_servers)
      if (old.id == id && old.disabled) was_disabled = true;
    McpRef r;
    r.id = id;
    r.disabled = was_disabled;
    refs.push_back(std::move(r));
  }
  a->selected_mcp_servers = std::move(refs);
  a->updated_at = at;
  c.updated_at = at;
  return {};
}

Status change_set_title(WorkspaceConfig& c, std::string title, std::int64_t now) {
  c.title = std::move(title);
  c.updated_at = now;
  return {};
}

// Leaves `updated_at` alone, so opening a workspace doesn't count as changing it; starring behaves
// the same way.
Status change_mark_opened(WorkspaceConfig& c, std::int64_t now) {
  c.last_opened_at = now;
  return {};
}

Status change_set_starred(WorkspaceConfig& c, bool starred, std::int64_t now) {
  c.starred_at = starred ? now : 0;
  return {};
}

// Sets the preference even if the default agent isn't found. When it is found, its whole
// connection list is replaced by this single id, and other agents keep theirs.
Status change_set_provider(WorkspaceConfig& c, std::string connection_id, std::int64_t at) {
  c.preferred_provider_connection_id = connection_id;
  if (WorkspaceAgent* a = find_agent(c, c.default_agent_id)) {
    a->provider_connection_ids = {connection_id};
    a->updated_at = at;
  }
  c.updated_at = at;
  return {};
}

Status change_set_schedule(WorkspaceConfig& c, std::optional<ScheduleKind> kind, const Result<std::int64_t>& next_run,
                           std::int64_t now) {
  // Without a kind the schedule is switched off and `next_run` is ignored, even if it holds an
  // error. The old `kind` stays stored.
  if (!kind) {
    c.schedule.enabled = false;
    c.schedule.paused = false;
    c.schedule.next_run_at_unix_ms.reset();
  } else {
    // Checked before the first assignment, so a kind with no computable next run leaves the config
    // untouched.
    if (!next_run) return fail(next_run.error());
    c.schedule.kind = std::move(*kind);
    c.schedule.enabled = true;
    c.schedule.next_run_at_unix_ms = *next_run;
  }
  c.updated_at = now;
  return {};
}

Status change_set_schedule_paused(WorkspaceConfig& c, bool paused, std::int64_t now) {
  if (!c.schedule.enabled) return fail(ErrorKind::Other, "Workspace is not periodic.");
  c.schedule.paused = paused;
  c.updated_at = now;
  return {};
}

// Replaces the agent's MCP list with the enabled ids followed by the disabled ones: enabled a and
// disabled b give a (on), b (off). Unlike `change_update_agent`, old flags aren't consulted.
Status change_update_session_mcp(WorkspaceConfig& c, const std::optional<std::string>& agent_id,
                                 const std::vector<std::string>& enabled_ids,
                                 const std::vector<std::string>& disabled_ids, std::int64_t now) {
  if (!agent_id) return {};
  WorkspaceAgent* a = find_agent(c, *agent_id);
  // An absent or unknown agent counts as success with no change, so the surrounding edit still
  // goes through.
  if (!a) return {};
  std::vector<McpRef> refs;
  for (const auto& id : enabled_ids) {
    McpRef r;
    r.id = id;
    r.disabled = false;
    refs.push_back(std::move(r));
  }
  for (const auto& id : disabled_ids) {
    McpRef r;
    r.id = id;
    r.disabled = true;
    refs.push_back(std::move(r));
  }
  a->selected_mcp_servers = std::move(refs);
  a->updated_at = now;
  c.updated_at = now;
  return {};
}

// The id must belong to an existing agent. Once this succeeds, the former default can be deleted
// by `change_delete_agent`.
Status change_set_default_agent(WorkspaceConfig& c, std::string_view agent_id, std::int64_t now) {
  if (!find_agent(c, agent_id))
    return fail(ErrorKind::NotFound, "Workspace agent assignment not found: " + std::string(agent_id));
  c.default_agent_id = std::string(agent_id);
  c.updated_at = now;
  return {};
}

}  // namespace vexa::config
