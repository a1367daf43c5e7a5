// The shield table: what a broad grant does not read, what no agent writes, and what the
// walk of a sandbox's writable roots finds of git's repositories in their usual layouts.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "assistant/tools/files/fs_policy.hpp"
#include "assistant/tools/files/shields.hpp"
#include "support/temp_dir.hpp"

namespace vexa::assistant::tools {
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

TEST_F(Home, TheAppHomeAndTheSecretStoresAreReadOnlyThroughTheirOwnGrant) {
  const fs::path shielded[] = {app / "config.json",
                               app / "bridge-port",
                               home / ".ssh" / "id_ed25519",
                               home / ".gnupg" / "private-keys-v1.d" / "k.key",
                               home / ".local" / "share" / "keyrings" / "login.keyring",
                               home / ".password-store" / "mail.gpg",
                               home / ".aws" / "credentials",
                               home / ".azure" / "msal_token_cache.json",
                               home / ".config" / "gcloud" / "credentials.db",
                               home / ".kube" / "config",
                               home / ".docker" / "config.json",
                               home / ".netrc",
                               home / ".git-credentials",
                               home / ".pki" / "nssdb" / "key4.db",
                               home / ".mozilla" / "firefox" / "logins.json",
                               home / ".config" / "google-chrome" / "Default" / "Login Data",
                               home / ".config" / "chromium" / "Default" / "Cookies",
                               home / ".config" / "BraveSoftware" / "Brave-Browser" / "Default" / "Cookies",
                               home / ".config" / "microsoft-edge" / "Default" / "Cookies",
                               home / ".codex" / "auth.json",
                               home / ".claude" / ".credentials.json",
                               home / ".local" / "share" / "opencode" / "auth.json"};
  for (const auto& p : shielded) {
    SCOPED_TRACE(p);
    put(p);
    auto refused = read(p);
    ASSERT_FALSE(refused) << "read through the home grant";
    EXPECT_EQ(refused.error(), outside(p));
    // A grant of the store itself (or of something inside it) reads it.
    const bool file_store =
        p.parent_path() == home || p.filename() == "auth.json" || p.filename() == ".credentials.json";
    auto granted = read(p, {{file_store ? p : p.parent_path(), RO}});
    EXPECT_TRUE(granted) << granted.error();
  }
  // What lies beside them stays readable, the workspace among it.
  for (const auto& p : {home / "notes.txt", home / ".config" / "git" / "config",
                        home / ".local" / "share" / "other" / "f", home / ".codexes" / "f", ws / "a.txt"}) {
    put(p);
    EXPECT_TRUE(read(p)) << p;
  }
  // Nor through a link from elsewhere in a grant.
  fs::create_directory_symlink(home / ".ssh", home / "keys");
  EXPECT_FALSE(read(home / "keys" / "id_ed25519"));
}

TEST_F(Home, TheShieldsFollowTheHomeFolderAndSpareAnAppHomeAroundIt) {
  auto paths = read_shield_paths(ws, home);
  for (const auto& p : {app / "workspaces", app, home / ".ssh", home / ".netrc"})
    EXPECT_NE(std::find(paths.begin(), paths.end(), p), paths.end()) << p;
  // An app home holding the home folder would shut every grant: it is no shield then.
  ScopedEnv around("VEXA_HOME", dir.path().string());
  auto spared = read_shield_paths(ws, home);
  EXPECT_EQ(std::find(spared.begin(), spared.end(), dir.path()), spared.end());
  EXPECT_NE(std::find(spared.begin(), spared.end(), home / ".ssh"), spared.end());
  // Without a home folder, nothing of it: the app home and the agents' own state only.
  for (const auto& p : read_shield_paths(ws, std::nullopt))
    EXPECT_TRUE(p == dir.path() || p.filename() == ".claude" || p.filename() == ".claude.json" ||
                p.filename() == ".codex" || p.filename() == "opencode")
        << p;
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
      EXPECT_EQ(refused.error(), outside(p));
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
    if (!r) EXPECT_NE(r.error().find("git repository data"), std::string::npos) << r.error();
  }
  const char* allowed[] = {".bare/objects/pack/x", ".bare/HEAD.new",    "main/README.md", "sep/src/a.c",
                           "linked/notes.txt",     "project/README.md", "config",         "hooks/x"};
  for (const char* p : allowed) {
    auto r = authorize_path_access((ws / p).string(), roots, true);
    EXPECT_TRUE(r) << p << ": " << r.error();
  }
  // A folder the agent is making, file by file, is its own until git would take it for a
  // repository with its settings.
  put(ws / "lazy" / "HEAD", "ref: refs/heads/main\n");
  fs::create_directories(ws / "lazy" / "refs");
  fs::create_directories(ws / "lazy" / "objects");
  EXPECT_TRUE(authorize_path_access((ws / "lazy" / "config").string(), roots, true));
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
        ws / "wt" / ".git", ws / "sep" / ".git", elsewhere / "config", ws / "data" / "hooks", ws / ".claude",
        ws / "sub" / ".mcp.json", ws / "config" / "servers.json"})
    EXPECT_TRUE(has(found.read_only, held)) << held;
  // Nothing that is not there, and no link (a mount would land where it points).
  for (const auto& not_held : {ws / ".git" / "info", ws / ".git" / "commondir", ws / "linked" / ".git"})
    EXPECT_FALSE(has(found.read_only, not_held)) << not_held;
  for (const auto& w : {ws, ws / "wt", ws / "sep", ws / "linked", ws / "a" / "b" / "clone"})
    EXPECT_TRUE(has(found.work_trees, w)) << w;

  // Git the user approved owns its repositories: only the agents' settings are held.
  auto owned = find_write_shields(roots, true, skip);
  EXPECT_TRUE(owned.repositories.empty());
  EXPECT_TRUE(has(owned.read_only, ws / ".claude"));
  EXPECT_FALSE(has(owned.read_only, ws / ".git" / "config"));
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
  for (const char* n : {"config", "hooks", "commondir", "index", "modules"})
    EXPECT_NE(std::find(approved->guard->control.begin(), approved->guard->control.end(), n),
              approved->guard->control.end());
  EXPECT_NE(std::find(approved->fixed_access.begin(), approved->fixed_access.end(), GrantRoot{ws / ".git", RW}),
            approved->fixed_access.end());
  // Approved git keeps every rule, for what git starts: the guard holds the repository's
  // entries instead of a mount, unless the program said to be git lies in a writable root.
  const auto has = [](const std::vector<fs::path>& list, const fs::path& p) {
    return std::find(list.begin(), list.end(), p) != list.end();
  };
  for (const auto& [program, exempt] : {std::pair{fs::path("/usr/bin/git"), true}, {ws / "bin" / "git", false}}) {
    SCOPED_TRACE(program);
    auto git = collect_shell_grant_paths(c, ws, {.git_programs = {program}});
    ASSERT_TRUE(git && git->guard);
    EXPECT_EQ(git->guard->repositories, std::vector<fs::path>{ws / ".git"});
    EXPECT_EQ(git->guard->git_programs.size(), exempt ? 1u : 0u);
    EXPECT_EQ(has(git->guard->shields, ws / ".git" / "config"), exempt);
    EXPECT_EQ(has(git->shields, ws / ".git" / "config"), !exempt);
    EXPECT_EQ(has(git->shields, ws / ".git" / "hooks"), !exempt);
  }
  auto undecided = collect_shell_grant_paths(c, ws, {.read_only = true});
  ASSERT_TRUE(undecided);
  EXPECT_TRUE(undecided->read_only);
  EXPECT_FALSE(undecided->guard);
  EXPECT_TRUE(undecided->shields.empty());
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
}  // namespace vexa::assistant::tools
