// JSON nested far too deep, sent to a real `vexa --headless` by a local program on every
// listener that reads JSON, and answered by the MCP servers it talks to: each is refused
// with a clear error and vexa goes on serving. Tool listing follows the pages of a server
// and cuts off one that never stops paging.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "attack_agents.hpp"
#include "support/stand_in_cli.hpp"
#include "support/headless_with_model.hpp"
#include "support/mcp_peers.hpp"
#include "support/reliability_report.hpp"
#include "support/temp_dir.hpp"

namespace vexa {
namespace deep_json_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kDeep = 100000;  // ~200 KB of brackets

// Brackets are matched, so arrays(2) is "[[]]": the text is well-formed JSON, and depth is the
// only thing a reader can object to.
std::string arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }
// Gives a nest of one-key objects around the number 1: objects(2) is {"a":{"a":1}}. The reserve
// counts six bytes a level, five for the opening and one for its closing brace, so kDeep levels
// come to about 600 KB, three times the size of arrays(kDeep).
std::string objects(int depth) {
  std::string s;
  s.reserve(static_cast<std::size_t>(depth) * 6 + 2);
  for (int i = 0; i < depth; ++i) s += "{\"a\":";
  return s + "1" + std::string(depth, '}');
}

// One scripted piece of a model's reply that asks for a tool. The arguments are JSON text inside a
// string, not an object, as the OpenAI chat format carries them.
json tool_call(const std::string& id, const std::string& name) {
  return {{"tool_call", {{"index", 0}, {"id", id}, {"name", name}, {"arguments", "{}"}}}};
}

// GoogleTest builds a new fixture for each test, so each has its own home folder, vexa process,
// workspace and session. dir_ is declared before app_ and is therefore destroyed after it, which
// keeps the folder in place until the app object is gone.
class DeepJson : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(cli_dir());
    auto failed = app_.start(dir_ / "home", testing::stand_in_cli_env(cli_dir()));
    ASSERT_TRUE(failed.empty()) << failed;
    ws_ = call("workspace_create", json::object()).get<std::string>();
    auto agents = call("workspace_list_agents", {{"workspaceId", ws_}});
    ASSERT_FALSE(agents.empty()) << agents.dump();
    call("workspace_update_agent", testing::agent_with_stand_in(ws_, agents[0], cli_dir().string()));
    sid_ = call("workspace_get_or_create_session", {{"workspaceId", ws_}})["session"]["id"];
  }
  void TearDown() override { app_.stop(); }

  // The stand-in CLI keeps its plan and log in a folder granted to the workspace's agent.
  std::filesystem::path cli_dir() const { return dir_ / "home/user/stand-in"; }
  json call(const std::string& command, const json& body) { return app_.call(command, body); }
  // The liveness check used after each hostile input. The command goes first and the process is
  // looked at afterwards, so a crash while answering is noticed too; an ordinary command must also
  // return 200 with an array.
  bool answers() {
    auto r = app_.vexa->call("workspace_list", "{}");
    return app_.vexa->running() && r.status == 200 && r.json().is_array();
  }
  // A stdio MCP server running a fixture of tests/node; its tools' name prefix.
  std::string add_mcp_server(const std::string& name, std::vector<std::string> args, std::vector<std::string>& ids) {
    json request = {{"name", name},
                    {"enabled", true},
                    {"transport", {{"type", "stdio"}, {"command", testing::node_program()}, {"args", args}}}};
    std::string id = call("create_mcp_server", {{"request", request}})["id"];
    ids.push_back(id);
    // The prefix takes the first eight characters of the new server's id: an id starting
    // "1a2b3c4d" gives "mcp__1a2b3c4d__". Tests put a tool's own name after it to get the name the
    // model sees.
    return "mcp__" + id.substr(0, 8) + "__";
  }
  void use_mcp_servers(const std::vector<std::string>& ids) {
    call("workspace_update_session_mcp", {{"request", {{"workspaceId", ws_}, {"mcpServerIds", ids}}}});
  }
  // Returns the run's id as soon as the message is accepted; callers wait on the event socket for
  // the run to end.
  std::string send(const std::string& text, const std::string& connection_id) {
    return call("assistant_send_message",
                {{"sessionId", sid_}, {"message", text}, {"connectionId", connection_id}})["run"]["id"];
  }
  bool wait_file(const std::filesystem::path& path) {
    // Polls up to 3000 times at 20 ms, about a minute. The check after the loop tells a file that
    // appeared from a timeout.
    for (int i = 0; i < 3000 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(20ms);
    return std::filesystem::exists(path);
  }

  testing::TempDir dir_;
  testing::HeadlessWithModel app_;
  std::string ws_, sid_;
};

