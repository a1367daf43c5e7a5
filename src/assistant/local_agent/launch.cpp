/*
 * Builds what the agent CLIs are started with: argument lists, config documents, an environment,
 * input lines, and the private files and folders behind them. What is written to disk here sits
 * under the folder from `private_cli_root`: files of one turn in a `TurnFiles` folder that goes
 * with its object, and OpenCode's run folder, which stays. Each CLI is pointed at the turn's MCP
 * endpoint in its own way: Codex by overrides on its command line, Claude Code by a config file
 * that must be written before its arguments can name it, OpenCode by a config held in an
 * environment variable.
 */
#include "assistant/local_agent/launch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "assistant/providers/cli_host.hpp"
#include "config/paths.hpp"
#include "config/scratch.hpp"
#include "json/writer.hpp"
#include "util/fs.hpp"
#include "util/tree.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vexa::assistant::local_agent {

namespace {
// Quotes and escapes the text so that a path holding a quote or backslash stays one value in a `-c
// key=value` override. Text that is not valid UTF-8 makes `dump` throw.
std::string json_string(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

// A folder of this user's, 0700, that is no link: made so, or refused.
Status ensure_private_dir(const std::filesystem::path& dir) {
  // An existing entry is no error yet; the checks below decide whether it can be used. The parent
  // must exist already.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(ErrorKind::Other, os_error_text(errno));
  struct stat st{};
  // `lstat` does not follow a link, so a link to a folder fails the `S_ISDIR` test instead of
  // passing as its target.
  if (::lstat(dir.c_str(), &st) != 0) return fail(ErrorKind::Other, os_error_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return fail(ErrorKind::Other, "Refusing to use " + dir.string() + ": not a folder of this user");
  // The mask takes in the setuid, setgid and sticky bits: 0755 and 02700 are both set back to
  // 0700.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return fail(ErrorKind::Other, os_error_text(errno));
  return {};
}

}  // namespace

Result<std::filesystem::path> private_cli_root() {
  auto root = config::private_files_dir();
  // Levels above the root are only created; owner and mode are checked for the root itself.
  if (auto made = create_dirs(root.parent_path()); !made) return std::unexpected(made.error());
  if (auto made = ensure_private_dir(root); !made) return std::unexpected(made.error());
  return root;
}

// The folder lives as long as the last shared pointer to it, so a holder that keeps a copy also
// keeps the files.
Result<std::shared_ptr<TurnFiles>> TurnFiles::create() {
  auto root = private_cli_root();
  if (!root) return std::unexpected(root.error());
  // Named for this process, so a start after a crash can tell it is gone.
  auto dir = config::make_owned_folder(*root, "turn");
  if (!dir) return std::unexpected(dir.error());
  return std::shared_ptr<TurnFiles>(new TurnFiles(std::move(*dir)));
}

// A destructor has no result to return, so a failed removal is only logged.
TurnFiles::~TurnFiles() {
  if (auto st = remove_tree(dir_); !st)
    log::warn("vexa_lib::assistant::local_agent", "Failed to remove a CLI turn's files error={}", st.error());
}

Result<std::filesystem::path> TurnFiles::write(std::string_view prefix, std::string_view suffix,
                                               std::string_view content) const {
  auto path = dir_ / (std::string(prefix) + new_uuid() + std::string(suffix));
  // `O_EXCL` refuses a name that already exists, `O_CLOEXEC` keeps the descriptor out of programs
  // started meanwhile, and 0600 leaves the content to this user.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(ErrorKind::Other, os_error_text(errno));
  std::size_t done = 0;
  // One `write` may take only part of the bytes, so `done` moves on by what was taken. Empty
  // content skips the loop and leaves an empty file.
  while (done < content.size()) {
    auto n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // `errno` is kept before `close` and `unlink` can overwrite it. A return of 0 sets none, so
      // it counts as EIO.
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(path.c_str());
      return fail(ErrorKind::Other, os_error_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // `close` can still report a failed write; the file is then dropped, so a returned path names a
  // completely written file.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return fail(ErrorKind::Other, os_error_text(err));
  }
  return path;
}

// Appends to `argv`, so the program and subcommand must be there first. The token is not among the
// arguments: Codex reads it from `VEXA_MCP_TOKEN`, which the child's environment must hold. Each
// `-c` or `--disable` belongs to the entry right after it.
void codex_exec_args(std::vector<std::string>& argv, const providers::ProviderConnection& connection,
                     std::string_view mcp_url, const std::filesystem::path& instructions_file, bool with_cd,
                     const std::optional<std::filesystem::path>& workspace_root, bool web_access) {
  argv.insert(
      argv.end(),
      {"--json", "--skip-git-repo-check", "--ignore-user-config", "--ignore-rules", "--disable", "shell_tool", "-c",
       "model_instructions_file=" + json_string(instructions_file.string()), "-c",
       "mcp_servers.vexa.url=" + json_string(mcp_url), "-c",
       "mcp_servers.vexa.bearer_token_env_var=" + json_string("VEXA_MCP_TOKEN"), "-c", "mcp_servers.vexa.enabled=true",
       "-c", "mcp_servers.vexa.required=true", "-c", "mcp_servers.vexa.tool_timeout_sec=86400",
       // Our tools run behind our own guards; Codex asks nothing before calling them.
       "-c", "mcp_servers.vexa.default_tools_approval_mode=\"approve\"",
       // Codex's own tools change nothing: its patches are refused by its read-only
       // sandbox, nothing asks to leave it, and it views no image off the disk.
       // Edits and reads go through our tools and their grants.
       "-c", "sandbox_mode=\"read-only\"", "-c", "approval_policy=\"never\"", "--disable", "view_image",
       // Its sub-agents take images and audio off the disk themselves.
       "--disable", "multi_agent", "--disable", "multi_agent_v2",
       // Its note that the sandbox only permits reading would keep the model from
       // our write tools.
       "-c", "include_permissions_instructions=false"});
  // With web access nothing is passed, and Codex's own setting holds.
  if (!web_access) argv.insert(argv.end(), {"-c", "web_search=\"disabled\""});
  auto model = cli_model(connection, true);
  if (!model.empty()) argv.insert(argv.end(), {"--model", model});
  if (with_cd && workspace_root) argv.insert(argv.end(), {"--cd", workspace_root->string()});
}

// The result holds the bearer token in clear, so it belongs in a private file and not in an
// argument, which process listings show.
std::string claude_mcp_config_json(const McpEndpoint& endpoint) {
  nlohmann::ordered_json vexa;
  vexa["headers"] = {{"Authorization", "Bearer " + endpoint.token}};
  vexa["type"] = "http";
  vexa["url"] = endpoint.url;
  nlohmann::ordered_json doc;
  doc["mcpServers"]["vexa"] = std::move(vexa);
  return doc.dump(2);
}

Result<std::filesystem::path> write_claude_mcp_config(const TurnFiles& files, const McpEndpoint& endpoint) {
  return files.write("claude-mcp-", ".json", claude_mcp_config_json(endpoint));
}

std::string opencode_config_json(const McpEndpoint& endpoint) {
  nlohmann::ordered_json doc;
  doc["$schema"] = "https://opencode.ai/config.json";
  doc["autoupdate"] = false;
  doc["formatter"] = false;
  doc["instructions"] = nlohmann::ordered_json::array();
  doc["lsp"] = false;
  nlohmann::ordered_json vexa;
  vexa["enabled"] = true;
  vexa["headers"] = {{"Authorization", "Bearer " + endpoint.token}};
  vexa["oauth"] = false;
  // Milliseconds: 86400000 is the same 24 hours as Codex's `tool_timeout_sec=86400`.
  vexa["timeout"] = 86400000;
  vexa["type"] = "remote";
  vexa["url"] = endpoint.url;
  doc["mcp"]["vexa"] = std::move(vexa);
  // The order counts: `ordered_json` keeps it, and in OpenCode the last matching rule wins. With
  // the two swapped, our own tools would be denied too.
  doc["permission"]["*"] = "deny";
  doc["permission"]["vexa_*"] = "allow";
  doc["plugin"] = nlohmann::ordered_json::array();
  doc["share"] = "disabled";
  for (const char* t : {"apply_patch", "bash", "edit", "glob", "grep", "lsp", "question", "read", "skill", "todowrite",
                        "webfetch", "websearch", "write"})
    doc["tools"][t] = false;
  return doc.dump();
}

// The config's value includes the token, so this list must not be logged.
std::vector<std::pair<std::string, std::string>> opencode_environment(const McpEndpoint& endpoint) {
  std::vector<std::pair<std::string, std::string>> env = {{"OPENCODE_CONFIG_CONTENT", opencode_config_json(endpoint)}};
  for (const char* v : {"OPENCODE_DISABLE_AUTOUPDATE", "OPENCODE_DISABLE_PRUNE", "OPENCODE_DISABLE_CLAUDE_CODE",
                        "OPENCODE_DISABLE_CLAUDE_CODE_PROMPT", "OPENCODE_DISABLE_CLAUDE_CODE_SKILLS",
                        "OPENCODE_DISABLE_DEFAULT_PLUGINS", "OPENCODE_DISABLE_LSP_DOWNLOAD",
                        // The workspace's opencode.json and .opencode folder are the agent's to write.
                        "OPENCODE_DISABLE_PROJECT_CONFIG", "OPENCODE_DISABLE_EXTERNAL_SKILLS"})
    env.emplace_back(v, "true");
  env.emplace_back("MCP_TIMEOUT", "3600000");
  return env;
}

// The folder is the same for every run with the same workspace id, and no `TurnFiles` removes it.
Result<std::filesystem::path> opencode_run_dir(const std::optional<std::string>& workspace_id) {
  auto root = private_cli_root();
  if (!root) return std::unexpected(root.error());
  std::string name = "opencode";
  if (workspace_id) {
    name += '-';
    // Letters, digits and '-' as they are (workspace ids are UUIDs), any other byte as %XX.
    for (unsigned char c : *workspace_id) {
      // "a/b" gives "opencode-a%2Fb". Dots and slashes are escaped, so an id cannot leave the
      // root, and '%' itself becomes "%25", so two ids never share a folder.
      if (std::isalnum(c) || c == '-') name += static_cast<char>(c);
      else name += fmt::format("%{:02X}", c);
    }
  }
  auto dir = *root / name;
  if (auto made = ensure_private_dir(dir); !made) return std::unexpected(made.error());
  return dir;
}

std::string claude_user_message_json(std::string_view text, const std::vector<CliImage>& images) {
  nlohmann::json content = nlohmann::json::array();
  if (!text.empty()) content.push_back({{"text", std::string(text)}, {"type", "text"}});
  for (const auto& i : images)
    content.push_back(
        {{"source", {{"data", i.base64}, {"media_type", i.media_type}, {"type", "base64"}}}, {"type", "image"}});
  // With neither text nor images, one empty text block keeps the content array from being empty.
  if (content.empty()) content.push_back({{"text", ""}, {"type", "text"}});
  nlohmann::json line = {{"message", {{"content", std::move(content)}, {"role", "user"}}}, {"type", "user"}};
  // The newline ends the message; `dump` escapes those inside the text, so a message is always a
  // single line.
  return line.dump() + "\n";
}

// The interrupt request goes ahead of the waiting lines. Without lines nothing is sent, even when
// `interrupt` is set: `bytes` stays empty and `interrupted` keeps its default.
InterruptedInput claude_interrupt_request(std::string lines, bool interrupt) {
  InterruptedInput out;
  out.delivered = !lines.empty();
  if (interrupt && out.delivered) {
    nlohmann::json req = {
        {"request", {{"subtype", "interrupt"}}}, {"request_id", new_uuid()}, {"type", "control_request"}};
    out.bytes = req.dump() + "\n";
    out.interrupted = true;
  }
  out.bytes += lines;
  return out;
}

std::vector<std::string> claude_code_args(const ClaudeLaunch& l) {
  std::vector<std::string> a = {"-p", "--output-format", "stream-json", "--include-partial-messages", "--verbose"};
  if (l.mid_run_input) a.insert(a.end(), {"--input-format", "stream-json"});
  // `--session-id` starts a session under an id that `run_claude_attempt` has just made and
  // stored; `--resume` continues a stored one.
  a.insert(a.end(), {l.fresh_session ? "--session-id" : "--resume", l.session_id});
  // The project's settings files (hooks are commands) are the agent's to write.
  a.insert(a.end(), {"--setting-sources", "user"});
  // The empty string after `--tools` is an argument of its own, meaning no built-in tools; without
  // it the next option would be out of place.
  a.insert(a.end(), {"--mcp-config", l.mcp_config.string(), "--strict-mcp-config", "--tools", "", "--disallowedTools",
                     "Bash,Read,Edit,Write,Glob,Grep,WebFetch,WebSearch,Task,TodoWrite,NotebookEdit,LSP",
                     // Our MCP tools alone are allowed and nothing else is asked for: the agent's own
                     // tools are off, and every tool runs behind our guards.
                     "--allowedTools=mcp__vexa", "--permission-mode", "dontAsk", "--disable-slash-commands"});
  a.insert(a.end(), {"--system-prompt-file", l.system_prompt_file.string()});
  if (!l.model.empty()) a.insert(a.end(), {"--model", l.model});
  if (l.debug_file) a.insert(a.end(), {"--debug-file", l.debug_file->string()});
  return a;
}

// For a CLI connection `base_url` holds a program name or path, and a blank one counts as unset. A
// name that cannot be resolved is returned as it is, so the failure shows when the program is
// started.
std::string cli_program(const providers::ProviderConnection& connection, std::string_view fallback) {
  std::string name(fallback);
  if (connection.base_url) {
    auto t = trim_white_space(*connection.base_url);
    if (!t.empty()) name = std::string(t);
  }
  if (auto p = providers::resolve_program_path(name)) return *p;
  return name;
}

// An empty result means that no `--model` is passed. "default" becomes empty only when
// `default_is_none` is set, as it is for Codex; otherwise it is returned as a model name.
std::string cli_model(const providers::ProviderConnection& connection, bool default_is_none) {
  std::string m(trim_white_space(connection.model_id));
  if (default_is_none && m == "default") return {};
  return m;
}

}  // namespace vexa::assistant::local_agent
