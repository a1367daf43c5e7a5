// The loopback MCP endpoint against the SDK's own client (tests/node): what a bound token
// may list and call, what other callers are refused, and calls that end before the tool.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "assistant/decisions/pending_requests.hpp"
#include "assistant/local_mcp/binding.hpp"
#include "assistant/local_mcp/handler.hpp"
#include "assistant/local_mcp/registry.hpp"
#include "assistant/repository/async.hpp"
#include "assistant/tools/router.hpp"
#include "commands/workspace_fixture.hpp"
#include "json/bounded.hpp"
#include "support/line_child.hpp"
#include "support/mcp_peers.hpp"
#include "util/runtime.hpp"

namespace vexa::assistant::local_mcp {
namespace local_mcp_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using vexa::testing::run_sync;

// The built-in tools plus echo (its arguments), text (a JSON string) and slow (runs until
// dropped, counting its starts and drops).
class TestRouter final : public ToolRouter {
 public:
  // The built-in definitions come first and the three test tools are appended, so a listing over
  // the endpoint shows real tools such as fs_read next to echo, text and slow.
  std::vector<tools::ToolDefinition> build_tool_definitions(const records::SessionContext& c,
                                                            std::span<const McpTool> mcp) const override {
    auto defs = tools::builtin_tool_router()->build_tool_definitions(c, mcp);
    defs.push_back({"echo", "Answers its arguments", json{{"type", "object"}}});
    // The schema here is a JSON string, not an object. It is passed on as it stands, so the
    // listing test can check that the endpoint puts {"type":"object"} in its place.
    defs.push_back({"text", "", json("not a schema")});
    defs.push_back({"slow", "Never ends", json{{"type", "object"}}});
    return defs;
  }
  // Names other than the three test tools fall through to the built-in router. That is how the
  // tests reach the real fs_read, bash_exec and fs_request_grant, and how an unknown name gets a
  // real router error.
  rt::Task<ToolResult> route_tool_call(const ToolHost& host, const ToolCallContext& context, std::string name,
                                       json arguments) const override {
    if (name == "echo") co_return arguments;
    if (name == "text") co_return json("plain text");
    if (name == "slow") {
      // The destructor does the counting, so the drop is seen even when the coroutine is destroyed
      // while suspended in the sleep, where no later statement would run. The guard is built
      // before slow_started goes up, so each counted start has a drop to match.
      struct Dropped {
        std::atomic<int>& n;
        ~Dropped() { ++n; }
      } dropped{slow_dropped};
      ++slow_started;
      // Ten minutes is far beyond the 60 seconds that eventually() waits. A drop counted within
      // that time therefore comes from the call being ended and not from the sleep running out.
      co_await rt::sleep_for(600s);
      co_return json("woke");
    }
    co_return co_await tools::builtin_tool_router()->route_tool_call(host, context, std::move(name),
                                                                     std::move(arguments));
  }
  // Both counters are mutable because route_tool_call is const, and atomic because the test polls
  // them while calls are still in flight.
  mutable std::atomic<int> slow_started{0};
  mutable std::atomic<int> slow_dropped{0};
};

// An initialize request as a client of an older protocol version sends it.
json initialize_request() {
  // nlohmann turns a braced list into an object when each element is a pair that starts with a
  // string, which is what happens at each level here. Tests that need another version overwrite
  // params.protocolVersion in the returned copy.
  return {{"jsonrpc", "2.0"},
          {"id", 1},
          {"method", "initialize"},
          {"params",
           {{"protocolVersion", "2025-06-18"},
            {"capabilities", json::object()},
            {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}};
}

// Each test gets a fresh app with one workspace and one stored session. bind() ties a token to
// that session, driver() starts a node client for a URL and token, and ask() or reply_for()
// exchange one JSON line per command or reply with it. The router is shared with the bindings, so
// its counters show what really reached a tool.
class LocalMcp : public ::testing::Test {
 protected:
  void SetUp() override {
    workspace_id = app.create();
    auto cfg = app.config_of(workspace_id);
    records::SessionContext context;
    context.workspace_id = workspace_id;
    context.agent_workspace_id = workspace_id;
    context.automation_id = cfg.default_agent_id;
    context.execution = cfg.agents.front().execution;
    // The agent's configured extra paths are dropped, so the session does not start with access
    // taken from the default configuration. The one-file grant test depends on its outside folder
    // not being open beforehand.
    context.execution.filesystem.extra_paths.clear();
    auto session = run_sync(
        app.runtime(),
        repository::insert_assistant_session(app.db_of(workspace_id), records::SessionKind::Interactive, "T", context));
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on with an empty
    // session_id.
    ASSERT_TRUE(session) << session.error();
    session_id = session->id;
  }

  // Binds a new token to the fixture's session and returns its lease. Each call uses the same run
  // id and router, so two leases of one test differ in their token and, if the caller passes one,
  // in the token that cancels the run.
  LocalMcpBindingLease bind(CancellationToken run_cancel = {}) {
    LocalMcpBinding b{.session_id = session_id,
                      .run_id = "run-1",
                      .db = app.db_of(workspace_id),
                      .run_cancel = std::move(run_cancel),
                      .tools = router};
    // The coroutine lambda captures nothing and takes what it needs as parameters. Parameters are
    // copied into the coroutine's frame, whereas captures would stay in the lambda object, which
    // may be gone when the coroutine resumes.
    auto task = [](AppServices* app, LocalMcpBinding b) -> rt::Task<std::optional<Result<LocalMcpBindingLease>>> {
      co_return co_await bind_local_mcp_turn(*app, std::move(b));
    };
    auto r = run_sync(app.runtime(), task(&app.state(), std::move(b)));
    // There are two layers to check: an empty optional has no error to show and throws "bind
    // failed", while a failed Result throws its own text. This throws instead of using ASSERT
    // because gtest's fatal assertions work only in functions returning void.
    if (!r || !*r) throw std::runtime_error(r ? r->error().text : "bind failed");
    return std::move(**r);
  }

  vexa::testing::LineChild driver(const std::string& url, const std::string& token) {
    std::vector<std::string> argv{vexa::testing::node_program(), vexa::testing::node_fixture("mcp_driver.mjs"), url};
    // An empty token leaves the argument out altogether instead of passing an empty one. The case
    // of a missing bearer token relies on this.
    if (!token.empty()) argv.push_back(token);
    auto child = vexa::testing::LineChild::start(std::move(argv));
    if (!child) throw std::runtime_error(child.error().text);
    return std::move(*child);
  }
  // Sends a command and answers the reply carrying its id.
  static json ask(vexa::testing::LineChild& d, json command) {
    // The id defaults to the op's name, so two "call" commands share an id. That works because
    // ask() waits for its reply before the next command goes out. Commands that overlap need ids
    // of their own.
    if (!command.contains("id")) command["id"] = command["op"];
    EXPECT_TRUE(d.write_line(command.dump()));
    for (;;) {
      auto line = d.read_line(120s);
      // The 120 seconds apply to each line, not to the whole wait. On silence a made-up failed
      // reply is returned, so the caller's check of "ok" fails with a readable message instead of
      // the test hanging.
      if (!line) return json{{"ok", false}, {"message", "driver went silent"}};
      auto reply = json::parse(*line);
      // Lines with another id are read and thrown away. A call still pending under a different id
      // would lose its answer if it arrived during this loop.
      if (reply["id"] == command["id"]) return reply;
    }
  }
  // Waits for the reply to a command sent earlier with write_line, for calls that cannot finish
  // until the test has done something else. It discards other replies just as ask() does.
  static json reply_for(vexa::testing::LineChild& d, const json& id) {
    for (;;) {
      auto line = d.read_line(120s);
      if (!line) return json{{"ok", false}, {"message", "driver went silent"}};
      auto reply = json::parse(*line);
      if (reply["id"] == id) return reply;
    }
  }
  // Copies the requests out while holding the table's mutex, which is a coroutine lock and so has
  // to be taken on the runtime. The test can then look at the copies while the table goes on
  // changing.
  std::vector<decisions::PermissionRequest> pending_permissions() {
    auto copy = [](decisions::PendingPermissions* t) -> rt::Task<std::vector<decisions::PermissionRequest>> {
      auto lock = co_await t->mutex.lock();
      std::vector<decisions::PermissionRequest> out;
      for (const auto& [id, e] : t->requests) out.push_back(e.request);
      co_return out;
    };
    return run_sync(app.runtime(), copy(app.state().pending_permissions.get()));
  }
  // Tries the condition at least once, then every 10 ms until 60 seconds have passed. The
  // condition runs many times, so it should only look at state and not change it.
  template <class F>
  static bool eventually(F f) {
    auto until = std::chrono::steady_clock::now() + 60s;
    while (!f()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Members are destroyed in reverse order, so the app, declared first, outlives the router and
  // the strings. The leases and drivers are locals of the test bodies and go before all of them.
  vexa::testing::WorkspaceApp app;
  std::shared_ptr<TestRouter> router = std::make_shared<TestRouter>();
  std::string workspace_id, session_id;
};

// The scheme is matched with its case, so "bearer" is refused. Spaces and tabs around the token
// are trimmed, and a token that is blank after that counts as none. A control character or a byte
// outside ASCII makes the whole header unusable instead of being cut out.
TEST(LocalMcpBearer, HeaderForms) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> token;
  } cases[] = {
      {"Bearer abc", "abc"},           {"Bearer    abc \t ", "abc"},  {"bearer abc", std::nullopt},
      {"Bearer", std::nullopt},        {"Bearer \t  ", std::nullopt}, {"Bearer ab\xc3\xa9", std::nullopt},
      {"Bearer ab\x01", std::nullopt}, {"Basic abc", std::nullopt},   {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto header = c.header ? std::optional<std::string_view>(*c.header) : std::nullopt;
    EXPECT_EQ(bearer_token(header), c.token) << c.header.value_or("(none)");
  }
}

TEST_F(LocalMcp, ListsAndCallsWithTheTurnsToken) {
  auto guard = bind();
  auto d = driver(guard.url(), guard.token());
  auto connected = ask(d, {{"op", "connect"}});
  ASSERT_TRUE(connected["ok"]) << connected;
  EXPECT_EQ(connected["instructions"],
            "Use only these VEXA MCP tools. Do not use CLI-native filesystem or shell tools.");

  auto listed = ask(d, {{"op", "list"}});
  ASSERT_TRUE(listed["ok"]) << listed;
  EXPECT_TRUE(listed["nextCursor"].is_null());
  std::map<std::string, json> tools;
  // Keying by name lets the checks below look tools up directly, independent of the order in which
  // they are listed.
  for (auto& t : listed["tools"]) tools[t["name"]] = t;
  ASSERT_TRUE(tools.contains("fs_read")) << listed;
  ASSERT_TRUE(tools.contains("echo"));
  for (auto& [name, t] : tools) {
    EXPECT_EQ(t["title"], name);
    EXPECT_EQ(t["annotations"], (json{{"openWorldHint", true}}));
    EXPECT_TRUE(t["inputSchema"].is_object());
  }
  // The protocol wants an object schema; a definition without one is listed as taking none.
  EXPECT_EQ(tools["text"]["inputSchema"], (json{{"type", "object"}}));
  EXPECT_EQ(tools["text"]["description"], "");

  auto echoed = ask(d, {{"op", "call"}, {"name", "echo"}, {"arguments", {{"b", 2}, {"a", 1}}}});
  ASSERT_TRUE(echoed["ok"]) << echoed;
  EXPECT_EQ(echoed["result"]["structuredContent"], (json{{"a", 1}, {"b", 2}}));
  // The text is the serialized result, and nlohmann's default object keeps its keys sorted.
  // Arguments sent as b, a therefore come back as {"a":1,"b":2}, which makes an exact string
  // comparison possible.
  EXPECT_EQ(echoed["result"]["content"], json::array({{{"type", "text"}, {"text", "{\"a\":1,\"b\":2}"}}}));
  EXPECT_EQ(echoed["result"]["isError"], false);

  auto no_args = ask(d, {{"op", "call"}, {"name", "echo"}});
  // A call that leaves out its arguments reaches the tool as an empty object and not as null,
  // since echo hands back exactly what it was given.
  EXPECT_EQ(no_args["result"]["structuredContent"], json::object()) << no_args;

  // A result that is no object travels as text only: the client refuses anything else.
  auto text = ask(d, {{"op", "call"}, {"name", "text"}, {"arguments", json::object()}});
  ASSERT_TRUE(text["ok"]) << text;
  EXPECT_FALSE(text["result"].contains("structuredContent"));
  // The inner quotes belong to the expected text: the result is written out as JSON, so the string
  // plain text arrives with its quotation marks.
  EXPECT_EQ(text["result"]["content"][0]["text"], "\"plain text\"");

  // A real tool in the session's workspace, and a router error as a tool result.
  std::ofstream(app.root_of(workspace_id) / "note.txt") << "hello from the workspace\n";
  // The listing gives the bare name fs_read, while this call puts the mcp__vexa__ prefix before
  // it. Both forms have to lead to the same tool.
  auto read = ask(d, {{"op", "call"}, {"name", "mcp__vexa__fs_read"}, {"arguments", {{"path", "note.txt"}}}});
  ASSERT_TRUE(read["ok"]) << read;
  EXPECT_EQ(read["result"]["isError"], false) << read;
  EXPECT_NE(read["result"]["content"][0]["text"].get<std::string>().find("hello from the workspace"),
            std::string::npos);
  auto unknown = ask(d, {{"op", "call"}, {"name", "no_such_tool"}, {"arguments", json::object()}});
  ASSERT_TRUE(unknown["ok"]) << unknown;
  EXPECT_EQ(unknown["result"]["isError"], true);
  EXPECT_TRUE(unknown["result"]["structuredContent"]["error"].is_string());
}

TEST_F(LocalMcp, RefusesMissingWrongAndEndedTokens) {
  auto guard = bind();
  auto ended = bind();
  // The token is copied before end(), so the test can present one that was valid a moment ago. The
  // cases connect to the URL of the binding that is still live, so a refusal is about the token
  // and not about a closed address.
  std::string ended_token = ended.token();
  ended.end();
  struct Case {
    std::string token;
    std::string message;
  } cases[] = {
      {"", "missing bearer token for VEXA MCP request"},
      {"not-a-token", "invalid bearer token for VEXA MCP request"},
      {ended_token, "invalid bearer token for VEXA MCP request"},
  };
  for (const auto& c : cases) {
    auto d = driver(guard.url(), c.token);
    // The handshake needs no token; the tools do.
    ASSERT_TRUE(ask(d, {{"op", "connect"}})["ok"]) << c.token;
    for (json op : {json{{"op", "list"}}, json{{"op", "call"}, {"name", "echo"}, {"arguments", json::object()}}}) {
      auto r = ask(d, op);
      EXPECT_FALSE(r["ok"]) << r;
      // A refused token is a JSON-RPC error, which the driver reports with ok false and a code. A
      // tool that fails is different: there ok stays true and isError is set in the result.
      EXPECT_EQ(r["code"], -32600) << r;
      EXPECT_NE(r["message"].get<std::string>().find(c.message), std::string::npos) << r;
    }
  }
  EXPECT_EQ(router->slow_started, 0);
}

// A number past a double's range is valid JSON that no double holds: the message is read
// around it and refused where it stands. A tool call is refused as its result, once
// authorized, in words the model can act on; any other request with -32602.
TEST_F(LocalMcp, ANumberPastADoublesRangeIsRefusedWhereItIsRead) {
  auto guard = bind();
  auto d = driver(guard.url(), guard.token());
  auto opened = ask(d, {{"op", "raw"}, {"body", initialize_request()}});
  ASSERT_EQ(opened["status"], 200) << opened;
  // The server names the session in a response header of initialize, and later raw requests send
  // it back. The authorization is added in a separate copy so that the cases can go with or
  // without a token.
  const json session{{"mcp-session-id", opened["headers"]["mcp-session-id"]}};
  json authorized = session;
  authorized["authorization"] = "Bearer " + guard.token();
  // The message is written as text because 1e400 lies beyond the largest double, about 1.8e308,
  // and so could not be held in a json value. The driver gets it under "text" where the other raw
  // tests use "body".
  const std::string call = R"({"jsonrpc":"2.0","id":7,"method":"tools/call",)"
                           R"("params":{"name":"echo","arguments":{"path":"a","limit":1e400}}})";
  // The status follows from whether there is a request to answer. With a usable id the refusal is
  // 200 with that id in the body. A notification, an unusable id or text that does not parse gets
  // 400 with a null id. In the last case the trailing comma breaks the JSON, so the parse error
  // wins over the number.
  struct Case {
    std::string what, text;
    json headers;
    int status;
    json answer;
  } cases[] = {
      {"a tool call",
       call,
       authorized,
       200,
       {{"jsonrpc", "2.0"},
        {"id", 7},
        {"result", local_mcp_tool_result(
                       fail(ErrorKind::InvalidInput, vexa::json::tool_arguments_out_of_range("echo", "1e400")))}}},
      {"a tool call without the token", call, session, 200, nullptr},
      {"another request",
       R"({"jsonrpc":"2.0","id":"p","method":"ping","params":{"_meta":{"n":-1E+999}}})",
       session,
       200,
       {{"jsonrpc", "2.0"},
        {"id", "p"},
        {"error",
         {{"code", -32602},
          {"message", "Invalid params: the request holds " + vexa::json::out_of_range_text("-1E+999")}}}}},
      {"a notification",
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1e400}})",
       session,
       400,
       {{"jsonrpc", "2.0"},
        {"id", nullptr},
        {"error",
         {{"code", -32602},
          {"message", "Invalid params: the notification holds " + vexa::json::out_of_range_text("1e400")}}}}},
      {"an id",
       R"({"jsonrpc":"2.0","id":1e400,"method":"ping"})",
       session,
       400,
       {{"jsonrpc", "2.0"},
        {"id", nullptr},
        {"error", {{"code", -32600}, {"message", "Invalid Request: id must be a string or an integer"}}}}},
      {"text that is no JSON around it",
       R"({"jsonrpc":"2.0","id":1,"method":"ping","x":1e400,})",
       session,
       400,
       {{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32700}, {"message", "Parse error"}}}}},
  };
  for (const auto& c : cases) {
    auto r = ask(d, {{"op", "raw"}, {"headers", c.headers}, {"text", c.text}});
    ASSERT_TRUE(r["ok"]) << c.what << r;
    EXPECT_EQ(r["status"], c.status) << c.what << r;
    auto answer = json::parse(r["body"].get<std::string>());
    if (!c.answer.is_null()) EXPECT_EQ(answer, c.answer) << c.what;
    // Without a token the answer must be the authorization error, not the complaint about the
    // number. This pins the order: the caller is checked before its arguments are judged.
    if (c.what == "a tool call without the token") EXPECT_EQ(answer["error"]["code"], -32600) << answer;
  }
}

