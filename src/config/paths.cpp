/*
 * Works out, from environment variables and the user's home, the folders the application and the
 * CLI agents use. Most paths start at home_dir(): outside a Flatpak it reads the environment on
 * each call, inside one it asks the host through the registered runner and keeps the first answer.
 * That runner and that answer are the state kept between calls, so the runner has to be set before
 * anything here needs the home. The agent functions gather such paths into records of what each
 * agent owns, only reads, or must not change.
 */
#include "config/paths.hpp"

#include <cstdlib>
#include <mutex>
#include <utility>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexa::config {
namespace fs = std::filesystem;

bool in_flatpak() {
  struct stat st;
  // Only the file's presence counts; its content is not read.
  return ::stat("/.flatpak-info", &st) == 0;
}

fs::path private_files_dir() {
  fs::path base;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime && fs::path(runtime).is_absolute()) {
    base = runtime;
    // Inside a Flatpak the runtime folder is the sandbox's own; the app's folder in it is
    // the one the host (where the agents run) sees at the same path.
    if (const char* app = std::getenv("FLATPAK_ID"); app && *app && in_flatpak()) base = base / "app" / app;
  } else {
    std::error_code ec;
    // The error_code form reports a missing or unusable temporary folder instead of throwing, and
    // `/tmp` then stands in.
    base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
  }
  // The effective user id keeps users apart where the base is a shared temporary folder: id 1000
  // under `/tmp` gives `/tmp/vexa-1000`.
  return base / ("vexa-" + std::to_string(::geteuid()));
}

namespace {

std::optional<fs::path> os_home() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  // The entry lives in storage that a later lookup may overwrite, so its folder is copied into a
  // path at once.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

CommandOutput& host_command_runner() {
  // Built on first use and empty until set. No lock guards it, so it must be set before other
  // threads can ask for the home.
  static CommandOutput run;
  return run;
}

// Asks the host's login shell for its home (runs `flatpak-spawn --host sh -c 'echo $HOME'`).
std::optional<fs::path> login_shell_home() {
  if (const auto& run = host_command_runner()) {
    if (auto out = run({"flatpak-spawn", "--host", "sh", "-c", "echo $HOME"})) {
      // `echo` ends its output with a newline: for "/home/u\n", b is 0 and e is 6, which keeps 7
      // characters. Blank output leaves b at npos and falls through to HOME.
      auto b = out->find_first_not_of(" \t\r\n");
      auto e = out->find_last_not_of(" \t\r\n");
      if (b != std::string::npos) return fs::path(out->substr(b, e - b + 1));
    }
  }
  if (const char* h = std::getenv("HOME"); h) return fs::path(h);
  return std::nullopt;
}

}  // namespace

void set_host_command_runner(CommandOutput run) { host_command_runner() = std::move(run); }

std::optional<fs::path> home_dir() {
  if (!in_flatpak()) return os_home();
  static std::once_flag once;
  static std::optional<fs::path> cached;
  // Callers that arrive during the first query wait for it. Its result stays for the life of the
  // process, even when it is none, so a later change of HOME or of the runner has no effect.
  std::call_once(once, [] {
    cached = login_shell_home();
    if (!cached) cached = os_home();
  });
  return cached;
}

fs::path app_home_dir() {
  if (const char* v = std::getenv("VEXA_HOME"); v && *v) return fs::path(v);
  if (auto h = home_dir()) return *h / ".vexa";
  return fs::path(".vexa");
}

fs::path expand_home_path(const fs::path& p) {
  const std::string& s = p.native();
  if (s == "~") {
    if (auto h = home_dir()) return *h;
    return p;
  }
  // Dropping both characters leaves a relative rest, since joining an absolute path would replace
  // the home. With no home known the path keeps its "~", which workspace_dir_of() then refuses as
  // not absolute.
  if (s.starts_with("~/")) {
    if (auto h = home_dir()) return *h / s.substr(2);
    return p;
  }
  return p;
}

fs::path skill_sources_cache_dir() { return app_home_dir() / "cache" / "skill-sources"; }
fs::path bundled_skills_dir() { return app_home_dir() / "cache" / "bundled" / "skills"; }
fs::path app_skills_dir() { return app_home_dir() / "skills"; }
fs::path agent_layers_dir() { return app_home_dir() / "cache" / "agent-layers"; }
std::vector<std::string> default_workspace_dirs() { return {"~/.vexa/workspaces"}; }

Result<fs::path> workspace_dir_of(const std::string& entry) {
  fs::path dir = expand_home_path(fs::path(entry));
  if (!dir.is_absolute())
    return fail(ErrorKind::Other, "Workspace directory must be an absolute path or start with ~/: " + entry);
  return dir;
}

std::vector<fs::path> collect_workspace_dirs(const std::vector<std::string>& dirs) {
  std::vector<fs::path> out;
  out.reserve(dirs.size());
  for (const auto& d : dirs)
    if (auto dir = workspace_dir_of(d)) out.push_back(std::move(*dir));
  return out;
}