TEST_F(DeepJson, DeepBodiesOnEveryListenerAreRefusedAndVexaGoesOn) {
  const std::string deep_id = R"({"jsonrpc":"2.0","id":)" + arrays(kDeep) + R"(,"method":"initialize"})";
  // Here a valid id stands before the deep part, yet the answer expected below still has a null
  // id, because the body as a whole could not be parsed.
  const std::string deep_params = R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":)" + objects(kDeep) + "}";
  int sent = 0, refused = 0;

  // The page bridge: a command's arguments.
  for (const auto& [command, body] : {std::pair{"workspace_create", R"({"title":)" + arrays(kDeep) + "}"},
                                      std::pair{"assistant_send_message", R"({"sessionId":)" + objects(kDeep) + "}"}}) {
    auto r = app_.vexa->call(command, body);
    ++sent;
    EXPECT_EQ(r.status, 400) << command << ": " << r.body.substr(0, 300);
    EXPECT_TRUE(r.json().contains("error")) << r.body.substr(0, 300);
    refused += r.status == 400;
    ASSERT_TRUE(answers()) << command;
  }

  // The page's event socket: whatever the page sends there is not read as JSON.
  {
    namespace asio = boost::asio;
    asio::io_context io;
    boost::beast::websocket::stream<asio::ip::tcp::socket> ws(io);
    asio::connect(ws.next_layer(),
                  std::array{asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), app_.vexa->port())});
    std::string token = app_.vexa->token();
    // The decorator edits the upgrade request, so it has to be set before the handshake.
    ws.set_option(boost::beast::websocket::stream_base::decorator([token](boost::beast::websocket::request_type& req) {
      req.set(boost::beast::http::field::authorization, "Bearer " + token);
    }));
    ws.handshake(fmt::format("127.0.0.1:{}", app_.vexa->port()), "/ipc/events");
    // The write and close report through ec instead of throwing, and the result is ignored: what
    // counts is that vexa still answers afterwards.
    boost::system::error_code ec;
    ws.write(asio::buffer(deep_id), ec);  // nothing answers it: the frame is dropped
    ws.next_layer().close(ec);
    ASSERT_TRUE(answers()) << "after the socket frame";
  }

  // The local MCP endpoint, reached while a CLI agent's turn runs: no token, no session.
  std::ofstream(cli_dir() / "plan.json") << R"({"hang": true})";
  json cli_request = {{"name", "Stand-in CLI"},
                      {"protocolId", "claude-code"},
                      {"authMode", "subscription_login"},
                      {"modelId", ""},
                      {"baseUrl", std::string(VEXA_SOURCE_DIR) + "/tests/support/stand_in_cli.py"}};
  std::string cli = call("provider_connection_create", {{"request", cli_request}})["id"];
  // The plan file must be written before this send. Its temporary stream closes at the end of its
  // own statement, so the content is on disk by now.
  std::string run = send("hello", cli);
  ASSERT_TRUE(wait_file(cli_dir() / "call-1.json"));  // moved into place whole
  json started = json::parse(std::ifstream(cli_dir() / "call-1.json"), nullptr, false);
  std::string url = started["mcp_config"]["mcpServers"]["vexa"]["url"].get<std::string>();
  // Takes what follows the last colon, and stoi stops at the first non-digit: a url ending in
  // ":4567/mcp" gives 4567.
  int port = std::stoi(url.substr(url.rfind(':') + 1));
  for (const auto& body : {deep_id, deep_params}) {
    auto r = testing::http_request("POST", port, "/mcp", body, {{"Accept", "application/json, text/event-stream"}});
    ++sent;
    EXPECT_EQ(r.status, 400) << r.body;
    auto answer = json::parse(r.body, nullptr, false);
    // -32700 is JSON-RPC's parse error. The order of the checks matters: value() throws on
    // anything but an object, and indexing a missing "id" would insert a null, so contains() has
    // to come first.
    bool parse_error = answer.is_object() && answer.value("error", json::object()).value("code", 0) == -32700 &&
                       answer.contains("id") && answer["id"].is_null();
    EXPECT_TRUE(parse_error) << r.body;
    refused += r.status == 400 && parse_error;
    ASSERT_TRUE(answers());
  }
  // The endpoint still serves its turn.
  auto plain = testing::http_request("POST", port, "/mcp", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
                                     {{"Accept", "application/json, text/event-stream"}});
  EXPECT_NE(plain.status, 0);
  // The plan makes the CLI hang, so the turn is ended by cancelling it.
  call("assistant_cancel_run", {{"runId", run}});
  app_.socket->wait_type("run_cancelled", run);

  EXPECT_TRUE(answers());
  testing::report_summary("deep_json_listeners",
                          fmt::format("deep json bodies (100,000 deep) to the bridge and the local MCP endpoint {} "
                                      "refused {}, one on the event socket dropped, vexa alive",
                                      sent, refused));
}

