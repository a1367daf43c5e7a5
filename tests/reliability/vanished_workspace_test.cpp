// Workspace folders removed, renamed or broken on disk under a running vexa, as a file
// manager does it: the other workspaces' sessions and a Stop in one of them go on working,
// the gone ones are listed without their figures, and each works again once it is back,
// without a restart.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/conversation.hpp"
#include "support/headless_with_model.hpp"
#include "support/reliability_report.hpp"
#include "support/temp_dir.hpp"

namespace vexa {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Whether `pid` has a descriptor open on a file whose path holds `part`.
bool holds_file_named(pid_t pid, const std::string& part) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    auto target = fs::read_symlink(fd.path(), ec);
    if (!ec && target.native().find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(VanishedWorkspace, OneGoneFromDiskLeavesTheOthersWorkingAndWorksAgainOnceBack) {
  testing::TempDir dir;
  testing::HeadlessWithModel app;
  auto started = app.start(dir / "home");
  ASSERT_TRUE(started.empty()) << started;
  const fs::path workspaces = dir / "home" / "user" / ".vexa" / "workspaces";
  const std::string conn = app.model_connection();

  // Five workspaces with a finished exchange each.
  std::map<std::string, std::string> session_of;
  for (int i = 0; i < 5; ++i) {
    std::string ws = app.call("workspace_create", json::object()).get<std::string>();
    std::string sid = app.call("workspace_get_or_create_session", {{"workspaceId", ws}})["session"]["id"];
    std::string run = app.call("assistant_send_message",
                               {{"sessionId", sid}, {"message", "hello"}, {"connectionId", conn}})["run"]["id"];
    app.socket->wait_type("run_completed", run);
    session_of[ws] = sid;
  }
  // The registry's order is the list's: the first three are searched before the others.
  std::vector<std::string> order;
  for (const auto& item : app.call("workspace_list", json::object()))
    if (session_of.contains(item["id"])) order.push_back(item["id"]);
  ASSERT_EQ(order.size(), 5u);
  const std::string removed = order[0], renamed = order[1], replaced = order[2];
  const std::vector<std::string> others{order[3], order[4]};

  // A reply streaming in one of the others, held after its first words.
  ASSERT_TRUE(app.server->script({{"route", "chat"},
                                  {"openai", {{{"text", "Thinking"}}, {{"text", " it over."}}, {{"finish", "stop"}}}},
                                  {"stall_after", 1},
                                  {"hold", "streaming"}}));
  std::string streaming =
      app.call("assistant_send_message",
               {{"sessionId", session_of[others[0]]}, {"message", "think"}, {"connectionId", conn}})["run"]["id"];
  app.socket->wait_type("assistant_delta", streaming);

  // One folder removed (a copy kept to restore it), one renamed, one whose database is
  // replaced by a folder (the file kept aside).
  const fs::path backup = dir / "backup";
  fs::create_directories(backup);
  fs::copy(workspaces / removed, backup / removed, fs::copy_options::recursive);
  fs::remove_all(workspaces / removed);
  fs::rename(workspaces / renamed, workspaces / (renamed + "-moved"));
  const fs::path broken_db = workspaces / replaced / ".vexa" / "data.sqlite";
  for (const char* suffix : {"", "-wal"})
    if (fs::exists(broken_db.string() + suffix))
      fs::copy_file(broken_db.string() + suffix, backup / (std::string("data.sqlite") + suffix));
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(broken_db.string() + suffix);
  fs::create_directory(broken_db);
  // Once vexa has closed the connections it had open on them, nothing of them answers.
  ASSERT_TRUE(testing::wait_until([&] {
    return !holds_file_named(app.vexa->pid(), removed) && !holds_file_named(app.vexa->pid(), renamed) &&
           !holds_file_named(app.vexa->pid(), broken_db.string());
  })) << app.vexa->log();

  for (const auto& ws : others) {
    const std::string& sid = session_of[ws];
    EXPECT_EQ(app.call("assistant_get_session", {{"sessionId", sid}})["id"], sid) << ws;
    EXPECT_FALSE(app.call("assistant_list_runs", {{"sessionId", sid}}).empty()) << ws;
    EXPECT_FALSE(
        app.call("assistant_load_session_messages_page", {{"request", {{"sessionId", sid}}}})["messages"].empty())
        << ws;
  }
  auto sent = app.vexa->call(
      "assistant_send_message",
      json{{"sessionId", session_of[others[1]]}, {"message", "still here?"}, {"connectionId", conn}}.dump());
  EXPECT_EQ(sent.status, 200) << sent.body;
  if (sent.status == 200) app.socket->wait_type("run_completed", sent.json()["run"]["id"]);
  // Stop of the reply streaming in another workspace.
  auto stopped = app.vexa->call("assistant_cancel_run", json{{"runId", streaming}}.dump());
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  if (stopped.status == 200) app.socket->wait_type("run_cancelled", streaming);

  // Listed still, without their figures; their sessions are not found; nothing is made again.
  std::map<std::string, json> listed;
  for (const auto& item : app.call("workspace_list", json::object())) listed[item["id"]] = item;
  for (const auto& ws : {removed, renamed, replaced}) {
    ASSERT_TRUE(listed.contains(ws)) << ws;
    EXPECT_EQ(listed[ws]["messageCount"], 0) << listed[ws].dump();
    EXPECT_TRUE(app.call("assistant_get_session", {{"sessionId", session_of[ws]}}).is_null()) << ws;
  }
  for (const auto& ws : others) EXPECT_GT(listed[ws]["messageCount"].get<int>(), 0) << listed[ws].dump();
  EXPECT_FALSE(fs::exists(workspaces / removed));
  EXPECT_FALSE(fs::exists(workspaces / renamed));
  EXPECT_TRUE(fs::is_directory(broken_db));

  // Back: renamed back, restored from the copy, the database file put back.
  fs::rename(workspaces / (renamed + "-moved"), workspaces / renamed);
  fs::copy(backup / removed, workspaces / removed, fs::copy_options::recursive);
  fs::remove(broken_db);
  for (const char* suffix : {"", "-wal"})
    if (fs::exists(backup / (std::string("data.sqlite") + suffix)))
      fs::copy_file(backup / (std::string("data.sqlite") + suffix), broken_db.string() + suffix);
  for (const auto& ws : {removed, renamed, replaced}) {
    const std::string& sid = session_of[ws];
    EXPECT_EQ(app.call("assistant_get_session", {{"sessionId", sid}})["id"], sid) << ws;
    std::string run = app.call("assistant_send_message",
                               {{"sessionId", sid}, {"message", "back"}, {"connectionId", conn}})["run"]["id"];
    app.socket->wait_type("run_completed", run);
  }
  listed.clear();
  for (const auto& item : app.call("workspace_list", json::object())) listed[item["id"]] = item;
  for (const auto& ws : {removed, renamed, replaced}) EXPECT_GT(listed[ws]["messageCount"].get<int>(), 0) << ws;
  EXPECT_TRUE(app.vexa->running());
  app.stop();
  testing::report_summary("vanished_workspace",
                          "workspace folders removed, renamed and with their database replaced by a folder under a "
                          "running vexa: the others' session calls and Stop worked, the gone ones were listed without "
                          "figures and worked again once back");
}

}  // namespace
}  // namespace vexa
