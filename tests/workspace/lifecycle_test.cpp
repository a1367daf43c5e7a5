// Forking and deleting workspaces on real folders and databases.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>

#include "agents/scheduler/schedule_table.hpp"
#include "assistant/decisions/pending_requests.hpp"
#include "commands/workspace_fixture.hpp"
#include "db/connection.hpp"
#include "platform/bridge/wire.hpp"
#include "support/deep_tree.hpp"
#include "support/own_namespace.hpp"
#include "util/fs.hpp"
#include "util/runtime.hpp"
#include "workspace/lifecycle.hpp"
#include "workspace/list.hpp"
#include "workspace_index/leftovers.hpp"
#include "workspace_index/registry.hpp"

namespace vexa {
namespace lifecycle_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::WorkspaceApp;

// Makes missing parent folders first, since ofstream does not, and replaces a file that already
// exists.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// A file that cannot be read gives "<missing>", so a comparison with the expected text fails with
// a readable message.
std::string text_of(const fs::path& p) { return read_file(p).value_or("<missing>"); }

// SQLite answers a healthy database with the single row "ok". Any failure on the way returns its
// own text instead, so comparing with "ok" covers opening, preparing and reading too.
std::string integrity(const fs::path& db_file) {
  auto c = db::Connection::open(db_file);
  if (!c) return c.error().text;
  auto st = c->prepare("PRAGMA integrity_check");
  if (!st) return st.error().text;
  auto more = st->step();
  if (!more) return more.error().text;
  auto text = st->row().text(0);
  return text ? *text : text.error().text;
}

// Each test gets an app of its own with one workspace in it. The root is looked up at the start
// because the deletion tests still examine that path once the workspace is gone. The backticks in
// the title show up again in the fork's note and in its default title.
struct Lifecycle : ::testing::Test {
  WorkspaceApp app;
  std::string ws;
  fs::path root;
  Lifecycle() {
    ws = app.create(R"({"title":"Notes `x`"})");
    root = app.root_of(ws);
  }
  // Runs the fork to its end on the app's runtime and hands back the Result, for tests that expect
  // a refusal.
  Result<std::string> try_fork(std::string id, std::optional<std::string> title = {},
                               std::optional<std::string> prompt = {}) {
    workspace::WorkspaceForkRequest req{std::move(id), std::move(title), std::move(prompt)};
    return testing::run_sync(app.runtime(), workspace::fork_workspace(app.state(), std::move(req)));
  }
  // Uses EXPECT because ASSERT returns without a value and so needs a void function. A failed fork
  // is reported here and gives an empty id.
  std::string fork(std::optional<std::string> title = {}, std::optional<std::string> prompt = {}) {
    auto made = try_fork(ws, std::move(title), std::move(prompt));
    EXPECT_TRUE(made) << made.error().text;
    return made.value_or("");
  }
  Result<void> remove(std::string id, workspace::ForgetAgentSchedules forget = {}) {
    return testing::run_sync(app.runtime(), workspace::delete_workspace(app.state(), std::move(id), std::move(forget)));
  }
  std::vector<std::string> listed() {
    std::vector<std::string> ids;
    for (const auto& item :
         testing::run_sync(app.runtime(), workspace::list_workspaces(app.state().workspace_registry, {})))
      ids.push_back(item.id);
    return ids;
  }
  // Fills both maps the way one open request would, so a deletion has a request and a count to
  // clear.
  void add_pending_grant() {
    auto pending = app.state().pending_path_grants;
    pending->requests.emplace("req-1", assistant::decisions::PendingPathGrants::Entry{"run-1", {}, ws, {}});
    pending->counts[ws] = 1;
  }
  bool grants_pending() { return !app.state().pending_path_grants->requests.empty(); }
  // Whether the workspace's folder lies aside under a deleted workspace's name.
  bool moved_aside() const {
    for (const auto& e : fs::directory_iterator(app.workspaces_dir())) {
      std::string name = e.path().filename().string();
      // Both conditions are needed: the prefix ties the folder to this workspace, so what another
      // deletion left does not count.
      if (is_deleted_workspace_name(name) && name.starts_with("." + ws)) return true;
    }
    return false;
  }
};

using WorkspaceFork = Lifecycle;
using WorkspaceDelete = Lifecycle;

// Its folder is bound onto itself in a mount namespace of the test's own.
const testing::OwnMountTests kOwnMounts{"WorkspaceDelete.AFolderThatCannotBeMovedAwayLeavesTheWorkspaceWhole"};

// A callback that only notes it was called, with which agents.
workspace::ForgetAgentSchedules note_into(std::vector<std::string>& given, int& calls) {
  // The task reads its captures through the lambda object, and those refer to the test's locals.
  // Both must live until the task ends, which holds because `remove` waits for the deletion.
  return [&given, &calls](std::vector<std::string> agents) -> rt::Task<void> {
    ++calls;
    given = std::move(agents);
    co_return;
  };
}

TEST_F(WorkspaceFork, TheTreeIsCopiedWithoutDatabaseConfigImagesOrLinks) {
  put(root / "docs" / "a.txt", "alpha");
  // This file and the images folder below share their names with things left out of .vexa, but lie
  // outside it: they must be copied.
  put(root / "config.json", "{\"mine\":1}");
  put(root / "src" / "images" / "logo.svg", "<svg/>");
  put(root / ".vexa" / "memory" / "notes.md", "remember");
  // An earlier note in the source, which the fork must replace in the copy and leave alone in the
  // source.
  put(root / ".vexa" / "memory" / "fork.md", "old note");
  put(root / ".vexa" / "images" / "i.png", "png");
  put(root / ".vexa" / "config.json.tmp", "tmp");
  put(root / ".vexa" / "skills.txt", "kept");
  fs::create_directories(root / "empty");
  // One link points inside the workspace and one outside. Neither may appear in the copy, whatever
  // its target.
  fs::create_symlink(root / "docs", root / "link-to-docs");
  fs::create_symlink("/etc/passwd", root / "docs" / "outside");
  app.exec(ws, "CREATE TABLE marker(x); INSERT INTO marker VALUES (1);");

  // The blanks around the prompt must be gone from the note, which is checked to end in "carry
  // on".
  std::string id = fork(std::nullopt, "  carry on  ");
  fs::path copy = app.root_of(id);
  EXPECT_EQ(text_of(copy / "docs" / "a.txt"), "alpha");
  EXPECT_EQ(text_of(copy / "config.json"), "{\"mine\":1}");
  EXPECT_EQ(text_of(copy / "src" / "images" / "logo.svg"), "<svg/>");
  EXPECT_EQ(text_of(copy / ".vexa" / "memory" / "notes.md"), "remember");
  EXPECT_EQ(text_of(copy / ".vexa" / "skills.txt"), "kept");
  EXPECT_TRUE(fs::is_directory(copy / "empty"));
  EXPECT_TRUE(fs::is_empty(copy / "empty"));
  // symlink_status looks at the link itself. A plain exists follows it, and would miss a copied
  // link whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(copy / "link-to-docs")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(copy / "docs" / "outside")));
  EXPECT_FALSE(fs::exists(copy / ".vexa" / "images"));
  EXPECT_FALSE(fs::exists(copy / ".vexa" / "config.json.tmp"));

  // A fresh database: the source's table is not in it.
  EXPECT_EQ(integrity(copy / ".vexa" / "data.sqlite"), "ok");
  auto c = db::Connection::open(copy / ".vexa" / "data.sqlite");
  ASSERT_TRUE(c);
  // A query on a table that does not exist fails, so a false result shows the marker was not
  // carried over.
  EXPECT_FALSE(c->exec("SELECT * FROM marker"));

  std::string note = text_of(copy / ".vexa" / "memory" / "fork.md");
  // rfind from position 0 matches at the start or not at all. The expected text stops at "at "
  // because the time that follows differs from run to run.
  EXPECT_EQ(note.rfind("# Fork Context\n\nThis workspace was forked from `Notes `x`` (`" + ws + "`) at ", 0), 0u)
      << note;
  EXPECT_NE(note.find("The new workspace id is `" + id + "`."), std::string::npos);
  EXPECT_TRUE(note.ends_with("\n## Fork Prompt\n\ncarry on\n")) << note;
  EXPECT_EQ(text_of(root / ".vexa" / "memory" / "fork.md"), "old note");
}

TEST_F(WorkspaceFork, TheConfigurationGetsNewIdsAndAQuietSchedule) {
  // A second agent, so that the pairing of copies with sources below covers more than one.
  std::string helper = app.call_json("workspace_create_agent",
                                     json{{"request", {{"workspaceId", ws}, {"name", "Helper"}}}}.dump())["id"];
  app.edit(ws, [&](config::WorkspaceConfig& c) {
    // An id that no agent has, so the fork cannot simply map the old default to its copy.
    c.default_agent_id = "nobody";
    // Each of these is set to something other than what the fork must hold, so a plain copy of the
    // schedule would fail the checks.
    c.schedule.enabled = true;
    c.schedule.paused = true;
    c.schedule.next_run_at_unix_ms = 123;
    c.schedule.kind = config::CronSchedule{"0 9 * * *", "UTC"};
  });
  auto source = app.config_of(ws);
  // The title must come out trimmed, and a prompt of blanks counts as none: the note then has no
  // prompt section.
  std::string id = fork("  Branch  ", "   ");
  auto cfg = app.config_of(id);
  EXPECT_EQ(cfg.id, id);
  EXPECT_EQ(cfg.title, "Branch");
  ASSERT_EQ(cfg.agents.size(), 2u);
  // Pairs the agents by position, so the copies must also keep the source's order.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_NE(cfg.agents[i].id, source.agents[i].id);
    EXPECT_EQ(cfg.agents[i].name, source.agents[i].name);
  }
  // No agent bore the default id: the copy of the first agent manages the fork.
  EXPECT_EQ(cfg.default_agent_id, cfg.agents[0].id);
  EXPECT_FALSE(cfg.schedule.enabled);
  EXPECT_FALSE(cfg.schedule.paused);
  EXPECT_FALSE(cfg.schedule.next_run_at_unix_ms);
  // The kind of schedule survives although it is switched off. std::get throws if the fork holds
  // another kind.
  EXPECT_EQ(std::get<config::CronSchedule>(cfg.schedule.kind).expression, "0 9 * * *");
  EXPECT_EQ(text_of(app.root_of(id) / ".vexa" / "memory" / "fork.md").find("## Fork Prompt"), std::string::npos);
  EXPECT_EQ(app.config_of(ws).agents.size(), 2u);  // the source keeps its agents