TEST_F(LocalMcp, RefusesForeignHostAndOrigin) {
  auto guard = bind();
  auto d = driver(guard.url(), guard.token());
  const json init = initialize_request();
  auto port = guard.url().substr(std::string("http://127.0.0.1:").size());
  port = port.substr(0, port.find('/'));
  // A web page in a browser can also send requests to a loopback port, and Host and Origin tell it
  // apart. A request without an Origin passes, as does localhost on another port, but the opaque
  // origin "null" is refused.
  struct Case {
    json headers;
    int status;
  } cases[] = {
      {json::object(), 200},
      {{{"host", "evil.example:" + port}}, 403},
      {{{"host", "localhost:" + port}}, 200},
      {{{"origin", "http://evil.example"}}, 403},
      {{{"origin", "http://localhost:5173"}}, 200},
      {{{"origin", "null"}}, 403},
  };
  for (const auto& c : cases) {
    auto r = ask(d, {{"op", "raw"}, {"headers", c.headers}, {"body", init}});
    ASSERT_TRUE(r["ok"]) << r;
    EXPECT_EQ(r["status"], c.status) << c.headers << r;
    if (c.status == 200) {
      auto answer = json::parse(r["body"].get<std::string>());
      // A version we speak comes back as asked.
      EXPECT_EQ(answer["result"]["protocolVersion"], "2025-06-18") << answer;
    }
  }
}

