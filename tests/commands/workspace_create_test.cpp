/*
 * Drives the workspace_create command and checks its effects in three places: the folder on disk,
 * the stored configuration and the shared registry. Every test builds its own WorkspaceApp, sets
 * directories or connections on it, then calls create() or, for refusals, call_error(). The
 * returned id leads back to the folder through root_of and to the configuration through config_of.
 * Refusal tests also check that no folder was left behind.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <shared_mutex>

#include "commands/workspace_fixture.hpp"
#include "db/helpers.hpp"
#include "db/open.hpp"
#include "workspace_index/registry.hpp"

namespace vexa {
namespace workspace_create_test {
namespace {
namespace fs = std::filesystem;
using testing::WorkspaceApp;

TEST(WorkspaceCreate, MakesFolderConfigurationDatabaseAndManager) {
  WorkspaceApp app;
  std::string id = app.create();
  fs::path root = app.root_of(id);
  EXPECT_TRUE(fs::is_directory(root / ".vexa/memory/journal"));
  EXPECT_TRUE(fs::is_regular_file(root / ".vexa/data.sqlite"));
  struct stat st;
  // An ASSERT, because st holds no meaningful value if stat fails.
  ASSERT_EQ(::stat((root / ".vexa").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: full access for the owner, none
  // for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto cfg = app.config_of(id);
  EXPECT_EQ(cfg.id, id);
  EXPECT_EQ(cfg.title, "New Workspace");
  EXPECT_EQ(cfg.created_at, cfg.updated_at);
  EXPECT_FALSE(cfg.preferred_provider_connection_id);
  EXPECT_FALSE(cfg.schedule.enabled);
  ASSERT_EQ(cfg.agents.size(), 1u);
  const auto& manager = cfg.agents[0];
  EXPECT_EQ(manager.id, cfg.default_agent_id);
  EXPECT_NE(manager.id, id);
  EXPECT_EQ(manager.name, "Main");
  EXPECT_TRUE(manager.enabled);
  EXPECT_TRUE(manager.provider_connection_ids.empty());
  EXPECT_EQ(manager.execution.shell.mode, config::ShellMode::Restricted);
  EXPECT_TRUE(manager.execution.web.enabled);
  EXPECT_EQ(manager.execution.shell.allowed_command_prefixes.size(), 26u);

  auto& shared = *app.state().workspace_registry;
  // The registry is shared state, so the shared lock is held to the end of the test, covering the
  // reads of both entries and pools.
  std::shared_lock lock(shared.lock);
  ASSERT_TRUE(shared.registry.entries.contains(id));
  EXPECT_EQ(shared.registry.entries.at(id).root, root);
  ASSERT_TRUE(shared.registry.pools.contains(id));
  EXPECT_EQ(shared.registry.pools.at(id)->path(), db::workspace_db_path(root));
}

TEST(WorkspaceCreate, TitlesAreStoredAsGiven) {
  WorkspaceApp app;
  struct Case {
    std::string body;
    std::string title;
  } cases[] = {
      {R"({"title":null})", "New Workspace"},
      {R"({"title":""})", ""},
      {R"({"title":"   "})", "   "},
      {R"({"title":")" + std::string(300, 't') + R"("})", std::string(300, 't')},
  };
  // Only null falls back to the default title; an empty or blank string is kept, and 300
  // characters are neither cut nor refused.
  for (const auto& c : cases) EXPECT_EQ(app.config_of(app.create(c.body)).title, c.title) << c.body;
  EXPECT_TRUE(app.call_error("workspace_create", R"({"title":7})").starts_with("invalid args `title`"));
}

TEST(WorkspaceCreate, NeedsExactlyOneWorkspaceDirectory) {
  WorkspaceApp app;
  // Tries no directory, then two. The first element spells out its type so that the list's element
  // type can be deduced.
  for (std::vector<std::string> dirs :
       {std::vector<std::string>{}, {(app.dir() / "one").string(), (app.dir() / "two").string()}}) {
    app.set_workspace_dirs(dirs);
    EXPECT_EQ(app.call_error("workspace_create"), "Workspace directory must be selected.");
  }
  EXPECT_FALSE(fs::exists(app.dir() / "one"));
  EXPECT_FALSE(fs::exists(app.workspaces_dir()));

  // A configured directory that does not exist yet is made with the workspace.
  app.set_workspace_dirs({(app.dir() / "new/deeper").string()});
  std::string id = app.create();
  EXPECT_TRUE(fs::is_regular_file(app.dir() / "new/deeper" / id / ".vexa/config.json"));
}

// A relative entry names a folder below wherever vexa happens to run: refused by name, and
// nothing is made below the working folder; at start-up it is skipped with a warning.
TEST(WorkspaceCreate, ARelativeWorkspaceDirectoryIsRefusedByName) {
  WorkspaceApp app;
  fs::path cwd = app.dir() / "cwd";
  fs::create_directories(cwd);
  fs::path before = fs::current_path();
  // Relative entries resolve against the working folder, so a folder made by mistake would show up
  // in the empty cwd.
  fs::current_path(cwd);
  // The working folder belongs to the whole process, so the destructor restores it even when an
  // ASSERT returns early, and before app is destroyed.
  struct Back {
    fs::path to;
    ~Back() { fs::current_path(to); }
  } back{before};

  for (std::string entry : {"~user/x", "a/~/b", "relative", ""}) {
    app.set_workspace_dirs({entry});
    EXPECT_EQ(app.call_error("workspace_create"),
              "Workspace directory must be an absolute path or start with ~/: " + entry);
  }
  EXPECT_TRUE(fs::is_empty(cwd));

  testing::LogCapture logs({"vexa_lib::workspace_index"});
  app.set_workspace_dirs({"~user/x", app.workspaces_dir().string()});
  // The absolute directory exists but is empty, so the scan finds no entries and the one log line
  // comes from the relative entry.
  fs::create_directories(app.workspaces_dir());
  auto scanned = scan_workspace_dirs(app.state().config->snapshot());
  EXPECT_TRUE(scanned.entries.empty());
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0],
            "Skipping a workspace dir: Workspace directory must be an absolute path or start with ~/: ~user/x");
  EXPECT_TRUE(fs::is_empty(cwd));
}

// A comes first but is disabled, so B is chosen over C by order, for both the workspace and its
// manager.
TEST(WorkspaceCreate, TakesTheFirstEnabledConnection) {
  WorkspaceApp app;
  app.add_connection("A", false);
  app.add_connection("B", true);
  app.add_connection("C", true);
  auto cfg = app.config_of(app.create());
  EXPECT_EQ(cfg.preferred_provider_connection_id, "B");
  EXPECT_EQ(cfg.agents[0].provider_connection_ids, std::vector<std::string>{"B"});
}

TEST(WorkspaceCreate, AFolderThatCannotBeMadeIsReported) {
  WorkspaceApp app;
  // A regular file stands where the parent directory should be; the temporary stream closes it at
  // the end of this statement.
  std::ofstream(app.dir() / "file") << "x";
  app.set_workspace_dirs({(app.dir() / "file").string()});
  EXPECT_TRUE(app.call_error("workspace_create").starts_with("Failed to create workspace directory: "));
}

}  // namespace
}  // namespace workspace_create_test
}  // namespace vexa