namespace {

// An absolute folder from the environment variable `name`, else `fallback` below the home
// folder; none without either.
std::optional<fs::path> env_folder(const char* name, const char* fallback) {
  if (const char* v = std::getenv(name); v && *v && fs::path(v).is_absolute()) return fs::path(v);
  if (auto h = home_dir(); h && fallback) return *h / fallback;
  return std::nullopt;
}

}  // namespace

std::vector<fs::path> user_base_dirs() {
  std::vector<fs::path> out;
  // With no home known, a folder whose variable gives no absolute path is skipped, so a position
  // in the result does not tell which folder it is.
  for (auto [name, fallback] : {std::pair{"XDG_CONFIG_HOME", ".config"}, std::pair{"XDG_DATA_HOME", ".local/share"},
                                std::pair{"XDG_STATE_HOME", ".local/state"}, std::pair{"XDG_CACHE_HOME", ".cache"}})
    if (auto dir = env_folder(name, fallback)) out.push_back(std::move(*dir));
  return out;
}

CliAgentState claude_code_state() {
  CliAgentState s;
  s.agent = CliAgent::ClaudeCode;
  // The null fallback limits this branch to a variable that is set and absolute, because the
  // layouts differ: `/c` gives `/c/.claude.json`, while the default puts the file next to
  // `.claude`, not in it.
  if (auto dir = env_folder("CLAUDE_CONFIG_DIR", nullptr)) {
    s.folders.push_back(*dir);
    s.files.push_back(*dir / ".claude.json");
  } else if (auto h = home_dir()) {
    s.folders.push_back(*h / ".claude");
    s.files.push_back(*h / ".claude.json");
  }
  // `local` holds the install a user's `claude` may run.
  if (!s.folders.empty())
    for (const char* name : {"settings.json", "settings.local.json", "CLAUDE.md", "hooks", "plugins", "agents",
                             "commands", "skills", "output-styles", "workflows", "rules", "local"})
      s.settings.push_back(s.folders[0] / name);
  return s;
}

CliAgentState codex_state() {
  CliAgentState s;
  s.agent = CliAgent::Codex;
  if (auto dir = env_folder("CODEX_HOME", ".codex")) {
    s.folders.push_back(*dir);
    for (const char* name : {"config.toml", "AGENTS.md", "AGENTS.override.md", "hooks.json", "hooks", "rules",
                             "prompts", "skills", "plugins"})
      s.settings.push_back(*dir / name);
  }
  return s;
}

CliAgentState opencode_state() {
  CliAgentState s;
  s.agent = CliAgent::OpenCode;
  // Its database holds its sessions beside the permissions its user granted (which their
  // runs act on): VEXA's turns keep their sessions in one of VEXA's own.
  s.own_database.emplace("OPENCODE_DB", app_home_dir() / "agents" / "opencode" / "opencode.db");
  // The tools it downloads and runs, and the repositories its snapshots keep (git runs
  // with their settings), in its data folder; the packages of its providers and plugins in
  // its cache.
  if (auto base = env_folder("XDG_DATA_HOME", ".local/share")) {
    s.folders.push_back(*base / "opencode");
    for (const char* name : {"bin", "snapshot", "repos"}) s.settings.push_back(*base / "opencode" / name);
    // `repos` is listed in `settings` too, as each made folder has to be.
    s.made_folders.push_back(*base / "opencode" / "repos");
  }
  if (auto base = env_folder("XDG_STATE_HOME", ".local/state")) s.folders.push_back(*base / "opencode");
  if (auto base = env_folder("XDG_CACHE_HOME", ".cache")) {
    s.folders.push_back(*base / "opencode");
    for (const char* name : {"node_modules", "package.json", "bun.lock", "bun.lockb", "package-lock.json"})
      s.settings.push_back(*base / "opencode" / name);
  }
  if (auto base = env_folder("XDG_CONFIG_HOME", ".config")) {
    // Pushed together with the variable below, so whoever finds `settings_home_variable` set can
    // rely on `read_only[0]`.
    s.read_only.push_back(*base / "opencode");
    s.settings_home_variable = "XDG_CONFIG_HOME";
    for (const char* name : {"opencode.json", "opencode.jsonc", "config.json"})
      s.settings.push_back(*base / "opencode" / name);
  }
  return s;
}

std::vector<CliAgentState> cli_agent_states() { return {claude_code_state(), codex_state(), opencode_state()}; }

fs::path app_tmp_dir() {
  fs::path base;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) base = x;
  else if (auto h = home_dir()) base = *h / ".local" / "share";
  else base = fs::temp_directory_path();
  // scratch_dir() creates the last two levels separately and lets `vexa` be a link but not `tmp`,
  // so it depends on this shape.
  return base / "vexa" / "tmp";
}

bool same_path(const fs::path& a, const fs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  // Iterating a path with a trailing separator yields an empty last component: "/a/b/" ends in one
  // and "/a/b" does not.
  auto skip_empty = [](fs::path::iterator& it, const fs::path& p) {
    while (it != p.end() && it->empty()) ++it;
  };
  for (;;) {
    skip_empty(ia, a);
    skip_empty(ib, b);
    // Equal only when both run out together: "/a" against "/a/b" stops here with one side left
    // over. The comparison is of text alone, so links and ".." are not resolved.
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (*ia != *ib) return false;
    ++ia;
    ++ib;
  }
}

}  // namespace vexa::config
