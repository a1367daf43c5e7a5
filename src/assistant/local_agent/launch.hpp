#pragma once
// How the loopback MCP server and a turn's input are handed to each CLI agent: Codex exec
// options, the Claude Code MCP configuration file, the OpenCode configuration document,
// the Claude Code command line and its stream-json input lines.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// Files of VEXA's own for CLI turns (tokens, prompts) live below this folder,
// config::private_files_dir(), which the filesystem policy and the sandbox keep from every
// grant. Created 0700; refused when it is a link or not this user's.
Result<std::filesystem::path> private_cli_root();

// One turn's private folder (0700, below the root), removed with all it holds when the
// last handle goes, however the turn ended.
class TurnFiles {
 public:
  static Result<std::shared_ptr<TurnFiles>> create();
  ~TurnFiles();
  TurnFiles(const TurnFiles&) = delete;
  TurnFiles& operator=(const TurnFiles&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // A new file "<prefix><uuid><suffix>" in the folder, 0600, created exclusively and never
  // through a link.
  Result<std::filesystem::path> write(std::string_view prefix, std::string_view suffix, std::string_view content) const;

 private:
  explicit TurnFiles(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

// `model_instructions_file` names the file that holds the instructions: their text never
// goes on the command line, where every local user can read it.
// Codex's own tools that read or run beyond our grants stay off: its sub-agents (which
// take local images and audio), its image viewer, and without `web_access` its hosted web
// search.
void codex_exec_args(std::vector<std::string>& argv, const providers::ProviderConnection& connection,
                     std::string_view mcp_url, const std::filesystem::path& instructions_file, bool with_cd,
                     const std::optional<std::filesystem::path>& workspace_root, bool web_access = false);

// Pretty-printed {"mcpServers":{"vexa":{"headers":{"Authorization":"Bearer …"},"type":"http","url":…}}}.
std::string claude_mcp_config_json(const McpEndpoint& endpoint);
Result<std::filesystem::path> write_claude_mcp_config(const TurnFiles& files, const McpEndpoint& endpoint);

// The variables that keep OpenCode to the configuration VEXA passes: no project
// configuration, no plugins or skills of other agents, no downloads.
std::vector<std::pair<std::string, std::string>> opencode_environment(const McpEndpoint& endpoint);
// The folder OpenCode runs in for a workspace (none: for sessions without one), below the
// private root. OpenCode loads plugins (code) from the .opencode folders on its way up
// from its folder whatever its configuration says, and a workspace's are the agent's to
// write; the folder stays the same for a workspace, so its sessions resume.
Result<std::filesystem::path> opencode_run_dir(const std::optional<std::string>& workspace_id);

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
  std::filesystem::path system_prompt_file;
  std::string model;  // trimmed; empty: none
  std::optional<std::filesystem::path> debug_file;
};
// The arguments after the program. Only the user's own settings are read (none of the
// project's, which the agent may have written), and only our MCP server.
std::vector<std::string> claude_code_args(const ClaudeLaunch& launch);

// The program of a CLI connection: its trimmed baseUrl when not blank, else `fallback`,
// resolved on the PATH (unchanged when not found).
std::string cli_program(const providers::ProviderConnection& connection, std::string_view fallback);
// The trimmed model id; empty when blank (and, with `default_is_none`, when "default").
std::string cli_model(const providers::ProviderConnection& connection, bool default_is_none);

}  // namespace vexa::assistant::local_agent
