/*
 * Loads the application's settings, keeps them in memory behind one mutex and writes them back as
 * a whole file. Loading creates a first configuration or reads the existing one, migrates old
 * connections, puts the bundled skill source in order and saves if any of that changed something.
 * Readers get copies, so nothing they hold refers to the guarded state. The setters and the
 * methods that add, replace, remove or edit entries go through `update`, which changes a copy,
 * writes it and only then makes it current.
 */
#include "config/config_manager.hpp"

#include <cerrno>
#include <sys/stat.h>

#include "config/bundled_skill_source.hpp"
#include "config/paths.hpp"
#include "json/codec.hpp"
#include "util/fs.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace vexa::config {
namespace fs = std::filesystem;

// Only an I/O error uses `operation`, as in "Failed to read config file: <cause>"; the other kinds
// leave it empty.
std::string ConfigError::text() const {
  switch (kind) {
    case Kind::Io: return "Failed to " + operation + ": " + source;
    case Kind::Parse: return "Failed to parse config: " + source;
    case Kind::Serialize: return "Failed to serialize config: " + source;
  }
  return source;
}

// Editors may save an invisible byte-order mark at the start of a file. The mark is valid UTF-8
// and so passes the encoding check in `load_from`; naming it here explains an otherwise puzzling
// parse error, with the reader's own message kept in brackets.
std::string config_parse_cause(std::string_view text, std::string reader_error) {
  if (!text.starts_with("\xEF\xBB\xBF")) return reader_error;
  return "the file starts with a UTF-8 byte-order mark, which JSON does not allow (" + reader_error + ")";
}

namespace {

ConfigError io_error(std::string op, std::string source) {
  return ConfigError{ConfigError::Kind::Io, std::move(op), std::move(source)};
}

AppConfig fresh_config() {
  AppConfig c;
  c.version = 1;
  c.workspace_dirs = default_workspace_dirs();
  c.scheduler_paused = false;
  return c;
}

// Older files may name a connection's protocol only in one of the two members.
bool migrate_provider_connections(AppConfig& cfg) {
  bool changed = false;
  for (auto& c : cfg.provider_connections) {
    // Whichever member is filled is copied to the empty one. After this first copy the second test
    // cannot hold, so at most one copy is made per connection. If both are empty, the connection
    // stays as it is.
    if (c.protocol_id.empty() && !c.provider_id.empty()) {
      c.protocol_id = c.provider_id;
      changed = true;
    }
    if (c.provider_id.empty() && !c.protocol_id.empty()) {
      c.provider_id = c.protocol_id;
      changed = true;
    }
  }
  return changed;
}

Status as_status(const std::optional<ConfigError>& e) {
  if (e) return fail(ErrorKind::Other, e->text());
  return {};
}

}  // namespace

// Reports nothing on success. The text is built before any file is touched, so a configuration
// that cannot be serialised leaves the old file alone.
std::optional<ConfigError> write_config_file(const fs::path& path, const AppConfig& cfg) {
  auto text = app_config_text(cfg);
  if (!text) return ConfigError{ConfigError::Kind::Serialize, {}, text.error().text};
  fs::path tmp = path;
  // Turns "config.json" into "config.json.tmp" in the same folder, which lets the final rename
  // stay within one file system and replace the old file in one step.
  tmp.replace_extension("json.tmp");
  if (auto err = write_file_atomically(path, tmp, *text)) {
    switch (err->step) {
      case AtomicWriteStep::Create: return io_error("create temp config file", err->cause);
      case AtomicWriteStep::Write: return io_error("write temp config file", err->cause);
      case AtomicWriteStep::Sync: return io_error("sync temp config file", err->cause);
      case AtomicWriteStep::Rename: return io_error("rename temp config file", err->cause);
    }
  }
  return std::nullopt;
}

std::expected<std::unique_ptr<ConfigManager>, ConfigError> ConfigManager::load() {
  return load_from(app_home_dir() / "config.json");
}

