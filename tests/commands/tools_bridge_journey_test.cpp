// Agents acting, as the page meets it: the real `vexa --headless`, the stand-in model
// asking for tool calls, the decisions answered over the bridge, events from its socket.
#include <gtest/gtest.h>

#include <fstream>

#include "assistant/sandbox/bwrap.hpp"
#include "support/event_socket.hpp"
#include "support/model_server.hpp"
#include "support/scripted_turns.hpp"
#include "support/temp_dir.hpp"
#include "support/vexa_process.hpp"

namespace vexa {
namespace tools_bridge_journey_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::EventSocket;
using testing::ModelServer;
using testing::VexaProcess;

json tool_turn(std::vector<json> calls) { return testing::openai_tool_turn(std::move(calls)); }
json tool(std::string id, std::string name, json args) {
  return testing::openai_tool_call(std::move(id), std::move(name), std::move(args));
}
json text_turn(std::string text) { return testing::openai_text_turn(std::move(text)); }

// A test calls launch(), scripts the model's turns, then send() starts a run. From there it
// follows the run through socket events and answers its requests with commands, since a run stops
// at a request until it is decided.
class ToolsJourney : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = ModelServer::start();
    ASSERT_TRUE(server) << server.error();
    server_.emplace(std::move(*server));
    outside_ = dir_ / "outside";
    fs::create_directories(outside_ / "project" / "src");
    fs::create_directories(outside_ / "project" / "secrets");
    std::ofstream(outside_ / "project" / "src" / "main.c") << "int main(void) { return 0; }\n";
    std::ofstream(outside_ / "project" / "secrets" / "key") << "hidden\n";
  }
  // The socket goes first because it is connected to the process that is stopped below. The log is
  // read before the stop, so an engine error fails a test whose own checks all passed.
  void TearDown() override {
    socket_.reset();
    if (vexa_) {
      auto log = vexa_->log();
      EXPECT_EQ(log.find("Assistant engine error"), std::string::npos) << log;
      vexa_->stop();
    }
  }
  // Kept out of SetUp so that a test can prepare the environment first. The socket is opened
  // before the first command, so that events from the workspace's creation onwards can be seen.
  void launch(std::vector<std::pair<std::string, std::string>> env = {}) {
    auto started = VexaProcess::start(dir_ / "home", std::move(env));
    ASSERT_TRUE(started) << started.error();
    vexa_ = std::move(*started);
    socket_ = std::make_unique<EventSocket>(*vexa_);
    workspace_ = call("workspace_create", json::object()).get<std::string>();
    // Points the app at the local model server, so each model request of a run is answered from
    // the script.
    json request{{"name", "Stand-in"},
                 {"protocolId", "openai"},
                 {"providerId", "vllm"},
                 {"baseUrl", server_->url("/v1")},
                 {"modelId", "stand-in-model"}};
    connection_ = call("provider_connection_create", {{"request", request}})["id"];
    session_ = call("workspace_get_or_create_session", {{"workspaceId", workspace_}})["session"]["id"];
    // The workspace's own folder under the process's home. Tests look here for the files that
    // commands did or did not make.
    root_ = dir_ / "home" / "user" / ".vexa" / "workspaces" / workspace_;
    ASSERT_TRUE(fs::is_directory(root_)) << root_;
  }

  // For commands that must succeed. A status other than 200 is recorded as a failure but the body
  // is still parsed, so an expected refusal goes through raw_call instead.
  json call(const std::string& command, const json& body) {
    auto reply = vexa_->call(command, body.dump());
    EXPECT_EQ(reply.status, 200) << command << ": " << reply.body;
    return reply.json();
  }
  testing::BridgeReply raw_call(const std::string& command, const json& body) {
    return vexa_->call(command, body.dump());
  }
  // Returns the run's id while the run is still going; its results have to be awaited through
  // outcome() or the socket.
  std::string send(const std::string& text) {
    return call("assistant_send_message",
                {{"sessionId", session_}, {"message", text}, {"connectionId", connection_}})["run"]["id"];
  }

  // The tool call's stored outcome once the run finished with it.
  json outcome(const std::string& run, const std::string& call_id) {
    // The search takes no start position, so calls may be asked about in any order and more than
    // once, even after their events have come. Both run and call id must match, as later runs
    // share the same socket.
    auto [at, e] = socket_->wait_for(
        [&](const json& e) {
          std::string t = e["event"]["type"];
          return e.value("runId", "") == run && (t == "tool_call_completed" || t == "tool_call_failed") &&
                 e["event"]["payload"]["tool_call"]["id"] == call_id;
        },
        "outcome of " + call_id);
    // If no event came, the null is passed on, and the caller's comparison then fails on it.
    return e.is_null() ? e : e["event"]["payload"]["tool_call"];
  }
  // `from` is both input and output: it is moved just past the request found, so the next call
  // finds a later one and not the same again.
  json wait_request(const std::string& area, std::size_t& from) {
    auto [at, e] = socket_->wait_named(area + "://request", from);
    from = at + 1;
    return e.payload;
  }
  json run_record(const std::string& run) {
    for (auto& r : call("assistant_list_runs", {{"sessionId", session_}}))
      if (r["id"] == run) return r;
    // Null when the session does not list the run.
    return nullptr;
  }
  std::vector<std::string> notice_kinds(const std::string& run) {
    std::vector<std::string> out;
    // A run without notices gives an empty list. The stored order is kept, and some tests compare
    // the whole list.
    for (auto& n : run_record(run).value("notices", json::array())) out.push_back(n["kind"]);
    return out;
  }
  std::vector<json> chat_bodies() {
    std::vector<json> out;
    auto all = server_->requests();
    // Other routes the server was asked for are left out, so an index into the result is the
    // number of the model turn, from 0.
    if (all)
      for (auto& r : *all)
        if (r["route"] == "chat") out.push_back(r["json"]);
    return out;
  }
  static std::string tool_message(const json& body, const std::string& call_id) {
    // The content is dumped to JSON text so that it can be searched whatever its shape. An empty
    // string means that the body holds no result for that call.
    for (auto& m : body["messages"])
      if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == call_id) return m["content"].dump();
    return {};
  }
  static bool sandbox_works() { return static_cast<bool>(assistant::sandbox::bwrap_availability()); }

  // Declared first and so destroyed last, after the members that work with files below it.
  testing::TempDir dir_;
  fs::path outside_, root_;
  std::optional<ModelServer> server_;
  std::unique_ptr<VexaProcess> vexa_;
  std::unique_ptr<EventSocket> socket_;
  std::string workspace_, connection_, session_;
};