// Messages that break JSON-RPC or name a protocol version we do not speak are refused
// with 400 and an id of null; what the protocol leaves to us is kept: a version we speak
// is answered with itself, any other with our latest, an unknown cursor is ignored.
TEST_F(LocalMcp, RefusesBrokenEnvelopesAndUnsupportedVersions) {
  auto guard = bind();
  auto d = driver(guard.url(), guard.token());
  json init = initialize_request();
  init["params"]["protocolVersion"] = "2025-06-18";
  auto opened = ask(d, {{"op", "raw"}, {"body", init}});
  ASSERT_EQ(opened["status"], 200) << opened;
  const json session{{"mcp-session-id", opened["headers"]["mcp-session-id"]}};
  // The id is taken as any JSON value, so the same helper builds valid pings and ones whose id is
  // null, an object, a boolean or a fraction.
  auto ping = [](json id) { return json{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"method", "ping"}}; };

  struct Case {
    std::string what;
    json body;
    json headers;
    int status;
    json answer;  // the whole JSON-RPC answer; null: not examined
  };
  // The refused id is not echoed: the answer carries null even where the request had an id of some
  // kind.
  const json invalid_id{
      {"jsonrpc", "2.0"},
      {"id", nullptr},
      {"error", {{"code", -32600}, {"message", "Invalid Request: id must be a string or an integer"}}}};
  const json invalid_version{{"jsonrpc", "2.0"},
                             {"id", nullptr},
                             {"error", {{"code", -32600}, {"message", "Invalid Request: jsonrpc must be \"2.0\""}}}};
  // The version header on a request is judged more strictly than the version asked for in
  // initialize: an unknown one is refused with 400 and not replaced. It need not be the agreed
  // one, though. This session agreed on 2025-06-18, yet 2025-11-25 passes, and so does no header
  // at all.
  const Case cases[] = {
      {"no jsonrpc", {{"id", 2}, {"method", "ping"}}, session, 400, invalid_version},
      {"jsonrpc 1.0", {{"jsonrpc", "1.0"}, {"id", 2}, {"method", "ping"}}, session, 400, invalid_version},
      {"jsonrpc 2", {{"jsonrpc", 2}, {"id", 2}, {"method", "ping"}}, session, 400, invalid_version},
      {"id null", ping(nullptr), session, 400, invalid_id},
      {"id object", ping({{"a", 1}}), session, 400, invalid_id},
      {"id true", ping(true), session, 400, invalid_id},
      {"id 1.5", ping(1.5), session, 400, invalid_id},
      {"a broken initialize opens no session",
       {{"jsonrpc", "2.0"}, {"id", true}, {"method", "initialize"}},
       {},
       400,
       invalid_id},
      {"id text", ping("p-1"), session, 200, {{"jsonrpc", "2.0"}, {"id", "p-1"}, {"result", json::object()}}},
      {"numeric method",
       {{"jsonrpc", "2.0"}, {"id", 3}, {"method", 5}},
       session,
       400,
       {{"jsonrpc", "2.0"},
        {"id", nullptr},
        {"error", {{"code", -32600}, {"message", "Invalid Request: method must be a string"}}}}},
      {"a notification whose method is null",
       {{"jsonrpc", "2.0"}, {"method", nullptr}},
       session,
       400,
       {{"jsonrpc", "2.0"},
        {"id", nullptr},
        {"error", {{"code", -32600}, {"message", "Invalid Request: method must be a string"}}}}},
      {"an unknown method",
       {{"jsonrpc", "2.0"}, {"id", 3}, {"method", "prompts/get"}},
       session,
       200,
       {{"jsonrpc", "2.0"}, {"id", 3}, {"error", {{"code", -32601}, {"message", "prompts/get"}}}}},
      {"version garbage",
       ping(4),
       {{"mcp-session-id", session["mcp-session-id"]}, {"mcp-protocol-version", "garbage"}},
       400,
       nullptr},
      {"version 1999-01-01",
       ping(4),
       {{"mcp-session-id", session["mcp-session-id"]}, {"mcp-protocol-version", "1999-01-01"}},
       400,
       nullptr},
      {"version agreed",
       ping(5),
       {{"mcp-session-id", session["mcp-session-id"]}, {"mcp-protocol-version", "2025-06-18"}},
       200,
       {{"jsonrpc", "2.0"}, {"id", 5}, {"result", json::object()}}},
      {"version we speak",
       ping(6),
       {{"mcp-session-id", session["mcp-session-id"]}, {"mcp-protocol-version", "2025-11-25"}},
       200,
       nullptr},
      {"no version", ping(7), session, 200, nullptr},
  };
  for (const auto& c : cases) {
    auto r = ask(d, {{"op", "raw"}, {"headers", c.headers}, {"body", c.body}});
    ASSERT_TRUE(r["ok"]) << c.what << r;
    EXPECT_EQ(r["status"], c.status) << c.what << r;
    if (!c.answer.is_null()) EXPECT_EQ(json::parse(r["body"].get<std::string>()), c.answer) << c.what;
    // This check picks its cases by the start of their name, so renaming a case can silently
    // switch it off. Their expected answer is null, which leaves this as the one look at their
    // body.
    if (c.what.starts_with("version") && c.status == 400)
      EXPECT_NE(r["body"].get<std::string>().find("Unsupported protocol version"), std::string::npos) << c.what << r;
  }

  // A version we speak is agreed as asked; any other, older or newer or no date at all, gets
  // our latest, and the session speaks what was agreed.
  const std::pair<json, std::string> versions[] = {
      {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"},
      {"2025-11-25", "2025-11-25"}, {"1999-01-01", "2025-11-25"},
      {"2024-10-07", "2025-11-25"}, {"2099-01-01", "2025-11-25"},
      {"", "2025-11-25"},           {"0", "2025-11-25"},
      {"1.0", "2025-11-25"},        {5, "2025-11-25"},
      {nullptr, "2025-11-25"},
  };
  // Each round opens a session of its own and then pings in it with the agreed version. Asking for
  // "2099-01-01", for example, gives "2025-11-25", and the ping with that header must get 200.
  // Values that are not strings, 5 and null, fall back in the same way.
  for (const auto& [asked, agreed] : versions) {
    init["params"]["protocolVersion"] = asked;
    auto opened_as = ask(d, {{"op", "raw"}, {"body", init}});
    ASSERT_EQ(opened_as["status"], 200) << asked << opened_as;
    EXPECT_EQ(json::parse(opened_as["body"].get<std::string>())["result"]["protocolVersion"], agreed) << asked;
    auto spoken = ask(
        d, {{"op", "raw"},
            {"headers", {{"mcp-session-id", opened_as["headers"]["mcp-session-id"]}, {"mcp-protocol-version", agreed}}},
            {"body", ping(8)}});
    EXPECT_EQ(spoken["status"], 200) << asked << spoken;
  }

  // An unknown cursor is ignored: the one page comes all the same.
  auto listed = ask(
      d, {{"op", "raw"},
          {"headers", {{"mcp-session-id", session["mcp-session-id"]}, {"authorization", "Bearer " + guard.token()}}},
          {"body", {{"jsonrpc", "2.0"}, {"id", 9}, {"method", "tools/list"}, {"params", {{"cursor", "nope"}}}}}});
  ASSERT_EQ(listed["status"], 200) << listed;
  auto page = json::parse(listed["body"].get<std::string>());
  EXPECT_FALSE(page["result"]["tools"].empty()) << page;
  EXPECT_FALSE(page["result"].contains("nextCursor"));
}

