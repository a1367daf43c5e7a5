// Our client against real peers: server-everything over stdio and streamable HTTP.
#include "mcp/client.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "db/helpers.hpp"
#include "mcp/client_map.hpp"
#include "util/http.hpp"
#include "platform/credential_store.hpp"
#include "support/mcp_peers.hpp"
#include "support/run_sync.hpp"
#include "util/runtime.hpp"

namespace vexa::mcp {
namespace client_test {
namespace {

using json = nlohmann::json;
using testing::run_sync;

// Runs the same tests over each transport, chosen by the parameter. The HTTP server belongs to the
// fixture, because the configuration carries only its URL; it has to run for as long as the test
// uses the client.
struct Everything : ::testing::TestWithParam<std::string> {
  rt::Runtime runtime{2, 2};
  std::shared_ptr<platform::CredentialStore> store = platform::memory_store();
  std::unique_ptr<testing::EverythingHttp> http;

  // Over HTTP each call starts another server and drops the one before, so a test should ask for
  // its configuration once.
  McpServerConfig config() {
    if (GetParam() == "stdio") return testing::everything_stdio();
    http = std::make_unique<testing::EverythingHttp>();
    EXPECT_EQ(http->error, "");
    return testing::http_server("everything-http", http->url());
  }
  // A failed connect is recorded but does not stop the test; it returns null, so the caller has to
  // assert the pointer before using it.
  McpClientPtr connect(McpServerConfig c) {
    auto r = run_sync(runtime, connect_mcp_server(std::move(c), store));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
    return r ? *r : nullptr;
  }
  // Gives the result in the form `build_mcp_tool_result` makes of it, not the raw answer, and a
  // null value if the call failed. With `progress` set, each notification adds one to it; without
  // it they are ignored.
  json call(McpClientConnection& client, std::string name, json args, int* progress = nullptr) {
    auto r =
        run_sync(runtime, client.call_tool(std::move(name), std::move(args), [progress](const ProgressNotification&) {
          if (progress) ++*progress;
        }));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
    return r ? build_mcp_tool_result("sid", "tool", "mcp__sid__tool", *r) : json();
  }
};

TEST_P(Everything, ListsAndCallsToolsWithTextImageStructuredContentAndProgress) {
  auto client = connect(config());
  ASSERT_TRUE(client);
  auto tools = run_sync(runtime, list_mcp_server_tools(*client));
  ASSERT_TRUE(tools.has_value()) << tools.error();
  std::vector<std::string> names;
  for (const auto& t : *tools) names.push_back(t["name"]);
  for (const char* want :
       {"echo", "get-sum", "get-tiny-image", "get-structured-content", "trigger-long-running-operation"})
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;

  EXPECT_EQ(call(*client, "echo", {{"message", "hello"}})["text"], "Echo: hello");
  EXPECT_EQ(call(*client, "get-sum", {{"a", 2}, {"b", 40}})["text"].get<std::string>().find("42") != std::string::npos,
            true);

  auto image = call(*client, "get-tiny-image", json::object());
  bool has_image = false;
  // One image entry that carries its data is enough; the tool may send text entries beside it.
  for (const auto& c : image["content"]) has_image |= c["type"] == "image" && c.contains("data");
  EXPECT_TRUE(has_image);
  EXPECT_EQ(image["text"].get<std::string>().find("base64"), std::string::npos);  // images add nothing to the text

  auto structured = call(*client, "get-structured-content", {{"location", "New York"}});
  EXPECT_TRUE(structured["structuredContent"].is_object()) << structured.dump();
  EXPECT_FALSE(structured["isError"].get<bool>());

  int progress = 0;
  // How many notifications arrive for the four steps is left open; at least one has to reach the
  // callback.
  auto longer = call(*client, "trigger-long-running-operation", {{"duration", 1}, {"steps", 4}}, &progress);
  EXPECT_FALSE(longer["isError"].get<bool>()) << longer.dump();
  EXPECT_GE(progress, 1);
}

TEST_P(Everything, AToolErrorIsAResultAndAnUnknownToolFailsTheCall) {
  auto client = connect(config());
  ASSERT_TRUE(client);
  auto bad = run_sync(runtime, client->call_tool("get-sum", json{{"a", "x"}}, nullptr));
  // Invalid arguments come back either as a tool error result or as a JSON-RPC error.
  if (bad) EXPECT_TRUE(bad->value("isError", false));
  // Here as well the peer may answer with an error result, and only a call that fails must carry
  // the `MCP error` text.
  auto unknown = run_sync(runtime, client->call_tool("no-such-tool", json::object(), nullptr));
  if (unknown) EXPECT_TRUE(unknown->value("isError", false));
  else EXPECT_NE(unknown.error().text.find("MCP error"), std::string::npos);
}

TEST_P(Everything, ACallDroppedByCancellationEndsItsWaitAndTheConnectionStaysUsable) {
  auto client = connect(config());
  ASSERT_TRUE(client);
  CancellationToken token;
  // Gives true only if the call answered before the token was cancelled. The operation is asked to
  // take 30 s, so the cancel after 300 ms comes long before its answer.
  auto op = [&]() -> rt::Task<bool> {
    json args{{"duration", 30}, {"steps", 30}};
    auto r = co_await rt::race(client->call_tool("trigger-long-running-operation", std::move(args), nullptr), token);
    co_return r.has_value();
  };
  // The cancel has to come from another thread, because this one is blocked in `run_sync`. The 300
  // ms give the call time to be sent.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    token.cancel();
  });
  EXPECT_FALSE(run_sync(runtime, op()));
  canceller.join();
  // The server may still be working on the dropped operation, yet the same connection has to carry
  // a new call and match its answer.
  EXPECT_EQ(call(*client, "echo", {{"message", "still here"}})["text"], "Echo: still here");
}

// Each `TEST_P` above runs once for each value. `config()` takes everything but `stdio` as HTTP,
// so a further transport needs a branch there.
INSTANTIATE_TEST_SUITE_P(Transports, Everything, ::testing::Values("stdio", "http"));

// Hands the result of connecting back unchecked, unlike `Everything`, because many of these tests
// are about the error in it.
struct Connect : ::testing::Test {
  rt::Runtime runtime{2, 2};
  std::shared_ptr<platform::CredentialStore> store = platform::memory_store();
  Result<McpClientPtr> connect(McpServerConfig c) { return run_sync(runtime, connect_mcp_server(std::move(c), store)); }
};

TEST_F(Connect, FailuresNameTheServerAndTheFailedStep) {
  auto missing = testing::stdio_server("ghost", {"/no/such/program"});
  auto r = connect(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.rfind("Failed to spawn stdio MCP server `ghost` (/no/such/program): ", 0), 0u) << r.error();

  // The shell stays alive for 30 s after its bad line, so it is not an immediate exit that fails
  // the handshake.
  auto garbage = testing::stdio_server("garbled", {"/bin/sh", "-c", "echo this is not json; sleep 30"});
  r = connect(garbage);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.rfind("Failed to initialize stdio MCP server `garbled`: ", 0), 0u) << r.error();

