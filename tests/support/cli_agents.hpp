#pragma once
// The native binaries of the CLI agents from npm (tests/cli_agents), run directly; none
// where they are not installed. A test that runs one runs in a network of its own that
// reaches only its loopback (a network namespace the test program makes before its first
// test, own_namespace.hpp), with the agents' own switches for calling home off.
#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::testing {

// Names, at their definition, the test suites that run a real CLI agent: a test program
// that is to run one of their tests goes into a network of its own first.
struct RealCliTests {
  RealCliTests(std::initializer_list<const char*> suites);
};

// Whether this process is in that network; why not, where it is not.
bool in_own_network();
std::string own_network_problem();

// `binary` where it is installed and this process is in a network of its own; none where it
// is not installed, and none with a failure of the test outside such a network.
std::optional<std::filesystem::path> real_agent(const std::filesystem::path& binary);

inline std::optional<std::filesystem::path> claude_binary() {
  return real_agent(std::filesystem::path(VEXA_SOURCE_DIR) /
                    "tests/cli_agents/node_modules/@anthropic-ai/claude-code-linux-x64/claude");
}
inline std::optional<std::filesystem::path> codex_binary() {
  auto scope = std::filesystem::path(VEXA_SOURCE_DIR) / "tests/cli_agents/node_modules/@openai";
  std::error_code ec;
  for (const auto& pkg : std::filesystem::directory_iterator(scope, ec)) {
    if (!pkg.path().filename().string().starts_with("codex-linux-")) continue;
    for (const auto& triple : std::filesystem::directory_iterator(pkg.path() / "vendor", ec))
      if (auto bin = triple.path() / "bin" / "codex"; std::filesystem::exists(bin)) return real_agent(bin);
  }
  return std::nullopt;
}

inline std::optional<std::filesystem::path> opencode_binary() {
  return real_agent(std::filesystem::path(VEXA_SOURCE_DIR) /
                    "tests/cli_agents/node_modules/opencode-linux-x64/bin/opencode");
}

// The agents' documented switches that keep them from calling home (update checks,
// telemetry, error and feedback reports, fetched models and plugins), as variables of VEXA's
// environment that each agent's wall passes on to it.
struct QuietSwitch {
  const char* name;
  const char* value;
};
inline constexpr QuietSwitch kQuietAgentsEnvironment[] = {
    // Claude Code
    {"DISABLE_AUTOUPDATER", "1"},
    {"DISABLE_TELEMETRY", "1"},
    {"DISABLE_ERROR_REPORTING", "1"},
    {"DISABLE_BUG_COMMAND", "1"},
    {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
    {"CLAUDE_CODE_DISABLE_FEEDBACK_SURVEY", "1"},
    {"CLAUDE_CODE_DISABLE_OFFICIAL_MARKETPLACE_AUTOINSTALL", "1"},
    // OpenCode (its configuration's "autoupdate" and "share" besides)
    {"OPENCODE_DISABLE_AUTOUPDATE", "true"},
    {"OPENCODE_DISABLE_MODELS_FETCH", "true"},
    {"OPENCODE_DISABLE_LSP_DOWNLOAD", "true"},
    {"OPENCODE_DISABLE_DEFAULT_PLUGINS", "true"},
};

// Codex's, which are settings: each a line of its config.toml (before any table) and a
// value of its `-c` option.
inline constexpr std::string_view kQuietCodexSettings[] = {
    "check_for_update_on_startup = false",
    "analytics.enabled = false",
    "feedback.enabled = false",
    "otel.exporter = \"none\"",
    "otel.trace_exporter = \"none\"",
    "otel.metrics_exporter = \"none\"",
    "features.remote_models = false",
    "features.apps = false",
    "features.plugins = false",
};

inline std::string quiet_codex_config() {
  std::string out;
  for (auto line : kQuietCodexSettings) (out += line) += '\n';
  return out;
}

}  // namespace vexa::testing