// Calls the client library would not send: each is answered as a failed tool result,
// and nothing runs.
TEST_F(LocalMcp, MalformedCallsAnswerAFailedToolResult) {
  auto guard = bind();
  auto d = driver(guard.url(), guard.token());
  const json init = initialize_request();
  auto opened = ask(d, {{"op", "raw"}, {"body", init}});
  ASSERT_EQ(opened["status"], 200) << opened;
  json headers{{"authorization", "Bearer " + guard.token()}, {"mcp-session-id", opened["headers"]["mcp-session-id"]}};
  struct Case {
    json params;
    std::string error;
  } cases[] = {
      {{{"arguments", json::object()}}, "tools/call needs a tool name"},
      {{{"name", 7}, {"arguments", json::object()}}, "tools/call needs a tool name"},
      {{{"name", "slow"}, {"arguments", json::array({1})}}, "tools/call arguments must be an object"},
      {{{"name", "slow"}, {"arguments", "{}"}}, "tools/call arguments must be an object"},
  };
  int id = 10;
  for (const auto& c : cases) {
    json call{{"jsonrpc", "2.0"}, {"id", ++id}, {"method", "tools/call"}, {"params", c.params}};
    auto r = ask(d, {{"op", "raw"}, {"headers", headers}, {"body", call}});
    ASSERT_EQ(r["status"], 200) << r;
    // The answer is the last data line of the event stream.
    std::string body = r["body"];
    // Takes the text between the last "data: ", which is 6 characters long, and the end of its
    // line. For "data: {}\n" the marker is at 0 and the newline at 8, so 8 - 0 - 6 = 2 characters
    // remain. The search runs from the back because earlier events may come before the answer.
    auto at = body.rfind("data: ");
    ASSERT_NE(at, std::string::npos) << body;
    auto answer = json::parse(body.substr(at + 6, body.find('\n', at) - at - 6));
    EXPECT_FALSE(answer.contains("error")) << c.params << answer;
    EXPECT_EQ(answer["id"], id);
    EXPECT_EQ(answer["result"]["isError"], true) << c.params << answer;
    EXPECT_EQ(answer["result"]["structuredContent"], (json{{"error", c.error}})) << c.params;
  }
  // Two of the cases name slow, so a count of zero shows that they were turned away before the
  // router ran the tool.
  EXPECT_EQ(router->slow_started, 0);
}