  // Nothing is stored under this account yet, so the connect has to stop at the missing token.
  auto bearer = testing::http_server("remote", "https://127.0.0.1:1/mcp");
  bearer.auth = BearerTokenAuth{"mcp-server::x::bearer"};
  r = connect(bearer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Bearer token missing for MCP server `remote`");

  // The token is stored only now, since the check above needs it missing. With the token there,
  // the plain http URL is what is left to refuse. Names under `.invalid` never resolve, so an
  // error that speaks of plain http also shows that the refusal comes before any connection.
  ASSERT_TRUE(platform::store_mcp_secret(*store, "mcp-server::x::bearer", "tok"));
  auto plain = testing::http_server("plain", "http://example.invalid/mcp");
  plain.auth = BearerTokenAuth{"mcp-server::x::bearer"};
  r = connect(plain);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("plain http"), std::string::npos) << r.error();
}

TEST_F(Connect, ToolListingFollowsEveryPageInOrder) {
  auto client = connect(testing::stdio_server(
      "paging", {testing::node_program(), testing::node_fixture("paging_mcp_server.mjs"), "--pages", "3"}));
  ASSERT_TRUE(client) << client.error();
  auto tools = run_sync(runtime, list_mcp_server_tools(**client));
  ASSERT_TRUE(tools) << tools.error();
  std::vector<std::string> names;
  for (const auto& t : *tools) names.push_back(t["name"]);
  // Three pages of two tools each, with the page number in the name. A listing that stopped after
  // the first page would give only `p0_a` and `p0_b`.
  EXPECT_EQ(names, (std::vector<std::string>{"p0_a", "p0_b", "p1_a", "p1_b", "p2_a", "p2_b"}));
}

