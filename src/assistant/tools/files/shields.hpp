#pragma once
// The one shield table: what no agent may write (every repository's git folder as git finds
// it, what git and the user's tools will run, the CLI agents' project settings, VEXA's own
// `.vexa` but its memory) and
// what no broad grant may read (the home folder's hidden entries, the folder holding the
// workspaces, the app home, the secret stores, the CLI agents' own state). The file tools, the
// read-only sandbox, the approved sandbox and the CLI agents' sandbox all take it from here.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::assistant::tools {

// What a protected name below a root holds. Names compare without ASCII case, as they do
// on a case-insensitive file system.
enum class Shield { None, VexaData, GitData, AgentSettings };
Shield shield_of_name(std::string_view name);

// The project settings CLI agents act on: Claude Code's `.claude` folder (settings with
// hooks, commands, agents, skills) and `.mcp.json`; Codex's `.codex` folder (config,
// hooks); OpenCode's `.opencode` folder (plugins, tools, commands) and `opencode.json(c)`.
// Instruction files (CLAUDE.md, AGENTS.md) run nothing and stay writable.
inline constexpr std::string_view kAgentSettingsFolders[] = {".claude", ".codex", ".opencode"};
inline constexpr std::string_view kAgentSettingsFiles[] = {".mcp.json", "opencode.json", "opencode.jsonc"};

// A repository's git folder is git's own: nothing but git the user approved writes there
// (shields.cpp holds each one whole, the guard keeps it from everything else), so no list of
// the names in it decides what git runs.

// What the hook managers a repository's hooks start read, beside the rule that says when it
// applies: a hook's text (or a text it runs) names the manager's program as a word. Each file
// or folder from the work tree is held as the hooks' own code is, existing or not. Settings
// the managers read from package.json stay writable: package.json is the project's code, which
// the agent is asked to write and `git status` shows.
struct HookManager {
  std::string_view program;  // the word that starts it
  std::span<const std::string_view> reads;
  // And each of `stems` with each of `extensions`: every settings file the manager reads
  // by the rule it looks them up by.
  std::span<const std::string_view> stems = {};
  std::span<const std::string_view> extensions = {};
};
// lefthook looks for its main and its local settings, each in the work tree's top folder
// under a plain and a hidden name and in `.config/`, with any of its formats; its folders of
// scripts beside them.
inline constexpr std::string_view kLefthookReads[] = {".lefthook", ".lefthook-local"};
inline constexpr std::string_view kLefthookStems[] = {"lefthook",       ".lefthook",       ".config/lefthook",
                                                      "lefthook-local", ".lefthook-local", ".config/lefthook-local"};
inline constexpr std::string_view kLefthookExtensions[] = {".yml", ".yaml", ".json", ".jsonc", ".toml"};
inline constexpr std::string_view kHuskyReads[] = {".husky",       ".huskyrc",        ".huskyrc.json",   ".huskyrc.js",
                                                   ".huskyrc.cjs", "husky.config.js", "husky.config.cjs"};
inline constexpr std::string_view kPreCommitReads[] = {".pre-commit-config.yaml", ".pre-commit-config.yml",
                                                       ".pre-commit-hooks.yaml"};
inline constexpr std::string_view kSimpleGitHooksReads[] = {
    ".simple-git-hooks.json", ".simple-git-hooks.js", ".simple-git-hooks.cjs", ".simple-git-hooks.mjs",
    "simple-git-hooks.json",  "simple-git-hooks.js",  "simple-git-hooks.cjs",  "simple-git-hooks.mjs"};
inline constexpr std::string_view kOvercommitReads[] = {".overcommit.yml", ".overcommit.yaml", ".git-hooks"};
inline constexpr std::string_view kLintStagedReads[] = {
    ".lintstagedrc",          ".lintstagedrc.json",     ".lintstagedrc.yaml",    ".lintstagedrc.yml",
    ".lintstagedrc.js",       ".lintstagedrc.cjs",      ".lintstagedrc.mjs",     "lint-staged.config.js",
    "lint-staged.config.cjs", "lint-staged.config.mjs", "lint-staged.config.ts", ".lintstagedrc.ts"};
inline constexpr HookManager kHookManagers[] = {{"lefthook", kLefthookReads, kLefthookStems, kLefthookExtensions},
                                                {"husky", kHuskyReads},
                                                {"pre-commit", kPreCommitReads},
                                                {"pre_commit", kPreCommitReads},
                                                {"simple-git-hooks", kSimpleGitHooksReads},
                                                {"overcommit", kOvercommitReads},
                                                {"lint-staged", kLintStagedReads}};