TEST_F(LocalMcp, APermissionWaitsForTheDecisionAndACancelledCallWithdrawsIt) {
  auto guard = bind();
  auto d = driver(guard.url(), guard.token());
  ASSERT_TRUE(ask(d, {{"op", "connect"}})["ok"]);
  json bash{{"op", "call"}, {"name", "bash_exec"}, {"arguments", {{"command", "make deploy"}}}};

  // The client gives up while the user is asked: the request is withdrawn.
  bash["id"] = "first";
  // Sent with write_line because ask() would block here: the call gets no answer until the request
  // is decided or withdrawn.
  ASSERT_TRUE(d.write_line(bash.dump()));
  ASSERT_TRUE(eventually([&] { return pending_permissions().size() == 1; }));
  // The abort carries the id of the call it ends, so two lines come back under "first". ask()
  // takes the first of them and reply_for() below takes the next.
  ask(d, {{"op", "abort"}, {"id", "first"}});
  auto aborted = reply_for(d, "first");
  EXPECT_FALSE(aborted["ok"]) << aborted;
  // This wait also matters for the second half. A request left over from the first call would
  // satisfy the size check there at once, and the decision would go to the wrong request.
  EXPECT_TRUE(eventually([&] { return pending_permissions().empty(); }));

  // Asked again, the user's denial through the decision command is the call's answer.
  bash["id"] = "second";
  ASSERT_TRUE(d.write_line(bash.dump()));
  // If no request shows up, the call has probably been answered already, so its reply is printed
  // as the reason for the failure.
  if (!eventually([&] { return pending_permissions().size() == 1; })) FAIL() << reply_for(d, "second").dump();
  auto request = pending_permissions().front();
  EXPECT_EQ(request.command, "make deploy");
  auto decided =
      app.call("submit_permission_decision",
               json{{"requestId", request.request_id}, {"decisions", json::array({{{"kind", "denyOnce"}}})}}.dump());
  ASSERT_TRUE(decided.ok) << decided.json;
  auto denied = reply_for(d, "second");
  // A denial is an ordinary answer to the call: the exchange succeeds and the refusal sits in the
  // tool result, where the model can read it.
  ASSERT_TRUE(denied["ok"]) << denied;
  EXPECT_EQ(denied["result"]["isError"], true);
  EXPECT_EQ(denied["result"]["structuredContent"]["error"], "User denied one or more command segments");
}