TEST_F(ToolsJourney, FilesInsideTheWorkspaceAndAGrantNarrowedToASubpath) {
  launch();
  std::string main_c = (outside_ / "project/src/main.c").string();
  // Each turn answers one model request, and the next request carries the results of the turn
  // before. So \"x\" reads main.c before any grant exists, and \"in\" reads the same file after
  // \"ask\" has been decided.
  ASSERT_TRUE(server_->script(json::array({
      tool_turn(
          {tool("w", "fs_write", {{"path", "notes/plan.md"}, {"content", "# Plan\n"}, {"createParents", true}}),
           tool("r", "fs_read", {{"path", "notes/plan.md"}}), tool("l", "fs_list", {{"path", "notes"}}),
           tool("g", "fs_glob", {{"pattern", "**/*.md"}}), tool("x", "fs_read", {{"path", main_c}}),
           tool("ask", "fs_request_grant",
                {{"path", (outside_ / "project").string()}, {"access", "read_only"}, {"reason", "read the code"}})}),
      tool_turn({tool("in", "fs_read", {{"path", main_c}}),
                 tool("sib", "fs_read", {{"path", (outside_ / "project/secrets/key").string()}})}),
      text_turn("Read it."),
  })));
  std::string run = send("look at the project");
  EXPECT_EQ(outcome(run, "w")["status"], "completed");
  EXPECT_EQ(outcome(run, "r")["result"]["content"], "# Plan\n") << outcome(run, "r").dump();
  EXPECT_NE(outcome(run, "l")["result"].dump().find("plan.md"), std::string::npos);
  EXPECT_NE(outcome(run, "g")["result"].dump().find("notes/plan.md"), std::string::npos);
  auto refused = outcome(run, "x");
  EXPECT_EQ(refused["status"], "failed");
  // The path is absolute and outside the workspace, so the read fails at once with an error naming
  // it; no request is raised on its behalf.
  EXPECT_EQ(refused["error"], "Path " + main_c + " is outside the agent's allowed filesystem grants");

  std::size_t from = 0;
  json request = wait_request("path-grants", from);
  EXPECT_EQ(request["requestedPath"], (outside_ / "project").string());
  EXPECT_EQ(request["workspaceId"], workspace_);
  EXPECT_EQ(request["reason"], "read the code");
  auto listed = call("list_pending_path_grant_requests", {{"workspaceId", workspace_}});
  ASSERT_EQ(listed.size(), 1u);
  // Counts are keyed by workspace id. One request is open here, though six tool calls were made.
  EXPECT_EQ(call("list_pending_path_grant_counts", json::object()), (json{{workspace_, 1}}));
  // Narrowed to a subpath: only that is granted.
  EXPECT_EQ(call("submit_path_grant_decision",
                 {{"requestId", request["requestId"]},
                  {"decision",
                   {{"kind", "allowOnce"}, {"path", (outside_ / "project/src").string()}, {"access", "read_only"}}}}),
            nullptr);
  // The agent is told the path that was granted, not the wider one it asked for.
  EXPECT_EQ(outcome(run, "ask")["result"]["path"], (outside_ / "project/src").string());
  EXPECT_EQ(outcome(run, "in")["result"]["content"], "int main(void) { return 0; }\n");
  // secrets/key lies inside the requested project folder but outside the granted src, which shows
  // that the narrowing holds for real reads.
  EXPECT_EQ(outcome(run, "sib")["status"], "failed");
  socket_->wait_type("run_completed", run);
  auto kinds = notice_kinds(run);
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "path_denied"), kinds.end());
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "path_granted"), kinds.end());
  // The refused reads did not stop the run: the model still gave its final text, and the notices
  // turn the status into a completion with warnings.
  EXPECT_EQ(run_record(run)["status"], "completed_with_warnings");
  // Once nothing is pending the workspace disappears from the map; it does not stay with a count
  // of 0.
  EXPECT_EQ(call("list_pending_path_grant_counts", json::object()), json::object());
}