TEST_F(Connect, AnswersNestedTooDeepFailTheirRequestAndTheConnectionGoesOn) {
  const std::string too_deep = "MCP server sent a message nested deeper than 100 levels";
  auto deep_node = [](const char* mode) {
    return testing::stdio_server(mode, {testing::node_program(), testing::node_fixture("deep_mcp_server.mjs"), mode});
  };
  auto schema = connect(deep_node("--deep-schema"));
  ASSERT_TRUE(schema) << schema.error();
  auto listed = run_sync(runtime, list_mcp_server_tools(**schema));
  ASSERT_FALSE(listed);
  // The listing puts its own words before the error, while a direct call, below, gives the error
  // as it is.
  EXPECT_EQ(listed.error().text, "Failed to list MCP tools: " + too_deep);
  EXPECT_FALSE((*schema)->is_transport_closed());

  auto result = connect(deep_node("--deep-result"));
  ASSERT_TRUE(result) << result.error();
  auto called = run_sync(runtime, (*result)->call_tool("deep", json::object(), nullptr));
  ASSERT_FALSE(called);
  EXPECT_EQ(called.error().text, too_deep);
  // In this mode only the result of the call is too deep, so a listing over the same connection
  // shows that it still works after the refused answer.
  auto after = run_sync(runtime, list_mcp_server_tools(**result));
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->size(), 1u);
}

TEST_F(Connect, SecretVariablesReachTheChildAndMissingOnesAreLeftOut) {
  ASSERT_TRUE(platform::store_mcp_secret(*store, "mcp-server::s::env::API_TOKEN", "s3cret-value"));
  auto cfg = testing::everything_stdio();
  // Each entry has its name, a plain value, the account of its secret in the store and whether it
  // is secret. Two of the five must not reach the child: `GONE_TOKEN`, whose account is not in the
  // store, and `NO_VALUE`, which has neither a value nor an account. `PLAIN` stands here twice,
  // and the later value has to win.
  std::get<StdioTransport>(cfg.transport).env = {
      {"API_TOKEN", std::nullopt, "mcp-server::s::env::API_TOKEN", true},
      {"GONE_TOKEN", std::nullopt, "mcp-server::s::env::GONE_TOKEN", true},
      {"PLAIN", "one", std::nullopt, false},
      {"PLAIN", "two", std::nullopt, false},
      {"NO_VALUE", std::nullopt, std::nullopt, false},
  };
  auto client = connect(cfg);
  ASSERT_TRUE(client) << client.error();
  auto r = run_sync(runtime, (*client)->call_tool("get-env", json::object(), nullptr));
  ASSERT_TRUE(r) << r.error();
  // The tool answers with the child's environment as JSON text, which is why `PLAIN` is looked for
  // below with its quotes.
  std::string env = build_mcp_tool_result("s", "get-env", "q", *r)["text"];
  EXPECT_NE(env.find("s3cret-value"), std::string::npos);
  EXPECT_EQ(env.find("GONE_TOKEN"), std::string::npos);
  EXPECT_EQ(env.find("NO_VALUE"), std::string::npos);
  EXPECT_NE(env.find("\"PLAIN\": \"two\""), std::string::npos);
}