  std::string plain = fork();
  EXPECT_EQ(app.config_of(plain).title, "Notes `x` (Fork)");
  (void)helper;
}

TEST_F(WorkspaceFork, RefusesASourceWithoutAgentsAndADestinationInsideItsSource) {
  app.edit(ws, [](config::WorkspaceConfig& c) { c.agents.clear(); });
  // Counts the entries on disk, so a destination folder made before the refusal would show.
  auto before = std::distance(fs::directory_iterator(app.workspaces_dir()), fs::directory_iterator());
  auto refused = try_fork(ws);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Source workspace has no agents to fork");
  EXPECT_EQ(std::distance(fs::directory_iterator(app.workspaces_dir()), fs::directory_iterator()), before);

  // A workspace whose folder holds the workspace directory itself.
  std::string outer = app.create();
  // Switched after the outer workspace is made, so the place for new workspaces lies within the
  // source. A copy made there would walk into its own output.
  app.set_workspace_dirs({(app.root_of(outer) / "nested").string()});
  fs::create_directories(app.root_of(outer) / "nested");
  auto inside = try_fork(outer);
  ASSERT_FALSE(inside);
  EXPECT_TRUE(inside.error().text.starts_with("Cannot fork a workspace into a folder inside itself")) << inside.error();
  EXPECT_TRUE(fs::is_empty(app.root_of(outer) / "nested"));
}