TEST_F(ToolsJourney, ShellDecisionsPerSegmentAlwaysAndDeny) {
  // The test checks real output and real files, so it needs a working sandbox and is skipped where
  // there is none.
  if (!sandbox_works())
    GTEST_SKIP() << "bubblewrap cannot run here: " << assistant::sandbox::bwrap_availability().error();
  launch();
  // Five turns mean five model requests, which is the count checked on the bodies below. Giving
  // each command its own turn keeps the requests in a known order.
  ASSERT_TRUE(server_->script(json::array({
      tool_turn({tool("pipe", "bash_exec", {{"command", "echo hi | tr a-z A-Z"}})}),
      tool_turn({tool("keep", "bash_exec", {{"command", "touch made.txt"}})}),
      tool_turn({tool("again", "bash_exec", {{"command", "touch made.txt"}})}),
      tool_turn({tool("no", "bash_exec", {{"command", "mkdir refused"}})}),
      text_turn("Done."),
  })));
  std::string run = send("work");
  std::size_t from = 0;
  json pipe = wait_request("permissions", from);
  // The command line is split at the pipe, and each part needs its own decision, given in the same
  // order.
  ASSERT_EQ(pipe["segments"].size(), 2u);
  EXPECT_EQ(pipe["segments"][0]["text"], "echo hi");
  EXPECT_EQ(pipe["segments"][1]["text"], "tr a-z A-Z");
  EXPECT_EQ(pipe["agentId"], call("workspace_get_or_create_session",
                                  {{"workspaceId", workspace_}})["session"]["context"]["automationId"]);
  // One decision for two segments: refused, and the request stays.
  auto wrong = raw_call("submit_permission_decision",
                        {{"requestId", pipe["requestId"]}, {"decisions", {{{"kind", "allowOnce"}}}}});
  // The count is checked before anything is decided: one decision for two segments answers 400 and
  // leaves the request open, so the full answer below can still use the same id.
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.json()["error"], "Expected one decision per command segment (2), got 1");
  EXPECT_EQ(call("list_pending_permission_requests", {{"workspaceId", workspace_}}).size(), 1u);
  EXPECT_EQ(call("list_pending_permission_counts", json::object()), (json{{workspace_, 1}}));
  call("submit_permission_decision",
       {{"requestId", pipe["requestId"]}, {"decisions", {{{"kind", "allowOnce"}}, {{"kind", "allowOnce"}}}}});
  auto piped = outcome(run, "pipe");
  // tr could print HI only if both segments ran, joined by the pipe.
  EXPECT_EQ(piped["result"]["stdout"], "HI\n") << piped.dump();

  json keep = wait_request("permissions", from);
  EXPECT_EQ(keep["segments"][0]["suggestedPrefix"], "touch");
  // Unlike allowOnce, this stores the prefix \"touch\" for the agent, so that later commands
  // starting with it need no decision.
  call("submit_permission_decision",
       {{"requestId", keep["requestId"]},
        {"decisions", {{{"kind", "allowAlways"}, {"scope", "agent"}, {"prefix", "touch"}}}}});
  EXPECT_EQ(outcome(run, "keep")["status"], "completed");
  EXPECT_EQ(outcome(run, "again")["status"], "completed");  // asked nothing

  // Had \"again\" asked, its request would be found here in place of this one, as `from` stands
  // just after the request for \"keep\".
  json no = wait_request("permissions", from);
  EXPECT_EQ(no["command"], "mkdir refused");
  call("submit_permission_decision", {{"requestId", no["requestId"]}, {"decisions", {{{"kind", "denyOnce"}}}}});
  EXPECT_EQ(outcome(run, "no")["error"], "User denied one or more command segments");
  socket_->wait_type("run_completed", run);
  // The denied command left no folder behind, while the approved one made its file in the
  // workspace's root.
  EXPECT_FALSE(fs::exists(root_ / "refused"));
  EXPECT_TRUE(fs::exists(root_ / "made.txt"));
  auto kinds = notice_kinds(run);
  // The whole list is compared: approved commands leave no notice, and the one denial leaves
  // exactly one.
  EXPECT_EQ(kinds, std::vector<std::string>{"command_denied"});

  // The model got the denial as the tool's result, and the prompt names the sandbox.
  auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 5u);
  // The result of \"no\", the fourth turn, travels with the fifth request, which is index 4.
  EXPECT_NE(tool_message(bodies[4], "no").find("User denied one or more command segments"), std::string::npos);
  EXPECT_NE(bodies[0]["messages"][0].dump().find("- Shell sandbox: OS sandbox (bubblewrap)"), std::string::npos);

  // "Always" lives in the agent's configuration: a later run runs it without asking.
  std::ifstream cfg(root_ / ".vexa" / "config.json");
  json config = json::parse(cfg);
  auto allowed = config["agents"][0]["execution"]["shell"]["allowedCommandPrefixes"];
  // Counting, and not just searching, shows that the prefix was stored once.
  EXPECT_EQ(std::count(allowed.begin(), allowed.end(), "touch"), 1) << allowed.dump();
  call("workspace_get_or_create_session", {{"workspaceId", workspace_}});
  ASSERT_TRUE(server_->script(
      json::array({tool_turn({tool("later", "bash_exec", {{"command", "touch later.txt"}})}), text_turn("Again.")})));
  std::string second = send("once more");
  EXPECT_EQ(outcome(second, "later")["status"], "completed");
  socket_->wait_type("run_completed", second);
  std::size_t requests = 0;
  for (auto& e : socket_->events()) requests += e.name == "permissions://request";
  // Three requests over both runs: \"pipe\", \"keep\" and \"no\". Neither \"again\" nor \"later\"
  // added one.
  EXPECT_EQ(requests, 3u);
}