TEST_F(Connect, HeadersAreCheckedAndTheLaterOfTwoNamesWins) {
  ASSERT_TRUE(platform::store_mcp_secret(*store, "acct", "secret-header"));
  std::vector<McpEnvVar> headers = {
      {"X-Key", "one", std::nullopt, false},           {"x-key", "two", std::nullopt, false},
      {"Bad Name", "v", std::nullopt, false},          {"X-Line", "a\nb", std::nullopt, false},
      {"X-Latin", "caf\xc3\xa9", std::nullopt, false}, {"X-Secret", std::nullopt, "acct", true},
  };
  // Six headers become three. Header names ignore case, so `x-key` replaces `X-Key` and its value
  // is `two`. `Bad Name` has a space in its name and `X-Line` a line break in its value, and both
  // are dropped. The value of `X-Latin` goes through as its UTF-8 bytes, and the secret is read
  // from the store. The names come out in lower case.
  auto table = apply_mcp_http_headers(*store, headers, "https://example.com/mcp");
  std::vector<std::pair<std::string, std::string>> want = {
      {"x-key", "two"}, {"x-latin", "caf\xc3\xa9"}, {"x-secret", "secret-header"}};
  EXPECT_EQ(table, want);
  // A secret header never travels over plain http to another machine.
  auto plain = apply_mcp_http_headers(*store, headers, "http://example.com/mcp");
  EXPECT_TRUE(std::none_of(plain.begin(), plain.end(), [](const auto& h) { return h.first == "x-secret"; }));
  // A loopback address is this machine, so the secret header is kept and the count is three again.
  EXPECT_EQ(apply_mcp_http_headers(*store, headers, "http://127.0.0.1:9/mcp").size(), 3u);
}