TEST_F(WorkspaceFork, ALargeWorkspaceForksWholeAndLeavesTheSourceAsItWas) {
  for (int d = 0; d < 100; ++d)
    for (int f = 0; f < 100; ++f)
      put(root / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".txt"), std::to_string(d * 100 + f));
  // About 100 MB of rows in the source's database.
  app.exec(ws,
           "CREATE TABLE bulk(b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1600) "
           "INSERT INTO bulk SELECT randomblob(65536) FROM n;");
  auto source_db = fs::file_size(root / ".vexa" / "data.sqlite");
  EXPECT_GT(source_db, 100u * 1000 * 1000);

  std::string id = fork();
  fs::path copy = app.root_of(id);
  std::size_t files = 0;
  // Counts .txt files alone, which leaves out the database, the configuration and the fork's note:
  // 100 folders of 100 files give 10000.
  for (auto it = fs::recursive_directory_iterator(copy); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file() && it->path().extension() == ".txt") ++files;
  EXPECT_EQ(files, 10000u);
  // Each file holds d * 100 + f, so folder 42 and file 7 give 4207. A file copied to the wrong
  // place would show another number.
  EXPECT_EQ(text_of(copy / "d42" / "f7.txt"), "4207");
  EXPECT_TRUE(fs::exists(copy / ".vexa" / "memory" / "fork.md"));
  EXPECT_EQ(integrity(copy / ".vexa" / "data.sqlite"), "ok");
  // Far below the source's size: the bulk rows did not come along.
  EXPECT_LT(fs::file_size(copy / ".vexa" / "data.sqlite"), 10u * 1000 * 1000);
  EXPECT_EQ(fs::file_size(root / ".vexa" / "data.sqlite"), source_db);
  EXPECT_FALSE(fs::exists(root / ".vexa" / "memory" / "fork.md"));
  EXPECT_EQ(integrity(root / ".vexa" / "data.sqlite"), "ok");
}