TEST_F(ToolsJourney, ACancelledRunWithdrawsItsPendingRequest) {
  launch();
  // One turn is enough, as the run is cancelled while this call waits. No sandbox is needed
  // either: the request comes first, and the command never gets to run.
  ASSERT_TRUE(server_->script(json::array({tool_turn({tool("wait", "bash_exec", {{"command", "mkdir later"}})})})));
  std::string run = send("make a folder");
  std::size_t from = 0;
  json request = wait_request("permissions", from);
  call("assistant_cancel_run", {{"runId", run}});
  // Cancelling stands in for a decision: the page is told that the request is gone, by its id,
  // without anybody having answered it.
  auto [at, resolved] = socket_->wait_named("permissions://resolved", from);
  EXPECT_EQ(resolved.payload, (json{{"requestId", request["requestId"]}}));
  // Searching from the position of the resolved event checks the order as well: the new count has
  // to follow it.
  auto [at2, attention] = socket_->wait_named("permissions://attention", at);
  EXPECT_EQ(attention.payload, (json{{"workspaceId", workspace_}, {"pendingCount", 0}}));
  socket_->wait_type("run_cancelled", run);
  EXPECT_EQ(call("list_pending_permission_requests", {{"workspaceId", workspace_}}), json::array());
  auto late = raw_call("submit_permission_decision",
                       {{"requestId", request["requestId"]}, {"decisions", {{{"kind", "allowOnce"}}}}});
  // The withdrawn id is no longer valid, so an answer that arrives late is refused.
  EXPECT_EQ(late.status, 400);
}