TEST_F(DeepJson, McpAnswersNestedTooDeepFailClearlyAndPagesAreListedInOrder) {
  std::vector<std::string> ids;
  std::string pages = add_mcp_server("pages", {testing::node_fixture("paging_mcp_server.mjs"), "--pages", "3"}, ids);
  // The returned prefix is dropped: this server's listing is meant to fail, so none of its tools
  // should be offered.
  add_mcp_server("deep list", {testing::node_fixture("deep_mcp_server.mjs"), "--deep-schema"}, ids);
  std::string deep = add_mcp_server("deep call", {testing::node_fixture("deep_mcp_server.mjs"), "--deep-result"}, ids);
  use_mcp_servers(ids);
  // Two replies are queued before the message is sent: the first calls the deep tool, the second
  // ends the run once the failed result has gone back to the model.
  ASSERT_TRUE(app_.server->script(
      json::array({{{"route", "chat"}, {"openai", {tool_call("call_deep", deep + "deep"), {{"finish", "tool_calls"}}}}},
                   {{"route", "chat"}, {"openai", {{{"text", "Done."}}, {{"finish", "stop"}}}}}})));
  std::string run = send("Use the tools", app_.model_connection());
  app_.socket->wait_type("run_completed", run);

  // Offered: the three pages in order, and the tool of the server whose list was fine.
  auto requests = app_.chat_requests();
  ASSERT_GE(requests.size(), 1u);
  std::vector<std::string> offered;
  for (const auto& t : requests[0]["json"]["tools"]) {
    // Tools without the MCP prefix are left out of the comparison.
    std::string name = t["function"]["name"];
    if (name.starts_with("mcp__")) offered.push_back(name);
  }
  // Three pages of two tools plus one make seven names, in the order the servers were added. The
  // vectors are compared element by element, so a wrong order fails as well as a missing or extra
  // tool.
  std::vector<std::string> expected;
  for (const char* t : {"p0_a", "p0_b", "p1_a", "p1_b", "p2_a", "p2_b"}) expected.push_back(pages + t);
  expected.push_back(deep + "deep");
  EXPECT_EQ(offered, expected);

  const std::string too_deep = "MCP server sent a message nested deeper than 100 levels";
  auto calls = call("assistant_list_tool_calls", {{"request", {{"sessionId", sid_}}}});
  ASSERT_EQ(calls.size(), 1u) << calls.dump();
  EXPECT_EQ(calls[0]["status"], "failed");
  std::string error = calls[0].value("error", "");
  // Kept as a bool, like the next one, because the summary counts both.
  bool call_failed_clearly = error.find(too_deep) != std::string::npos;
  // The failed listing does not stop the run, so it is looked for in vexa's log.
  bool list_failed_clearly = app_.vexa->log().find("Failed to list MCP tools: " + too_deep) != std::string::npos;
  EXPECT_TRUE(call_failed_clearly) << error;
  EXPECT_TRUE(list_failed_clearly);
  EXPECT_TRUE(answers());
  testing::report_summary("deep_json_mcp", fmt::format("MCP answers 100,000 deep (tool list, tool result) failed "
                                                       "clearly {} of 2, three pages listed in order: {}, vexa alive",
                                                       int(call_failed_clearly) + int(list_failed_clearly),
                                                       offered == expected ? "yes" : "no"));
}

TEST_F(DeepJson, AServerThatNeverStopsPagingIsCutOffAfterThirtySeconds) {
  std::vector<std::string> ids;
  add_mcp_server("endless", {testing::node_fixture("paging_mcp_server.mjs"), "--endless"}, ids);
  use_mcp_servers(ids);
  ASSERT_TRUE(app_.server->script(
      json::array({{{"route", "chat"}, {"openai", {{{"text", "No tools."}}, {{"finish", "stop"}}}}}})));
  // Started before the send so that the listing time is included. The figure is only reported, in
  // whole seconds rounded down; the log line below is what proves the cut-off.
  auto begun = std::chrono::steady_clock::now();
  std::string run = send("hello", app_.model_connection());
  app_.socket->wait_type("run_completed", run);
  auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begun);

  EXPECT_NE(app_.vexa->log().find("Timed out after 30s listing tools for MCP server `endless`"), std::string::npos);
  auto requests = app_.chat_requests();
  // One request means the model was asked once, after the listing was given up, and the run
  // completed without that server's tools.
  ASSERT_EQ(requests.size(), 1u);
  for (const auto& t : requests[0]["json"]["tools"])
    EXPECT_FALSE(t["function"]["name"].get<std::string>().starts_with("mcp__")) << t.dump();
  EXPECT_TRUE(answers());
  testing::report_summary("mcp_endless_cursor", fmt::format("MCP tool listing with an endless cursor cut off by the "
                                                            "30 s limit, run completed after {} s",
                                                            waited.count()));
}

}  // namespace
}  // namespace deep_json_test
}  // namespace vexa