// A fork that fails part way leaves no folder and no workspace, now or after a restart.
TEST_F(WorkspaceFork, AFailedForkLeavesNothingToListNowOrAfterARestart) {
  put(root / "docs" / "a.txt", "alpha");
  testing::RemovedAtEnd chain{root / "deep"};
  struct Case {
    std::string what;
    std::function<bool()> arrange;  // false: the case cannot be made here
    std::string error_part;
  } cases[] = {
      // Root reads every file whatever its mode: an ordinary user's case only.
      {"an unreadable file",
       [&] {
         // A file with no permissions stops the copy part way for an ordinary user. For root the
         // case is reported as impossible, since the read would succeed.
         put(root / "docs" / "secret.txt", "s");
         fs::permissions(root / "docs" / "secret.txt", fs::perms::none);
         return ::geteuid() != 0;
       },
       "Failed to copy "},
      {"folders nested too deep", [&] { return testing::make_deep_chain(root / "deep", 300); },
       "folders nest deeper than 256 levels"},
  };
  // Lists names straight from the disk, hidden ones included, so a half-made fork shows up even
  // where the app would not list it.
  auto folders = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(app.workspaces_dir())) out.insert(e.path().filename().string());
    return out;
  };
  // Scans the folders afresh, as a start does, instead of asking the registry of the running app.
  auto scanned = [&] {
    std::set<std::string> out;
    for (const auto& [id, e] : scan_workspace_dirs(app.state().config->snapshot()).entries) out.insert(id);
    return out;
  };
  for (const auto& c : cases) {
    bool made = c.arrange();
    fs::permissions(root / "docs", fs::perms::owner_all, fs::perm_options::add);
    if (!made) {
      // Printed rather than GTEST_SKIP, which would leave the test and drop the cases still to
      // come.
      std::printf("[ skipped ] %s: not possible as this user\n", c.what.c_str());
      fs::remove(root / "docs" / "secret.txt");
      continue;
    }
    auto before = folders();
    auto before_listed = listed();
    auto failed = try_fork(ws);
    ASSERT_FALSE(failed) << c.what;
    // The message is cut to 300 characters because one that names a path hundreds of folders deep
    // would flood the output.
    EXPECT_NE(failed.error().text.find(c.error_part), std::string::npos)
        << c.what << ": " << failed.error().text.substr(0, 300);
    EXPECT_EQ(folders(), before) << c.what;
    EXPECT_EQ(listed(), before_listed) << c.what;
    EXPECT_EQ(scanned(), (std::set<std::string>{ws})) << c.what;
    // Undoes this case so the next one fails for its own reason. Removing a file needs rights on
    // its folder, not on the file, so its mode is no obstacle.
    fs::remove(root / "docs" / "secret.txt");
    (void)vexa::remove_tree(root / "deep");
  }
}

// ------------------------------------------------------------------ deletion