// The narrowest grant a CLI agent can ask for, one file, read through the endpoint once
// the user allowed it.
TEST_F(LocalMcp, AGrantOfOneFileIsReadThroughTheEndpoint) {
  // The path is made canonical because a temporary folder may be reached through a symbolic link,
  // and the grant and the later reads should name the file by one and the same path.
  const std::filesystem::path folder = std::filesystem::canonical(app.dir().path()) / "outside";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "note.txt") << "granted note\n";
  std::ofstream(folder / "other.txt") << "not granted\n";
  auto guard = bind();
  auto d = driver(guard.url(), guard.token());
  ASSERT_TRUE(ask(d, {{"op", "connect"}})["ok"]);

  json request{
      {"op", "call"},
      {"id", "grant"},
      {"name", "fs_request_grant"},
      {"arguments", {{"path", (folder / "note.txt").string()}, {"access", "read_only"}, {"reason", "read it"}}}};
  ASSERT_TRUE(d.write_line(request.dump()));
  // Does for path grants what pending_permissions() does for commands: it copies the table under
  // its lock on the runtime.
  auto waiting = [&] {
    auto copy = [](decisions::PendingPathGrants* t) -> rt::Task<std::vector<decisions::PathGrantRequest>> {
      auto lock = co_await t->mutex.lock();
      std::vector<decisions::PathGrantRequest> out;
      for (const auto& [id, e] : t->requests) out.push_back(e.request);
      co_return out;
    };
    return run_sync(app.runtime(), copy(app.state().pending_path_grants.get()));
  };
  if (!eventually([&] { return waiting().size() == 1; })) FAIL() << reply_for(d, "grant").dump();
  auto decided = app.call(
      "submit_path_grant_decision",
      json{{"requestId", waiting().front().request_id},
           {"decision", {{"kind", "allowOnce"}, {"path", (folder / "note.txt").string()}, {"access", "read_only"}}}}
          .dump());
  ASSERT_TRUE(decided.ok) << decided.json;
  auto granted = reply_for(d, "grant");
  ASSERT_EQ(granted["result"]["isError"], false) << granted;

  // This is a separate call from the one that asked for the grant, so a decision of allowOnce has
  // to last beyond the requesting call. The read of other.txt next to it shows that the grant
  // covers the file and not its folder.
  auto read = ask(d, {{"op", "call"}, {"name", "fs_read"}, {"arguments", {{"path", (folder / "note.txt").string()}}}});
  ASSERT_EQ(read["result"]["isError"], false) << read;
  EXPECT_EQ(read["result"]["structuredContent"]["content"], "granted note\n") << read;
  auto beside =
      ask(d, {{"op", "call"}, {"name", "fs_read"}, {"arguments", {{"path", (folder / "other.txt").string()}}}});
  EXPECT_EQ(beside["result"]["isError"], true) << beside;
}

