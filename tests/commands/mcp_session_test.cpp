// A session that names server-everything: the stand-in model is offered its tools, the
// calls go through the router to the server and their results reach the transcript, and
// cancelling the run ends a call that is still waiting.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "commands/assistant_fixture.hpp"
#include "support/mcp_peers.hpp"
#include "support/temp_dir.hpp"

namespace vexa::commands {
namespace mcp_session_test {
namespace {

using json = nlohmann::json;
using testing::AssistantApp;

// The arguments travel as JSON text inside the JSON, as in the OpenAI chat format, hence the
// `dump`. `index` tells apart several calls within one reply.
json tool_call(int index, const std::string& id, const std::string& name, const json& args) {
  return {{"tool_call", {{"index", index}, {"id", id}, {"name", name}, {"arguments", args.dump()}}}};
}

// Every test starts with a model connection "K", a workspace, one session and the Everything
// server attached to that session. `prefix` is what that server's tool names begin with when they
// are offered to the model.
struct McpSession : ::testing::Test {
  AssistantApp app;
  std::string ws, sid, prefix;

  // The order matters: the session needs its workspace, and the server needs its id before the
  // session can name it. Failures are reported with EXPECT because gtest's ASSERT macros return
  // from the function and cannot be used in a constructor.
  McpSession() {
    app.add_model_connection("K");
    ws = app.create();
    sid = app.session_of(ws);
    json req = {
        {"name", "Everything"},
        {"enabled", true},
        {"transport",
         {{"type", "stdio"}, {"command", testing::node_program()}, {"args", {testing::everything_script(), "stdio"}}}}};
    auto out = app.call("create_mcp_server", json{{"request", req}}.dump());
    EXPECT_TRUE(out.ok) << out.json;
    std::string id = json::parse(out.json)["id"];
    // Tool names carry the first eight characters of the server's id: an id starting with
    // "1a2b3c4d" gives "mcp__1a2b3c4d__echo" for the tool `echo`.
    prefix = "mcp__" + id.substr(0, 8) + "__";
    auto set = app.call("workspace_update_session_mcp",
                        json{{"request", {{"workspaceId", ws}, {"mcpServerIds", {id}}}}}.dump());
    EXPECT_TRUE(set.ok) << set.json;
  }

  // This only creates the server; the session does not use it until a test names its id in
  // `workspace_update_session_mcp`.
  std::string add_server(const std::string& name, const std::string& command, const json& args) {
    json req = {
        {"name", name}, {"enabled", true}, {"transport", {{"type", "stdio"}, {"command", command}, {"args", args}}}};
    auto made = app.call("create_mcp_server", json{{"request", req}}.dump());
    EXPECT_TRUE(made.ok) << made.json;
    return json::parse(made.json)["id"];
  }
  // Answers the first server of that name, or an empty string when there is none.
  std::string server_id(const std::string& name) {
    for (const auto& v : app.call_json("get_mcp_servers"))
      if (v["name"] == name) return v["id"];
    return {};
  }