// Hands out a manager only if each step succeeds, including the first save, so a caller never gets
// one whose start-up changes failed to reach the disk.
std::expected<std::unique_ptr<ConfigManager>, ConfigError> ConfigManager::load_from(fs::path file) {
  fs::path dir = file.parent_path();
  if (!dir.empty()) {
    // Mode 0700 keeps the folder to its owner; the settings inside include provider connections
    // and MCP servers.
    if (auto s = create_dirs(dir, 0700); !s)
      return std::unexpected(io_error("create config directory", s.error().text));
  }
  AppConfig cfg;
  bool changed = false;
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) {
    // Only a file that does not exist counts as a first start. Any other failure, such as a
    // missing permission, is returned, since going on with defaults would overwrite settings that
    // are still there.
    if (errno != ENOENT) return std::unexpected(io_error("read config file", os_error_text(errno)));
    cfg = fresh_config();
    changed = true;
  } else {
    auto text = read_file(file);
    if (!text) return std::unexpected(io_error("read config file", text.error().text));
    if (!is_valid_utf8(*text))
      return std::unexpected(io_error("read config file", "stream did not contain valid UTF-8"));
    auto parsed = json::from_text<AppConfig>(*text);
    // A file that does not parse stops the load and is left untouched for the user to repair.
    if (!parsed)
      return std::unexpected(ConfigError{ConfigError::Kind::Parse, {}, config_parse_cause(*text, parsed.error().text)});
    cfg = std::move(*parsed);
    changed = migrate_provider_connections(cfg);
  }
  // Runs for fresh and stored configurations alike. It must stay a call of its own: joined to
  // `changed` with a short-circuiting "or", it would be skipped when a migration had already set
  // the flag.
  if (ensure_bundled_skill_source(cfg)) changed = true;
  std::unique_ptr<ConfigManager> mgr(new ConfigManager(std::move(file), std::move(cfg)));
  if (changed) {
    // `write_locked` takes no lock itself and expects its caller to hold `mutex_`.
    std::lock_guard lock(mgr->mutex_);
    if (auto e = mgr->write_locked(mgr->config_)) return std::unexpected(*e);
  }
  return mgr;
}

std::optional<ConfigError> ConfigManager::write_locked(const AppConfig& cfg) const {
  return write_config_file(path_, cfg);
}

AppConfig ConfigManager::snapshot() const {
  std::lock_guard lock(mutex_);
  return config_;
}

Status ConfigManager::save() {
  std::lock_guard lock(mutex_);
  return as_status(write_locked(config_));
}

// The lock is held from the copy to the commit, so two updates cannot both start from the same
// state and lose one change. `change` runs under that lock and should work only on the copy it is
// given.
Status ConfigManager::update(const std::function<Status(AppConfig&)>& change) {
  std::lock_guard lock(mutex_);
  AppConfig next = config_;
  // A refused change ends here, before anything is written; the half-edited copy is simply
  // dropped.
  if (auto s = change(next); !s) return s;
  if (auto e = write_locked(next)) return fail(ErrorKind::Other, e->text());
  // Commits to memory only after the write succeeded. If the disk is full, the caller gets the
  // error and later reads still return the old settings.
  config_ = std::move(next);
  return {};
}

std::vector<ProviderConnection> ConfigManager::list_provider_connections() const {
  std::lock_guard lock(mutex_);
  return config_.provider_connections;
}

std::optional<ProviderConnection> ConfigManager::find_provider_connection(std::string_view id) const {
  std::lock_guard lock(mutex_);
  for (const auto& c : config_.provider_connections)
    if (c.id == id) return c;
  return std::nullopt;
}

// Appends without looking for an existing entry with the same id. With duplicates, lookup and
// replacement act on the first one, while removal takes them all.
Status ConfigManager::add_provider_connection(ProviderConnection c) {
  return update([&](AppConfig& cfg) -> Status {
    cfg.provider_connections.push_back(std::move(c));
    return {};
  });
}

Result<void> ConfigManager::replace_provider_connection(ProviderConnection c) {
  bool found = false;
  auto s = update([&](AppConfig& cfg) -> Status {
    for (auto& e : cfg.provider_connections) {
      if (e.id == c.id) {
        e = std::move(c);
        found = true;
        return {};
      }
    }
    return fail(ErrorKind::NotFound, "Provider connection not found: " + c.id);
  });
  // `found` tells the two failures apart: it is still false when no id matched, and already true
  // when the entry was replaced in the copy but the write failed.
  if (!s) return fail(found ? ErrorKind::Other : ErrorKind::NotFound, std::move(s.error().text));
  return {};
}

// False means that no entry had this id, which is not an error. The file is rewritten even then,
// because the callback reports success either way.
Result<bool> ConfigManager::remove_provider_connection(std::string_view id) {
  bool removed = false;
  auto s = update([&](AppConfig& cfg) -> Status {
    removed = std::erase_if(cfg.provider_connections, [&](const ProviderConnection& c) { return c.id == id; }) > 0;
    return {};
  });
  if (!s) return fail(s.error());
  return removed;
}