// A server that stops reading and closes its output while a call is on its way: the call
// ends with the connection's failure, however far its write had got.
TEST_F(Connect, ACallEndsWhenTheServerClosesWhileItIsWritten) {
  // 8 << 20 is 8 MiB, far more than a pipe holds, so the write is still under way when the server
  // stops reading. The 16 bytes fit into the pipe at once, so that call is already waiting for its
  // answer when the output closes.
  struct Case {
    const char* name;
    std::size_t bytes;
  } cases[] = {{"a call larger than the pipe", std::size_t{8} << 20}, {"a small call", 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect(testing::stdio_server(
        "closing", {testing::node_program(), testing::node_fixture("hung_mcp_server.mjs"), "--close-on-call"}));
    ASSERT_TRUE(client) << client.error();
    // Bounded, so that a call left waiting fails here instead of holding the suite.
    auto r = run_sync(runtime,
                      rt::with_timeout((*client)->call_tool("wait", json{{"blob", std::string(c.bytes, 'x')}}, nullptr),
                                       std::chrono::minutes(2)));
    // `r` is empty if the two minutes ran out, and `*r` is the outcome of the call itself, which
    // has to be a failure with a text.
    ASSERT_TRUE(r) << "the call was still waiting";
    ASSERT_FALSE(*r);
    EXPECT_FALSE(r->error().text.empty());
    (*client)->close();
  }
}

// The bad-text fixture over HTTP, with the port it printed.
struct BadTextHttp {
  platform::Process child;
  int port = 0;
  // Returns once the child has printed its first line or closed its output. `port` stays 0 unless
  // that line begins with `listening `, so a test checks the port before it connects.
  BadTextHttp() {
    platform::Command cmd;
    cmd.argv = {testing::node_program(), testing::node_fixture("bad_text_mcp_server.mjs"), "--http"};
    cmd.stdin_mode = platform::Stdio::piped;
    cmd.stderr_mode = platform::Stdio::inherit;
    child = std::move(*platform::spawn(cmd));
    // Taking the descriptor makes this constructor its owner, so it is closed here after the one
    // line has been read.
    int fd = child.take_stdout_fd();
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    ::close(fd);
    // `listening ` is 10 characters long, so `listening 40123` gives the port 40123.
    if (line.rfind("listening ", 0) == 0) port = std::stoi(line.substr(10));
  }
};

// A file name that is not UTF-8, as raw bytes or as an escaped lone surrogate: the call is
// answered with U+FFFD in the name's bad place, over every road an answer takes.
TEST_F(Connect, AnAnswerThatIsNotValidUtf8IsReadWithTheBadCharactersReplaced) {
  BadTextHttp http;
  ASSERT_NE(http.port, 0);
  auto stdio = connect(
      testing::stdio_server("bad-text", {testing::node_program(), testing::node_fixture("bad_text_mcp_server.mjs")}));
  ASSERT_TRUE(stdio) << stdio.error();
  auto remote =
      connect(testing::http_server("bad-text-http", "http://127.0.0.1:" + std::to_string(http.port) + "/mcp"));
  ASSERT_TRUE(remote) << remote.error();
  // The same two bad names go over three roads: a line on stdio, a JSON body and an event stream.
  // Each road reads its text from a different place, so a replacement made in one of them would
  // not show for the others.
  struct Case {
    const char* what;
    McpClientPtr client;
    json arguments;
  } cases[] = {
      {"stdio, raw byte", *stdio, {{"form", "raw"}}},
      {"stdio, lone surrogate", *stdio, {{"form", "surrogate"}}},
      {"HTTP JSON body, raw byte", *remote, {{"form", "raw"}, {"via", "json"}}},
      {"HTTP JSON body, lone surrogate", *remote, {{"form", "surrogate"}, {"via", "json"}}},
      {"HTTP event stream, raw byte", *remote, {{"form", "raw"}, {"via", "sse"}}},
      {"HTTP event stream, lone surrogate", *remote, {{"form", "surrogate"}, {"via", "sse"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Bounded, so that a call left waiting fails here instead of holding the suite.
    auto r =
        run_sync(runtime, rt::with_timeout(c.client->call_tool("name", c.arguments, nullptr), std::chrono::minutes(2)));
    ASSERT_TRUE(r) << "the call was still waiting";
    // Three layers: `r` says whether the time was enough, `*r` whether the call succeeded, and
    // `**r` is the answer.
    ASSERT_TRUE(*r) << r->error();
    // One bad byte or one lone surrogate becomes one U+FFFD, and the good characters around it
    // stay.
    EXPECT_EQ((**r)["content"][0]["text"], "name-\xEF\xBF\xBD.txt");
  }
}

// The MCP TypeScript SDK's own example server over streamable HTTP on `port`, its output
// (the sessions it begins and the requests it is sent) in `log`. Killed with the object.
struct SdkExampleServer {
  platform::Process child;
  bool listening = false;
  SdkExampleServer(int port, const std::filesystem::path& log) {
    platform::Command cmd;
    // The shell sends the output to the log and then, by `exec`, becomes the node process. `child`
    // therefore has node's own pid, which the check for the port needs and which is killed with
    // the object. The paths are passed as `$0`, `$1` and `$2` in quotes, so a space in one does
    // not split it.
    cmd.argv = {"bash",
                "-c",
                R"(exec "$0" "$1" >"$2")",
                testing::node_program(),
                (testing::node_dir() / "node_modules/@modelcontextprotocol/sdk/dist/esm/examples/server/"
                                       "simpleStreamableHttp.js")
                    .string(),
                log.string()};
    cmd.env = {{"MCP_PORT", std::to_string(port)}};
    cmd.stdout_mode = platform::Stdio::null;
    cmd.stderr_mode = platform::Stdio::null;
    auto spawned = platform::spawn(cmd);
    // `listening` stays false, which the test treats like a port that was lost.
    if (!spawned) return;
    child = std::move(*spawned);
    // Looks every 20 ms for up to 120 s and gives up early if the child has exited. The pid is
    // checked together with the port, because another process could be the one listening there.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         std::chrono::steady_clock::now() < until && !child.try_wait();
         std::this_thread::sleep_for(std::chrono::milliseconds(20)))
      if ((listening = testing::listens_on(child.pid(), port))) return;
  }
};

// Gives the matching lines in the order of the file; a file that cannot be opened gives an empty
// list.
std::vector<std::string> lines_with(const std::filesystem::path& file, std::string_view text) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) out.push_back(line);
  return out;
}

// A server restarted between two calls knows none of its sessions and answers the second
// call 404: the client begins a new session and sends that call there once more.
TEST_F(Connect, ACallToARestartedServerGoesOnANewSession) {
  // A free port is only free at the moment it is found, and another process may take it before the
  // first server listens or between the two servers. Such a round is thrown away and begun again
  // with a new port and new logs, five times at most.
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 5) << "the server could not listen on its port again";
    testing::TempDir dir;
    const int port = testing::free_port();
    // Held by pointer so that it can be killed in the middle of the test, while the client lives
    // on.
    auto first = std::make_unique<SdkExampleServer>(port, dir.path() / "first.log");
    if (!first->listening) continue;  // the port was taken meanwhile
    auto client = connect(testing::http_server("sdk-example", "http://127.0.0.1:" + std::to_string(port) + "/mcp"));
    ASSERT_TRUE(client) << client.error();
    auto greet = [&](std::string name) {
      return run_sync(runtime, rt::with_timeout((*client)->call_tool("greet", json{{"name", name}}, nullptr),
                                                std::chrono::minutes(2)));
    };
    auto before = greet("before");
    ASSERT_TRUE(before && *before) << (before ? before->error().text : "the call was still waiting");
    EXPECT_EQ((**before)["content"][0]["text"], "Hello, before!");
    auto began = lines_with(dir.path() / "first.log", "Session initialized with ID: ");
    ASSERT_EQ(began.size(), 1u);
    // The id is the last word of the line, so it is what follows the last space.
    const std::string old_session = began[0].substr(began[0].rfind(' ') + 1);

    // The first server must be gone before the second starts, because both use the same port, the
    // one the client knows.
    first.reset();
    SdkExampleServer second(port, dir.path() / "second.log");
    if (!second.listening) continue;
    auto after = greet("after");
    ASSERT_TRUE(after && *after) << (after ? after->error().text : "the call was still waiting");
    EXPECT_EQ((**after)["content"][0]["text"], "Hello, after!");
    EXPECT_FALSE((*client)->is_transport_closed());
    // The old session was named once, by the call the server refused; one new one began.
    EXPECT_EQ(lines_with(dir.path() / "second.log", "for session: " + old_session).size(), 1u);
    // Exactly one line means that the client set up one new session and did not begin another for
    // the call it repeated.
    EXPECT_EQ(lines_with(dir.path() / "second.log", "Session initialized with ID: ").size(), 1u);
    (*client)->close();
    // One full round is the whole test; the loop goes on only after a lost port.
    return;
  }
}

