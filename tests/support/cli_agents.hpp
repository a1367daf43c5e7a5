#pragma once
// The native binaries of the CLI agents from npm (tests/cli_agents), run directly; none
// where they are not installed.
#include <filesystem>
#include <optional>

namespace vexa::testing {

inline std::optional<std::filesystem::path> claude_binary() {
  auto bin = std::filesystem::path(VEXA_SOURCE_DIR) /
             "tests/cli_agents/node_modules/@anthropic-ai/claude-code-linux-x64/claude";
  if (!std::filesystem::exists(bin)) return std::nullopt;
  return bin;
}
inline std::optional<std::filesystem::path> codex_binary() {
  auto scope = std::filesystem::path(VEXA_SOURCE_DIR) / "tests/cli_agents/node_modules/@openai";
  std::error_code ec;
  for (const auto& pkg : std::filesystem::directory_iterator(scope, ec)) {
    if (!pkg.path().filename().string().starts_with("codex-linux-")) continue;
    for (const auto& triple : std::filesystem::directory_iterator(pkg.path() / "vendor", ec))
      if (auto bin = triple.path() / "bin" / "codex"; std::filesystem::exists(bin)) return bin;
  }
  return std::nullopt;
}

inline std::optional<std::filesystem::path> opencode_binary() {
  auto bin = std::filesystem::path(VEXA_SOURCE_DIR) / "tests/cli_agents/node_modules/opencode-linux-x64/bin/opencode";
  if (!std::filesystem::exists(bin)) return std::nullopt;
  return bin;
}

}  // namespace vexa::testing
