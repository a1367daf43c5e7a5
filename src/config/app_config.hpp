#pragma once
// The application's settings: `config.json` in the app home, read once at start-up and
// rewritten whole (pretty) after every change.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/provider_connection.hpp"
#include "config/skill_source.hpp"
#include "json/codec.hpp"
#include "mcp/config.hpp"
#include "util/result.hpp"

namespace vexa::config {

using mcp::McpServerConfig;

// The external command-line agent the user chose.
struct OpenCodeProvider {
  std::optional<std::string> model;
};
struct ClaudeProvider {
  std::optional<std::string> model;
};
struct GeminiProvider {
  std::optional<std::string> model;
};
struct CodexProvider {
  std::optional<std::string> model;
};
struct CustomProvider {
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> model;
};
using AiProvider = std::variant<OpenCodeProvider, ClaudeProvider, GeminiProvider, CodexProvider, CustomProvider>;

// Editor and terminal choice; the commands that open them check the values.
struct SystemAppsConfig {
  std::optional<std::string> editor;  // none or "system": the default application; "custom"
  std::optional<std::string> editor_custom_command;
  std::optional<std::string> terminal;  // none or "auto": automatic choice; "custom"
  std::optional<std::string> terminal_custom_command;
};

// The one entry of `workspaceDirs` when the key is missing ("~" is expanded by its users).
inline constexpr std::string_view kDefaultWorkspaceDir = "~/.vexa/workspaces";

// Default-constructed, this is the configuration of a first start (before the bundled
// skill source is added).
struct AppConfig {
  std::uint32_t version = 1;
  std::vector<std::string> workspace_dirs{std::string(kDefaultWorkspaceDir)};
  std::optional<AiProvider> ai_provider;
  std::vector<McpServerConfig> mcp_servers;
  std::vector<SkillSourceConfig> skill_sources;
  std::vector<ProviderConnection> provider_connections;
  SystemAppsConfig system_apps;
  bool scheduler_paused = false;
};

// The text of `config.json`: pretty, no final newline. Fails, producing nothing, with
// "path contains invalid UTF-8 characters" when a workspace folder is not valid UTF-8.
Result<std::string> app_config_text(const AppConfig& cfg);

namespace detail {
void set_app_version_default(std::uint32_t& v);
void set_workspace_dirs_default(std::vector<std::string>& v);
}  // namespace detail

}  // namespace vexa::config

namespace vexa::json {

template <>
inline constexpr auto describe<config::OpenCodeProvider> =
    record<config::OpenCodeProvider>("OpenCodeProvider", opt("model", &config::OpenCodeProvider::model).skip_none());
template <>
inline constexpr auto describe<config::ClaudeProvider> =
    record<config::ClaudeProvider>("ClaudeProvider", opt("model", &config::ClaudeProvider::model).skip_none());
template <>
inline constexpr auto describe<config::GeminiProvider> =
    record<config::GeminiProvider>("GeminiProvider", opt("model", &config::GeminiProvider::model).skip_none());
template <>
inline constexpr auto describe<config::CodexProvider> =
    record<config::CodexProvider>("CodexProvider", opt("model", &config::CodexProvider::model).skip_none());
template <>
inline constexpr auto describe<config::CustomProvider> = record<config::CustomProvider>(
    "CustomProvider", req("command", &config::CustomProvider::command), def("args", &config::CustomProvider::args),
    opt("model", &config::CustomProvider::model).skip_none());
template <>
inline constexpr auto describe<config::AiProvider> = tagged<config::AiProvider>(
    "AiProvider", "type", alt<config::OpenCodeProvider>("opencode", "OpenCode"),
    alt<config::ClaudeProvider>("claude", "Claude"), alt<config::GeminiProvider>("gemini", "Gemini"),
    alt<config::CodexProvider>("codex", "Codex"), alt<config::CustomProvider>("custom", "Custom"));

template <>
inline constexpr auto describe<config::SystemAppsConfig> =
    record<config::SystemAppsConfig>("SystemAppsConfig", opt("editor", &config::SystemAppsConfig::editor),
                                     opt("editorCustomCommand", &config::SystemAppsConfig::editor_custom_command),
                                     opt("terminal", &config::SystemAppsConfig::terminal),
                                     opt("terminalCustomCommand", &config::SystemAppsConfig::terminal_custom_command));

template <>
inline constexpr auto describe<config::AppConfig> = record<config::AppConfig>(
    "AppConfig", def("version", &config::AppConfig::version, &config::detail::set_app_version_default),
    def("workspaceDirs", &config::AppConfig::workspace_dirs, &config::detail::set_workspace_dirs_default),
    opt("aiProvider", &config::AppConfig::ai_provider).skip_none(), def("mcpServers", &config::AppConfig::mcp_servers),
    def("skillSources", &config::AppConfig::skill_sources),
    def("providerConnections", &config::AppConfig::provider_connections),
    def("systemApps", &config::AppConfig::system_apps), def("schedulerPaused", &config::AppConfig::scheduler_paused));

}  // namespace vexa::json
