#pragma once
// How the loopback MCP server and a turn's input are handed to each CLI agent: Codex exec
// options, the Claude Code MCP configuration file, the OpenCode configuration document,
// the Claude Code command line and its stream-json input lines.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/providers/connection.hpp"
#include "util/result.hpp"

namespace vexa::assistant::local_agent {

// The loopback MCP endpoint of one turn: its URL and the turn's bearer token.
struct McpEndpoint {
  std::string url;
  std::string token;
};

struct CliImage {
  std::string media_type;
  std::string base64;
};

// Linux caps one argument at 128 KiB; longer texts go through a file.
inline constexpr std::size_t kMaxArgumentBytes = 120 * 1024;

// The folder for files that hold a turn's token or prompt: the scratch folder's "cli",
// created 0700 (and made 0700 when it already exists).
Result<std::filesystem::path> private_cli_dir();
// A new file "<prefix><uuid><suffix>" there, created 0600 and never following a link.
Result<std::filesystem::path> write_private_file(std::string_view prefix, std::string_view suffix,
                                                 std::string_view content);

void codex_exec_args(std::vector<std::string>& argv, const providers::ProviderConnection& connection,
                     std::string_view mcp_url, std::string_view developer_instructions, bool with_cd,
                     const std::optional<std::filesystem::path>& workspace_root);

// Pretty-printed {"mcpServers":{"vexa":{"headers":{"Authorization":"Bearer …"},"type":"http","url":…}}}.
std::string claude_mcp_config_json(const McpEndpoint& endpoint);
Result<std::filesystem::path> write_claude_mcp_config(const McpEndpoint& endpoint);

std::string opencode_config_json(const McpEndpoint& endpoint);

std::string claude_user_message_json(std::string_view text, const std::vector<CliImage>& images);
struct InterruptedInput {
  std::string bytes;
  bool interrupted = false;
  bool delivered = false;
};
InterruptedInput claude_interrupt_request(std::string lines, bool interrupt);

struct ClaudeLaunch {
  bool mid_run_input = true;
  bool fresh_session = true;
  std::string session_id;
  std::filesystem::path mcp_config;
  std::string system_prompt;
  // Set when the prompt is too long for one argument: it is passed as this file instead.
  std::optional<std::filesystem::path> system_prompt_file;
  std::string model;  // trimmed; empty: none
  std::optional<std::filesystem::path> debug_file;
};
// The arguments after the program.
std::vector<std::string> claude_code_args(const ClaudeLaunch& launch);

// The program of a CLI connection: its trimmed baseUrl when not blank, else `fallback`,
// resolved on the PATH (unchanged when not found).
std::string cli_program(const providers::ProviderConnection& connection, std::string_view fallback);
// The trimmed model id; empty when blank (and, with `default_is_none`, when "default").
std::string cli_model(const providers::ProviderConnection& connection, bool default_is_none);

}  // namespace vexa::assistant::local_agent