TEST_F(LocalMcp, ACallEndsWithItsRunOrItsBinding) {
  CancellationToken run_cancel;
  // The binding gets a copy of the token that shares its state, so cancelling run_cancel further
  // down reaches the call in flight.
  auto cancelled_run = bind(run_cancel);
  auto guard = bind();
  auto a = driver(cancelled_run.url(), cancelled_run.token());
  auto b = driver(guard.url(), guard.token());
  ASSERT_TRUE(ask(a, {{"op", "connect"}})["ok"]);
  ASSERT_TRUE(ask(b, {{"op", "connect"}})["ok"]);

  json slow{{"op", "call"}, {"id", "slow"}, {"name", "slow"}, {"arguments", json::object()}};
  ASSERT_TRUE(a.write_line(slow.dump()));
  ASSERT_TRUE(b.write_line(slow.dump()));
  // Both calls must be inside the tool before either is ended. One stopped earlier would never
  // build its drop counter, and the wait for two drops would fail.
  ASSERT_TRUE(eventually([&] { return router->slow_started == 2; }));
  run_cancel.cancel();
  guard.end();
  // The two endings give different messages, so each call has its own driver and binding. Both
  // answers must still be delivered, even the one whose binding has ended.
  auto by_run = reply_for(a, "slow");
  auto by_end = reply_for(b, "slow");
  EXPECT_EQ(by_run["result"]["structuredContent"], (json{{"error", "run cancelled"}})) << by_run;
  EXPECT_EQ(by_end["result"]["structuredContent"], (json{{"error", "run ended before this tool call completed"}}))
      << by_end;
  EXPECT_TRUE(eventually([&] { return router->slow_dropped == 2; }));

  // A call after the run was cancelled does not reach the tool.
  auto late = ask(a, {{"op", "call"}, {"name", "slow"}, {"arguments", json::object()}});
  EXPECT_EQ(late["result"]["structuredContent"], (json{{"error", "run cancelled"}})) << late;
  // The count is still 2, so the late call was answered without starting the tool a third time.
  EXPECT_EQ(router->slow_started, 2);
}