// A server of the tests' own (fixtures/ending_sessions_mcp_server.mjs, or the fixture
// named), its requests in its log.
struct EndingSessions {
  platform::Process child;
  int port = 0;
  // Starts the fixture with its options after the script and waits for its port in the way
  // `BadTextHttp` does: `port` stays 0 if the first line is not the expected one.
  explicit EndingSessions(std::vector<std::string> options = {},
                          std::string_view fixture = "ending_sessions_mcp_server.mjs") {
    platform::Command cmd;
    cmd.argv = {testing::node_program(), testing::node_fixture(fixture)};
    cmd.argv.insert(cmd.argv.end(), options.begin(), options.end());
    cmd.stderr_mode = platform::Stdio::inherit;
    child = std::move(*platform::spawn(cmd));
    int fd = child.take_stdout_fd();
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    ::close(fd);
    if (line.rfind("listening ", 0) == 0) port = std::stoi(line.substr(10));
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }
  // POST /test/<what>.
  bool tell(rt::Runtime& runtime, const std::string& what) const {
    http::Request r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/test/" + what;
    auto resp = run_sync(runtime, http::fetch(r, CancellationToken()));
    return resp && resp->status == 200;
  }
  // "method session status" of each request after the first `from`.
  std::vector<std::string> log(rt::Runtime& runtime, std::size_t from = 0) const {
    http::Request r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/test/log";
    auto resp = run_sync(runtime, http::fetch(r, CancellationToken()));
    std::vector<std::string> out;
    // A log that could not be fetched looks the same as an empty one.
    if (!resp) return out;
    auto entries = json::parse(resp->body);
    for (std::size_t i = from; i < entries.size(); ++i) {
      const auto& e = entries[i];
      // Strings are taken without quotes and everything else as JSON. A request without a session
      // shows `null` there, and so does a status that is not set yet: `initialize null null` has
      // arrived but is not answered.
      auto text = [](const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
      out.push_back(text(e["method"]) + " " + text(e.value("session", json())) + " " + text(e["status"]));
    }
    return out;
  }
};

// A call goes once more only after the server said its session is gone, and only once:
// a server that ends every session at once fails it after one new session, and a call the
// server dropped after it had reached it is never sent again.
TEST_F(Connect, ACallIsSentAgainOnlyOnceAndOnlyWhereTheServerEndedItsSession) {
  {
    EndingSessions server({"--forget-after-initialized"});
    ASSERT_GT(server.port, 0);
    auto client = connect(testing::http_server("forgetful", server.url()));
    ASSERT_TRUE(client) << client.error();
    auto r = run_sync(runtime, (*client)->call_tool("echo", json::object(), nullptr));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("MCP session expired (HTTP 404)"), std::string::npos) << r.error();
    // The second 404 closes the client; it does not go on asking for sessions.
    EXPECT_TRUE((*client)->is_transport_closed());
    // The 2 skips the first handshake, `initialize` and `notifications/initialized`. After it the
    // call is refused in session 1, session 2 is set up, and the call is refused there once more.
    // No third session may follow.
    EXPECT_EQ(server.log(runtime, 2),
              (std::vector<std::string>{"tools/call 1 404", "initialize null 200", "notifications/initialized 2 202",
                                        "tools/call 2 404"}));
  }
  {
    EndingSessions server;
    ASSERT_GT(server.port, 0);
    auto client = connect(testing::http_server("crashing", server.url()));
    ASSERT_TRUE(client) << client.error();
    auto r = run_sync(
        runtime, rt::with_timeout((*client)->call_tool("crash", json::object(), nullptr), std::chrono::minutes(2)));
    ASSERT_TRUE(r) << "the call was still waiting";
    EXPECT_FALSE(*r);
    // A single entry, with no new handshake and no repeat: the tool may already have run when the
    // connection dropped, so sending the call again could do its work twice.
    EXPECT_EQ(server.log(runtime, 2), (std::vector<std::string>{"tools/call 1 dropped"}));
  }
}