std::vector<McpServerConfig> ConfigManager::list_mcp_server_configs() const {
  std::lock_guard lock(mutex_);
  return config_.mcp_servers;
}

std::optional<McpServerConfig> ConfigManager::find_mcp_server_config(std::string_view id) const {
  std::lock_guard lock(mutex_);
  for (const auto& c : config_.mcp_servers)
    if (c.id == id) return c;
  return std::nullopt;
}

Status ConfigManager::add_mcp_server_config(McpServerConfig c) {
  return update([&](AppConfig& cfg) -> Status {
    cfg.mcp_servers.push_back(std::move(c));
    return {};
  });
}

Result<bool> ConfigManager::remove_mcp_server_config(std::string_view id) {
  bool removed = false;
  auto s = update([&](AppConfig& cfg) -> Status {
    removed = std::erase_if(cfg.mcp_servers, [&](const McpServerConfig& c) { return c.id == id; }) > 0;
    return {};
  });
  if (!s) return fail(s.error());
  return removed;
}

Status ConfigManager::edit_mcp_server_config(std::string_view id, const std::function<void(McpServerConfig&)>& change) {
  return update([&](AppConfig& cfg) -> Status {
    for (auto& e : cfg.mcp_servers) {
      if (e.id == id) {
        change(e);
        // Stamped after `change`, so a time set by the callback does not survive.
        e.updated_at = now_rfc3339();
        return {};
      }
    }
    return fail(ErrorKind::NotFound, "MCP server not found: " + std::string(id));
  });
}

std::vector<SkillSourceConfig> ConfigManager::list_skill_source_configs() const {
  std::lock_guard lock(mutex_);
  return config_.skill_sources;
}

Status ConfigManager::add_skill_source_config(SkillSourceConfig c) {
  return update([&](AppConfig& cfg) -> Status {
    cfg.skill_sources.push_back(std::move(c));
    return {};
  });
}

Result<bool> ConfigManager::remove_skill_source_config(std::string_view id) {
  bool removed = false;
  auto s = update([&](AppConfig& cfg) -> Status {
    removed = std::erase_if(cfg.skill_sources, [&](const SkillSourceConfig& c) { return c.id == id; }) > 0;
    return {};
  });
  if (!s) return fail(s.error());
  return removed;
}

Result<void> ConfigManager::replace_skill_source_config(SkillSourceConfig c) {
  bool found = false;
  auto s = update([&](AppConfig& cfg) -> Status {
    for (auto& e : cfg.skill_sources) {
      if (e.id == c.id) {
        e = std::move(c);
        found = true;
        return {};
      }
    }
    return fail(ErrorKind::NotFound, "Skill source not found: " + c.id);
  });
  if (!s) return fail(found ? ErrorKind::Other : ErrorKind::NotFound, std::move(s.error().text));
  return {};
}

Result<SkillSourceConfig> ConfigManager::set_skill_source_enabled(std::string_view id, bool enabled) {
  // Filled from the edited copy before the write. It is returned only when `update` succeeded,
  // which implies a match, so the dereference at the end always has a value.
  std::optional<SkillSourceConfig> changed;
  auto s = update([&](AppConfig& cfg) -> Status {
    for (auto& e : cfg.skill_sources) {
      if (e.id == id) {
        e.enabled = enabled;
        e.updated_at = now_rfc3339();
        changed = e;
        return {};
      }
    }
    return fail(ErrorKind::NotFound, "Skill source not found: " + std::string(id));
  });
  if (!s) return fail(s.error());
  return *changed;
}

std::optional<AiProvider> ConfigManager::get_ai_provider_config() const {
  std::lock_guard lock(mutex_);
  return config_.ai_provider;
}

Status ConfigManager::set_ai_provider_config(AiProvider p) {
  return update([&](AppConfig& cfg) -> Status {
    cfg.ai_provider = std::move(p);
    return {};
  });
}

// Leaves no provider chosen, and the `aiProvider` key then disappears from the file instead of
// being written as null.
Status ConfigManager::clear_ai_provider_config() {
  return update([&](AppConfig& cfg) -> Status {
    cfg.ai_provider.reset();
    return {};
  });
}

Status ConfigManager::set_scheduler_paused_config(bool paused) {
  return update([&](AppConfig& cfg) -> Status {
    cfg.scheduler_paused = paused;
    return {};
  });
}

Status ConfigManager::set_system_apps_config(SystemAppsConfig s) {
  return update([&](AppConfig& cfg) -> Status {
    cfg.system_apps = std::move(s);
    return {};
  });
}

}  // namespace vexa::config