// A card answered in one tab leaves the others: each answer tells every page, as a
// withdrawal does, that its request is decided, before the count that follows it.
TEST_F(ToolsJourney, AnAnswerTellsEveryPageItsRequestIsDecided) {
  launch();
  // Both calls are turned down, so nothing is run or read and the test does not depend on
  // bubblewrap.
  ASSERT_TRUE(server_->script(json::array({
      tool_turn({tool("ask", "fs_request_grant",
                      {{"path", (outside_ / "project").string()}, {"access", "read_only"}, {"reason", "read it"}})}),
      tool_turn({tool("sh", "bash_exec", {{"command", "mkdir refused"}})}),
      text_turn("Both refused."),
  })));
  std::string run = send("look and build");
  std::size_t from = 0;
  // The areas come in the order of the scripted turns. The shell request cannot appear until the
  // grant request of the first turn has been answered.
  for (std::string area : {"path-grants", "permissions"}) {
    json request = wait_request(area, from);
    if (area == "path-grants")
      call("submit_path_grant_decision", {{"requestId", request["requestId"]}, {"decision", {{"kind", "deny"}}}});
    else
      call("submit_permission_decision",
           {{"requestId", request["requestId"]}, {"decisions", {{{"kind", "denyOnce"}}}}});
    // The wait starts after the request, and the wait for attention starts at this event, so the
    // order request, resolved, attention is part of the check.
    auto [at, resolved] = socket_->wait_named(area + "://resolved", from);
    EXPECT_EQ(resolved.payload, (json{{"requestId", request["requestId"]}})) << area;
    auto [next, attention] = socket_->wait_named(area + "://attention", at);
    EXPECT_EQ(attention.payload, (json{{"workspaceId", workspace_}, {"pendingCount", 0}})) << area;
    // Moves past this area's events so that the next wait cannot match them again.
    from = next + 1;
  }
  socket_->wait_type("run_completed", run);

  // A decision that cannot be kept drops its request all the same, and says so.
  ASSERT_TRUE(server_->script(json::array({
      tool_turn({tool("wide", "fs_request_grant",
                      {{"path", (outside_ / "project" / "src").string()}, {"access", "read_only"}, {"reason", "x"}})}),
  })));
  std::string second = send("look again");
  json request = wait_request("path-grants", from);
  // The agent asked for project/src, and the answer names a folder above it. A decision may narrow
  // a request, as the first journey shows, but not widen it.
  auto widened =
      raw_call("submit_path_grant_decision",
               {{"requestId", request["requestId"]},
                {"decision", {{"kind", "allowOnce"}, {"path", outside_.string()}, {"access", "read_only"}}}});
  EXPECT_EQ(widened.status, 400);
  auto [at, resolved] = socket_->wait_named("path-grants://resolved", from);
  EXPECT_EQ(resolved.payload, (json{{"requestId", request["requestId"]}}));
  // With its request dropped and no valid decision, the run ends as cancelled and does not go on
  // to another model turn.
  socket_->wait_type("run_cancelled", second);
}

