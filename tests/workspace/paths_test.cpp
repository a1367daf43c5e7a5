/*
 * Checks how a workspace id or a relative path from a request becomes a real location on disk. The
 * first half registers workspaces with saved config files and resolves an id, then its root and
 * the settings of its default agent, read from the file. The second half works on a bare folder
 * tree and checks that a path is normalized, compared with the root, and followed through links
 * before it is accepted. Failures come back as results whose exact texts the tests compare.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "workspace/paths.hpp"
#include "config/templates.hpp"
#include "config/workspace_file.hpp"
#include "support/temp_dir.hpp"
#include "workspace_index/registry.hpp"

namespace vexa::workspace {
namespace paths_test {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// A registry over real workspace folders: each gets a config.json with its main agent.
struct Workspaces {
  TempDir dir;
  SharedWorkspaceRegistry reg;

  // Saves the config before registering it, since resolving a root needs both the entry and the
  // file. save_workspace_config returns an error when it fails, so an empty result means success.
  // The returned copy lets a test edit and save it again.
  config::WorkspaceConfig add(const std::string& id, std::int64_t updated_at) {
    auto cfg = config::new_workspace_config(id, "Title " + id, updated_at, "agent-" + id);
    fs::path root = dir / id;
    EXPECT_FALSE(config::save_workspace_config(root, cfg).has_value());
    upsert_workspace_entry(reg.registry, root, cfg);
    return cfg;
  }
  fs::path root(const std::string& id) { return dir / id; }
};

TEST(WorkspaceResolution, RequestedIdsPickTheWorkspace) {
  Workspaces ws;
  ws.add("newest", 300);
  ws.add("older", 200);
  // An absent, empty or blank request, or the word "default" after trimming, picks the newest
  // workspace; U+3000, the ideographic space, counts as blank too. The match is case-sensitive, so
  // "Default" is taken as an id. Unknown ids pass through unchanged: whether they exist is only
  // checked when the root is resolved.
  struct Case {
    std::optional<std::string> requested;
    std::string expected;
  } cases[] = {
      {std::nullopt, "newest"}, {"", "newest"},       {" \t\u3000", "newest"}, {"  default ", "newest"},
      {"Default", "Default"},   {" older ", "older"}, {"unknown", "unknown"},
  };
  for (const auto& c : cases) {
    auto id = resolve_workspace_id(ws.reg, c.requested);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, c.expected) << c.requested.value_or("<none>");
  }
  ws.add("default", 100);  // registered under "default" though last in order
  EXPECT_EQ(resolve_workspace_id(ws.reg, " default").value(), "default");
}

TEST(WorkspaceResolution, FailuresNameWhatIsMissing) {
  Workspaces ws;
  EXPECT_EQ(resolve_workspace_id(ws.reg, std::nullopt).error().text, "No workspace is available.");
  EXPECT_EQ(resolve_workspace_root(ws.reg, "default").error().text, "No workspace is available.");
  ws.add("a", 1);
  EXPECT_EQ(resolve_workspace_root(ws.reg, "nope").error().text, "Workspace not found: nope");
  // The registry still has its entry, so this error shows that the config file itself is looked
  // up.
  fs::remove(config::workspace_config_path(ws.root("a")));
  EXPECT_EQ(resolve_workspace_root(ws.reg, "a").error().text,
            "Workspace configuration not found: " + config::workspace_config_path(ws.root("a")).string());
}

TEST(WorkspaceResolution, ScopeFollowsTheDefaultAgent) {
  Workspaces ws;
  auto cfg = ws.add("w", 1);
  cfg.agents[0].provider_connection_ids = {"c1"};
  // The flag means disabled: a and c end up selected and b disabled, in the order of the config.
  cfg.agents[0].selected_mcp_servers = {{"a", false}, {"b", true}, {"c", false}};
  // The registry entry is not refreshed after this save, so the values expected below can only
  // come from the file.
  ASSERT_FALSE(config::save_workspace_config(ws.root("w"), cfg));

  auto s = resolve_workspace_root(ws.reg, "w");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->workspace_id, "w");
  EXPECT_EQ(s->kind, "general");
  EXPECT_EQ(s->title, "Title w");
  EXPECT_EQ(s->provider_connection_ids, std::vector<std::string>{"c1"});
  EXPECT_EQ(s->selected_mcp_server_ids, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(s->disabled_mcp_server_ids, std::vector<std::string>{"b"});
  // Not set by this test: the restricted shell, the tool scopes and the agent name are what
  // new_workspace_config gives the main agent.
  EXPECT_EQ(s->execution.shell.mode, config::ShellMode::Restricted);
  EXPECT_EQ(s->tool_scopes, (std::vector<std::string>{"fs", "web"}));
  EXPECT_EQ(s->agent_name, "Main");
  EXPECT_EQ(s->root_path, ws.root("w"));

  // No agent has this id, so the scope falls back: the workspace's preferred connection replaces
  // the agent's list, no MCP server is selected, and the shell is off while its default blocked
  // prefixes stay in place.
  cfg.default_agent_id = "nobody";
  cfg.preferred_provider_connection_id = "pref";
  ASSERT_FALSE(config::save_workspace_config(ws.root("w"), cfg));
  s = resolve_workspace_root(ws.reg, "w");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->provider_connection_ids, std::vector<std::string>{"pref"});
  EXPECT_TRUE(s->selected_mcp_server_ids.empty());
  EXPECT_FALSE(s->agent_name);
  EXPECT_EQ(s->execution.shell.mode, config::ShellMode::Off);
  EXPECT_TRUE(s->execution.shell.allowed_command_prefixes.empty());
  EXPECT_EQ(s->execution.shell.blocked_command_prefixes, config::default_blocked_command_prefixes());
  EXPECT_TRUE(s->execution.web.enabled);
  EXPECT_TRUE(s->execution.filesystem.extra_paths.empty());
}

TEST(WorkspaceResolution, PrepareCreatesTheMemoryFolderOnce) {
  Workspaces ws;
  ws.add("w", 1);
  auto root = prepare_workspace_root(ws.reg, "w");
  ASSERT_TRUE(root) << root.error();
  EXPECT_TRUE(fs::is_directory(*root / ".vexa/memory/journal"));
  // A second call over existing folders succeeds, so it can be repeated before every use.
  EXPECT_TRUE(ensure_agent_memory_dirs(*root));

  fs::path blocked = ws.dir / "blocked";
  fs::create_directories(blocked / ".vexa");
  // A regular file sits where the memory folder belongs, so the folder cannot be created. Only the
  // start of the error is compared, because the rest depends on the system.
  std::ofstream(blocked / ".vexa/memory") << "a file";
  auto st = ensure_agent_memory_dirs(blocked);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text.starts_with("Failed to prepare agent workspace " + blocked.string() + ": "))
      << st.error();
}

struct Root {
  TempDir dir;
  // Initialized from `dir`, which must therefore stay declared before it.
  fs::path root = dir / "ws";
  Root() {
    fs::create_directories(root / "notes");
    std::ofstream(root / "a.txt") << "a";
    // A sibling whose name begins with the root's name: comparing paths as plain text would take
    // ws2 for a part of ws.
    fs::create_directories(dir / "ws2");
    fs::create_directories(dir / "outside");
    std::ofstream(dir / "outside/secret.txt") << "s";
  }
};

TEST(WorkspacePaths, RelativePathsStayInsideTheRoot) {
  Root r;
  std::string outside = " is outside the workspace root";
  // Paths are normalized before the check, so "a/../../x" climbs out to x beside the root even
  // though no folder a exists. An absolute path is accepted when it lies inside the root, and the
  // target need not exist.
  struct Case {
    std::string rel;
    std::string expected;  // a path, or an error text
  } cases[] = {
      {"notes/../a.txt", (r.root / "a.txt").string()},
      {"./notes//b.txt", (r.root / "notes/b.txt").string()},
      {"", r.root.string()},
      {(r.root / "notes/c.txt").string(), (r.root / "notes/c.txt").string()},
      {"../x", "Path " + (r.dir / "x").string() + outside},
      {"a/../../x", "Path " + (r.dir / "x").string() + outside},
      {"/etc/passwd", "Path /etc/passwd" + outside},
      {"../ws2/x", "Path " + (r.dir / "ws2/x").string() + outside},
  };
  for (const auto& c : cases) {
    auto p = resolve_workspace_target_path(r.root, c.rel);
    EXPECT_EQ(p ? p->string() : p.error().text, c.expected) << c.rel;
  }
  // resolve_workspace_file asks for more than the target path does: the result must exist and must
  // not be a folder, which also rules out the root itself.
  EXPECT_EQ(resolve_workspace_file(r.root, "notes/../a.txt").value(), r.root / "a.txt");
  EXPECT_EQ(resolve_workspace_file(r.root, "").error().text, "Not a file: " + r.root.string());
  EXPECT_EQ(resolve_workspace_file(r.root, "notes").error().text, "Not a file: " + (r.root / "notes").string());
  EXPECT_EQ(resolve_workspace_file(r.root, "gone.txt").error().text,
            "File not found: " + (r.root / "gone.txt").string());
}

TEST(WorkspacePaths, LinksOutOfTheRootAreRefusedByTheirRealLocation) {
  Root r;
  fs::create_directory_symlink(r.dir / "outside", r.root / "out");
  fs::create_symlink(r.dir / "outside/secret.txt", r.root / "secret-link");
  // The target does not exist yet. The link must still be refused, because writing through it
  // would create a file outside the root.
  fs::create_symlink(r.dir / "outside/not-yet.txt", r.root / "dangling");
  fs::create_symlink(r.root / "a.txt", r.root / "inner-link");
  std::string outside = " is outside the workspace root";

  // The error names the link as requested, not the place it leads to.
  EXPECT_EQ(resolve_workspace_file(r.root, "secret-link").error().text,
            "Path " + (r.root / "secret-link").string() + outside);
  EXPECT_EQ(resolve_workspace_file(r.root, "out/secret.txt").error().text,
            "Path " + (r.root / "out/secret.txt").string() + outside);
  // Neither new nor file.txt exists, so the part that does exist, the link `out`, has to decide.
  EXPECT_FALSE(resolve_workspace_target_path(r.root, "out/new/file.txt"));
  EXPECT_FALSE(resolve_workspace_target_path(r.root, "dangling"));
  // A link that stays inside is accepted, and the path returned is the link's own, not its
  // target's.
  EXPECT_EQ(resolve_workspace_file(r.root, "inner-link").value(), r.root / "inner-link");
  EXPECT_EQ(resolve_workspace_target_path(r.root, "notes/new/deeper.txt").value(), r.root / "notes/new/deeper.txt");

  // A root reached through a link of its own is still the root.
  fs::create_directory_symlink(r.root, r.dir / "root-link");
  // Root and file are compared by their real locations, while the result keeps the spelling of the
  // root it was given.
  EXPECT_EQ(resolve_workspace_file(r.dir / "root-link", "a.txt").value(), r.dir / "root-link/a.txt");
}

TEST(WorkspacePaths, ProtectedFirstComponents) {
  // Only the first component counts, and its case matters. An empty path, or one starting with
  // ".", ".." or "/", is protected as well since it begins with no ordinary name, whereas a name
  // of invalid UTF-8 is simply not protected.
  struct Case {
    std::string rel;
    bool protected_;
  } cases[] = {
      {"node_modules/x", true},
      {".git", true},
      {"", true},
      {"./a", true},
      {"../a", true},
      {"/abs", true},
      {".vexa/config.json", true},
      {"Node_modules", false},
      {"src/node_modules", false},
      {"notes.txt", false},
      {"\xff\xfe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_protected_workspace_name(c.rel), c.protected_) << c.rel;
}

TEST(WorkspacePaths, RelativeSlashPath) {
  EXPECT_EQ(relative_slash_path("/w/root/a/b.txt", "/w/root").value(), "a/b.txt");
  EXPECT_EQ(relative_slash_path("/w/root/", "/w/root").value(), "");
  // Whole components are compared, so /w/rooted is not inside /w/root.
  EXPECT_EQ(relative_slash_path("/w/rooted/a", "/w/root").error().text,
            "Path /w/rooted/a is outside the workspace root");
  EXPECT_EQ(relative_slash_path("/w/root/\xff", "/w/root").error().text, "Path /w/root/\xff is not valid UTF-8");
}

}  // namespace
}  // namespace paths_test
}  // namespace vexa::workspace