// The refusals as the delete command answers them on the wire: nothing is deleted.
TEST_F(WorkspaceDelete, RefusesBlankDefaultAndUnknownIdsWithTheirKind) {
  // Gives the last case a near miss: a real id with one letter added and blanks around it. The
  // answer must name the trimmed id and must not match by prefix.
  std::string other = app.create();
  struct Case {
    std::string id;
    std::string kind;
    std::string error;
  } cases[] = {
      {"", "invalid_input", "A workspace id is required to delete a workspace."},
      {" \t ", "invalid_input", "A workspace id is required to delete a workspace."},
      {"default", "invalid_input", "Workspace default not found: deleting needs the workspace's own id."},
      {"no-such-workspace", "not_found", "Workspace no-such-workspace not found"},
      {" " + other + "x ", "not_found", "Workspace " + other + "x not found"},
  };
  for (const auto& c : cases) {
    auto out = app.call("workspace_delete", json{{"workspaceId", c.id}}.dump());
    EXPECT_FALSE(out.ok) << c.id;
    // Compared as parsed JSON, so the order of the keys does not matter.
    EXPECT_EQ(json::parse(platform::error_body(out.json, out.error_kind)), (json{{"error", c.error}, {"kind", c.kind}}))
        << "'" << c.id << "'";
  }
  EXPECT_TRUE(fs::exists(app.root_of(ws)));
  EXPECT_TRUE(fs::exists(app.root_of(other)));
  EXPECT_EQ(listed().size(), 2u);
}

TEST_F(WorkspaceDelete, IsRefusedWhileARunIsActive) {
  std::string sid = app.call_json("workspace_get_or_create_session", json{{"workspaceId", ws}}.dump())["session"]["id"];
  // The row is written directly, so the run counts as active without anything executing. Status
  // and trigger carry double quotes inside the SQL quotes because the columns hold JSON strings.
  app.exec(ws,
           "INSERT INTO assistant_runs (id, session_id, status, trigger, connection_id, protocol_id, model_id, "
           "started_at) VALUES ('r1', '" +
               sid + "', '\"running\"', '\"user_message\"', 'c', 'p', 'm', 1)");
  std::vector<std::string> given;
  int calls = 0;
  auto refused = remove(ws, note_into(given, calls));
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error(),
      Error(ErrorKind::Refused,
            "Workspace " + ws + " has an active run. Cancel or wait for it to finish before deleting the workspace."));
  // The refusal must come before the schedules are touched, or a workspace that stays would stop
  // running on time.
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(fs::exists(app.root_of(ws)));
}

// The schedules are forgotten once the folder is aside and the workspace unregistered, and
// before its folder is removed and its cards dropped.
TEST_F(WorkspaceDelete, RemovesTheFolderTheScheduleAndPendingRequestsInOrder) {
  std::string keep = app.create();
  add_pending_grant();
  std::vector<std::string> agents;
  // Read before the deletion, since the configuration goes with the folder.
  for (const auto& a : app.config_of(ws).agents) agents.push_back(a.id);
  int calls = 0;
  std::vector<std::string> given;
  bool aside = false, unregistered = false, cards_kept = false;
  // The order can be seen only from inside the callback: once the deletion returns, the folder,
  // the entry and the cards are all gone. Each flag records the state at that moment for the
  // checks below.
  auto forget = [&](std::vector<std::string> ids) -> rt::Task<void> {
    ++calls;
    given = std::move(ids);
    // Asks for both halves of the move: the old path is gone and the folder exists under its
    // deleted name.
    aside = !fs::exists(root) && moved_aside();
    unregistered = !find_workspace_entry(*app.state().workspace_registry, ws);
    cards_kept = grants_pending();
    co_return;
  };

  auto removed = remove(ws, forget);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(given, agents);
  EXPECT_TRUE(aside);
  EXPECT_TRUE(unregistered);
  EXPECT_TRUE(cards_kept);
  EXPECT_FALSE(fs::exists(root));
  // The folder set aside during the callback must be gone too, not just the original path.
  EXPECT_FALSE(moved_aside());
  EXPECT_TRUE(fs::exists(app.root_of(keep)));
  EXPECT_FALSE(grants_pending());
  // The entry itself must be erased; a count left at 0 would fail here.
  EXPECT_EQ(app.state().pending_path_grants->counts.count(ws), 0u);
  EXPECT_EQ(listed(), std::vector<std::string>{keep});

  auto again = remove(ws);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), Error(ErrorKind::NotFound, "Workspace " + ws + " not found"));
}

