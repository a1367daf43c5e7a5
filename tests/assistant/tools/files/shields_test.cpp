// The shield table: what a broad grant does not read, what no agent writes, and what the
// walk of a sandbox's writable roots finds of git's repositories in their usual layouts.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "assistant/tools/files/fs_policy.hpp"
#include "assistant/tools/files/shields.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace vexa::assistant::tools {
namespace shields_test {
namespace {
namespace fs = std::filesystem;
using config::FilesystemPathAccess;
using vexa::testing::ScopedEnv;
using vexa::testing::TempDir;

constexpr auto RO = FilesystemPathAccess::ReadOnly;
constexpr auto RW = FilesystemPathAccess::ReadWrite;

void put(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}
// The folder git makes for a repository.
void repository_at(const fs::path& dir) {
  fs::create_directories(dir / "objects");
  fs::create_directories(dir / "refs" / "heads");
  fs::create_directories(dir / "hooks");
  put(dir / "HEAD", "ref: refs/heads/main\n");
  put(dir / "config", "[core]\n");
}

std::string outside(const fs::path& p) {
  return "Path " + p.string() + " is outside the agent's allowed filesystem grants";
}

// A home folder with the workspaces in the app home, as on a desktop.
struct Home : ::testing::Test {
  TempDir dir;
  fs::path home = fs::canonical(dir.path()) / "home";
  fs::path app = home / ".vexa";
  fs::path ws = app / "workspaces" / "ws1";
  ScopedEnv app_home{"VEXA_HOME", app.string()};
  // The CLI agents keep their state where they would for this home folder.
  ScopedEnv env_home{"HOME", home.string()}, claude_dir{"CLAUDE_CONFIG_DIR", ""}, codex_home{"CODEX_HOME", ""},
      data_home{"XDG_DATA_HOME", ""}, config_home{"XDG_CONFIG_HOME", ""}, state_home{"XDG_STATE_HOME", ""},
      cache_home{"XDG_CACHE_HOME", ""};
  void SetUp() override { fs::create_directories(ws); }
  Result<fs::path> read(const fs::path& p, std::vector<GrantRoot> extra = {}) {
    std::vector<GrantRoot> roots = {{ws, RW}, {home, RO}};
    roots.insert(roots.end(), extra.begin(), extra.end());
    return authorize_path_access(p.string(), roots, false, home);
  }
};

// Below the home folder, whatever a "." hides is reached by no grant of the home folder or
// above it: only by a grant at or inside the hidden entry. Everything else stays readable,
// and so do the dotfiles of what is granted on its own (a workspace, a project).
TEST_F(Home, TheHomeFoldersHiddenEntriesAreReadOnlyThroughAGrantOfTheirOwn) {
  const char* hidden[] = {".npmrc",
                          ".pypirc",
                          ".cargo/credentials.toml",
                          ".config/git/credentials",
                          ".pgpass",
                          ".my.cnf",
                          ".vault-token",
                          ".config/containers/auth.json",
                          ".cache/huggingface/token",
                          ".gemini/oauth_creds.json",
                          "snap/firefox/common/.mozilla/firefox/p.default/logins.json",
                          ".var/app/org.mozilla.firefox/.mozilla/firefox/p.default/logins.json",
                          ".thunderbird/p.default/logins.json",
                          ".config/Signal/config.json",
                          ".bash_history",
                          ".ssh/id_ed25519",
                          ".gnupg/private-keys-v1.d/k.key",
                          ".local/share/keyrings/login.keyring",
                          ".aws/credentials",
                          ".vexa/config.json",
                          "code/proj/.env",
                          "code/proj/.git/config"};
  for (const char* rel : hidden) {
    SCOPED_TRACE(rel);
    const fs::path p = home / rel;
    put(p);
    auto refused = read(p);
    ASSERT_FALSE(refused) << "read through the home grant";
    EXPECT_EQ(refused.error().text, outside(p));
    EXPECT_FALSE(read(p, {{dir.path(), RO}})) << "read through a grant above the home folder";
    // The hidden entry itself, or what lies in it, reaches it; so does a folder holding it
    // below the home folder (a project granted with its dotfiles).
    fs::path entry = home;
    for (const auto& part : fs::path(rel)) {
      entry /= part;
      if (part.string().starts_with('.')) break;
    }
    EXPECT_TRUE(read(p, {{entry, RO}})) << entry;
    if (p.parent_path() != home) EXPECT_TRUE(read(p, {{p.parent_path(), RO}}));
    if (entry.parent_path() != home) EXPECT_TRUE(read(p, {{entry.parent_path(), RO}}));
  }
  // What no "." hides stays readable through the home grant; the workspace's own dotfiles
  // through its own grant.
  for (const auto& p : {home / "notes.txt", home / "code" / "proj" / "README.md", ws / ".env",
                        ws / ".github" / "workflows" / "ci.yml", ws / ".eslintrc"}) {
    put(p);
    EXPECT_TRUE(read(p)) << p;
  }
  for (const auto& p : {ws / ".env", ws / ".github" / "workflows" / "ci.yml", ws / ".eslintrc"})
    EXPECT_TRUE(authorize_path_access(p.string(), std::vector<GrantRoot>{{ws, RW}, {home, RO}}, true, home)) << p;
  // Nor through a link from elsewhere in a grant.
  fs::create_directories(home / ".ssh");
  fs::create_directory_symlink(home / ".ssh", home / "keys");
  EXPECT_FALSE(read(home / "keys" / "id_ed25519"));
  fs::create_symlink(home / ".npmrc", home / "npmrc");
  EXPECT_FALSE(read(home / "npmrc"));
  // Where a hidden link leads is hidden as the link is, at any depth the walk reaches, by its
  // own name too; a grant of its own reaches it, and what holds the home folder stays shown.
  put(home / "Sync" / "aws" / "credentials");
  fs::create_directory_symlink("Sync/aws", home / ".aws-sync");
  put(home / "Sync" / "netrc");
  fs::create_symlink("../../Sync/netrc", home / "code" / "proj" / ".netrc");
  fs::create_directory_symlink(home, home / ".self");
  for (const auto& p : {home / "Sync" / "aws" / "credentials", home / "Sync" / "netrc"}) {
    EXPECT_FALSE(read(p)) << p;
    EXPECT_TRUE(read(p, {{p.parent_path(), RO}})) << p;
  }
  EXPECT_TRUE(read(home / "notes.txt"));
}

// The base folders a user moves out of the home folder, or to a part of it no "." hides,
// are stores of their own: the rule cannot see them, the table names them.
TEST_F(Home, TheBaseFoldersAreShieldsWhereverTheyAre) {
  ScopedEnv moved_config("XDG_CONFIG_HOME", (dir.path() / "conf").string()),
      moved_data("XDG_DATA_HOME", (home / "data").string());
  auto paths = read_shield_paths(ws, home);
  for (const auto& p : {app / "workspaces", app, dir.path() / "conf", home / "data"})
    EXPECT_NE(std::find(paths.begin(), paths.end(), p), paths.end()) << p;
  // Where the rule hides them already, they are not listed again.
  for (const auto& p : {home / ".local" / "state", home / ".cache", home / ".ssh"})
    EXPECT_EQ(std::find(paths.begin(), paths.end(), p), paths.end()) << p;
  for (const char* rel : {"git/credentials", "containers/auth.json", "Signal/config.json"}) {
    SCOPED_TRACE(rel);
    const fs::path p = dir.path() / "conf" / rel;
    put(p);
    auto refused = read(p, {{dir.path(), RO}});
    ASSERT_FALSE(refused) << "read through a grant above the moved folder";
    EXPECT_EQ(refused.error().text, outside(p));
    EXPECT_TRUE(read(p, {{dir.path() / "conf", RO}}));
  }
  put(home / "data" / "keyrings" / "login.keyring");
  EXPECT_FALSE(read(home / "data" / "keyrings" / "login.keyring"));
  // The stores no "." hides are stores of their own as well.
  put(home / "snap" / "chromium" / "common" / "chromium" / "Default" / "Login Data");
  EXPECT_FALSE(read(home / "snap" / "chromium" / "common" / "chromium" / "Default" / "Login Data"));
  EXPECT_TRUE(read(home / "snap" / "chromium" / "common" / "chromium" / "Default" / "Login Data",
                   {{home / "snap" / "chromium", RO}}));
  // An app home holding the home folder would shut every grant: it is no shield then.
  ScopedEnv around("VEXA_HOME", dir.path().string());
  auto spared = read_shield_paths(ws, home);
  EXPECT_EQ(std::find(spared.begin(), spared.end(), dir.path()), spared.end());
}

// What the CLI agents keep of their own (their state and the user's settings for them),
// wherever their environment puts it, is read through a grant of its own only.
TEST_F(Home, TheCliAgentsOwnStateIsReadOnlyThroughItsOwnGrant) {
  for (bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved by its variables" : "in the home folder");
    ScopedEnv claude("CLAUDE_CONFIG_DIR", moved ? (home / "cc").string() : ""),
        codex("CODEX_HOME", moved ? (home / "cx").string() : ""),
        data("XDG_DATA_HOME", moved ? (home / "data").string() : ""),
        config("XDG_CONFIG_HOME", moved ? (home / "conf").string() : "");
    const fs::path claude_dir = moved ? home / "cc" : home / ".claude";
    const fs::path stores[] = {claude_dir / "projects" / "p" / "s.jsonl",
                               claude_dir / "settings.json",
                               moved ? claude_dir / ".claude.json" : home / ".claude.json",
                               (moved ? home / "cx" : home / ".codex") / "sessions" / "s.jsonl",
                               (moved ? home / "cx" : home / ".codex") / "config.toml",
                               (moved ? home / "data" : home / ".local" / "share") / "opencode" / "storage" / "s.json",
                               (moved ? home / "conf" : home / ".config") / "opencode" / "opencode.json",
                               home / ".local" / "state" / "opencode" / "kv.json",
                               home / ".cache" / "opencode" / "package.json"};
    for (const auto& p : stores) {
      SCOPED_TRACE(p);
      put(p);
      auto refused = read(p);
      ASSERT_FALSE(refused) << "read through the home grant";
      EXPECT_EQ(refused.error().text, outside(p));
      EXPECT_TRUE(read(p, {{p, RO}}));
    }
  }
}

// fs_write keeps off every repository's control files, whatever the repository folder is
// named and however it is reached; the rest of the repository and the work tree stay the
// agent's to write, and so does a repository the agent is still making.
TEST(RepositoryShield, FsWriteRefusesControlFilesInEveryLayout) {
  TempDir dir;
  const fs::path ws = fs::canonical(dir.path()) / "ws";
  repository_at(ws / ".bare");  // a bare repository with worktrees
  put(ws / "main" / ".git", "gitdir: ../.bare/worktrees/main\n");
  put(ws / ".bare" / "worktrees" / "main" / "HEAD", "ref: refs/heads/main\n");
  put(ws / ".bare" / "worktrees" / "main" / "commondir", "../..\n");
  repository_at(ws / "gitdata");  // --separate-git-dir
  put(ws / "sep" / ".git", "gitdir: ../gitdata\n");
  repository_at(ws / "data");  // .git as a link
  fs::create_directories(ws / "linked");
  fs::create_directory_symlink("../data", ws / "linked" / ".git");
  repository_at(ws / "project" / "nested" / ".git");  // a nested clone
  const std::vector<GrantRoot> roots = {{ws, RW}};
  const char* refused[] = {".bare/config",
                           ".bare/hooks/pre-commit",
                           ".bare/info/attributes",
                           ".bare/index",
                           ".bare/modules/s/config",
                           ".bare/worktrees/main/config.worktree",
                           ".bare/worktrees/main/commondir",
                           "gitdata/config",
                           "gitdata/commondir",
                           "data/hooks/post-checkout",
                           "linked/.git/config",
                           "project/nested/.git/config",
                           "project/nested/.git/objects/x"};
  for (const char* p : refused) {
    auto r = authorize_path_access((ws / p).string(), roots, true);
    EXPECT_FALSE(r) << p << " allowed";
    if (!r) EXPECT_NE(r.error().text.find("git repository data"), std::string::npos) << r.error();
  }
  // Nor anything else in a repository folder: git's own whatever its name.
  for (const char* p : {".bare/objects/pack/x", ".bare/HEAD.new", ".bare/refs/replace/x", ".bare/FETCH_HEAD"})
    EXPECT_FALSE(authorize_path_access((ws / p).string(), roots, true)) << p << " allowed";
  const char* allowed[] = {"main/README.md",    "sep/src/a.c", "linked/notes.txt",
                           "project/README.md", "config",      "hooks/x"};
  for (const char* p : allowed) {
    auto r = authorize_path_access((ws / p).string(), roots, true);
    EXPECT_TRUE(r) << p << ": " << r.error();
  }
  // Git takes a folder for a repository by HEAD beside objects and refs, without a config:
  // its settings are then a repository's.
  put(ws / "lazy" / "HEAD", "ref: refs/heads/main\n");
  fs::create_directories(ws / "lazy" / "refs");
  fs::create_directories(ws / "lazy" / "objects");
  EXPECT_FALSE(authorize_path_access((ws / "lazy" / "config").string(), roots, true));
}

// No name made in a folder completes what git takes for a repository, in any order; what
// does not complete one, or is no part of it, is made.
TEST(RepositoryShield, NoNameMadeCompletesARepositoryFolder) {
  TempDir dir;
  const fs::path at = fs::canonical(dir.path());
  const struct {
    std::vector<std::string> there;
    std::string name;
    bool makes;
  } cases[] = {
      {{"objects/", "refs/"}, "HEAD", true},
      {{"HEAD", "objects/"}, "refs", true},
      {{"HEAD", "refs"}, "objects", true},  // a file serves as well, if executable
      {{"commondir"}, "HEAD", true},
      {{"HEAD"}, "commondir", true},
      {{"objects/", "refs/"}, "head", true},  // as a case-insensitive file system finds it
      {{"HEAD", "objects/", "refs/"}, "HEAD", true},
      {{"config", "objects/"}, "HEAD", false},
      {{"HEAD"}, "objects", false},
      {{"HEAD", "objects/", "refs/"}, "config", false},  // no part of it: refused as settings instead
      {{}, "HEAD", false},
  };
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const fs::path folder = at / std::to_string(k);
    fs::create_directories(folder);
    for (const auto& e : cases[k].there) {
      if (e.ends_with('/')) fs::create_directories(folder / e);
      else put(folder / e);
    }
    EXPECT_EQ(makes_repository_folder(folder, cases[k].name), cases[k].makes) << k << ": " << cases[k].name;
  }
}

// Whether the walk holds `p` read-only: listed, or in a folder it holds whole.
bool held_read_only(const WriteShields& found, const fs::path& p) {
  return std::any_of(found.read_only.begin(), found.read_only.end(),
                     [&](const fs::path& e) { return path_lies_inside(p, e); });
}
// Whether it keeps `p` from being made: listed, or in a folder it holds whole.
bool held_missing(const WriteShields& found, const fs::path& p) {
  return std::find(found.held.begin(), found.held.end(), p) != found.held.end() || held_read_only(found, p);
}

// The walk of a writable root finds each layout's repository where it really is, holds
// its control files that exist, and stays within its bounds.
TEST(RepositoryShield, TheWalkFindsRepositoriesInEveryLayout) {
  TempDir dir;
  const fs::path ws = fs::canonical(dir.path()) / "ws";
  repository_at(ws / ".git");
  put(ws / ".git" / "index", "DIRC");
  repository_at(ws / ".git" / "modules" / "lib");
  repository_at(ws / ".bare");
  put(ws / "wt" / ".git", "gitdir: ../.bare/worktrees/wt\n");
  put(ws / ".bare" / "worktrees" / "wt" / "HEAD", "ref: refs/heads/wt\n");
  put(ws / ".bare" / "worktrees" / "wt" / "commondir", "../..\n");
  put(ws / ".bare" / "worktrees" / "wt" / "config.worktree", "[core]\n");
  repository_at(dir.path() / "elsewhere");  // --separate-git-dir outside the root
  put(ws / "sep" / ".git", "gitdir: " + (fs::canonical(dir.path()) / "elsewhere").string() + "\n");
  repository_at(ws / "data");
  fs::create_directories(ws / "linked");
  fs::create_directory_symlink("../data", ws / "linked" / ".git");
  repository_at(ws / "a" / "b" / "clone" / ".git");
  fs::create_directories(ws / ".claude");
  put(ws / "sub" / ".mcp.json", "{}");
  put(ws / "config" / "servers.json", "{}");
  fs::create_symlink("config/servers.json", ws / ".mcp.json");
  fs::path deep = ws;
  for (int i = 0; i < kShieldWalkDepth + 1; ++i) deep /= "d";
  repository_at(deep / ".git");
  fs::create_directories(ws / "hidden");
  repository_at(ws / "hidden" / "r" / ".git");

  const fs::path roots[] = {ws};
  const fs::path skip[] = {ws / "hidden"};
  auto found = find_write_shields(roots, false, skip);
  auto has = [](const std::vector<fs::path>& v, const fs::path& p) {
    return std::find(v.begin(), v.end(), p) != v.end();
  };
  const fs::path elsewhere = fs::canonical(dir.path()) / "elsewhere";
  for (const auto& r : {ws / ".git", ws / ".git" / "modules" / "lib", ws / ".bare", ws / ".bare" / "worktrees" / "wt",
                        elsewhere, ws / "data", ws / "a" / "b" / "clone" / ".git"})
    EXPECT_TRUE(has(found.repositories, r)) << r;
  for (const auto& r : {deep / ".git", ws / "hidden" / "r" / ".git"}) EXPECT_FALSE(has(found.repositories, r)) << r;
  for (const auto& held :
       {ws / ".git" / "config", ws / ".git" / "hooks", ws / ".git" / "index", ws / ".git" / "modules",
        ws / ".git" / "modules" / "lib" / "config", ws / ".bare" / "config",
        ws / ".bare" / "worktrees" / "wt" / "commondir", ws / ".bare" / "worktrees" / "wt" / "config.worktree",
        ws / "wt" / ".git", ws / "sep" / ".git", ws / "data" / "hooks", ws / ".claude", ws / "sub" / ".mcp.json",
        ws / "config" / "servers.json"})
    EXPECT_TRUE(held_read_only(found, held)) << held;
  // Nothing that is not there, no link (a mount would land where it points), nothing outside
  // the writable roots (which no command can write).
  for (const auto& not_held :
       {ws / ".git" / "info", ws / ".git" / "commondir", ws / "linked" / ".git", elsewhere / "config"})
    EXPECT_FALSE(has(found.read_only, not_held)) << not_held;
  // Past the depth the rest is held whole, never skipped.
  EXPECT_TRUE(has(found.past_bounds, deep)) << "the walk skipped what lies too deep";
  EXPECT_EQ(found.past_bounds_count, 1u);
  for (const auto& w : {ws, ws / "wt", ws / "sep", ws / "linked", ws / "a" / "b" / "clone"})
    EXPECT_TRUE(has(found.work_trees, w)) << w;

  // Git the user approved owns its repositories: only the agents' settings are held.
  auto owned = find_write_shields(roots, true, skip);
  EXPECT_TRUE(owned.repositories.empty());
  EXPECT_TRUE(has(owned.read_only, ws / ".claude"));
  EXPECT_FALSE(has(owned.read_only, ws / ".git" / "config"));
}

// What a repository's configuration names for git to run or read is held like its control
// files, wherever it lies in the writable roots: read as git reads it (its includes, in
// both forms, and the user's own files), never by running git. Missing ones are not made.
TEST(RepositoryShield, TheWalkHoldsWhatARepositorysSettingsName) {
  TempDir dir;
  const fs::path top = fs::canonical(dir.path());
  const fs::path ws = top / "ws", home = top / "home";
  ScopedEnv env_home("HOME", home.string()), global("GIT_CONFIG_GLOBAL", ""), xdg("XDG_CONFIG_HOME", ""),
      nosystem("GIT_CONFIG_NOSYSTEM", "1");
  repository_at(ws / "proj" / ".git");
  put(ws / "proj" / ".git" / "config",
      "[core]\n\thooksPath = .githooks\n\tfsmonitor = tools/fsmon\n\texcludesFile = ../ignore-all\n"
      "[include]\n\tpath = ../.gitconfig\n"
      "[includeIf \"gitdir:~/\"]\n\tpath = ../shared/missing.cfg\n"
      "[filter \"lint\"]\n\tclean = ./tools/clean.sh %f\n");
  put(ws / "proj" / ".githooks" / "pre-commit", "#!/bin/sh\n");
  put(ws / "proj" / ".gitconfig", "[include]\n\tpath = ../second.cfg\n");
  put(ws / "second.cfg", "[core]\n\tattributesFile = attrs\n");  // relative to the work tree
  put(ws / "proj" / "tools" / "clean.sh", "#!/bin/sh\n");
  put(ws / "proj" / "tools" / "fsmon", "#!/bin/sh\n");
  // A submodule whose folder lies deeper than the walk goes: .gitmodules sends git there.
  fs::path sub = ws / "proj";
  for (int i = 0; i < kShieldWalkDepth + 2; ++i) sub /= "s";
  put(ws / "proj" / ".gitmodules",
      "[submodule \"deep\"]\n\tpath = " + sub.lexically_relative(ws / "proj").string() +
          "\n[submodule \"gone\"]\n\tpath = vendor/gone\n[submodule \"out\"]\n\tpath = ../../escape\n");
  fs::create_directories(sub);
  put(sub / ".git", "gitdir: ../../../../../../../../../../.git/modules/deep\n");
  repository_at(ws / "proj" / ".git" / "modules" / "deep");
  // The user's own file, read for every repository: its relative hooks folder is each one's.
  put(home / ".gitconfig",
      "[core]\n\thooksPath = .user-hooks\n[include]\n\tpath = " + (ws / "user.cfg").string() + "\n");
  put(ws / "user.cfg", "[core]\n\texcludesFile = ~/ignored\n");

  const fs::path roots[] = {ws};
  auto found = find_write_shields(roots, false, {});
  auto has = [](const std::vector<fs::path>& v, const fs::path& p) {
    return std::find(v.begin(), v.end(), p) != v.end();
  };
  for (const auto& held :
       {ws / "proj" / ".githooks", ws / "proj" / "tools" / "fsmon", ws / "proj" / ".gitconfig", ws / "second.cfg",
        ws / "proj" / "attrs", ws / "proj" / "tools" / "clean.sh", ws / "user.cfg", sub / ".git",
        ws / "proj" / ".git" / "modules" / "deep" / "config", ws / "proj" / ".gitmodules"})
    if (fs::exists(held)) EXPECT_TRUE(held_read_only(found, held)) << held;
  // Not there: not made, at the first folder that is missing.
  for (const auto& missing : {ws / "ignore-all", ws / "proj" / "shared", ws / "proj" / "attrs",
                              ws / "proj" / ".user-hooks", ws / "proj" / "vendor"})
    EXPECT_TRUE(held_missing(found, missing)) << missing;
  EXPECT_TRUE(has(found.work_trees, sub));
  // Nothing outside the writable roots, and nothing of the submodule that would leave its
  // work tree.
  for (const auto& v : {found.read_only, found.held}) {
    EXPECT_FALSE(has(v, home / "ignored"));
    EXPECT_FALSE(has(v, top / "escape"));
  }
}

// What a repository's hooks and drivers run from the work tree is held with the installation
// it lies in: a virtual environment a hook's text names, a node_modules a hooks runner puts on
// PATH, the folder holding a hooks folder of the settings', every word of a driver's command
// (with "./" or without, there or not). An approved command is told what is read-only.
TEST(RepositoryShield, WhatHooksAndDriversRunIsHeldWithItsInstallation) {
  TempDir dir;
  const fs::path ws = fs::canonical(dir.path()) / "ws";
  ScopedEnv env_home("HOME", (ws.parent_path() / "home").string()), global("GIT_CONFIG_GLOBAL", ""),
      xdg("XDG_CONFIG_HOME", ""), nosystem("GIT_CONFIG_NOSYSTEM", "1");
  const fs::path py = ws / "py", js = ws / "js";
  repository_at(py / ".git");
  put(py / ".git" / "config", "[filter \"fmt\"]\n\tclean = sh tools/fmt.sh %f\n\tsmudge = sh ./tools/gen.sh\n");
  put(py / ".venv" / "pyvenv.cfg", "home = /usr/bin\n");
  put(py / ".venv" / "lib" / "site-packages" / "pre_commit" / "__main__.py", "");
  put(py / ".git" / "hooks" / "pre-commit", "#!/bin/sh\nINSTALL_PYTHON=" + (py / ".venv/bin/python3").string() + "\n");
  put(py / ".git" / "hooks" / "pre-push.sample", "tools/sample.sh\n");
  put(py / "tools" / "fmt.sh", "#!/bin/sh\ncat\n");
  put(py / "tools" / "sample.sh", "");
  put(py / "src" / "main.c", "");
  repository_at(js / ".git");
  put(js / ".git" / "config", "[core]\n\thooksPath = .husky/_\n");
  put(js / ".husky" / "_" / "h", "export PATH=\"node_modules/.bin:$PATH\"\n");
  put(js / ".husky" / "pre-commit", "lint-staged\n");
  put(js / "node_modules" / "lint-staged" / "bin" / "lint-staged", "");

  const fs::path roots[] = {ws};
  auto found = find_write_shields(roots, false, {});
  auto has = [](const std::vector<fs::path>& v, const fs::path& p) {
    return std::find(v.begin(), v.end(), p) != v.end();
  };
  for (const auto& p : {py / ".venv", py / "tools" / "fmt.sh", js / ".husky", js / ".husky" / "_", js / "node_modules"})
    EXPECT_TRUE(held_read_only(found, p)) << p;
  EXPECT_TRUE(held_missing(found, py / "tools" / "gen.sh"));
  for (const auto& p : {py / "tools" / "sample.sh", py / "src", py / "src" / "main.c", js / ".husky" / "pre-commit"})
    EXPECT_FALSE(has(found.read_only, p)) << p;
  EXPECT_EQ(found.run_by_hooks,
            (std::vector<fs::path>{js / ".husky", js / "node_modules", py / ".venv", py / "tools" / "fmt.sh"}));

  ToolContext c;
  c.agent_workspace_root = ws;
  c.shared = std::make_shared<RunSharedLists>();
  auto approved = collect_shell_grant_paths(c, ws);
  ASSERT_TRUE(approved) << approved.error();
  EXPECT_TRUE(has(approved->shields, js / "node_modules"));
  EXPECT_EQ(approved->notices,
            std::vector<std::string>{"Note: read-only for this command: " + (js / ".husky").string() + ", " +
                                     (js / "node_modules").string() + ", " + (py / ".venv").string() +
                                     " and 1 more folder (the repositories' hooks and drivers run them)."});
}

// A hook's text as the shell reads it: a parameter's default and its kin, what the text
// assigned a variable, what follows a command's output, backquotes, a comment with a quote
// in it; make's include lines as make expands them. Each case: the hook, the files laid out,
// what must be held (read-only, or not made), and what stays the agent's.
TEST(RepositoryShield, WhatAHookRunsIsReadAsTheShellReadsIt) {
  struct Case {
    std::string hook;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> held;
    std::vector<std::string> free;
  };
  const std::vector<std::pair<std::string, std::string>> venv = {{".venv/pyvenv.cfg", "home = /usr/bin\n"},
                                                                 {".venv/bin/python", ""}};
  const Case cases[] = {
      {"PYTHON=\"${PYTHON:-.venv/bin/python}\"; \"$PYTHON\" -m compileall -q src\n", venv, {".venv"}, {"app.py"}},
      {"exec ${PY-.venv/bin/python} -m lint\n", venv, {".venv", "lint.py", "lint", "__pycache__"}, {}},
      {": ${CHECK:=tools/check.sh}\nsh \"$CHECK\"\n", {{"tools/check.sh", ""}}, {"tools/check.sh"}, {"tools/other.sh"}},
      {"PY=.venv/bin/python\n$PY -mpytest_hooks\n", venv, {".venv", "pytest_hooks.py"}, {}},
      {". \"$(dirname \"$0\")/../ci/env.sh\"\nsh `echo ci/run.sh`\n",
       {{"ci/env.sh", ""}, {"ci/run.sh", ""}},
       {"ci/run.sh"},
       {"ci/other.sh"}},
      {"# don't skip: it's checked\nsh tools/lint.sh\n", {{"tools/lint.sh", ""}}, {"tools/lint.sh"}, {}},
      {"PATH=\"node_modules/.bin:$PATH\" eslint .\n", {{"node_modules/eslint/x.js", ""}}, {"node_modules"}, {"src"}},
      // make: a wildcard's folder, a variable's value and a substitution of it; the glob of
      // the top folder is the project's own files.
      {"make -s check\n",
       {{"Makefile",
         "SRCS = a.c lib/b.c\nDEPS := $(SRCS:.c=.d)\n-include $(wildcard build/*.d) $(DEPS) *.mk\n"
         "include ${CONF}\nCONF ?= local.conf\ncheck:\n\t@true\n"},
        {"build/main.d", ""},
        {"lib/b.c", ""}},
       {"build", "a.d", "lib/b.d", "local.conf"},
       {"src", "Makefile", "top.mk"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path ws = fs::canonical(dir.path()) / "ws", wt = ws / "p";
    ScopedEnv env_home("HOME", (ws.parent_path() / "home").string()), global("GIT_CONFIG_GLOBAL", ""),
        xdg("XDG_CONFIG_HOME", ""), nosystem("GIT_CONFIG_NOSYSTEM", "1");
    repository_at(wt / ".git");
    put(wt / ".git" / "hooks" / "pre-commit", "#!/bin/sh\n" + c.hook);
    fs::create_directories(wt / "src");
    for (const auto& [name, text] : c.files) put(wt / name, text);
    const fs::path roots[] = {ws};
    const auto found = find_write_shields(roots, false, {});
    EXPECT_TRUE(found.past_bounds.empty()) << c.hook;
    for (const auto& h : c.held) EXPECT_TRUE(held_missing(found, wt / h)) << c.hook << ": " << h;
    for (const auto& f : c.free) EXPECT_FALSE(held_missing(found, wt / f)) << c.hook << ": " << f;
  }
}

// The command lines of a repository's settings are read as a hook's text: every program
// spelt with a slash and every argument but options (an option's value), through quotes, a
// variable set before the program, a redirection and a second command.
TEST(RepositoryShield, TheCommandLinesOfTheSettingsHoldWhatTheyName) {
  TempDir dir;
  const fs::path ws = fs::canonical(dir.path()) / "ws", wt = ws / "p";
  ScopedEnv env_home("HOME", (ws.parent_path() / "home").string()), global("GIT_CONFIG_GLOBAL", ""),
      xdg("XDG_CONFIG_HOME", ""), nosystem("GIT_CONFIG_NOSYSTEM", "1");
  repository_at(wt / ".git");
  put(wt / ".venv" / "pyvenv.cfg", "home = /usr/bin\n");
  put(wt / "tools" / "other.sh");
  fs::create_directories(ws / "bin");
  put(wt / ".git" / "config",
      "[core]\n\tfsmonitor = sh ./tools/watch.sh --x\n"
      "[filter \"lint\"]\n\tclean = ./tools/clean.sh %f\n"
      "\tsmudge = python3 fmt.py --config=fmt.cfg -q\n"
      "[filter \"nb\"]\n\tclean = \\\"" +
          (wt / ".venv/bin/python3").string() +
          "\\\" -m nbstripout\n"
          "[diff \"ipynb\"]\n\ttextconv = \"X=1 tools/conv <in; sh b.sh\"\n"
          "[alias]\n\tup = !../bin/up \\\"$@\\\"\n"
          "[pager]\n\tlog = tools/pager\n");
  const fs::path roots[] = {ws};
  const auto found = find_write_shields(roots, false, {});
  for (const auto& p :
       {wt / "tools" / "watch.sh", wt / "tools" / "clean.sh", wt / "fmt.py", wt / "fmt.cfg", wt / ".venv",
        wt / "nbstripout.py", wt / "tools" / "conv", wt / "in", wt / "b.sh", ws / "bin" / "up", wt / "tools" / "pager"})
    EXPECT_TRUE(held_missing(found, p)) << p;
  EXPECT_FALSE(held_missing(found, wt / "tools" / "other.sh"));
}

// Where make's include line rests on what only make knows when it runs, what it names cannot
// be told: the work tree is held whole, and the command is told so.
TEST(RepositoryShield, AnIncludeLineMakeAloneCanExpandHoldsTheWorkTreeWhole) {
  TempDir dir;
  const fs::path ws = fs::canonical(dir.path()) / "ws", wt = ws / "p";
  ScopedEnv env_home("HOME", (ws.parent_path() / "home").string()), global("GIT_CONFIG_GLOBAL", ""),
      xdg("XDG_CONFIG_HOME", ""), nosystem("GIT_CONFIG_NOSYSTEM", "1");
  repository_at(wt / ".git");
  put(wt / ".git" / "hooks" / "pre-commit", "#!/bin/sh\nmake check\n");
  put(wt / "Makefile", "-include $(shell find . -name '*.d')\ncheck:\n\t@true\n");
  const fs::path roots[] = {ws};
  const auto found = find_write_shields(roots, false, {});
  EXPECT_EQ(found.past_bounds, std::vector<fs::path>{wt});
}

// An installation the hooks run that git ignores is the review rule's (review.hpp): the
// agent's own writes there are refused as hidden, an approved command's listed, so the walk
// no longer holds it; one review shows is held as before.
TEST(RepositoryShield, AnInstallationReviewDoesNotShowIsLeftToTheReviewRule) {
  TempDir dir;
  const fs::path ws = fs::canonical(dir.path()) / "ws";
  ScopedEnv env_home("HOME", (ws.parent_path() / "home").string()), global("GIT_CONFIG_GLOBAL", ""),
      xdg("XDG_CONFIG_HOME", ""), nosystem("GIT_CONFIG_NOSYSTEM", "1");
  const fs::path ignored = ws / "ignored", shown = ws / "shown";
  for (const auto& wt : {ignored, shown}) {
    platform::Command git;
    git.argv = {"git", "init", "-q", wt.string()};
    auto made = platform::run_to_completion(git);
    ASSERT_TRUE(made && made->status.success());
    put(wt / ".git" / "hooks" / "pre-commit", "#!/bin/sh\nnpx --no-install lint-staged\n.venv/bin/python -m check\n");
    put(wt / "node_modules" / "lint-staged" / "index.js", "");
    put(wt / ".venv" / "pyvenv.cfg", "home = /usr/bin\n");
  }
  put(ignored / ".gitignore", "node_modules/\n.venv/\n");
  const fs::path roots[] = {ws};
  auto found = find_write_shields(roots, false, {});
  EXPECT_TRUE(held_read_only(found, shown / "node_modules"));
  EXPECT_TRUE(held_read_only(found, shown / ".venv"));
  EXPECT_FALSE(held_read_only(found, ignored / "node_modules"));
  EXPECT_FALSE(held_read_only(found, ignored / ".venv"));
}

// Past each bound the walk holds the rest read-only whole: a folder too deep, the folders
// counted out, the repositories counted out, a folder it cannot list. The mounts it takes
// stay few, however much lies past.
TEST(RepositoryShield, PastEachBoundTheRestIsHeldWhole) {
  TempDir dir;
  const fs::path ws = fs::canonical(dir.path()) / "ws";
  auto has = [](const std::vector<fs::path>& v, const fs::path& p) {
    return std::find_if(v.begin(), v.end(), [&](const fs::path& h) { return path_lies_inside(p, h); }) != v.end();
  };
  const fs::path roots[] = {ws};
  {
    SCOPED_TRACE("folders");
    for (std::size_t i = 0; i < kShieldWalkFolders + 50; ++i) fs::create_directories(ws / "many" / std::to_string(i));
    repository_at(ws / "zz" / "last" / ".git");  // met after the count runs out
    auto found = find_write_shields(roots, false, {});
    EXPECT_TRUE(has(found.past_bounds, ws / "zz" / "last" / ".git" / "config"));
    EXPECT_GT(found.past_bounds_count, 40u);
    EXPECT_LE(found.past_bounds.size(), 128u);
    fs::remove_all(ws);
  }
  {
    SCOPED_TRACE("repositories");
    for (std::size_t i = 0; i <= kShieldWalkRepositories; ++i) repository_at(ws / "r" / std::to_string(i) / ".git");
    auto found = find_write_shields(roots, false, {});
    EXPECT_EQ(found.repositories.size(), kShieldWalkRepositories);
    std::size_t counted_out = 0;
    for (std::size_t i = 0; i <= kShieldWalkRepositories; ++i) {
      const fs::path work_tree = ws / "r" / std::to_string(i);
      const bool found_it = std::find(found.repositories.begin(), found.repositories.end(), work_tree / ".git") !=
                            found.repositories.end();
      if (!found_it) {
        ++counted_out;
        EXPECT_TRUE(has(found.past_bounds, work_tree / ".git" / "config")) << work_tree;
        EXPECT_TRUE(has(found.past_bounds, work_tree / "README.md")) << "its work tree is held too";
      }
    }
    EXPECT_EQ(counted_out, 1u);
    fs::remove_all(ws);
  }
  if (::geteuid() != 0) {
    SCOPED_TRACE("unlistable");
    fs::create_directories(ws / "shut" / "inner");
    fs::permissions(ws / "shut", fs::perms::owner_write | fs::perms::owner_exec);
    auto found = find_write_shields(roots, false, {});
    fs::permissions(ws / "shut", fs::perms::owner_all);
    EXPECT_TRUE(has(found.past_bounds, ws / "shut"));
  }
}

// The home folder's walk finds every hidden entry below the roots that show it, at any
// depth the bounds allow, and hides what lies past them whole.
TEST(HomeHidden, TheWalkFindsEveryHiddenEntryAndHidesThePastWhole) {
  TempDir dir;
  const fs::path home = fs::canonical(dir.path()) / "home";
  put(home / ".npmrc");
  put(home / ".config" / "x");
  put(home / "snap" / "firefox" / "common" / ".mozilla" / "logins.json");
  put(home / "code" / "proj" / ".env");
  put(home / "code" / "granted" / ".env");  // a root of its own shows its dotfiles
  put(home / "code" / "link-target" / "a");
  fs::create_directory_symlink(home / "code" / "link-target", home / ".linked");
  fs::path deep = home;
  for (int i = 0; i < kShieldWalkDepth + 1; ++i) deep /= "d";
  put(deep / ".secret");
  const fs::path shown[] = {home / "code" / "granted"};
  auto found = find_hidden_home_entries(home, shown, {});
  auto has = [](const std::vector<fs::path>& v, const fs::path& p) {
    return std::find(v.begin(), v.end(), p) != v.end();
  };
  EXPECT_TRUE(has(found.files, home / ".npmrc"));
  EXPECT_TRUE(has(found.folders, home / ".config"));
  EXPECT_TRUE(has(found.folders, home / "snap" / "firefox" / "common" / ".mozilla"));
  EXPECT_TRUE(has(found.files, home / "code" / "proj" / ".env"));
  EXPECT_FALSE(has(found.files, home / "code" / "granted" / ".env"));
  EXPECT_FALSE(has(found.folders, home / ".linked")) << "a link is no mount point";
  EXPECT_TRUE(has(found.links, home / ".linked"));
  EXPECT_EQ(hidden_link_targets(home, {}), std::vector<fs::path>{home / "code" / "link-target"});
  EXPECT_FALSE(has(found.folders, home / ".config" / "x")) << "nothing inside a hidden entry is needed";
  EXPECT_TRUE(has(found.past_bounds, deep));
  EXPECT_EQ(found.past_bounds_count, 1u);
}

// The programs on PATH that the rule hides are shown with what their installation keeps
// beside them as code, never the rest of the hidden folder; nothing is shown where no root
// at or above the home folder hides them, nor through a link in a folder the agent reaches.
TEST_F(Home, ProgramsOnPathAreShownWithTheirCodeAndNothingElse) {
  auto program = [](const fs::path& p) {
    put(p, "#!/bin/sh\n");
    fs::permissions(p, fs::perms::owner_all);
  };
  program(home / ".local" / "bin" / "tool");
  fs::create_directories(home / ".local" / "lib" / "python3");
  put(home / ".cargo" / "credentials.toml");
  program(home / ".cargo" / "bin" / "rg");
  program(home / ".local" / "share" / "pipx" / "venvs" / "black" / "bin" / "black");
  fs::create_directories(home / ".local" / "share" / "pipx" / "venvs" / "black" / "lib");
  fs::create_symlink(home / ".local" / "share" / "pipx" / "venvs" / "black" / "bin" / "black",
                     home / ".local" / "bin" / "black");
  program(home / ".config" / "tool" / "run.sh");
  put(home / ".config" / "tool" / "token");
  fs::create_symlink(home / ".config" / "tool" / "run.sh", home / ".local" / "bin" / "run");
  put(home / ".ssh" / "id_ed25519");
  fs::create_symlink(home / ".ssh" / "id_ed25519", home / ".local" / "bin" / "key");  // no program
  fs::create_directories(home / "bin");
  program(home / ".ssh" / "agent-helper");
  fs::create_symlink(home / ".ssh" / "agent-helper", home / "bin" / "helper");  // a folder the agent reaches
  program(app / "bin" / "vexa-tool");
  const std::string path = (home / ".local" / "bin").string() + ":" + (home / ".cargo" / "bin").string() + ":" +
                           (home / "bin").string() + ":" + (app / "bin").string() + ":relative/bin:/usr/bin";
  const auto barrier = read_barrier(ws, home);
  const fs::path roots[] = {ws, home};
  auto got = programs_on_path(path, home, roots, barrier);
  std::sort(got.shown.begin(), got.shown.end());
  std::vector<fs::path> want = {home / ".cargo" / "bin",
                                home / ".config" / "tool" / "run.sh",
                                home / ".local" / "bin",
                                home / ".local" / "lib",
                                home / ".local" / "share" / "pipx" / "venvs" / "black" / "bin",
                                home / ".local" / "share" / "pipx" / "venvs" / "black" / "lib"};
  EXPECT_EQ(got.shown, want);
  EXPECT_TRUE(got.spellings.empty());
  // A grant of the folder itself shows it already; without a root above the home folder
  // nothing hides them.
  const fs::path granted[] = {ws, home, home / ".cargo"};
  auto own = programs_on_path(path, home, granted, barrier);
  EXPECT_EQ(std::find(own.shown.begin(), own.shown.end(), home / ".cargo" / "bin"), own.shown.end());
  const fs::path workspace_only[] = {ws};
  EXPECT_TRUE(programs_on_path(path, home, workspace_only, barrier).shown.empty());
  // Reached through a link on PATH: shown where it really is, the link's path kept.
  fs::create_directory_symlink(home / ".cargo" / "bin", home / ".local" / "cargo-bin");
  auto linked = programs_on_path((home / ".local" / "cargo-bin").string(), home, roots, barrier);
  EXPECT_EQ(linked.shown, std::vector<fs::path>{home / ".cargo" / "bin"});
  EXPECT_EQ(linked.spellings, std::vector<fs::path>{home / ".local" / "cargo-bin"});
}

// The sandbox spec of an approved command carries the walk's findings to the guard; a
// read-only one needs none.
TEST(RepositoryShield, TheApprovedSpecGuardsWhatTheWalkFound) {
  TempDir dir;
  const fs::path ws = fs::canonical(dir.path()) / "ws";
  repository_at(ws / ".git");
  ToolContext c;
  c.agent_workspace_root = ws;
  c.shared = std::make_shared<RunSharedLists>();
  auto approved = collect_shell_grant_paths(c, ws);
  ASSERT_TRUE(approved) << approved.error();
  ASSERT_TRUE(approved->guard);
  EXPECT_EQ(approved->guard->roots, std::vector<fs::path>{ws});
  EXPECT_EQ(approved->guard->repositories, std::vector<fs::path>{ws / ".git"});
  for (const char* n : {".mcp.json", ".claude", ".vexa"})
    EXPECT_NE(std::find(approved->guard->names.begin(), approved->guard->names.end(), n), approved->guard->names.end());
  // The git folder is held whole, one entry for the guard, which keeps it where it is too.
  EXPECT_NE(std::find(approved->shields.begin(), approved->shields.end(), ws / ".git"), approved->shields.end());
  EXPECT_EQ(std::find(approved->fixed_access.begin(), approved->fixed_access.end(), GrantRoot{ws / ".git", RW}),
            approved->fixed_access.end());
  // Approved git keeps every rule, for what git starts: the guard holds the repository's
  // git folder from all but git's own processes (and keeps it where it is), unless the
  // program said to be git lies in a writable root.
  const auto has = [](const std::vector<fs::path>& list, const fs::path& p) {
    return std::find(list.begin(), list.end(), p) != list.end();
  };
  for (const auto& [program, exempt] : {std::pair{fs::path("/usr/bin/git"), true}, {ws / "bin" / "git", false}}) {
    SCOPED_TRACE(program);
    auto git = collect_shell_grant_paths(c, ws, {.git_programs = {program}});
    ASSERT_TRUE(git && git->guard);
    EXPECT_EQ(git->guard->repositories, std::vector<fs::path>{ws / ".git"});
    EXPECT_EQ(git->guard->git_programs.size(), exempt ? 1u : 0u);
    EXPECT_EQ(has(git->guard->shields, ws / ".git"), exempt);
    EXPECT_EQ(has(git->shields, ws / ".git"), !exempt);
    EXPECT_FALSE(has(git->shields, ws / ".git" / "hooks")) << "held with its folder";
    EXPECT_EQ(std::find(git->fixed_access.begin(), git->fixed_access.end(), GrantRoot{ws / ".git", RW}),
              git->fixed_access.end());
  }
  auto undecided = collect_shell_grant_paths(c, ws, {.read_only = true});
  ASSERT_TRUE(undecided);
  EXPECT_TRUE(undecided->read_only);
  EXPECT_FALSE(undecided->guard);
  EXPECT_TRUE(undecided->shields.empty());
  EXPECT_TRUE(approved->notices.empty());

  // Past a bound: held, and said in one line.
  fs::path deep = ws;
  for (int i = 0; i <= kShieldWalkDepth; ++i) deep /= "d";
  fs::create_directories(deep);
  auto bounded = collect_shell_grant_paths(c, ws);
  ASSERT_TRUE(bounded) << bounded.error();
  EXPECT_NE(std::find(bounded->shields.begin(), bounded->shields.end(), deep), bounded->shields.end());
  ASSERT_EQ(bounded->notices.size(), 1u);
  EXPECT_EQ(bounded->notices[0],
            "Note: read-only for this command, past the sandbox's search for repositories and agent settings (8 "
            "levels, 4,096 folders, 256 repositories): " +
                deep.string() + ". Retry with a command that writes in a smaller tree.");
  // What the settings name that cannot be held read-only: the command does not run at all.
  // (A FIFO in the git folder is held with it.)
  ASSERT_EQ(::mkfifo((ws / ".git" / "fifo").c_str(), 0600), 0);
  ASSERT_TRUE(collect_shell_grant_paths(c, ws));
  ASSERT_EQ(::mkfifo((ws / "excluded").c_str(), 0600), 0);
  std::ofstream(ws / ".git" / "config", std::ios::app) << "[core]\n\texcludesFile = excluded\n";
  auto unplaceable = collect_shell_grant_paths(c, ws);
  ASSERT_FALSE(unplaceable);
  EXPECT_EQ(unplaceable.error().text, "The command was not run: " + (ws / "excluded").string() +
                                          " is neither a file nor a folder, so the sandbox cannot hold it read-only");
}

TEST(HostSockets, ListsTheBoundPathsOfListeningSockets) {
  TempDir dir;
  const fs::path at = fs::canonical(dir.path()) / "listening.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, at.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  auto paths = host_socket_paths();
  EXPECT_NE(std::find(paths.begin(), paths.end(), at), paths.end());
  for (const auto& p : paths) EXPECT_TRUE(p.is_absolute()) << p;
  ::close(fd);
}

}  // namespace
}  // namespace shields_test
}  // namespace vexa::assistant::tools
