// Finding a session or a run by id among the workspaces: made now, continued, after a
// restart, in a folder restored from a copy; and a missing id answers not_found.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <mutex>
#include <shared_mutex>

#include "commands/assistant_fixture.hpp"
#include "workspace_index/registry.hpp"

namespace vexa {
namespace session_lookup_test {
namespace {
using nlohmann::json;
using testing::AssistantApp;
namespace fs = std::filesystem;

// Parses the raw answer without checking for success, because an id that no workspace holds is
// answered with null and not with an error.
json session_of(AssistantApp& app, const std::string& id) {
  return json::parse(app.call("assistant_get_session", json{{"sessionId", id}}.dump()).json);
}

// Without a parent the parentSessionId key is left out of the request altogether instead of being
// sent as null.
json create_session(AssistantApp& app, const std::string& ws, const json& parent = nullptr) {
  json request{{"context", {{"workspaceId", ws}}}};
  if (!parent.is_null()) request["parentSessionId"] = parent;
  return app.call_json("assistant_create_session", json{{"request", request}}.dump());
}

// The registry as a new process finds it: read from the folders, no database open, nothing indexed.
void restart_registry(AssistantApp& app) {
  // The folders are scanned before the lock is taken, so the exclusive lock covers no more than
  // the swap. Replacing the whole registry also drops whatever earlier lookups had put in it.
  auto scanned = scan_workspace_dirs(app.state().config->snapshot());
  std::unique_lock lock(app.state().workspace_registry->lock);
  app.state().workspace_registry->registry = std::move(scanned);
}

// Dates the folder's last change an hour back, as if nothing had changed there lately.
void age(const fs::path& folder) {
  // The first entry is the access time and the second the modification time; both get the same
  // value.
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 3600;
  times[1] = times[0];
  // A fatal assertion leaves just this helper, so the calling test runs on after a failure here.
  ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
}

TEST(SessionLookup, FindsSessionsAndRunsMadeNowContinuedAndAfterARestart) {
  AssistantApp app;
  app.add_model_connection("K");
  std::string a = app.create(), b = app.create();
  // Read before anything else is made, so that what follows is new to the index.
  EXPECT_TRUE(session_of(app, "not-yet").is_null());
  json first = create_session(app, a);
  json other = create_session(app, b);
  json continued = create_session(app, a, first["id"]);
  // The run belongs to the second workspace while two of the three sessions are in the first, so a
  // lookup that tried a single workspace would miss something.
  std::string run_id = app.send_ok(other["id"], "hello", "K")["run"]["id"];
  // The run must have ended before the checks begin, since they expect cancelling it to report
  // "completed".
  EXPECT_EQ(app.wait_run_end(run_id)["event"]["type"], "run_completed");

  auto all_found = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const json& s : {first, other, continued}) EXPECT_EQ(session_of(app, s["id"])["id"], s["id"]);
    auto runs = app.call_json("assistant_list_runs", json{{"sessionId", other["id"]}}.dump());
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["id"], run_id);
    // Cancelling serves as the lookup by run id: it is given nothing else to find the run with,
    // and on a finished run it just reports the final status.
    EXPECT_EQ(app.call_json("assistant_cancel_run", json{{"runId", run_id}}.dump())["status"], "completed");
  };
  all_found("made now");
  // The same ids are asked for again, now with none of the knowledge gathered while they were
  // made.
  restart_registry(app);
  all_found("after a restart");
}

TEST(SessionLookup, FindsASessionInAFolderRestoredFromACopy) {
  AssistantApp app;
  std::string ws = app.create();
  json kept = create_session(app, ws);
  json restored = create_session(app, ws);
  std::string id = restored["id"];
  fs::path root = app.root_of(ws), copy = app.dir() / "copy";
  // Moves what is still in the write-ahead log into the main database file, so that the files
  // copied next hold both sessions.
  app.exec(ws, "PRAGMA wal_checkpoint(TRUNCATE)");
  fs::copy(root, copy, fs::copy_options::recursive);
  // This file is SQLite's shared memory for the connections open on the original; SQLite builds a
  // new one when the copy is opened.
  fs::remove(copy / ".vexa" / "data.sqlite-shm");

  // The session is deleted after the copy was made, so it is gone from the original but still
  // present in the copy.
  EXPECT_EQ(app.call_json("assistant_delete_session", json{{"sessionId", id}}.dump()), true);
  auto gone = app.call("assistant_list_runs", json{{"sessionId", id}}.dump());
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(error_kind_name(gone.error_kind), "not_found") << gone.json;
  // Nothing changed lately: the index trusts what it read.
  age(app.workspaces_dir());
  // This miss comes first, so that the index has already searched under the old date when the
  // deleted id is asked for.
  EXPECT_TRUE(session_of(app, "settles").is_null());
  EXPECT_TRUE(session_of(app, id).is_null());

  // The copy takes over the very path of the original. The two renames also change the entries of
  // the parent folder and with them its modification time, which undoes the ageing above.
  fs::rename(root, app.dir() / "replaced");
  fs::rename(copy, root);
  EXPECT_EQ(session_of(app, id)["id"], id);
  EXPECT_EQ(session_of(app, kept["id"])["id"], kept["id"]);
  // The restored session has no runs, which is an empty list and no longer the not_found seen
  // after the deletion.
  EXPECT_EQ(app.call_json("assistant_list_runs", json{{"sessionId", id}}.dump()), json::array());
}

TEST(SessionLookup, AMissingIdAnswersNotFoundOnTheWire) {
  AssistantApp app;
  app.add_model_connection("K");
  std::string ws = app.create();
  create_session(app, ws);
  // Well formed as a UUID, so the commands fail because nothing has this id and not because of its
  // shape.
  const std::string missing = "7d4f0c2e-0000-4000-8000-000000000000";
  struct Case {
    const char* command;
    json body;
    std::string text;
  };
  const std::string no_session = "Assistant session not found: " + missing;
  const std::string no_run = "Assistant run not found: " + missing;
  // The bodies follow the shape of their own command, so the id sits one level deeper for the
  // paged messages. An empty text leaves the wording unchecked and compares the error kind alone.
  const Case cases[] = {
      {"assistant_send_message", {{"sessionId", missing}, {"message", "hi"}, {"connectionId", "K"}}, no_session},
      {"assistant_delete_session", {{"sessionId", missing}}, no_session},
      {"assistant_list_runs", {{"sessionId", missing}}, no_session},
      {"assistant_load_session_messages", {{"sessionId", missing}}, no_session},
      {"assistant_load_session_messages_page", {{"request", {{"sessionId", missing}}}}, no_session},
      {"assistant_cancel_run", {{"runId", missing}}, no_run},
      {"assistant_retry_run", {{"runId", missing}, {"connectionId", "K"}}, no_run},
      {"workspace_delete", {{"workspaceId", missing}}, "Workspace " + missing + " not found"},
      {"delete_mcp_server", {{"id", missing}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto out = app.call(c.command, c.body.dump());
    ASSERT_FALSE(out.ok) << out.json;
    EXPECT_EQ(error_kind_name(out.error_kind), "not_found");
    if (!c.text.empty()) EXPECT_EQ(json::parse(out.json), c.text);
  }
  // Reading a session is the exception among these lookups: a missing id is answered with null.
  EXPECT_EQ(app.call("assistant_get_session", json{{"sessionId", missing}}.dump()).json, "null");
}

}  // namespace
}  // namespace session_lookup_test
}  // namespace vexa