// While one call sets a new session up in place of the one the server ended, another
// waits for it and goes with the new session's id, never with none; the first call, alone
// as ever, goes once more in the new session.
TEST_F(Connect, ACallMadeWhileANewSessionIsSetUpGoesInThatSession) {
  EndingSessions server;
  ASSERT_GT(server.port, 0);
  // That the second call waits shows only in the client's log, so the capture has to be in place
  // before the calls are made.
  vexa::testing::LogCapture logs({"vexa_lib::mcp::client"});
  auto client = connect(testing::http_server("restarting", server.url()));
  ASSERT_TRUE(client) << client.error();
  // Starts a call and returns its future without waiting, so that two calls can be under way at
  // the same time.
  auto echo = [&] { return vexa::testing::start(runtime, (*client)->call_tool("echo", json::object(), nullptr)); };
  // This call runs in the first session and is the third request in the log, after the two of the
  // handshake; the check at the end skips these three.
  ASSERT_TRUE(run_sync(runtime, (*client)->call_tool("echo", json::object(), nullptr)));
  // Both changes come before the next call. `forget` gets it refused with 404, and
  // `hold-initialize` keeps the new session unanswered long enough for a second call to arrive.
  ASSERT_TRUE(server.tell(runtime, "hold-initialize"));
  ASSERT_TRUE(server.tell(runtime, "forget"));

  auto first = echo();
  auto holds = [&] {
    auto log = server.log(runtime);
    return std::find(log.begin(), log.end(), "initialize null null") != log.end();
  };
  ASSERT_TRUE(vexa::testing::eventually(holds, std::chrono::seconds(60))) << "no new session was asked for";
  // Started only once the new `initialize` is known to be held, so it cannot go out in the old
  // session or set one up itself.
  auto second = echo();
  auto waits = [&] {
    for (const auto& l : logs.lines())
      if (l.find("waits for its new session") != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(vexa::testing::eventually(waits, std::chrono::seconds(60))) << "the second call did not wait";
  // Released only after both calls are known to be waiting; earlier, the second could find the new
  // session ready and would test nothing.
  ASSERT_TRUE(server.tell(runtime, "release"));
  for (auto* call : {&first, &second}) {
    ASSERT_EQ(call->wait_for(std::chrono::minutes(1)), std::future_status::ready);
    auto r = call->get();
    ASSERT_TRUE(r) << r.error();
  }
  // Only one call was refused in session 1 and only one `initialize` followed. Both calls were
  // then answered in session 2, so the second was never sent without a session or in the old one.
  EXPECT_EQ(server.log(runtime, 3),
            (std::vector<std::string>{"tools/call 1 404", "initialize null 200", "notifications/initialized 2 202",
                                      "tools/call 2 200", "tools/call 2 200"}));
  EXPECT_FALSE((*client)->is_transport_closed());
}

// A server that polls closes a call's event stream again and again while the tool runs: the
// call is resumed each time, for as long as the server takes it, and answered. One that goes
// away mid-call fails it after a few resumptions that could not be sent.
TEST_F(Connect, AnEventStreamIsResumedAsLongAsTheServerKeepsItResumable) {
  // Counts the GET requests answered with 200, by which the client takes up a closed event stream
  // again. The comparison is done before the `+=`, so each such line adds one.
  auto resumptions = [&](const EndingSessions& server) {
    std::size_t n = 0;
    for (const auto& l : server.log(runtime)) n += l == "GET null 200";
    return n;
  };
  {
    EndingSessions server({"--retry-ms", "20"}, "polling_mcp_server.mjs");
    ASSERT_GT(server.port, 0);
    auto client = connect(testing::http_server("polling", server.url()));
    ASSERT_TRUE(client) << client.error();
    auto r = run_sync(
        runtime, rt::with_timeout((*client)->call_tool("wait", json{{"ms", 3000}, {"close_every_ms", 100}}, nullptr),
                                  std::chrono::minutes(2)));
    ASSERT_TRUE(r) << "the call was still waiting";
    ASSERT_TRUE(*r) << r->error();
    EXPECT_EQ((**r)["content"][0]["text"], "waited 3000 ms");
    // A stream closed every 100 ms during 3000 ms leaves room for about 30 resumptions. More than
    // 5 shows that they are not cut off after a few, and still leaves a slow machine some room.
    EXPECT_GT(resumptions(server), 5u);
  }
  {
    // Held by pointer so that the server can be killed while the call is running.
    auto server =
        std::make_unique<EndingSessions>(std::vector<std::string>{"--retry-ms", "20"}, "polling_mcp_server.mjs");
    ASSERT_GT(server->port, 0);
    auto client = connect(testing::http_server("polling", server->url()));
    ASSERT_TRUE(client) << client.error();
    // 600,000 ms are ten minutes, longer than both waits below together, so the tool cannot finish
    // by itself and hide the failure.
    auto call = vexa::testing::start(
        runtime, (*client)->call_tool("wait", json{{"ms", 600'000}, {"close_every_ms", 100}}, nullptr));
    // The server is killed only after a first resumption, so the call is known to have reached it
    // and to be in its cycle of closing and resuming.
    ASSERT_TRUE(vexa::testing::eventually([&] { return resumptions(*server) > 0; }, std::chrono::seconds(60)));
    server.reset();
    ASSERT_EQ(call.wait_for(std::chrono::minutes(1)), std::future_status::ready) << "the call was still waiting";
    auto r = call.get();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("error resuming event stream"), std::string::npos) << r.error();
    EXPECT_TRUE((*client)->is_transport_closed());
  }
}

TEST(CredentialHosts, PlainHttpCarriesCredentialsOnlyToThisMachine) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {{"https://example.com/mcp", true}, {"http://127.0.0.1:8/mcp", true}, {"http://127.8.9.1/x", true},
               {"http://[::1]:80/", true},        {"http://localhost:3/", true},    {"http://example.com/", false},
               {"http://10.0.0.1/", false},       {"ftp://127.0.0.1/", false},      {"not a url", false}};
  for (const auto& c : cases) EXPECT_EQ(may_carry_credentials(c.url), c.ok) << c.url;
}

}  // namespace
}  // namespace client_test
}  // namespace vexa::mcp
