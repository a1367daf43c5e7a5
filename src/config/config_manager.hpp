#pragma once
// The application configuration (`config.json` in the app home) for the life of the
// process: one record in memory behind one lock, written whole after every change.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"
#include "util/error.hpp"
#include "util/result.hpp"

namespace vexa::config {

struct ConfigError {
  enum class Kind { Io, Parse, Serialize } kind;
  std::string operation;  // Io: the failed step
  std::string source;
  std::string text() const;
};

// The reader's error about a configuration file's text, saying so when the text starts
// with a UTF-8 byte-order mark (some editors write one; JSON text may not hold it).
std::string config_parse_cause(std::string_view text, std::string reader_error);

class ConfigManager {
 public:
  // Loads `config.json` from the app home, creating the home and a fresh file when it is
  // missing. A file that exists but cannot be read or parsed is an error and is left alone.
  static std::expected<std::unique_ptr<ConfigManager>, ConfigError> load();
  static std::expected<std::unique_ptr<ConfigManager>, ConfigError> load_from(std::filesystem::path file);

  const std::filesystem::path& path() const { return path_; }

  AppConfig snapshot() const;
  Status save();

  // Changes a copy under the lock, writes it, and only then makes it current, so a failed
  // save leaves the configuration as it was. `change` may refuse with an error text.
  Status update(const std::function<Status(AppConfig&)>& change);

  std::vector<ProviderConnection> list_provider_connections() const;
  std::optional<ProviderConnection> find_provider_connection(std::string_view id) const;
  Status add_provider_connection(ProviderConnection c);
  // Replaces the connection with the same id; NotFound, "Provider connection not found:
  // {id}", when no element has it (nothing is written then).
  Result<void> replace_provider_connection(ProviderConnection c);
  Result<bool> remove_provider_connection(std::string_view id);

  std::vector<McpServerConfig> list_mcp_server_configs() const;
  std::optional<McpServerConfig> find_mcp_server_config(std::string_view id) const;
  Status add_mcp_server_config(McpServerConfig c);
  Result<bool> remove_mcp_server_config(std::string_view id);
  // Applies `change` to the first server with the id and stamps `updated_at`;
  // "MCP server not found: {id}" when none has it.
  Status edit_mcp_server_config(std::string_view id, const std::function<void(McpServerConfig&)>& change);

  std::vector<SkillSourceConfig> list_skill_source_configs() const;
  Status add_skill_source_config(SkillSourceConfig c);
  Result<bool> remove_skill_source_config(std::string_view id);
  // Replaces the source with the same id; "Skill source not found: {id}" when none has it.
  // NotFound when no source has its id.
  Result<void> replace_skill_source_config(SkillSourceConfig c);
  // Sets `enabled` and stamps `updatedAt`; answers the changed source.
  Result<SkillSourceConfig> set_skill_source_enabled(std::string_view id, bool enabled);

  std::optional<AiProvider> get_ai_provider_config() const;
  Status set_ai_provider_config(AiProvider p);
  Status clear_ai_provider_config();
  Status set_scheduler_paused_config(bool paused);
  Status set_system_apps_config(SystemAppsConfig s);

 private:
  ConfigManager(std::filesystem::path path, AppConfig cfg) : path_(std::move(path)), config_(std::move(cfg)) {}
  std::optional<ConfigError> write_locked(const AppConfig& cfg) const;

  std::filesystem::path path_;
  mutable std::mutex mutex_;
  AppConfig config_;
};

// Serialises and writes a configuration file the one way: pretty JSON to `config.json.tmp`,
// synced, then renamed over the target.
std::optional<ConfigError> write_config_file(const std::filesystem::path& path, const AppConfig& cfg);

}  // namespace vexa::config