  json tool_calls() {
    return app.call_json("assistant_list_tool_calls", json{{"request", {{"sessionId", sid}}}}.dump());
  }
};

TEST_F(McpSession, TheModelIsOfferedTheToolsAndTheirResultsReachTheTranscript) {
  // Two replies are scripted because the run asks the model twice: the first reply ends with
  // "tool_calls" and makes the run call both tools, the second is given once their results are in
  // and ends the run.
  ASSERT_TRUE(app.server().script(
      json::array({{{"route", "chat"},
                    {"openai",
                     {tool_call(0, "call_echo", prefix + "echo", {{"message", "from the model"}}),
                      tool_call(1, "call_sum", prefix + "get-sum", {{"a", 19}, {"b", 23}}),
                      {{"finish", "tool_calls"}}}}},
                   {{"route", "chat"}, {"openai", {{{"text", "Both done."}}, {{"finish", "stop"}}}}}})));
  auto sent = app.send_ok(sid, "Use the tools", "K");
  EXPECT_EQ(app.wait_run_end(sent["run"]["id"])["event"]["type"], "run_completed");

  auto requests = app.chat_requests();
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::string> offered;
  for (const auto& t : requests[0]["json"]["tools"]) offered.push_back(t["function"]["name"]);
  for (const char* name : {"echo", "get-sum", "trigger-long-running-operation"})
    EXPECT_NE(std::find(offered.begin(), offered.end(), prefix + name), offered.end()) << name;

  // The results went back to the model and are stored with the calls.
  std::string second = requests[1]["body"];
  EXPECT_NE(second.find("Echo: from the model"), std::string::npos);
  // 19 + 23 from the scripted `get-sum` call; the sum appears in neither the prompt nor the
  // arguments.
  EXPECT_NE(second.find("42"), std::string::npos);
  auto calls = tool_calls();
  ASSERT_EQ(calls.size(), 2u);
  std::string stored = calls.dump();
  EXPECT_NE(stored.find("Echo: from the model"), std::string::npos);
  for (const auto& c : calls) EXPECT_EQ(c["status"], "completed") << c.dump();
}

TEST_F(McpSession, CancellingTheRunEndsACallStillWaitingForItsServer) {
  // One reply is enough here: the run is cancelled during the call and does not go back to the
  // model. The duration of 120 keeps the call waiting long past the cancel.
  ASSERT_TRUE(app.server().script(json::array(
      {{{"route", "chat"},
        {"openai",
         {tool_call(0, "call_long", prefix + "trigger-long-running-operation", {{"duration", 120}, {"steps", 120}}),
          {{"finish", "tool_calls"}}}}}})));
  auto sent = app.send_ok(sid, "Take your time", "K");
  std::string run_id = sent["run"]["id"];
  // Cancelling before this event could end the run before the call was under way, and the test
  // would then not cover a waiting call.
  app.wait_for([&](const json& e) { return e["event"]["type"] == "tool_call_started"; }, "tool_call_started");
  auto cancelled = app.call("assistant_cancel_run", json{{"runId", run_id}}.dump());
  EXPECT_TRUE(cancelled.ok) << cancelled.json;
  EXPECT_EQ(app.wait_run_end(run_id)["event"]["type"], "run_cancelled");
}

TEST_F(McpSession, AServerThatCannotStartKeepsItsFailureOnItsViewUntilMended) {
  // The request is kept in a variable because the end of the test turns it into the update by
  // adding the id and a working transport.
  json req = {{"name", "Broken"},
              {"enabled", true},
              {"transport", {{"type", "stdio"}, {"command", "vexa-no-such-mcp-server"}, {"args", json::array()}}}};
  auto made = app.call("create_mcp_server", json{{"request", req}}.dump());
  ASSERT_TRUE(made.ok) << made.json;
  std::string broken = json::parse(made.json)["id"];
  std::string everything;
  for (const auto& v : app.call_json("get_mcp_servers"))
    if (v["name"] == "Everything") everything = v["id"];
  // The list names Everything again next to the broken server, so the run has one server that
  // works and one that does not.
  ASSERT_TRUE(app.call("workspace_update_session_mcp",
                       json{{"request", {{"workspaceId", ws}, {"mcpServerIds", {everything, broken}}}}}.dump())
                  .ok);
  // Before any use nothing is known to be wrong.
  EXPECT_FALSE(app.call_json("get_mcp_server", json{{"id", broken}}.dump()).contains("connectionError"));

  ASSERT_TRUE(
      app.server().script(json::array({{{"route", "chat"}, {"openai", {{{"text", "Done."}}, {{"finish", "stop"}}}}}})));
  auto sent = app.send_ok(sid, "Hello", "K");
  // One server failing to start does not fail the run.
  ASSERT_EQ(app.wait_run_end(sent["run"]["id"])["event"]["type"], "run_completed");

  // The working server's tools were still offered; the views say which server failed and why.
  std::string offered = app.chat_requests().at(0)["body"];
  EXPECT_NE(offered.find(prefix + "echo"), std::string::npos);
  for (const auto& v : app.call_json("get_mcp_servers")) {
    if (v["id"] != broken) {
      EXPECT_FALSE(v.contains("connectionError")) << v.dump();
      continue;
    }
    // The empty default makes a missing field fail the prefix check below instead of throwing.
    std::string error = v.value("connectionError", "");
    EXPECT_EQ(error.rfind("Failed to spawn stdio MCP server", 0), 0u) << v.dump();
    EXPECT_NE(error.find("vexa-no-such-mcp-server"), std::string::npos) << error;
  }

  // Once the command is mended, the old failure is forgotten.
  req["id"] = broken;
  req["transport"] = {
      {"type", "stdio"}, {"command", testing::node_program()}, {"args", {testing::everything_script(), "stdio"}}};
  auto mended = app.call("update_mcp_server", json{{"request", req}}.dump());
  ASSERT_TRUE(mended.ok) << mended.json;
  // No further run is sent before these checks, so the failure goes with the update and does not
  // wait for the next use.
  EXPECT_FALSE(json::parse(mended.json).contains("connectionError"));
  EXPECT_FALSE(app.call_json("get_mcp_server", json{{"id", broken}}.dump()).contains("connectionError"));
}

// Before the model is asked, the run tells the page which of its servers it waits for and
// how each start ended, in the session's order: a slow server (held until the test lets
// it start) is "starting" until it is up, a server that cannot start is "unavailable"
// with its reason. Servers already up say nothing on the next run, and the server that could
// not start is not started again: the run says at once that it is still unavailable.
TEST_F(McpSession, TheRunSaysWhichServerIsStartingAndHowEachStartEnded) {
  testing::TempDir dir;
  // Only the path is made here. The file does not exist until the test writes it, and that is what
  // holds the slow server back.
  const auto gate = dir / "go";
  std::string slow = add_server(
      "Slow", testing::node_program(),
      {testing::node_fixture("slow_start_mcp_server.mjs"), gate.string(), testing::everything_script(), "stdio"});
  std::string broken = add_server("Broken", "vexa-no-such-mcp-server", json::array());
  std::string everything = server_id("Everything");
  // This order, not the order of creation, is the one the expected statuses follow: Everything was
  // created first but comes second.
  ASSERT_TRUE(app.call("workspace_update_session_mcp",
                       json{{"request", {{"workspaceId", ws}, {"mcpServerIds", {slow, everything, broken}}}}}.dump())
                  .ok);
  // One reply for each of the two runs below.
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(app.server().script(
        json::array({{{"route", "chat"}, {"openai", {{{"text", "Done."}}, {{"finish", "stop"}}}}}})));

  std::string run = app.send_ok(sid, "Hello", "K")["run"]["id"];
  auto starting = app.wait_for(
      [&](const json& e) { return e["event"]["type"] == "mcp_server_status" && e.value("runId", "") == run; },
      "mcp_server_status");
  ASSERT_FALSE(starting.is_null());
  EXPECT_EQ(starting["sessionId"], sid);
  EXPECT_EQ(starting["workspaceId"], ws);
  // The whole payload is compared, so a "starting" status must not carry an `error` field.
  EXPECT_EQ(starting["event"]["payload"], (json{{"server_id", slow}, {"server_name", "Slow"}, {"status", "starting"}}));
  EXPECT_TRUE(app.chat_requests().empty()) << "the model is asked only once the servers have started";
  // The temporary stream is closed at the end of the statement, so the gate file is complete
  // before the wait begins.
  std::ofstream(gate) << "go";
  ASSERT_EQ(app.wait_run_end(run)["event"]["type"], "run_completed");

  // Reduces a run's events to pairs of server name and status. Model output and the end of the run
  // are added with an empty name, to show that the statuses come before them. Consecutive deltas
  // collapse into one entry, so the result does not depend on how many pieces "Done." arrives in.
  auto statuses_of = [&](const std::string& run_id) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : app.envelopes()) {
      if (e.value("runId", "") != run_id) continue;
      const auto& event = e["event"];
      if (event["type"] == "mcp_server_status")
        out.emplace_back(event["payload"]["server_name"], event["payload"]["status"]);
      else if ((event["type"] == "assistant_delta" && (out.empty() || out.back().second != "assistant_delta")) ||
               event["type"] == "run_completed")
        out.emplace_back("", event["type"]);
    }
    return out;
  };
  // Each server's outcome comes before the next one's "starting".
  std::vector<std::pair<std::string, std::string>> want = {
      {"Slow", "starting"},   {"Slow", "ready"},         {"Everything", "starting"}, {"Everything", "ready"},
      {"Broken", "starting"}, {"Broken", "unavailable"}, {"", "assistant_delta"},    {"", "run_completed"}};
  EXPECT_EQ(statuses_of(run), want);
  for (const auto& e : app.envelopes())
    if (e["event"]["type"] == "mcp_server_status" && e["event"]["payload"]["status"] == "unavailable") {
      std::string error = e["event"]["payload"].value("error", "");
      EXPECT_EQ(error.rfind("Failed to spawn stdio MCP server `Broken` (vexa-no-such-mcp-server): ", 0), 0u) << error;
    }
  std::string offered = app.chat_requests().at(0)["body"];
  // The slow server's tools are offered in this same run, so the run really waited for it.
  EXPECT_NE(offered.find("mcp__" + slow.substr(0, 8) + "__echo"), std::string::npos);

  std::string again = app.send_ok(sid, "Again", "K")["run"]["id"];
  ASSERT_EQ(app.wait_run_end(again)["event"]["type"], "run_completed");
  want = {{"Broken", "unavailable"}, {"", "assistant_delta"}, {"", "run_completed"}};
  EXPECT_EQ(statuses_of(again), want);
}

}  // namespace
}  // namespace mcp_session_test
}  // namespace vexa::commands