TEST_F(LocalMcp, ConcurrentBindsShareOneServer) {
  auto task = [](AppServices* app, LocalMcpBinding b) -> rt::Task<std::optional<std::string>> {
    // Both binds are created before either is awaited, and this test has made none before, so they
    // can meet while no server is running yet.
    auto one = bind_local_mcp_turn(*app, b);
    auto two = bind_local_mcp_turn(*app, b);
    auto [x, y] = co_await rt::all_of(std::move(one), std::move(two));
    if (!x || !y) co_return std::nullopt;
    // Different URLs or equal tokens give an empty string, which fails the prefix check below,
    // while a failed bind gives nullopt and fails the assertion before it.
    co_return x->url() == y->url() && x->token() != y->token() ? x->url() : "";
  };
  LocalMcpBinding b{.session_id = session_id, .run_id = "run-1", .db = app.db_of(workspace_id)};
  auto url = run_sync(app.runtime(), task(&app.state(), b));
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->starts_with("http://127.0.0.1:")) << *url;
  // The two leases went away with the coroutine, yet a new bind gets the same URL, so the server
  // stays up between bindings.
  EXPECT_EQ(bind().url(), *url);
}

}  // namespace
}  // namespace local_mcp_test
}  // namespace vexa::assistant::local_mcp
