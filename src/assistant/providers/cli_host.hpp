#pragma once
// The host side of the CLI agents: finding programs, building host commands (also inside
// a Flatpak sandbox), and the start-up probe for the three CLI protocols.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/providers/catalog_records.hpp"
#include "config/app_config.hpp"
#include "platform/process.hpp"

namespace vexa::assistant::providers {

// Whether `name` is found on the PATH (the host's PATH inside Flatpak).
bool command_exists_on_path(std::string_view name);
// `name` unchanged when it holds a '/', else its location on the PATH.
std::optional<std::string> resolve_program_path(std::string_view name);
// The command that starts `program` with `env` set, natively or through flatpak-spawn.
platform::Command build_host_command(const std::string& program,
                                     const std::vector<std::pair<std::string, std::string>>& env,
                                     const std::optional<std::filesystem::path>& cwd);

struct CliProtocolInfo {
  std::string_view id;               // "claude-code", "codex", "opencode"
  std::string_view default_program;  // "claude", "codex", "opencode"
  std::string_view display_name;     // "Claude Code", "Codex CLI", "OpenCode"
};
const std::vector<CliProtocolInfo>& cli_protocols();
const CliProtocolInfo* find_cli_protocol(std::string_view id);
bool is_cli_protocol(std::string_view id);

// The fixed model lists of the CLI protocols (compared exactly); none for any other id.
std::optional<std::vector<ProviderModel>> cli_protocol_models(std::string_view protocol_id);
// The descriptors of the three CLI protocols, in table order.
std::vector<ProviderDescriptor> cli_protocol_descriptors();

// Whether the CLI agent of a kind is installed (its program is on the PATH).
AiProviderDetection detect_ai_provider(const config::AiProvider& p);
AiProviderDetection build_ai_provider_detection(const config::AiProvider& p, std::string error);

// The protocol ids of the CLI agents found on the host, in the order claude-code, codex, opencode.
std::vector<std::string> detect_cli_protocols();

}  // namespace vexa::assistant::providers