// The package runners a hook or driver starts a program of the work tree by its bare name
// with (and node, whose require() finds its packages the same way), and the installation
// that name is found in, held whole (existing or not): which of
// its packages the name means is not told, so none of them changes. The rule applies when the
// runner's word stands in the text, followed by the words in `then` (any word when empty).
struct PackageRunner {
  std::string_view program;
  std::span<const std::string_view> then;
  std::string_view installation;  // from the work tree
};
inline constexpr std::string_view kNpmRuns[] = {"exec", "x",    "run", "run-script", "rum",
                                                "urn",  "test", "t",   "tst",        "start"};
inline constexpr std::string_view kRunWord[] = {"run"};
inline constexpr std::string_view kBunRuns[] = {"x", "run", "test"};
inline constexpr PackageRunner kPackageRunners[] = {
    {"npx", {}, "node_modules"},       {"pnpx", {}, "node_modules"},  {"bunx", {}, "node_modules"},
    {"pnpm", {}, "node_modules"},      {"yarn", {}, "node_modules"},  {"npm", kNpmRuns, "node_modules"},
    {"bun", kBunRuns, "node_modules"}, {"poetry", kRunWord, ".venv"}, {"uv", kRunWord, ".venv"},
    {"pipenv", kRunWord, ".venv"},     {"pdm", kRunWord, ".venv"},    {"node", {}, "node_modules"}};

// Whether `dir` is a repository folder as git finds one: HEAD beside objects and refs, or
// HEAD beside a commondir (a linked worktree's folder), whatever each of them is.
bool is_repository_folder(const std::filesystem::path& dir);
// Whether making the entry `name` in the folder `dir` would make it one (or it is one and
// `name` is among what makes it so).
bool makes_repository_folder(const std::filesystem::path& dir, std::string_view name);

// The entries no broad grant reaches, as a rule: below the home folder, every entry whose
// name begins with "." (`~/.npmrc`, `~/.config`, `~/snap/firefox/common/.mozilla`) is shut
// to a root at or above the home folder; a root at or inside such an entry reaches it.
// When `root` is the home folder or above it and `path` lies in such an entry: the first one
// on the way.
std::optional<std::filesystem::path> hidden_home_entry(const std::filesystem::path& root,
                                                       const std::filesystem::path& path,
                                                       const std::filesystem::path& home);

// The stores the rule cannot see: the user's base folders for settings, data, state and
// caches (config::user_base_dirs) where they lie outside the home folder or in a part of it
// no "." hides, and the home folder's entries of application state under no hidden name
// (kUnhiddenAppState). Wherever they are, a grant above one does not reach it.
std::vector<std::filesystem::path> secret_stores(const std::optional<std::filesystem::path>& home);
// The stores no "." hides: snaps keep each application's state, its passwords and keys
// among it, in ~/snap/<name> ($SNAP_USER_DATA, $SNAP_USER_COMMON), under its own names.
inline constexpr std::string_view kUnhiddenAppState[] = {"snap"};

// Where the home folder's hidden links lead (`~/.aws -> Sync/aws`), found by its walk (as
// find_hidden_home_entries finds them): their targets where they really are, each hidden as
// the link is, but those holding the home folder.
std::vector<std::filesystem::path> hidden_link_targets(const std::filesystem::path& home,
                                                       std::span<const std::filesystem::path> skip);

// The entries roots above them do not reach: shown only through a root at or inside
// them. The folder holding the workspaces (when `workspace_root`'s parent lies strictly
// inside the home folder), the app home, the secret stores, the CLI agents' own state
// (config::cli_agent_states) but what holds the home folder.
struct ReadShield {
  std::filesystem::path path;
  bool folder = true;
  bool operator==(const ReadShield&) const = default;
};
std::vector<ReadShield> read_shields(const std::filesystem::path& workspace_root,
                                     const std::optional<std::filesystem::path>& home);
std::vector<std::filesystem::path> read_shield_paths(const std::filesystem::path& workspace_root,
                                                     const std::optional<std::filesystem::path>& home);
// True when `root`, lying above `shield`, would reach into it for `path`.
bool barred_by(const std::filesystem::path& root, const std::filesystem::path& path,
               const std::filesystem::path& shield);

// Both rules at once, for checks by the path as given and by where it really is: the read
// shields and the home folder, each as given and where it really is.
class LinkTargets {
 public:
  LinkTargets(std::vector<std::filesystem::path> homes, std::vector<std::filesystem::path> skip)
      : homes_(std::move(homes)), skip_(std::move(skip)) {}
  // The walk of the home folders, the first time they are asked for.
  const std::vector<std::filesystem::path>& get() const;