TEST_F(ToolsJourney, WithoutBubblewrapNoCommandRunsAndTheRunSaysWhy) {
  // A PATH that holds every program of this machine but bwrap.
  fs::path bin = dir_ / "bin-without-bwrap";
  fs::create_directories(bin);
  // The first folder that holds a name wins, as in a PATH search. A folder that does not exist is
  // skipped through the error code and does not throw.
  for (const char* d : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(d, ec)) {
      auto name = e.path().filename();
      // symlink_status looks at the link itself, so a name already taken by a dangling link counts
      // as present too.
      if (name == "bwrap" || fs::exists(fs::symlink_status(bin / name))) continue;
      fs::create_symlink(e.path(), bin / name, ec);
    }
  }
  // The reduced PATH is handed to the started process; the test's own environment stays as it is.
  launch({{"PATH", bin.string()}});
  ASSERT_TRUE(server_->script(
      json::array({tool_turn({tool("ls", "bash_exec", {{"command", "ls > listed.txt"}, {"timeoutMs", 5000}}),
                              tool("pwd", "bash_exec", {{"command", "pwd"}})}),
                   text_turn("No shell.")})));
  std::string run = send("list files");
  std::size_t from = 0;
  json request = wait_request("permissions", from);  // `ls > file` is opaque: it asks first
  // Approval does not replace the sandbox: the command is allowed here and must still not run.
  call("submit_permission_decision", {{"requestId", request["requestId"]}, {"decisions", {{{"kind", "allowOnce"}}}}});
  auto refused = outcome(run, "ls");
  EXPECT_EQ(refused["status"], "failed");
  EXPECT_TRUE(refused["error"].get<std::string>().starts_with(
      "The shell sandbox (bubblewrap) is unavailable here, so the command was not run: bubblewrap (bwrap) is not installed"))
      << refused.dump();
  // No request is answered for pwd, so it fails for want of the sandbox and not for want of a
  // decision.
  EXPECT_EQ(outcome(run, "pwd")["status"], "failed");
  socket_->wait_type("run_completed", run);
  // The redirection would have created this file even if ls itself had failed, so its absence
  // shows that no shell ran the line.
  EXPECT_FALSE(fs::exists(root_ / "listed.txt"));
  // One notice for each refused command, even though both have the same cause.
  EXPECT_EQ(notice_kinds(run), (std::vector<std::string>{"sandbox_unavailable", "sandbox_unavailable"}));
  EXPECT_EQ(run_record(run)["status"], "completed_with_warnings");
  auto bodies = chat_bodies();
  ASSERT_FALSE(bodies.empty());
  // The model is told in the first message of its first request, before it tries a command. dump()
  // leaves text beyond ASCII as UTF-8, so the dash can be searched for as it is.
  EXPECT_NE(
      bodies[0]["messages"][0].dump().find(
          "- Shell sandbox: unavailable \u2014 bubblewrap cannot run on this machine, so shell commands are refused"),
      std::string::npos);
}

}  // namespace
}  // namespace tools_bridge_journey_test
}  // namespace vexa
