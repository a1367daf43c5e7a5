/*
 * Runs the session commands for creating, reading, listing, paging and deleting against workspaces
 * with their own databases and folders. Where the commands cannot bring about a state, a test
 * writes rows with SQL or changes files on disk, then returns to the commands to see the effect. A
 * session lives in the database of one workspace, so finding it by id alone means looking through
 * the workspaces in registry order. Several tests therefore read that order first and place their
 * sessions by it. Error texts are compared whole, so their wording is part of what is fixed here.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <shared_mutex>

#include "assistant/images/image_store.hpp"
#include "commands/assistant_fixture.hpp"
#include "workspace_index/db_cache.hpp"

namespace vexa {
namespace assistant_sessions_test {
namespace {
using nlohmann::json;
using testing::AssistantApp;
namespace fs = std::filesystem;

// A command that succeeded is recorded as a failure with its answer. If that answer is not a JSON
// string, the conversion then throws and ends the test.
std::string error_of(const CommandOutcome& out) {
  EXPECT_FALSE(out.ok) << out.json;
  return json::parse(out.json).get<std::string>();
}

json create_request(const json& request) { return json{{"request", request}}; }

// The list is copied while the shared lock is held, so the caller can use it after the lock is
// gone.
std::vector<std::string> workspace_order(AssistantApp& app) {
  std::shared_lock lock(app.state().workspace_registry->lock);
  return app.state().workspace_registry->registry.order;
}

// Writes the row directly, so no event is announced and no run starts. The values go into the SQL
// as they are, so the content must not contain a single quote. The role is stored as JSON text,
// with its double quotes.
void insert_message(AssistantApp& app, const std::string& ws, const std::string& session, const std::string& id,
                    std::int64_t at, const std::string& content = R"([{"type":"text","text":"m"}])") {
  app.exec(ws, fmt::format("INSERT INTO assistant_messages VALUES ('{}', '{}', '\"user\"', '{}', NULL, {})", id,
                           session, content, at));
}

TEST(AssistantSessions, CreateNeedsAWorkspaceAndAParentOfTheSameWorkspace) {
  AssistantApp app;
  std::string a = app.create(), b = app.create();
  // An empty request, an empty context and a request with just a title all lack a workspace and
  // get the same answer.
  for (const json& request : {json::object(), json{{"context", json::object()}}, json{{"title", "t"}}})
    EXPECT_EQ(error_of(app.call("assistant_create_session", create_request(request).dump())),
              "Cannot create assistant session: session context has no workspace_id");
  EXPECT_EQ(
      error_of(app.call("assistant_create_session", create_request({{"context", {{"workspaceId", "w?"}}}}).dump())),
      "Workspace w? not found");

  // A null kind counts as not given and becomes interactive. A title that was not given is left
  // out of the answer, while the empty title sent below is kept as an empty string.
  auto plain = app.call_json("assistant_create_session",
                             create_request({{"kind", nullptr}, {"context", {{"workspaceId", a}}}}).dump());
  EXPECT_EQ(plain["kind"], "interactive");
  EXPECT_FALSE(plain.contains("title"));
  // With no workspaceId, the agentWorkspaceId decides where the session is stored: its row is in
  // b.
  auto background = app.call_json(
      "assistant_create_session",
      create_request({{"kind", "background_job"}, {"title", ""}, {"context", {{"agentWorkspaceId", b}}}}).dump());
  EXPECT_EQ(background["kind"], "background_job");
  EXPECT_EQ(background["title"], "");
  EXPECT_EQ(background["createdAt"], background["updatedAt"]);
  EXPECT_EQ(app.count(b, "SELECT COUNT(*) FROM assistant_sessions"), 1);
  auto created = app.envelopes();
  // The four refused requests before these two creations announced nothing.
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0]["workspaceId"], a);
  EXPECT_FALSE(created[1].contains("workspaceId"));  // only agentWorkspaceId was set
  EXPECT_FALSE(created[1].contains("runId"));
  EXPECT_EQ(created[1]["event"], json({{"type", "session_created"}, {"payload", {{"session", background}}}}));

  // A parent of another workspace is not found here.
  EXPECT_EQ(error_of(app.call(
                "assistant_create_session",
                create_request({{"context", {{"workspaceId", a}}}, {"parentSessionId", background["id"]}}).dump())),
            "Parent assistant session not found in this workspace: " + background["id"].get<std::string>());
  // Still just the first session, so the refused request left no row behind.
  EXPECT_EQ(app.count(a, "SELECT COUNT(*) FROM assistant_sessions"), 1);

  auto child =
      app.call_json("assistant_create_session",
                    create_request({{"context", {{"workspaceId", a}}}, {"parentSessionId", plain["id"]}}).dump());
  // The parent is recorded in a link row of its own, of kind rotation, and not just in the
  // session's answer.
  EXPECT_EQ(
      app.count(a, "SELECT COUNT(*) FROM assistant_session_links WHERE kind = 'rotation' AND child_session_id = '" +
                       child["id"].get<std::string>() + "' AND parent_session_id = '" + plain["id"].get<std::string>() +
                       "'"),
      1);
}

TEST(AssistantSessions, ReadingUnknownAndEmptySessions) {
  AssistantApp app;
  EXPECT_EQ(app.call_json("assistant_list_sessions"), json::array());
  // Getting an unknown session is no error and answers null, whereas loading its messages fails.
  // Once the session exists, the same load answers an empty array.
  EXPECT_EQ(app.call("assistant_get_session", R"({"sessionId":"nope"})").json, "null");
  EXPECT_EQ(error_of(app.call("assistant_load_session_messages", R"({"sessionId":""})")),
            "Assistant session not found: ");
  std::string ws = app.create();
  auto s = app.call_json("assistant_create_session", create_request({{"context", {{"workspaceId", ws}}}}).dump());
  EXPECT_EQ(app.call_json("assistant_get_session", json{{"sessionId", s["id"]}}.dump()), s);
  EXPECT_EQ(app.call_json("assistant_load_session_messages", json{{"sessionId", s["id"]}}.dump()), json::array());
  EXPECT_EQ(app.call_json("assistant_list_runs", json{{"sessionId", s["id"]}}.dump()), json::array());
  EXPECT_EQ(app.call_json("assistant_list_tool_calls", json{{"request", {{"sessionId", s["id"]}}}}.dump()),
            json::array());
}

TEST(AssistantSessions, ListIsNewestFirstAndTiesKeepTheRegistryOrder) {
  AssistantApp app;
  app.create();
  app.create();
  // The registry's order is read and not assumed to be the order of creation.
  auto order = workspace_order(app);
  std::vector<std::string> ids;
  // Sessions are made in the second workspace first, so the order of creation and the registry
  // order disagree. ids[0] then belongs to order[1], and ids[1] to order[0].
  for (const auto& ws : {order[1], order[0]}) {
    auto s = app.call_json("assistant_create_session", create_request({{"context", {{"workspaceId", ws}}}}).dump());
    // The same time on both rows makes the tie. It is also far below the current time, so the
    // session created next is clearly the newest.
    app.exec(ws, "UPDATE assistant_sessions SET updated_at = 500 WHERE id = '" + s["id"].get<std::string>() + "'");
    ids.push_back(s["id"]);
  }
  // Placed in the second workspace, so it can come first in the list by its time and not by the
  // registry order.
  auto newest =
      app.call_json("assistant_create_session", create_request({{"context", {{"workspaceId", order[1]}}}}).dump());
  auto list = app.call_json("assistant_list_sessions");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], newest["id"]);
  EXPECT_EQ(list[1]["id"], ids[1]);  // the first workspace's
  EXPECT_EQ(list[2]["id"], ids[0]);
}

TEST(AssistantSessions, AWorkspaceWhoseDatabaseCannotOpenDoesNotHideTheOthers) {
  AssistantApp app;
  app.create();
  app.create();
  auto order = workspace_order(app);
  // The session is in the second workspace, so looking for it has to get past the first one, which
  // is about to become unreadable.
  auto s = app.call_json("assistant_create_session", create_request({{"context", {{"workspaceId", order[1]}}}}).dump());
  // The first workspace's database file is replaced by something that is no database.
  ASSERT_TRUE(drop_workspace_db(*app.state().workspace_registry, order[0]));
  fs::path file = app.root_of(order[0]) / ".vexa" / "data.sqlite";
  // SQLite keeps a write-ahead log and its index beside the database. They go too, so nothing of
  // the old database remains next to the new file. Removing a file that does not exist is no error
  // for fs::remove.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
  std::ofstream(file) << "this is not a database, not at all, by any measure of what one would be";

  EXPECT_EQ(app.call_json("assistant_get_session", json{{"sessionId", s["id"]}}.dump())["id"], s["id"]);
  EXPECT_EQ(app.call_json("assistant_list_runs", json{{"sessionId", s["id"]}}.dump()), json::array());
  // An id found in none of the readable workspaces answers null, not the error of the one that
  // cannot open.
  EXPECT_EQ(app.call("assistant_get_session", R"({"sessionId":"elsewhere"})").json, "null");
  // The list still fails as a whole: it would otherwise hide a workspace's sessions.
  EXPECT_FALSE(app.call("assistant_list_sessions").ok);
}

// A workspace folder renamed away under the running app, then back.
TEST(AssistantSessions, AWorkspaceGoneFromDiskIsLeftOutUntilItIsBack) {
  AssistantApp app;
  app.create();
  app.create();
  auto order = workspace_order(app);
  auto lost =
      app.call_json("assistant_create_session", create_request({{"context", {{"workspaceId", order[0]}}}}).dump());
  auto kept =
      app.call_json("assistant_create_session", create_request({{"context", {{"workspaceId", order[1]}}}}).dump());
  fs::path root = app.root_of(order[0]);
  fs::rename(root, root.string() + "-moved");
  // Its connections closed, as the idle reaper does: nothing open on the moved file answers.
  app.db_of(order[0]).pool().close_idle();

  // Returns the raw text, because the answer may be null instead of a session.
  auto get = [&](const json& s) { return app.call("assistant_get_session", json{{"sessionId", s["id"]}}.dump()).json; };
  EXPECT_EQ(json::parse(get(kept))["id"], kept["id"]);
  EXPECT_EQ(get(lost), "null");
  EXPECT_EQ(error_of(app.call("assistant_list_runs", json{{"sessionId", lost["id"]}}.dump())),
            "Assistant session not found: " + lost["id"].get<std::string>());
  auto listed = app.call_json("assistant_list_sessions");
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["id"], kept["id"]);
  // Opening a database could create it and its folder again. An empty workspace would then stand
  // in the old one's place, and the rename back could fail.
  EXPECT_FALSE(fs::exists(root)) << "not made again";

  // No command is needed to bring the workspace back. It stayed in the registry and is found again
  // as soon as its folder is there.
  fs::rename(root.string() + "-moved", root);
  EXPECT_EQ(json::parse(get(lost))["id"], lost["id"]);
  EXPECT_EQ(app.call_json("assistant_list_sessions").size(), 2u);
}

TEST(AssistantSessions, DeletingRemovesTheRowsAndTheStoredImagesOnce) {
  AssistantApp app;
  std::string ws = app.create();
  fs::path root = app.root_of(ws);
  auto parent = app.call_json("assistant_create_session", create_request({{"context", {{"workspaceId", ws}}}}).dump());
  auto s =
      app.call_json("assistant_create_session",
                    create_request({{"context", {{"workspaceId", ws}}}, {"parentSessionId", parent["id"]}}).dump());
  std::string sid = s["id"];
  // This image will be attached in the parent session alone, the next one twice in the session
  // that gets deleted.
  auto kept = assistant::store_workspace_image(root, "a", "image/png", std::nullopt);
  auto shared = assistant::store_workspace_image(root, "b", "image/png", std::nullopt);
  ASSERT_TRUE(kept && shared);
  // Well formed as a store path, but no such file exists. The deletion must still succeed.
  std::string missing = ".vexa/images/0d7c2a52-8f0e-4b43-9a3e-0a4b1c2d3e4f.png";
  fs::create_directories(root / "notes");
  std::ofstream(root / "notes" / "keep.png") << "k";
  auto image = [](const std::string& path) {
    return json{{"type", "image"}, {"id", "i"}, {"path", path}, {"media_type", "image/png"}};
  };
  insert_message(app, ws, sid, "m1", 1, json::array({image(shared->path), image(missing)}).dump());
  // Names the shared image a second time, so its file may already be gone when this reference is
  // reached. The other path lies outside the image store, so that file must stay.
  insert_message(app, ws, sid, "m2", 2, json::array({image(shared->path), image("notes/keep.png")}).dump());
  // Another session's image that this one never attached stays.
  insert_message(app, ws, parent["id"], "p1", 1, json::array({image(kept->path)}).dump());
  // A finished task that refers to the session. Its row must outlive the session and keep the
  // session id.
  app.exec(ws,
           "INSERT INTO workspace_tasks (id, title, instructions, status, assigned_agent_definition_id, "
           "assigned_to_workspace_agent_id, session_id, created_at, updated_at) VALUES ('t', 't', 'i', 'completed', "
           "'a', 'a', '" +
               sid + "', 1, 1)");

  EXPECT_EQ(app.call("assistant_delete_session", json{{"sessionId", sid}}.dump()).json, "true");
  EXPECT_FALSE(fs::exists(root / shared->path));
  EXPECT_TRUE(fs::exists(root / kept->path));
  EXPECT_TRUE(fs::exists(root / "notes" / "keep.png"));
  EXPECT_EQ(app.count(ws, "SELECT COUNT(*) FROM assistant_messages WHERE session_id = '" + sid + "'"), 0);
  // The deleted session was the child, and its link to the parent goes with it although the parent
  // stays.
  EXPECT_EQ(app.count(ws, "SELECT COUNT(*) FROM assistant_session_links"), 0);
  EXPECT_EQ(app.count(ws, "SELECT COUNT(*) FROM workspace_tasks WHERE session_id = '" + sid + "'"), 1);
  EXPECT_EQ(app.call("assistant_get_session", json{{"sessionId", parent["id"]}}.dump()).ok, true);
  EXPECT_TRUE(app.envelopes().size() == 2u);  // the two creations; deletion announces nothing
  EXPECT_EQ(error_of(app.call("assistant_delete_session", json{{"sessionId", sid}}.dump())),
            "Assistant session not found: " + sid);
}

TEST(AssistantSessions, DeletingNeverRemovesFilesThroughAStoreLinkedOutOfTheWorkspace) {
  AssistantApp app;
  std::string ws = app.create();
  fs::path root = app.root_of(ws);
  std::string name = "0d7c2a52-8f0e-4b43-9a3e-0a4b1c2d3e4f.png";
  fs::path elsewhere = app.dir() / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / name) << "precious";
  // The folder has to go first, since a link cannot be made under a name that is taken. After
  // this, a path that looks like a plain store reference leads out of the workspace.
  fs::remove_all(root / ".vexa" / "images");
  fs::create_directory_symlink(elsewhere, root / ".vexa" / "images");
  auto s = app.call_json("assistant_create_session", create_request({{"context", {{"workspaceId", ws}}}}).dump());
  insert_message(
      app, ws, s["id"], "m", 1,
      json::array({{{"type", "image"}, {"id", "i"}, {"path", ".vexa/images/" + name}, {"media_type", "image/png"}}})
          .dump());
  // The deletion succeeds as a whole; just the file behind the link is left alone.
  EXPECT_EQ(app.call("assistant_delete_session", json{{"sessionId", s["id"]}}.dump()).json, "true");
  EXPECT_TRUE(fs::exists(elsewhere / name));
}

TEST(AssistantSessions, PagesRunOnIntoTheParentSession) {
  AssistantApp app;
  std::string ws = app.create();
  auto parent = app.call_json("assistant_create_session", create_request({{"context", {{"workspaceId", ws}}}}).dump());
  auto child =
      app.call_json("assistant_create_session",
                    create_request({{"context", {{"workspaceId", ws}}}, {"parentSessionId", parent["id"]}}).dump());
  // The parent's messages have times 1 to 5 and the child's 101 to 103, so across both sessions
  // the order is p1 to p5, then c1 to c3.
  for (int i = 1; i <= 5; ++i) insert_message(app, ws, parent["id"], "p" + std::to_string(i), i);
  for (int i = 1; i <= 3; ++i) insert_message(app, ws, child["id"], "c" + std::to_string(i), 100 + i);
  auto ids = [](const json& page) {
    std::vector<std::string> out;
    for (const auto& m : page["messages"]) out.push_back(m["id"]);
    return out;
  };
  json request{{"sessionId", child["id"]}, {"limit", 4}, {"includeAncestors", true}};
  auto first = app.call_json("assistant_load_session_messages_page", json{{"request", request}}.dump());
  // The child has three messages for a limit of four, so the newest of the parent fills the page.
  // Pages are taken from the newest end but listed oldest first.
  EXPECT_EQ(ids(first), (std::vector<std::string>{"p5", "c1", "c2", "c3"}));
  EXPECT_TRUE(first["hasMore"].get<bool>());
  // The cursor is the oldest message of this page together with its session, so the next page goes
  // on in the parent.
  EXPECT_EQ(first["nextCursor"], json({{"sessionId", parent["id"]}, {"createdAt", 5}, {"messageId", "p5"}}));
  // The total covers both sessions, 3 + 5, and not just this page.
  EXPECT_EQ(first["totalCount"], 8);
  request["before"] = first["nextCursor"];
  auto second = app.call_json("assistant_load_session_messages_page", json{{"request", request}}.dump());
  // The cursor's own message, p5, is not repeated. The four that remain fill the limit exactly,
  // and the page still has to say that there are no more.
  EXPECT_EQ(ids(second), (std::vector<std::string>{"p1", "p2", "p3", "p4"}));
  EXPECT_FALSE(second["hasMore"].get<bool>());
  EXPECT_FALSE(second.contains("nextCursor"));

  // Without includeAncestors neither the messages nor the total reach into the parent.
  auto alone =
      app.call_json("assistant_load_session_messages_page", json{{"request", {{"sessionId", child["id"]}}}}.dump());
  EXPECT_EQ(ids(alone), (std::vector<std::string>{"c1", "c2", "c3"}));
  EXPECT_EQ(alone["totalCount"], 3);
  EXPECT_FALSE(alone["hasMore"].get<bool>());
}

}  // namespace
}  // namespace assistant_sessions_test
}  // namespace vexa