 private:
  std::vector<std::filesystem::path> homes_, skip_;
  mutable std::once_flag once_;
  mutable std::vector<std::filesystem::path> found_;
};
struct ReadBarrier {
  std::vector<std::filesystem::path> shields;
  std::vector<std::filesystem::path> homes;
  std::shared_ptr<const LinkTargets> link_targets;  // where the homes' hidden links lead
};
ReadBarrier read_barrier(const std::filesystem::path& workspace_root, const std::optional<std::filesystem::path>& home);
// The shielded entry that keeps `root` from `path`, if any.
std::optional<std::filesystem::path> barring_entry(const std::filesystem::path& root, const std::filesystem::path& path,
                                                   const ReadBarrier& barrier);
bool barred(const std::filesystem::path& root, const std::filesystem::path& path, const ReadBarrier& barrier);
// Of those, what the home folder's rule alone keeps from `root`: a hidden entry, or where a
// hidden link leads.
std::optional<std::filesystem::path> home_rule_entry(const std::filesystem::path& root,
                                                     const std::filesystem::path& path, const ReadBarrier& barrier);

// What a sandbox hides of the home folder by the rule, found by a walk of its folders
// below `home` (where it really is): never into a hidden entry, a link, a folder in `skip`
// (hidden already) or one in `shown` (a root of its own, which shows its entries itself).
// Bounded as the walk of the writable roots; what lies past the bounds is hidden whole. An
// earlier walk's result is taken while every folder it listed stands unchanged
// (folder_walk.hpp).
struct HiddenHomeEntries {
  std::vector<std::filesystem::path> folders;
  std::vector<std::filesystem::path> files;
  std::vector<std::filesystem::path> links;        // hidden entries that are links, which no mount can cover
  std::vector<std::filesystem::path> past_bounds;  // folders not walked, hidden whole
  std::size_t past_bounds_count = 0;               // how many, before any were merged
};
HiddenHomeEntries find_hidden_home_entries(const std::filesystem::path& home,
                                           std::span<const std::filesystem::path> shown,
                                           std::span<const std::filesystem::path> skip);

// What holds the repositories and settings of writable roots for a sandbox: found by a
// bounded walk of the roots (given where they really are), breadth first, to a depth of
// kShieldWalkDepth folders below each root and kShieldWalkFolders folders in all, never
// through a link and never into a folder in `skip` (the hidden ones). A `.git` folder,
// file or link, and any folder holding HEAD and objects and refs, is a repository; from
// each, the folder a `.git` file or link names, its common folder, its worktrees' folders
// and its submodules' (under `modules/`), the folders its `.gitmodules` sends git into, and
// every file and folder its configuration, the user's and the files they include name for
// git to run or read (git_config.hpp), and what its hooks and drivers run (every word of
// their texts, kHookManagers, kPackageRunners); the user's own settings whether or not a
// root holds a repository. Each repository folder is held whole. Past a bound (a
// folder too deep, the folders or the repositories counted out, a folder that cannot be
// listed) the rest is held read-only whole, never skipped. The folders' listings are taken
// from an earlier walk of the same roots while every folder it listed stands unchanged
// (folder_walk.hpp); what the repositories' files say is read anew every time.
inline constexpr int kShieldWalkDepth = 8;
inline constexpr std::size_t kShieldWalkFolders = 4096;
inline constexpr std::size_t kShieldWalkRepositories = 256;
struct WriteShields {
  std::vector<std::filesystem::path> repositories;  // their folders, where they really are
  std::vector<std::filesystem::path> work_trees;    // the folders holding a `.git`
  std::vector<std::filesystem::path> read_only;     // existing entries to hold read-only
  std::vector<std::filesystem::path> held;          // missing ones not to be made (each one's folder exists)
  // Entries that cannot be held read-only (neither a file nor a folder, or a link that
  // cannot be followed), with why: the command does not run.
  std::vector<std::string> unplaceable;
  std::vector<std::filesystem::path> past_bounds;  // folders held read-only whole
  std::size_t past_bounds_count = 0;               // how many, before any were merged
  // Of `read_only`, what the repositories' hooks and drivers run from the writable roots
  // beyond what their settings name: the installations (a virtual environment, a
  // node_modules) and files their texts name, a hooks folder's folder.
  std::vector<std::filesystem::path> run_by_hooks;
};
// `along`: folders (where they really are) whose repositories are looked at whatever the
// bounds: those on the way to a file about to be written.
WriteShields find_write_shields(std::span<const std::filesystem::path> writable_roots, bool git_owns_repository,
                                std::span<const std::filesystem::path> skip,
                                std::span<const std::filesystem::path> along = {});

// The Unix sockets the host's processes listen on by a path, absolute as they bound them
// (from /proc/net/unix): a read-only mount does not stop connect(), so a sandbox covers them.
std::vector<std::filesystem::path> host_socket_paths();

}  // namespace vexa::assistant::tools
