/*
 * Runs the HTTP client against a local scripted server and checks both ends: what the caller gets
 * back and what the server recorded. A test usually queues answers with script(), then drives
 * fetch or open_stream on the fixture's runtime through run_sync, which blocks until the coroutine
 * is done. Streams are read with next_chunk, which yields an error, an empty optional at the end,
 * or a piece of the body. Tests that cut a transfer short also poll until no transfer is active,
 * as the caller can have its result before the cleanup is over.
 */
#include "util/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <thread>

#include <fmt/format.h>

#include "support/model_server.hpp"
#include "support/run_sync.hpp"
#include "util/runtime.hpp"
#include "util/runtime_hooks.hpp"

namespace vexa::http {
namespace http_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vexa::testing::ModelServer;
using vexa::testing::run_sync;
using namespace std::chrono_literals;

// Members are destroyed in reverse order of declaration, so runtime_ goes before server_ and the
// server is still there while the runtime winds down. Keep that order when adding members.
class HttpTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, which is why server() can
  // dereference the optional without a check.
  void SetUp() override {
    auto s = ModelServer::start();
    ASSERT_TRUE(s) << s.error();
    server_.emplace(std::move(*s));
  }

  const ModelServer& server() { return *server_; }

  void script(const nlohmann::json& entries) { ASSERT_TRUE(server().script(entries)); }

  // A failed query is recorded as a test failure but still gives an empty array, so callers can go
  // on to check its size.
  nlohmann::json requests() {
    auto r = server().requests();
    EXPECT_TRUE(r) << r.error();
    return r ? *r : nlohmann::json::array();
  }