// The command hands the service the scheduler: a deleted workspace runs no more.
TEST_F(WorkspaceDelete, TheDeleteCommandTakesTheWorkspaceOutOfTheSchedule) {
  // A copy: the schedule is switched on here and entered in the table directly, without a change
  // to the configuration on disk.
  auto cfg = app.config_of(ws);
  auto& table = *app.state().schedule_table;
  cfg.schedule.enabled = true;
  cfg.schedule.kind = config::IntervalSchedule{5};
  agents::schedule_workspace_automation(table, cfg);
  // Makes sure there is something to remove, or the check after the deletion would pass on a table
  // that was empty all along.
  ASSERT_FALSE(table.instances.empty());
  EXPECT_TRUE(app.call("workspace_delete", json{{"workspaceId", ws}}.dump()).ok);
  EXPECT_TRUE(table.instances.empty());
  EXPECT_FALSE(table.registered_agents.contains(cfg.default_agent_id));
}

// A workspace whose folder the user deleted on disk while VEXA runs: removing it from VEXA
// as well works, and takes its cards with it.
TEST_F(WorkspaceDelete, AWorkspaceWhoseFolderIsAlreadyGoneCanBeDeleted) {
  std::string keep = app.create();
  ASSERT_TRUE(app.call("workspace_get_snapshot", json{{"workspaceId", ws}}.dump()).ok);  // its database open
  add_pending_grant();
  fs::remove_all(root);

  std::vector<std::string> given;
  int calls = 0;
  // Succeeds where deleting a workspace a second time answers not found: here the folder is gone
  // but VEXA has not yet let go of the workspace.
  auto removed = remove(ws, note_into(given, calls));
  EXPECT_TRUE(removed) << removed.error();
  EXPECT_EQ(calls, 0);  // no configuration left to name its agents
  EXPECT_FALSE(grants_pending());
  EXPECT_EQ(listed(), std::vector<std::string>{keep});
  EXPECT_FALSE(fs::exists(root));
}

// A folder that cannot leave its place (a mount point here) is not deleted in part: the
// workspace stays whole, listed and scheduled.
TEST_F(WorkspaceDelete, AFolderThatCannotBeMovedAwayLeavesTheWorkspaceWhole) {
  put(root / "notes.md", "kept");
  // Binding the folder onto itself makes it a mount point, which Linux refuses to rename, while
  // its files stay readable as before.
  if (::mount(root.c_str(), root.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "a bind mount is not permitted here: " << testing::mount_refusal(errno);
  // Unmounts on each way out, a failed ASSERT included, and before the fixture is torn down,
  // because locals go first. MNT_DETACH works even while files below, such as the open database,
  // are in use.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{root};
  add_pending_grant();

  std::vector<std::string> given;
  int calls = 0;
  auto refused = remove(ws, note_into(given, calls));
  ASSERT_FALSE(refused);
  // Compares the start alone, because the reason that follows the path is not fixed here.
  EXPECT_TRUE(refused.error().text.starts_with("Failed to delete workspace directory " + root.string() + ": "))
      << refused.error();
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(grants_pending());
  EXPECT_EQ(text_of(root / "notes.md"), "kept");
  EXPECT_EQ(listed(), std::vector<std::string>{ws});
  // The workspace must still answer, which shows that the failed deletion left it usable and not
  // merely listed.
  EXPECT_TRUE(app.call("workspace_get_snapshot", json{{"workspaceId", ws}}.dump()).ok);
}

// What a deletion moved aside and could not remove is removed by the next start.
TEST_F(WorkspaceDelete, WhatADeletionLeftIsRemovedAtTheNextStart) {
  // Stands in for an interrupted deletion: the folder gets the name a deletion would give it,
  // while the workspace itself stays in place.
  auto left = deleted_workspace_path(root);
  put(left / ".vexa" / "config.json", "{}");
  // Hidden as well but not named like a deletion, so it shows that the clean-up goes by the full
  // name and not by the leading dot.
  put(root.parent_path() / ".not-a-deletion" / "keep", "kept");
  // The scan does the removing itself, so no other step of a start is needed here.
  auto reg = scan_workspace_dirs(app.state().config->snapshot());
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(root.parent_path() / ".not-a-deletion" / "keep"));
  EXPECT_TRUE(reg.entries.contains(ws));
}

}  // namespace
}  // namespace lifecycle_test
}  // namespace vexa
