#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "assistant/tools/files/fs_policy.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"

namespace vexa::assistant::tools {
namespace fs_policy_test {
namespace {
namespace fs = std::filesystem;
using config::FilesystemPathAccess;
using config::FilesystemPathGrant;
using records::RunNoticeKind;
using vexa::testing::ScopedEnv;
using vexa::testing::TempDir;

constexpr auto RO = FilesystemPathAccess::ReadOnly;
constexpr auto RW = FilesystemPathAccess::ReadWrite;

// A prefix that does not exist on disk, so these paths are decided lexically alone.
std::string X(const std::string& rest) { return "/vexa-policy-none/" + rest; }

std::string outside(const std::string& p) { return "Path " + p + " is outside the agent's allowed filesystem grants"; }
std::string not_writable(const std::string& p) { return "Path " + p + " is not writable for this agent"; }
std::string through_link(const std::string& p) {
  return "Path " + p + " leads through a symbolic link outside the agent's allowed filesystem grants";
}

ToolContext context_for(std::optional<fs::path> workspace, std::vector<FilesystemPathGrant> extra = {}) {
  ToolContext c;
  c.session_id = "session-1";
  c.run_id = "run-1";
  c.agent_workspace_root = std::move(workspace);
  c.execution.filesystem.extra_paths = std::move(extra);
  c.shared = std::make_shared<RunSharedLists>();
  return c;
}

// Expected outcome: the allowed path, or the exact refusal.
struct Expect {
  std::optional<std::string> path;
  std::optional<std::string> error;
};
Expect ok(std::string p) { return {std::move(p), std::nullopt}; }
Expect err(std::string e) { return {std::nullopt, std::move(e)}; }

void expect_outcome(const Result<fs::path>& got, const Expect& want, const std::string& label) {
  if (want.path) {
    ASSERT_TRUE(got.has_value()) << label << ": " << got.error();
    EXPECT_EQ(got->string(), *want.path) << label;
  } else {
    ASSERT_FALSE(got.has_value()) << label << " allowed as " << got->string();
    EXPECT_EQ(got.error().text, *want.error) << label;
  }
}

void write_file(const fs::path& p, const std::string& text = "x") { std::ofstream(p) << text; }

TEST(FsPolicyPathText, NormalizesSlashesAndPrefixWithoutOtherChanges) {
  struct Case {
    std::string in, text, slash;
  };
  const Case cases[] = {
      {"/a/b/", "/a/b/", "/a/b/"},
      {"C:\\Users\\Me\\x.md", "C:/Users/Me/x.md", "C:/Users/Me/x.md"},
      {"\\\\?\\C:\\work\\a", "C:/work/a", "//?/C:/work/a"},
      {"/a/\\\\?\\b", "/a///?/b", "/a///?/b"},  // only a leading prefix is dropped
      {"/Mixed/CASE", "/Mixed/CASE", "/Mixed/CASE"},
      {std::string("/bad/\xff.txt"), "/bad/\xEF\xBF\xBD.txt", "/bad/\xEF\xBF\xBD.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_path_text(fs::path(c.in)), c.text) << c.in;
    EXPECT_EQ(path_to_slash_text(fs::path(c.in)), c.slash) << c.in;
  }
}

TEST(FsPolicyPathText, LexicalNormalisationDropsDotsWithoutTheDisk) {
  const std::pair<std::string, std::string> cases[] = {
      {"/ws/./a/../b", "/ws/b"}, {"ws/./a/../b", "ws/b"}, {"/..", "/"}, {"/a/../../b", "/b"}, {"../x", "x"},
      {"/a//b/", "/a/b"},        {"/a/b/..", "/a"},       {".", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_path_lexically(fs::path(in)).string(), want) << in;
}

TEST(FsPolicyAuthorize, DecidesByCoveringRootAndTheMostSpecificOne) {
  const std::vector<GrantRoot> nested = {{X("u/work"), RW}, {X("u/work/docs"), RO}};
  const std::vector<GrantRoot> layered = {{X("ws"), RW}, {X("data"), RO}, {X("data/out"), RW}};
  const std::vector<GrantRoot> twice = {{X("ws"), RW}, {X("shared"), RO}, {X("shared"), RW}};
  struct Case {
    const std::vector<GrantRoot>* roots;
    std::string text;
    bool write;
    Expect want;
  };
  const Case cases[] = {
      {&nested, "notes/a.md", false, ok(X("u/work/notes/a.md"))},
      {&nested, "notes/a.md", true, ok(X("u/work/notes/a.md"))},
      {&nested, "", false, ok(X("u/work"))},
      {&nested, "./a/../b", false, ok(X("u/work/b"))},
      {&nested, "../other/a.md", false, err(outside(X("u/other/a.md")))},
      {&nested, X("u/work/../work2/a"), false, err(outside(X("u/work2/a")))},
      {&nested, X("u/workshop/a"), false, err(outside(X("u/workshop/a")))},  // components, not a text prefix
      {&nested, X("u/Work/a"), false, err(outside(X("u/Work/a")))},
      {&nested, X("u/work/docs/x.md"), true, err(not_writable(X("u/work/docs/x.md")))},
      {&nested, "docs", true, err(not_writable(X("u/work/docs")))},
      {&nested, X("u/work/docs/x.md"), false, ok(X("u/work/docs/x.md"))},
      {&nested, X("u/work/y.md"), true, ok(X("u/work/y.md"))},
      {&nested, X("u/work/docs/../y.md"), true, ok(X("u/work/y.md"))},
      {&layered, X("data/out/f"), true, ok(X("data/out/f"))},
      {&layered, X("data/f"), true, err(not_writable(X("data/f")))},
      {&layered, X("data/f"), false, ok(X("data/f"))},
      {&twice, X("shared/f"), true, ok(X("shared/f"))},
  };
  for (const auto& c : cases)
    expect_outcome(authorize_path_access(c.text, *c.roots, c.write, std::nullopt), c.want,
                   c.text + (c.write ? " (write)" : " (read)"));
}

TEST(FsPolicyAuthorize, WithoutRootsNothingIsAllowed) {
  expect_outcome(authorize_path_access("a.md", {}, false, std::nullopt),
                 err("No filesystem grants are configured for this agent"), "relative");
  expect_outcome(authorize_path_access(X("a/../b.md"), {}, true, std::nullopt), err(outside(X("b.md"))), "absolute");
}

TEST(FsPolicyShield, BroadGrantsDoNotReachSiblingWorkspaces) {
  const std::optional<fs::path> home = fs::path(X("home/u"));
  const GrantRoot ws{X("home/u/w/ws1"), RW};
  const std::vector<GrantRoot> broad = {ws, {X("home/u"), RW}};
  const std::vector<GrantRoot> on_parent = {ws, {X("home/u"), RW}, {X("home/u/w"), RO}};
  const std::vector<GrantRoot> at_home = {{X("home/u/ws1"), RW}, {X("home/u"), RW}};
  struct Case {
    const std::vector<GrantRoot>* roots;
    std::optional<fs::path> home;
    std::string text;
    Expect want;
  };
  const Case cases[] = {
      {&broad, home, X("home/u/docs/a.md"), ok(X("home/u/docs/a.md"))},
      {&broad, home, X("home/u/w/ws2/a.md"), err(outside(X("home/u/w/ws2/a.md")))},
      {&broad, home, X("home/u/w"), err(outside(X("home/u/w")))},
      {&broad, home, X("home/u/w/ws1/a.md"), ok(X("home/u/w/ws1/a.md"))},
      {&on_parent, home, X("home/u/w/ws2/a.md"), ok(X("home/u/w/ws2/a.md"))},
      {&broad, std::nullopt, X("home/u/w/ws2/a.md"), ok(X("home/u/w/ws2/a.md"))},
      {&at_home, home, X("home/u/ws2/a.md"), ok(X("home/u/ws2/a.md"))},
  };
  for (const auto& c : cases) expect_outcome(authorize_path_access(c.text, *c.roots, false, c.home), c.want, c.text);
}

TEST(FsPolicyShield, ShieldedFolderIsTheWorkspaceParentStrictlyInsideHome) {
  const std::optional<fs::path> home = fs::path("/home/u");
  EXPECT_EQ(shielded_parent_folder("/home/u/w/ws1", home), fs::path("/home/u/w"));
  EXPECT_EQ(shielded_parent_folder("/home/u/w/ws1/", home), fs::path("/home/u/w"));
  EXPECT_EQ(shielded_parent_folder("/home/u/ws1", home), std::nullopt);
  EXPECT_EQ(shielded_parent_folder("/srv/w/ws1", home), std::nullopt);
  EXPECT_EQ(shielded_parent_folder("/home/u/w/ws1", std::nullopt), std::nullopt);
  EXPECT_EQ(shielded_parent_folder("/", fs::path("/")), std::nullopt);

  const std::optional<fs::path> s = fs::path("/home/u/w");
  struct Case {
    std::string root, path;
    bool shielded;
  };
  const Case cases[] = {
      {"/home/u", "/home/u/w/ws2/a", true},    {"/", "/home/u/w", true},
      {"/home/u/w", "/home/u/w/ws2/a", false}, {"/home/u/w/ws2", "/home/u/w/ws2/a", false},
      {"/home/u", "/home/u/docs/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_root_shielded(c.root, c.path, s), c.shielded) << c.root << " " << c.path;
  EXPECT_FALSE(is_root_shielded("/home/u", "/home/u/w/ws2/a", std::nullopt));
}

TEST(FsPolicyRoots, WorkspaceFirstThenConfiguredThenOnceGrantsWithoutRepeats) {
  TempDir dir;
  fs::path ws = dir / "ws";
  auto c = context_for(
      ws, {{X("a"), RO}, {"rel/dir", RW}, {X("a"), RO}, {X("a/"), RW}, {X("b/./c/.."), RO}, {ws.string(), RW}});
  c.shared->approved_grants.push({X("once"), RW});
  c.shared->approved_grants.push({X("b"), RO});

  auto roots = collect_grant_roots(c);
  ASSERT_TRUE(roots) << roots.error();
  const std::vector<GrantRoot> want = {{ws, RW},     {X("a"), RO}, {fs::current_path() / "rel/dir", RW},
                                       {X("a"), RW}, {X("b"), RO}, {X("once"), RW}};
  EXPECT_EQ(*roots, want);
  EXPECT_TRUE(fs::is_directory(ws / ".vexa" / "memory" / "journal"));
}

TEST(FsPolicyRoots, OnceGrantAddedMidRunReachesTheNextCall) {
  TempDir dir;
  auto c = context_for(dir / "ws");
  auto before = collect_grant_roots(c);
  ASSERT_TRUE(before);
  EXPECT_FALSE(authorize_path_access(X("granted/f"), *before, false, std::nullopt));

  c.shared->approved_grants.push({X("granted"), RO});
  auto after = collect_grant_roots(c);
  ASSERT_TRUE(after);
  expect_outcome(authorize_path_access(X("granted/f"), *after, false, std::nullopt), ok(X("granted/f")), "read");
  expect_outcome(authorize_path_access(X("granted/f"), *after, true, std::nullopt), err(not_writable(X("granted/f"))),
                 "write");
}

TEST(FsPolicyRoots, WorkspaceMissingOrUncreatable) {
  auto none = context_for(std::nullopt);
  const std::string unavailable = "Agent workspace is unavailable because this session is not tied to an automation";
  EXPECT_EQ(ensure_agent_workspace_dirs(none).error().text, unavailable);
  EXPECT_EQ(collect_grant_roots(none).error().text, unavailable);
  EXPECT_EQ(resolve_shell_working_dir(none, std::nullopt).error().text, unavailable);
  EXPECT_EQ(collect_shell_grant_paths(none, "/tmp").error().text, unavailable);

  TempDir dir;
  write_file(dir / "file");
  fs::path blocked = dir / "file" / "ws";
  auto got = collect_grant_roots(context_for(blocked));
  ASSERT_FALSE(got);
  const std::string prefix = "Failed to create agent workspace " + blocked.string() + ": ";
  EXPECT_TRUE(got.error().text.starts_with(prefix) && got.error().text.size() > prefix.size()) << got.error();
}

TEST(FsPolicyRoots, RelativeGrantNeedsACurrentDirectory) {
  TempDir dir;
  fs::path gone = dir / "gone";
  fs::create_directory(gone);
  fs::path saved = fs::current_path();
  fs::current_path(gone);
  fs::remove(gone);
  auto with_relative = collect_grant_roots(context_for(dir / "ws", {{"rel", RO}}));
  auto absolute_only = collect_grant_roots(context_for(dir / "ws", {{X("abs"), RO}}));
  fs::current_path(saved);
  ASSERT_FALSE(with_relative);
  EXPECT_TRUE(with_relative.error().text.starts_with("Failed to resolve current directory: ")) << with_relative.error();
  EXPECT_TRUE(absolute_only) << absolute_only.error();
}

// A workspace with links pointing in, out and around it.
class FsPolicyLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    ws = dir / "ws";
    fs::create_directories(ws / "sub");
    fs::create_directories(ws / "docs");
    fs::create_directories(dir / "outside");
    fs::create_directories(dir / "data");
    write_file(dir / "outside" / "secret.txt");
    write_file(dir / "data" / "f");
    write_file(ws / "sub" / "f");
    fs::create_directory_symlink(dir / "outside", ws / "out");
    fs::create_directory_symlink("../outside", ws / "up");
    fs::create_symlink(dir / "outside" / "new.txt", ws / "dangling");
    fs::create_directory_symlink("sub", ws / "inner");
    fs::create_directory_symlink("docs", ws / "ro");
    fs::create_directory_symlink(dir / "data", ws / "tod");
    fs::create_symlink("loop", ws / "loop");
    fs::create_directory_symlink(ws, dir / "wslink");
    roots = {{ws, RW}, {ws / "docs", RO}, {dir / "data", RO}};
  }
  std::string in_ws(const std::string& rel) const { return (ws / rel).string(); }

  TempDir dir;
  fs::path ws;
  std::vector<GrantRoot> roots;
};

TEST_F(FsPolicyLinks, LinksOutOfTheAuthorisingRootAreRefused) {
  struct Case {
    std::string text;
    bool write;
    Expect want;
  };
  const Case cases[] = {
      {"out/secret.txt", false, err(through_link(in_ws("out/secret.txt")))},
      {"out/new.txt", true, err(through_link(in_ws("out/new.txt")))},
      {"up/secret.txt", false, err(through_link(in_ws("up/secret.txt")))},
      {"dangling", true, err(through_link(in_ws("dangling")))},  // a create would follow it
      {"loop/x", false, err(through_link(in_ws("loop/x")))},
      // Another root holds the target, but it did not allow this path.
      {"tod/f", false, err(through_link(in_ws("tod/f")))},
      // A link into a read-only subtree of the workspace keeps it read-only.
      {"ro/x.md", true, err(not_writable(in_ws("ro/x.md")))},
      {"ro/x.md", false, ok(in_ws("ro/x.md"))},
      {"inner/f", true, ok(in_ws("inner/f"))},
      {"sub/new/deeper.txt", true, ok(in_ws("sub/new/deeper.txt"))},
      {(dir / "data" / "f").string(), false, ok((dir / "data" / "f").string())},
  };
  for (const auto& c : cases)
    expect_outcome(authorize_path_access(c.text, roots, c.write, std::nullopt), c.want,
                   c.text + (c.write ? " (write)" : " (read)"));
}

TEST_F(FsPolicyLinks, WorkspaceReachedThroughALinkStillWorks) {
  const std::vector<GrantRoot> linked = {{dir / "wslink", RW}};
  expect_outcome(authorize_path_access("sub/f", linked, true, std::nullopt), ok((dir / "wslink/sub/f").string()),
                 "write");
  expect_outcome(authorize_path_access("out/secret.txt", linked, false, std::nullopt),
                 err(through_link((dir / "wslink/out/secret.txt").string())), "escape");
}

TEST_F(FsPolicyLinks, ReadablePathMustExistAndStayConfined) {
  auto got = resolve_readable_path("sub/f", roots);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, ws / "sub" / "f");
  EXPECT_EQ(resolve_readable_path("missing.txt", roots).error().text, "Path does not exist: " + in_ws("missing.txt"));
  EXPECT_EQ(resolve_readable_path("out/secret.txt", roots).error().text, through_link(in_ws("out/secret.txt")));
  EXPECT_EQ(resolve_readable_path("../outside/secret.txt", roots).error().text,
            outside((dir / "outside" / "secret.txt").string()));
}

// Paths no grant makes writable: the workspace's own settings and data, git's repository
// data and the project settings CLI agents act on. Reading them stays allowed.
TEST(FsPolicyProtected, WritesToSettingsAndRepositoryDataAreRefusedWhateverTheGrants) {
  const std::string vexa = ": the .vexa folder holds VEXA's own settings and data (only .vexa/memory may be written)";
  const std::string git = ": it is git repository data (a .git folder or file), which decides what git runs";
  const std::string cli = ": it holds project settings that CLI agents read and act on (hooks, MCP servers, commands)";
  // The default layout: workspaces inside the app's own `.vexa` folder, below a home grant.
  const std::optional<fs::path> home = fs::path(X("home/u"));
  const std::vector<GrantRoot> roots = {
      {X("home/u/.vexa/workspaces/ws"), RW}, {X("home/u"), RW}, {X("home/u/proj"), RW}};
  auto in = [](const std::string& rel) { return X("home/u/.vexa/workspaces/ws/" + rel); };
  struct Case {
    std::string text;
    std::string why;  // empty: allowed
  };
  const Case cases[] = {
      {".vexa/config.json", vexa},
      {".VEXA/config.json", vexa},
      {".vexa/data.sqlite", vexa},
      {".vexa/memory/../config.json", vexa},
      {"sub/.vexa/config.json", vexa},
      {".vexa/memory/state.md", ""},
      {".vexa/memory/journal/2026-01-01.md", ""},
      {".vexa/memory/.git/config", git},
      {".git/config", git},
      {".git/hooks/pre-commit", git},
      {"vendor/lib/.git", git},  // a `.git` file: "gitdir: elsewhere"
      {"src/.Git/config", git},
      {X("home/u/proj/.git/config"), git},
      {".claude/settings.json", cli},
      {".claude/settings.local.json", cli},
      {".claude/commands/deploy.md", cli},
      {".mcp.json", cli},
      {".codex/config.toml", cli},
      {".opencode/plugin/run.ts", cli},
      {"opencode.json", cli},
      {"app/opencode.jsonc", cli},
      {"CLAUDE.md", ""},
      {"AGENTS.md", ""},
      {".gitignore", ""},
      {".github/workflows/ci.yml", ""},
      {"notes/git/config", ""},
      {".vexa-notes.md", ""},
      {X("home/u/docs/a.md"), ""},
  };
  for (const auto& c : cases) {
    std::string p = fs::path(c.text).is_absolute() ? normalize_path_lexically(c.text).string()
                                                   : normalize_path_lexically(in(c.text)).string();
    expect_outcome(authorize_path_access(c.text, roots, true, home),
                   c.why.empty() ? ok(p) : err(not_writable(p) + c.why), c.text);
    expect_outcome(authorize_path_access(c.text, roots, false, home), ok(p), c.text + " (read)");
  }
  // Below the home grant the app's own settings, like every hidden entry, are not reached at all.
  for (bool write : {true, false})
    expect_outcome(authorize_path_access(X("home/u/.vexa/config.json"), roots, write, home),
                   err(outside(X("home/u/.vexa/config.json"))), "the app's settings");
}

TEST_F(FsPolicyLinks, ProtectedFoldersAreJudgedWhereALinkLeads) {
  fs::create_directories(ws / ".vexa" / "memory");
  fs::create_directories(ws / ".git");
  fs::create_directory_symlink(".vexa", ws / "door");
  fs::create_directory_symlink(".git", ws / "repo");
  fs::create_symlink("../config.json", ws / ".vexa" / "memory" / "cfg");
  fs::create_directory_symlink("../../notes", ws / ".vexa" / "memory" / "notes");
  fs::create_directories(ws / "notes");
  struct Case {
    std::string text;
    bool refused;
  } cases[] = {
      {"door/config.json", true},
      {"door/memory/state.md", false},  // really in the memory folder
      {"repo/config", true},
      {".vexa/memory/cfg", true},
      {".vexa/memory/notes/a.md", false},  // lands in the workspace's notes folder
  };
  for (const auto& c : cases) {
    auto got = authorize_path_access(c.text, roots, true, std::nullopt);
    EXPECT_EQ(!got, c.refused) << c.text << ": " << (got ? got->string() : got.error().text);
    if (!got) EXPECT_NE(got.error().text.find("is not writable for this agent: "), std::string::npos) << got.error();
  }
}

TEST(FsPolicyFlatpak, OnlyTheHomeFolderIsReachableInsideTheSandbox) {
  const std::optional<fs::path> home = fs::path("/home/u");
  EXPECT_TRUE(check_flatpak_reachable("/srv/data/a", false, home));
  EXPECT_TRUE(check_flatpak_reachable("/home/u/docs/a", true, home));
  EXPECT_TRUE(check_flatpak_reachable("/home/u", true, home));
  EXPECT_TRUE(check_flatpak_reachable("/srv/data/a", true, std::nullopt));
  auto refused = check_flatpak_reachable("/home/user2/a", true, home);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text,
            "`/home/user2/a` is granted but unreachable by fs_* tools in the Flatpak build, which can only see your "
            "home directory. Use bash_exec for this path \u2014 it runs on the host and can reach every granted "
            "path.");
}

TEST(FsPolicyShellDir, DefaultsToTheWorkspaceAndAcceptsReadOnlyFolders) {
  TempDir dir;
  fs::path ws = dir / "ws";
  auto c = context_for(ws, {{(dir / "ro").string(), RO}});
  struct Case {
    std::optional<std::string> requested;
    Expect want;
  };
  const Case cases[] = {
      {std::nullopt, ok(ws.string())},
      {".", ok(ws.string())},
      {"build/out", ok((ws / "build/out").string())},
      {(dir / "ro" / "sub").string(), ok((dir / "ro" / "sub").string())},
      {"../elsewhere", err(outside((dir / "elsewhere").string()))},
  };
  for (const auto& cs : cases)
    expect_outcome(resolve_shell_working_dir(c, cs.requested), cs.want, cs.requested.value_or("(none)"));
  EXPECT_TRUE(fs::is_directory(ws / ".vexa" / "memory" / "journal"));
}

TEST(FsPolicySandbox, EnvironmentKeepsOnlyTheListedVariables) {
  const std::vector<std::pair<std::string, std::string>> env = {
      {"PATH", "/opt/bin"},
      {"LANG", "C.UTF-8"},
      {"TERM", "xterm"},
      {"TZ", "UTC"},
      {"LC_ALL", "C"},
      {"LC_TIME", "de_DE"},
      {"HOME", "/proc-home"},
      {"SSH_AUTH_SOCK", "/s"},
      {"GIT_ASKPASS", "x"},
      {"DOCKER_HOST", "tcp://d"},
      {"DISPLAY", ":0"},
      {"WAYLAND_DISPLAY", "w"},
      {"DBUS_SYSTEM_BUS_ADDRESS", "s"},
      {"XDG_RUNTIME_DIR", "/run/u"},
      {"DBUS_SESSION_BUS_ADDRESS", "b"},
      {"XLC_X", "no"},
      {"lc_all", "no"},
      {"OPENAI_API_KEY", "sk-secret"},
  };
  using Env = std::map<std::string, std::string>;
  const Env base = {{"HOME", "/sandbox-home"}, {"LANG", "C.UTF-8"}, {"LC_ALL", "C"}, {"LC_TIME", "de_DE"},
                    {"PATH", "/opt/bin"},      {"TERM", "xterm"},   {"TZ", "UTC"}};
  EXPECT_EQ(build_sandbox_environment(env, "/sandbox-home", false), base);
  // The bus address names the filter's socket inside the sandbox, never the host's bus.
  Env with_bus = base;
  with_bus["XDG_RUNTIME_DIR"] = "/run/u";
  with_bus["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/run/u/bus";
  EXPECT_EQ(build_sandbox_environment(env, "/sandbox-home", true), with_bus);

  const std::vector<std::pair<std::string, std::string>> bare = {{"SHELL", "/bin/sh"}};
  EXPECT_EQ(build_sandbox_environment(bare, "/h", true),
            (Env{{"HOME", "/h"}, {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}}));
}

TEST(FsPolicySandbox, TheHostsBusIsFoundForTheFilter) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Env env;
    std::optional<std::string> host;
    std::optional<std::string> inside;
  } cases[] = {
      {{{"DBUS_SESSION_BUS_ADDRESS", "unix:abstract=/tmp/dbus-x"}, {"XDG_RUNTIME_DIR", "/run/user/7"}},
       "unix:abstract=/tmp/dbus-x",
       "unix:path=/run/user/7/bus"},
      {{{"XDG_RUNTIME_DIR", "/run/my user"}}, "unix:path=/run/my%20user/bus", "unix:path=/run/my%20user/bus"},
      {{{"DBUS_SESSION_BUS_ADDRESS", ""}}, std::nullopt, std::nullopt},
      {{}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_session_bus_address(c.env), c.host);
    auto env = build_sandbox_environment(c.env, "/h", true);
    auto it = env.find("DBUS_SESSION_BUS_ADDRESS");
    EXPECT_EQ(it == env.end() ? std::nullopt : std::optional<std::string>(it->second), c.inside);
  }
}

// Unsets a variable for the life of the object.
class UnsetEnv {
 public:
  explicit UnsetEnv(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    ::unsetenv(name);
  }
  ~UnsetEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(FsPolicySandbox, SpecHoldsTheOtherRootsFlagsAndHome) {
  TempDir dir;
  fs::path ws = dir / "ws";
  auto c = context_for(ws, {{(dir / "ro").string(), RO}, {ws.string() + "/", RO}, {(dir / "rw").string(), RW}});
  c.execution.sandbox.network = config::SandboxNetworkMode::Disabled;
  c.execution.sandbox.session_bus = config::SessionBusPolicy::Deny;
  ScopedEnv sock("SSH_AUTH_SOCK", "/tmp/agent.sock");
  ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1");
  ScopedEnv home("HOME", "/home/from-env");

  auto spec = collect_shell_grant_paths(c, ws);
  ASSERT_TRUE(spec) << spec.error();
  EXPECT_EQ(spec->sandbox_dir, ws);
  EXPECT_EQ(spec->extra_roots, (std::vector<GrantRoot>{{dir / "ro", RO}, {dir / "rw", RW}}));
  EXPECT_FALSE(spec->network_allowed);
  EXPECT_FALSE(spec->session_bus_allowed);
  EXPECT_EQ(spec->environment.at("HOME"), "/home/from-env");
  EXPECT_TRUE(spec->environment.contains("PATH"));
  for (const auto& [name, value] : spec->environment)
    EXPECT_TRUE(name == "PATH" || name == "LANG" || name == "TERM" || name == "TZ" || name == "HOME" ||
                name.starts_with("LC_"))
        << name;

  c.execution.sandbox = {};
  UnsetEnv no_home("HOME");
  auto open = collect_shell_grant_paths(c, ws);
  ASSERT_TRUE(open) << open.error();
  EXPECT_TRUE(open->network_allowed);
  EXPECT_TRUE(open->session_bus_allowed);
  EXPECT_EQ(open->environment.at("HOME"), ws.string());
  EXPECT_EQ(open->environment.at("XDG_RUNTIME_DIR"), "/run/user/1");
  EXPECT_FALSE(open->environment.contains("SSH_AUTH_SOCK"));
  EXPECT_TRUE(open->host_session_bus);
  EXPECT_FALSE(spec->host_session_bus);
  // The workspace's own folder is read-only but for the agents' memory.
  EXPECT_EQ(open->fixed_access, (std::vector<GrantRoot>{{ws / ".vexa", RO}, {ws / ".vexa" / "memory", RW}}));
}

TEST(FsPolicySandbox, TheFolderOfTheWorkspacesAndTheAppHomeAreHidden) {
  TempDir dir;
  fs::path home = dir / "home";
  fs::path ws = home / ".vexa" / "workspaces" / "ws1";
  ScopedEnv env_home("HOME", home.string());
  ScopedEnv app_home("VEXA_HOME", (home / ".vexa").string());
  auto c = context_for(ws, {{home.string(), RO}});
  auto spec = collect_shell_grant_paths(c, ws);
  ASSERT_TRUE(spec) << spec.error();
  auto hidden = spec->hidden_dirs;
  EXPECT_NE(std::find(hidden.begin(), hidden.end(), home / ".vexa"), hidden.end());
  // The shielded parent folder follows the policy's home folder, looked up once per process.
  if (auto shielded = shielded_parent_folder(ws, policy_home_folder()))
    EXPECT_NE(std::find(hidden.begin(), hidden.end(), *shielded), hidden.end());
}

TEST(FsPolicyNotices, AppendsStampedNoticesToTheRun) {
  auto c = context_for(std::nullopt);
  std::int64_t before = now_ms();
  record_run_notice(c, RunNoticeKind::PathDenied, "Path /x is outside the agent's allowed filesystem grants");
  record_run_notice(c, RunNoticeKind::SandboxUnavailable, "no shell");
  std::int64_t after = now_ms();
  auto notices = c.shared->notices.copy();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].kind, RunNoticeKind::PathDenied);
  EXPECT_EQ(notices[0].message, "Path /x is outside the agent's allowed filesystem grants");
  EXPECT_EQ(notices[1].kind, RunNoticeKind::SandboxUnavailable);
  for (const auto& n : notices) {
    EXPECT_GE(n.timestamp, before);
    EXPECT_LE(n.timestamp, after);
  }

  ToolContext detached;
  record_run_notice(detached, RunNoticeKind::CommandDenied, "dropped");  // no lists: nothing to do, no crash
}

}  // namespace
}  // namespace fs_policy_test
}  // namespace vexa::assistant::tools