  // Polls the stand-in until it has seen the client leave the request at `index`.
  bool server_saw_abort(std::size_t index) {
    // 200 tries with 10 ms between them give at least two seconds. The size is checked before
    // indexing, so a request that is not recorded yet is simply tried again.
    for (int i = 0; i < 200; ++i) {
      auto r = requests();
      if (r.size() > index && r[index]["aborted"] == true) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Polls for about one second. The count is not tied to one request, so a transfer left over from
  // elsewhere would also keep this from succeeding.
  static bool transfers_gone() {
    for (int i = 0; i < 100; ++i) {
      if (active_transfers() == 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  Result<Response> fetch_sync(Request r, CancellationToken token = {}) {
    return run_sync(runtime_, fetch(std::move(r), token));
  }

  std::optional<ModelServer> server_;
  rt::Runtime runtime_{2, 2};
};

Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

TEST_F(HttpTest, FetchSendsMethodHeadersAndBodyAndReturnsTheWholeAnswer) {
  Request r;
  r.method = "POST";
  r.url = server().url("/v1/chat/completions");
  r.headers = {{"Content-Type", "application/json"}, {"X-Trace", "abc"}, {"X-Empty", ""}};
  r.body = R"({"model":"m","messages":[{"role":"user","content":"hello"}]})";
  auto res = fetch_sync(r);
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->reason, "OK");
  // The name is looked up in capitals on purpose: header names compare without regard to case.
  EXPECT_EQ(find_header(res->headers, "CONTENT-TYPE"), "application/json");
  auto body = nlohmann::json::parse(res->body);
  EXPECT_EQ(body["choices"][0]["message"]["content"], "Echo: hello");

  auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(seen[0]["headers"]["x-trace"], "abc");
  EXPECT_EQ(seen[0]["headers"]["x-empty"], "");
  EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
  // An Expect header would ask the server for an interim answer before the body is sent, so the
  // client must not add one of its own.
  EXPECT_FALSE(seen[0]["headers"].contains("expect"));
  EXPECT_EQ(seen[0]["body"], r.body);
}

TEST_F(HttpTest, StreamHandsOverHeadersFirstAndTheBodyInOrder) {
  nlohmann::json events = nlohmann::json::array();
  std::string expected;
  for (int i = 0; i < 5; ++i) {
    events.push_back({{"data", "piece " + std::to_string(i)}});
    // Rebuilds the event stream framing by hand: event 0 arrives as "data: piece 0" followed by a
    // blank line. The comparison is therefore on raw bytes, not on parsed events.
    expected += "data: piece " + std::to_string(i) + "\n\n";
  }
  // The 20 ms between pieces keeps them from arriving as one block, which the check for more than
  // one chunk below depends on.
  script({{{"route", "chat"}, {"sse", events}, {"chunk_delay_ms", 20}}});

  run_sync(runtime_, [&]() -> rt::Task<void> {
    Request r;
    r.method = "POST";
    r.url = server().url("/v1/chat/completions");
    r.body = "{}";
    auto s = co_await open_stream(r, {});
    EXPECT_TRUE(s) << s.error();
    // ASSERT macros leave with a plain return, which a coroutine does not allow, so the coroutines
    // here pair an EXPECT with an explicit co_return.
    if (!s) co_return;
    auto& stream = **s;
    EXPECT_EQ(stream.status(), 200);
    EXPECT_EQ(stream.header("content-type"), "text/event-stream");
    std::string body;
    int chunks = 0;
    for (;;) {
      auto c = co_await stream.next_chunk();
      EXPECT_TRUE(c) << c.error();
      if (!c || !*c) break;
      body += **c;
      ++chunks;
    }
    EXPECT_EQ(body, expected);
    EXPECT_GT(chunks, 1);
    // Reading past the end is allowed and reports the end again, not an error.
    auto again = co_await stream.next_chunk();
    EXPECT_TRUE(again && !*again);
  }());
}

TEST_F(HttpTest, RefusedStatusesComeWithTheirBody) {
  struct Case {
    int status;
    std::string reason;
  };
  for (const auto& c :
       std::vector<Case>{{401, "Unauthorized"}, {429, "Too Many Requests"}, {500, "Internal Server Error"}}) {
    SCOPED_TRACE(c.status);
    nlohmann::json err = {{"error", {{"message", "nope " + std::to_string(c.status)}}}};
    script({{{"route", "models"}, {"status", c.status}, {"body", err}}});
    auto res = fetch_sync(get(server().url("/v1/models")));
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->reason, c.reason);
    EXPECT_EQ(nlohmann::json::parse(res->body), err);
  }

  // The same rule for streams: a 400 still opens successfully, and the explanation the server sent
  // is read as an ordinary chunk. Only the status tells the caller that the request was refused.
  script({{{"route", "chat"}, {"status", 400}, {"body", "bad request body"}}});
  run_sync(runtime_, [&]() -> rt::Task<void> {
    Request r;
    r.method = "POST";
    r.url = server().url("/v1/chat/completions");
    auto s = co_await open_stream(r, {});
    EXPECT_TRUE(s);
    if (!s) co_return;
    EXPECT_EQ((*s)->status(), 400);
    auto c = co_await (*s)->next_chunk();
    EXPECT_TRUE(c && *c && **c == "bad request body");
  }());
}

// The 302 is handed back as the answer itself. The single recorded request shows that the location
// was not asked for.
TEST_F(HttpTest, RedirectIsNotFollowed) {
  script({{{"route", "models"}, {"status", 302}, {"headers", {{"location", "/elsewhere"}}}, {"body", "moved"}}});
  auto res = fetch_sync(get(server().url("/v1/models")));
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(find_header(res->headers, "location"), "/elsewhere");
  EXPECT_EQ(res->body, "moved");
  auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/v1/models");
}

TEST_F(HttpTest, RefusedConnectionSaysSoWithoutHeaderValues) {
  // A port nobody listens on: held bound without listening while the request is made, so
  // no other program can take it meanwhile.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind picks a free one, and getsockname then reads back which one it
  // was. Without that call the URL below would name port 0.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

  Request r = get(fmt::format("http://127.0.0.1:{}/v1/models?key=sk-query-secret", ntohs(addr.sin_port)));
  r.headers = {{"Authorization", "Bearer sk-header-secret"}, {"x-api-key", "sk-other-secret"}};
  auto res = fetch_sync(r);
  close(fd);
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().text, HasSubstr("Failed to connect to 127.0.0.1"));
  // The word stands in the query and in both header values, so this one check covers all three
  // places.
  EXPECT_THAT(res.error().text, Not(HasSubstr("secret")));
}

TEST_F(HttpTest, IdleTimeoutEndsAStalledStream) {
  // The server sends the first event and then holds the connection open without sending the
  // second, so only the idle timeout can end the second read.
  script({{{"route", "chat"}, {"sse", {{{"data", "first"}}, {{"data", "never"}}}}, {"stall_after", 1}}});
  run_sync(runtime_, [&]() -> rt::Task<void> {
    Request r;
    r.method = "POST";
    r.url = server().url("/v1/chat/completions");
    r.idle_timeout = 300ms;
    auto s = co_await open_stream(r, {});
    EXPECT_TRUE(s);
    if (!s) co_return;
    auto first = co_await (*s)->next_chunk();
    EXPECT_TRUE(first && *first && **first == "data: first\n\n");
    auto stalled = co_await (*s)->next_chunk();
    EXPECT_FALSE(stalled);
    if (!stalled) {
      EXPECT_EQ(stalled.error().text, "Idle timeout: no data received for 300 ms");
    }
  }());
  EXPECT_TRUE(transfers_gone());
}

TEST_F(HttpTest, CancelStopsAStalledTransferPromptly) {
  enum class How { Token, StreamCancel, BeforeHeaders };
  for (How how : {How::Token, How::StreamCancel, How::BeforeHeaders}) {
    SCOPED_TRACE(static_cast<int>(how));
    // Each turn looks for its own request at index 0, so it relies on the reset to clear what the
    // turn before left in the record.
    ASSERT_TRUE(server().reset());
    nlohmann::json entry = {{"route", "chat"}, {"sse", {{{"data", "first"}}, {{"data", "never"}}}}, {"stall_after", 1}};
    // With the answer held back for a minute, open_stream is still waiting when the cancel comes,
    // so the failure must come from opening and not from reading.
    if (how == How::BeforeHeaders) entry["delay_ms"] = 60000;
    script({entry});

    CancellationToken token;
    std::atomic<Stream*> open{nullptr};
    std::promise<std::chrono::steady_clock::time_point> ended;
    std::promise<std::string> outcome;
    rt::asio::co_spawn(
        runtime_.executor(),
        [&]() -> rt::Task<void> {
          Request r;
          r.method = "POST";
          r.url = server().url("/v1/chat/completions");
          auto s = co_await open_stream(r, token);
          if (!s) {
            ended.set_value(std::chrono::steady_clock::now());
            outcome.set_value("open: " + s.error().text);
            co_return;
          }
          auto first = co_await (*s)->next_chunk();
          // Published only after the first chunk has been read, so the main thread cannot cancel
          // too early. The stream is owned by this coroutine's frame, and the pointer stays valid
          // while the next read is waiting.
          open = s->get();
          auto rest = co_await (*s)->next_chunk();
          ended.set_value(std::chrono::steady_clock::now());
          outcome.set_value(rest ? "chunk" : "next: " + rest.error().text);
        },
        rt::asio::detached);

    // No stream exists yet in this case, so there is no pointer to wait for; a fixed pause gives
    // the request time to get under way.
    if (how == How::BeforeHeaders) {
      std::this_thread::sleep_for(200ms);
    } else {
      while (!open) std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(100ms);  // the reader is waiting on the stalled body now
    }
    auto start = std::chrono::steady_clock::now();
    if (how == How::StreamCancel) open.load()->cancel();
    else token.cancel();
    auto end_future = ended.get_future();
    // The wait is longer than the limit checked next, so a slow cancel shows up as a missed limit
    // and only a hang runs into the 5 s. The end time is taken inside the coroutine, so a late
    // wake-up of this thread does not count against it.
    ASSERT_EQ(end_future.wait_for(5s), std::future_status::ready);
    EXPECT_LT(end_future.get() - start, 1s);
    auto text = outcome.get_future().get();
    // The prefix tells which call was ended: "open" if no headers had come, "next" if the body was
    // being read.
    EXPECT_EQ(text, how == How::BeforeHeaders ? "open: request cancelled" : "next: request cancelled");
    EXPECT_TRUE(transfers_gone());
    EXPECT_TRUE(server_saw_abort(0));
  }
}

TEST_F(HttpTest, DroppingAStreamEndsItsTransfer) {
  script({{{"route", "chat"}, {"sse", {{{"data", "first"}}, {{"data", "never"}}}}, {"stall_after", 1}}});
  run_sync(runtime_, [&]() -> rt::Task<void> {
    Request r;
    r.method = "POST";
    r.url = server().url("/v1/chat/completions");
    auto s = co_await open_stream(r, {});
    EXPECT_TRUE(s);
    if (!s) co_return;
    auto first = co_await (*s)->next_chunk();
    EXPECT_TRUE(first && *first);
    // The arrow reaches the owning pointer, not the Stream: this destroys the stream in the middle
    // of its body, with no call to cancel().
    s->reset();
  }());
  EXPECT_TRUE(transfers_gone());
  EXPECT_TRUE(server_saw_abort(0));
}

// A client that says goodbye as the app winds down (an MCP session's DELETE) starts its
// request after the runtime has dropped the transfers it knew of: it must end with the
// runtime, not complete later onto executors that are gone.
TEST_F(HttpTest, ARequestStartedWhileTheRuntimeStopsEndsWithIt) {
  script({{{"route", "chat"}, {"sse", {{{"data", "late"}}}}, {"delay_ms", 60000}}});
  ASSERT_TRUE(fetch_sync(get(server().url("/health"))));  // the transfer engine is running
  auto stopping = std::make_unique<rt::Runtime>(2, 2);
  rt::asio::io_context* io = &stopping->io();
  // Static, while io and url are captured by value, so the hook refers to no local of this test if
  // it is called again after the test has returned.
  static std::atomic<bool> fired{false};
  std::string url = server().url("/v1/chat/completions");
  rt::add_stop_hook([io, url](const rt::asio::execution_context& context) {
    // Hooks can be called for other runtimes too, such as the fixture's, so the context's address
    // picks out the one being stopped. The exchange lets the request start only once.
    if (&context != io || fired.exchange(true)) return;
    rt::asio::co_spawn(
        *io,
        [url]() -> rt::Task<void> {
          Request r;
          r.method = "POST";
          r.url = url;
          (void)co_await open_stream(r, {});
        },
        rt::asio::detached);
    // Holds the stop back for up to about 5 s until the new transfer is counted, so that the
    // runtime goes on stopping with a request really in flight.
    for (int i = 0; i < 500 && active_transfers() == 0; ++i) std::this_thread::sleep_for(10ms);
  });
  stopping.reset();
  // Without this check the test would also pass if the hook had never run and no request had been
  // made.
  EXPECT_TRUE(fired.load());
  EXPECT_TRUE(transfers_gone());
}

TEST_F(HttpTest, ADroppedConnectionMidBodyIsAnErrorNotTheEnd) {
  script({{{"route", "chat"}, {"sse", {{{"data", "first"}}, {{"data", "lost"}}}}, {"disconnect_after", 1}}});
  run_sync(runtime_, [&]() -> rt::Task<void> {
    Request r;
    r.method = "POST";
    r.url = server().url("/v1/chat/completions");
    auto s = co_await open_stream(r, {});
    EXPECT_TRUE(s);
    if (!s) co_return;
    auto first = co_await (*s)->next_chunk();
    EXPECT_TRUE(first && *first && **first == "data: first\n\n");
    auto rest = co_await (*s)->next_chunk();
    EXPECT_FALSE(rest);
    if (!rest) {
      EXPECT_THAT(rest.error().text, HasSubstr("transfer closed"));
    }
    // The error is reported once; a later read gives the end of the stream. A reader must
    // therefore act on the error when it first sees it.
    auto after = co_await (*s)->next_chunk();
    EXPECT_TRUE(after && !*after);
  }());
}

TEST_F(HttpTest, AnInterruptedWaitLosesNoData) {
  script({{{"route", "chat"},
           {"sse", {{{"data", "first"}}, {{"data", "second"}}}},
           {"stall_after", 1},
           {"stall_ms", 1000}}});
  run_sync(runtime_, [&]() -> rt::Task<void> {
    Request r;
    r.method = "POST";
    r.url = server().url("/v1/chat/completions");
    auto s = co_await open_stream(r, {});
    EXPECT_TRUE(s);
    if (!s) co_return;
    auto first = co_await (*s)->next_chunk();
    EXPECT_TRUE(first && *first && **first == "data: first\n\n");
    // 50 ms falls well inside the 1000 ms stall, so this read is given up with nothing delivered.
    // The second event must then reach the next call instead of being lost with the abandoned
    // wait.
    auto timed_out = co_await rt::with_timeout((*s)->next_chunk(), 50ms);
    EXPECT_FALSE(timed_out);
    auto second = co_await (*s)->next_chunk();
    EXPECT_TRUE(second && *second && **second == "data: second\n\n");
    auto end = co_await (*s)->next_chunk();
    EXPECT_TRUE(end && !*end);
  }());
}

TEST_F(HttpTest, SlowReaderGetsEveryByteInOrder) {
  std::string big;
  big.reserve(4 << 20);
  // Each line is 9 bytes and carries its own number, so a lost, repeated or swapped piece changes
  // the text. The loop stops after 466034 lines, at 4194306 bytes, just past 4 MiB.
  for (int i = 0; big.size() < (4u << 20); ++i) big += fmt::format("{:08x}\n", i);
  script({{{"route", "/big"}, {"body", big}, {"chunking", {{"bytes", 65536}}}}});

  run_sync(runtime_, [&]() -> rt::Task<void> {
    auto s = co_await open_stream(get(server().url("/big")), {});
    EXPECT_TRUE(s);
    if (!s) co_return;
    std::string got;
    for (int n = 0;; ++n) {
      // Lagging behind the network makes the client pause and resume the transfer.
      if (n % 4 == 0) co_await rt::sleep_for(2ms);
      auto c = co_await (*s)->next_chunk();
      EXPECT_TRUE(c) << c.error();
      if (!c || !*c) break;
      // Copy first: recycle below moves the buffer away, and its bytes cannot be read from the
      // chunk after that.
      got += **c;
      // Each buffer goes back to receive the bytes after the next ones.
      (*s)->recycle(std::move(**c));
    }
    EXPECT_EQ(got.size(), big.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of 4 MiB.
    EXPECT_TRUE(got == big);
  }());
}

TEST_F(HttpTest, FetchRefusesABodyOverItsLimit) {
  script({{{"route", "/big"}, {"body", std::string(10000, 'x')}}});
  Request r = get(server().url("/big"));
  r.max_body = 1000;
  auto res = fetch_sync(r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), Error(ErrorKind::TooLarge, "response body exceeds 1000 bytes"));
  EXPECT_TRUE(transfers_gone());
}

TEST_F(HttpTest, MalformedRequestsFailBeforeAnythingIsSent) {
  struct Case {
    std::string method, url;
    Headers headers;
    std::string error_part;
  };
  std::string base = server().base_url();
  std::vector<Case> cases = {
      {"GET", base + "/v1/models", {{"X-Key", "sk-1\r\nInjected: yes"}}, "invalid value for header `X-Key`"},
      {"GET", base + "/v1/models", {{"Bad Name", "v"}}, "invalid header name"},
      {"GE T", base + "/v1/models", {}, "invalid request method"},
      {"GET", "file:///etc/passwd", {}, "not supported"},
      {"GET", "ftp://127.0.0.1/", {}, "not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    Request r = get(c.url);
    r.method = c.method;
    r.headers = c.headers;
    auto res = fetch_sync(r);
    ASSERT_FALSE(res);
    EXPECT_THAT(res.error().text, HasSubstr(c.error_part));
    // The message may name the offending header, but it must not repeat its value.
    EXPECT_THAT(res.error().text, Not(HasSubstr("sk-1")));
  }
  // Three of the cases point at this very server, so an empty record shows that they were turned
  // down before being sent.
  EXPECT_TRUE(requests().empty());
}

// Runs a program found through PATH, with its output discarded, and returns its exit code. The
// result is -1 if it could not be started or did not exit normally, for instance when a signal
// ended it.
int run_program(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // The argument list must end with a null pointer. The others point into args, which must not
  // change until the spawn is done.
  argv.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(HttpTls, UntrustedCertificateIsRefused) {
  // mkdtemp replaces the six X characters in place, so tmpl holds the real directory name only
  // after the call.
  std::string tmpl = (std::filesystem::temp_directory_path() / "vexa-tls-XXXXXX").string();
  ASSERT_TRUE(mkdtemp(tmpl.data()));
  std::filesystem::path dir = tmpl;
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  ASSERT_EQ(run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                         "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                         "subjectAltName=IP:127.0.0.1"}),
            0);
  {
    auto server = ModelServer::start({"--tls-cert", cert, "--tls-key", key});
    ASSERT_TRUE(server) << server.error();
    ASSERT_TRUE(server->reset());  // the stand-in answers HTTPS to a client that trusts its certificate

    rt::Runtime runtime(2, 2);
    Request r = get(server->url("/v1/models"));
    auto res = run_sync(runtime, fetch(r, {}));
    ASSERT_FALSE(res);
    EXPECT_THAT(res.error().text, HasSubstr("SSL certificate problem"));
    auto seen = server->requests();
    ASSERT_TRUE(seen);
    // The handshake fails before any HTTP is sent, so the server has no request to record.
    EXPECT_TRUE(seen->empty());
  }
  std::filesystem::remove_all(dir);
}

TEST(HttpText, RedactUrlDropsUserInfoQueryAndFragment) {
  // An @ counts as the end of user info only before the path: token@host becomes host, while
  // path@with-at is kept. The port stays, and text that is not a URL still loses what follows the
  // question mark.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"https://api.example.com/v1/models", "https://api.example.com/v1/models"},
      {"https://user:pw@api.example.com:8443/v1?key=sk-1#x", "https://api.example.com:8443/v1"},
      {"http://token@host", "http://host"},
      {"http://host/path@with-at?q=1", "http://host/path@with-at"},
      {"not a url?key=1", "not a url"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_url(in), out) << in;
}

TEST(HttpText, ReasonPhrases) {
  EXPECT_EQ(reason_phrase(200), "OK");
  EXPECT_EQ(reason_phrase(401), "Unauthorized");
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(429), "Too Many Requests");
  // A code without a known phrase gives an empty string, and so does 0, which is no HTTP status at
  // all.
  EXPECT_EQ(reason_phrase(529), "");
  EXPECT_EQ(reason_phrase(0), "");
}

}  // namespace
}  // namespace http_test
}  // namespace vexa::http
