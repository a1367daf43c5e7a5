#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "platform/bridge/bridge.hpp"
#include "platform/bridge/port_file.hpp"
#include "util/runtime.hpp"

namespace vexa::platform {
namespace bridge_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Headers = std::vector<std::pair<std::string, std::string>>;

const unsigned char k_page[] = "<!doctype html><title>VEXA</title><script type=\"module\" src=\"/app.js\"></script>";
const unsigned char k_script[] = "console.log('hi')";
// Sizes leave out the NUL that ends each literal: k_script takes 18 bytes and is listed as 17. The
// page tests compare the body with k_page read as a C string, so a NUL sent along would fail them.
// The script is listed under a plain and a hashed name because the two are expected to get
// different cache headers.
const EmbeddedFile k_assets[] = {
    {"index.html", k_page, sizeof k_page - 1},
    {"app.js", k_script, sizeof k_script - 1},
    {"assets/index-0a1b2c3d.js", k_script, sizeof k_script - 1},
};

// The process id and clock count keep directories of parallel runs and of successive tests apart.
// create_directories accepts a directory that already exists, so a name used twice would quietly
// share its files.
std::filesystem::path fresh_dir(std::string_view name) {
  const char* base = std::getenv("VEXA_TEST_TMP");
  // The temporary path behind c_str() lives until the end of this whole expression, after its
  // characters have been copied into the new path.
  auto dir = std::filesystem::path(base ? base : std::filesystem::temp_directory_path().c_str()) /
             fmt::format("{}-{}-{}", name, ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
  std::filesystem::create_directories(dir);
  return dir;
}

// Commands of the stand-in dispatcher: "wait" counts itself in `waiting` and holds
// until `release` is cancelled, "fail" answers an error, everything else echoes its
// name and body.
IpcHandler test_handler(CancellationToken release, std::shared_ptr<std::atomic<int>> waiting) {
  // Captures of a coroutine lambda live in the closure and not in the coroutine frame, so the
  // handler object has to outlive the calls it started. The parameters are taken by value and
  // therefore do live in the frame.
  return [release, waiting](std::string command, std::string body) -> rt::Task<IpcOutcome> {
    // The error is JSON text, quotes included, like the bodies of successful outcomes.
    if (command == "fail") co_return IpcOutcome{false, "\"boom\"", ErrorKind::NotFound};
    if (command == "wait") {
      // Counted before the wait begins, so a test blocked on the counter wakes once the command
      // has reached the dispatcher.
      ++*waiting;
      waiting->notify_all();
      co_await rt::wait_cancelled(release);
    }
    // The body is embedded as a JSON string without being parsed, so a body that is no JSON, such
    // as a megabyte of 'a', is echoed too.
    co_return IpcOutcome{true, nlohmann::json{{"command", command}, {"body", body}}.dump()};
  };
}

class BridgeTest : public ::testing::Test {
 protected:
  // A failed ASSERT in start() makes gtest skip the test body, but TearDown still runs, then with
  // a null bridge_.
  void SetUp() override {
    dir_ = fresh_dir("bridge");
    start();
  }
  void TearDown() override {
    // Lets a command that is still held run to its end. After the stop test there is one, since
    // that test never cancels the token itself.
    release_.cancel();
    // Tests that stopped the bridge themselves come through here as well, so stop() has to bear a
    // second call.
    if (bridge_) bridge_->stop();
    std::filesystem::remove_all(dir_);
  }

  // Also called in the middle of a test, after bridge_ was stopped and reset. The directory stays
  // the same, so the new bridge finds the port file of the previous one. ASSERT returns from this
  // function alone, which is why it returns void and leaves bridge_ unset on failure.
  void start() {
    BridgeOptions opts{dir_ / "bridge-port", k_assets, test_handler(release_, waiting_)};
    // Limits are small enough for tests to cross them cheaply: 1,048,576 bytes for a command body,
    // 262,144 for a socket's queue and 2,097,152 for an upload. The upload limit is above the body
    // limit so that a test can show the two are separate.
    opts.max_body_bytes = 1 << 20;
    opts.max_socket_queue_bytes = 256 * 1024;
    opts.upload_dir = dir_ / "uploads";
    std::filesystem::create_directories(opts.upload_dir);
    opts.max_upload_bytes = 2 << 20;
    // Holds its own reference to the record, so recording does not depend on the fixture's
    // pointer.
    opts.upload = [uploads = uploads_](std::string workspace_id, std::filesystem::path file) -> rt::Task<IpcOutcome> {
      // The content is read here because the upload's folder is expected to be gone once the
      // client has its answer.
      std::ifstream in(file, std::ios::binary);
      // The extra parentheses around the first argument keep this from being parsed as a function
      // declaration.
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // No co_await follows while the lock is held, so the mutex is released on the thread that
      // locked it.
      std::lock_guard lock(uploads->mutex);
      uploads->seen.push_back({workspace_id, file, bytes});
      // Refused after being recorded, so this failure comes from the handler and not from the
      // bridge's own checks.
      if (workspace_id == "refuse") co_return IpcOutcome{false, "\"No such workspace\""};
      co_return IpcOutcome{true, nlohmann::json::array({file.filename().string()}).dump()};
    };
    auto started = Bridge::start(runtime_.executor(), std::move(opts));
    ASSERT_TRUE(started) << started.error();
    bridge_ = *started;
  }

  std::string host() const { return fmt::format("127.0.0.1:{}", bridge_->port()); }
  std::string bearer() const { return "Bearer " + bridge_->token(); }

  // One blocking exchange with its own io_context and connection, which lets tests call it from
  // several threads at once. Connection, write and read failures throw
  // boost::system::system_error; the stop test relies on that to see a connection end unanswered.
  http::response<http::string_body> send(http::verb verb, std::string target, std::string body = {},
                                         const Headers& headers = {}, bool chunked = false) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), bridge_->port()));
    http::request<http::string_body> req(verb, target, 11);
    req.set(http::field::host, host());
    // set() replaces a field of the same name, so a "Host" among the headers takes the place of
    // the default above.
    for (const auto& [name, value] : headers) req.set(name, value);
    req.body() = std::move(body);
    // A chunked request announces no length, so the receiver learns the size only by reading.
    // prepare_payload() sets Content-Length instead. The size tests use both forms to reach both
    // ways of enforcing a limit.
    if (chunked) req.chunked(true);
    else if (verb == http::verb::post) req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(16 << 20);
    http::read(stream, buffer, parser);
    return parser.release();
  }

  // The name goes into the path as given, so the caller does the percent-encoding.
  http::response<http::string_body> ipc(std::string command, std::string body, const Headers& headers) {
    return send(http::verb::post, "/ipc/" + command, std::move(body), headers);
  }

  // Opens the event socket; the handshake answer when it was declined.
  struct Socket {
    asio::io_context io;
    // ws is built on io, so io has to be declared first and destroyed last. open_socket() hands
    // the object out by pointer, which keeps both at one address.
    websocket::stream<tcp::socket> ws{io};
    // Keeps its default status when the handshake succeeded, so it tells something only while open
    // is false.
    http::response<http::string_body> declined;
    bool open = false;
    std::string protocol;               // the subprotocol the bridge answered with
    std::deque<nlohmann::json> unread;  // frames of a message already read
    std::size_t messages = 0;

    // The next frame, from a message of its own or from a batch of several.
    nlohmann::json next(boost::system::error_code& ec) {
      // The network is read only when no frame of an earlier batch is left, which keeps frames in
      // order across messages. After a read error the result is JSON null and unread stays empty.
      if (unread.empty()) {
        beast::flat_buffer buffer;
        ws.read(buffer, ec);
        if (ec) return nullptr;
        EXPECT_TRUE(ws.got_text());
        ++messages;
        auto message = nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
        // An array is a batch of frames and anything else is one frame. Both end up in unread, so
        // callers need not know how frames were grouped.
        if (message.is_array()) {
          EXPECT_GT(message.size(), 1u) << "a batch holds several frames";
          for (auto& frame : message) unread.push_back(std::move(frame));
        } else {
          unread.push_back(std::move(message));
        }
      }
      auto frame = std::move(unread.front());
      unread.pop_front();
      return frame;
    }
    // A read error is recorded as a test failure but does not end the test; the caller gets JSON
    // null, which then fails its comparison too.
    nlohmann::json next() {
      boost::system::error_code ec;
      auto frame = next(ec);
      EXPECT_FALSE(ec) << ec.message();
      return frame;
    }
  };
  std::unique_ptr<Socket> open_socket(const Headers& headers, const std::string& target = "/ipc/events") {
    auto s = std::make_unique<Socket>();
    asio::connect(s->ws.next_layer(), std::array{tcp::endpoint(asio::ip::address_v4::loopback(), bridge_->port())});
    // The decorator runs inside handshake(), when the request is built. The headers are captured
    // by value so that the stream can keep the callback.
    s->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    websocket::response_type res;
    boost::system::error_code ec;
    // When the server answers with something other than an upgrade, ec is set and res still holds
    // that answer, which is where the status of a refusal comes from.
    s->ws.handshake(res, host(), target, ec);
    s->open = !ec;
    // Empty when the answer has no such field, which is how the tests tell that no subprotocol was
    // chosen.
    s->protocol = std::string(res[http::field::sec_websocket_protocol]);
    // Takes over the status and HTTP version alone, so declined has no headers or body to check.
    if (ec) s->declined = http::response<http::string_body>(res.result(), res.version());
    return s;
  }

  struct Upload {
    std::string workspace_id;
    std::filesystem::path file;
    std::string bytes;
  };
  // The handler appends on a runtime thread under the mutex. Tests look at seen after the response
  // has arrived, when the handler has finished with it.
  struct Uploads {
    std::mutex mutex;
    std::vector<Upload> seen;
  };
  std::shared_ptr<Uploads> uploads_ = std::make_shared<Uploads>();

  // Declared before bridge_, so the fixture lets go of its bridge before the runtime that executes
  // it is destroyed.
  rt::Runtime runtime_{2, 2};
  std::filesystem::path dir_;
  CancellationToken release_;
  std::shared_ptr<std::atomic<int>> waiting_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Bridge> bridge_;
};

// A missing header and an empty one both give "", so comparing with "" shows that no value was
// sent.
std::string header(const http::response<http::string_body>& res, std::string_view name) {
  auto it = res.find(name);
  return it == res.end() ? std::string() : std::string(it->value());
}

TEST_F(BridgeTest, PageUrlServesThePageAndSetsNoCookie) {
  auto url = bridge_->page_url();
  EXPECT_EQ(url, fmt::format("http://127.0.0.1:{}/?token={}", bridge_->port(), bridge_->token()));

  // The page keeps the token itself: no cookie, which every server on 127.0.0.1 would get.
  auto page = send(http::verb::get, "/?token=" + bridge_->token());
  EXPECT_EQ(page.result(), http::status::ok);
  EXPECT_EQ(page.body(), std::string_view(reinterpret_cast<const char*>(k_page)));
  EXPECT_EQ(header(page, "Set-Cookie"), "");
  EXPECT_EQ(header(page, "Cache-Control"), "no-store");

  // An address of an earlier start brings the page, refused, so that it can tell the user.
  auto wrong = send(http::verb::get, "/?token=nope");
  // The body is the same page as on success and only the status differs, so the page's own script
  // can run and react.
  EXPECT_EQ(wrong.result(), http::status::unauthorized);
  EXPECT_EQ(wrong.body(), std::string_view(reinterpret_cast<const char*>(k_page)));
  EXPECT_EQ(header(wrong, "Cache-Control"), "no-store");
  EXPECT_EQ(header(wrong, "Set-Cookie"), "");
}

TEST_F(BridgeTest, CommandsNeedTheToken) {
  struct Case {
    Headers headers;
    http::status status;
  };
  const Case cases[] = {
      {{}, http::status::unauthorized},
      {{{"Authorization", bearer()}}, http::status::ok},
      {{{"Authorization", "Bearer " + std::string(64, '0')}}, http::status::unauthorized},
      {{{"Authorization", "Basic " + bridge_->token()}}, http::status::unauthorized},
      // The cookie of earlier versions is no credential any more.
      {{{"Cookie", "vexa_token=" + bridge_->token()}}, http::status::unauthorized},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ipc("echo", "{}", c.headers).result(), c.status) << ::testing::PrintToString(c.headers);
  // With a valid token a GET on a command path is 404, as a later test shows. Here it is 401, so
  // the token is checked before the route.
  EXPECT_EQ(send(http::verb::get, "/ipc/anything").result(), http::status::unauthorized);
}

TEST_F(BridgeTest, ForeignHostOrOriginIsForbidden) {
  auto port = bridge_->port();
  struct Case {
    std::string host, origin;
    http::status status;
  };
  const Case cases[] = {
      {fmt::format("127.0.0.1:{}", port), "", http::status::ok},
      {fmt::format("localhost:{}", port), "", http::status::ok},
      {fmt::format("127.0.0.1:{}", port), fmt::format("http://127.0.0.1:{}", port), http::status::ok},
      {fmt::format("evil.example:{}", port), "", http::status::forbidden},
      {fmt::format("127.0.0.1:{}", port + 1), "", http::status::forbidden},
      {"127.0.0.1", "", http::status::forbidden},
      {fmt::format("127.0.0.1:{}", port), "http://evil.example", http::status::forbidden},
      {fmt::format("127.0.0.1:{}", port), "null", http::status::forbidden},
      {fmt::format("127.0.0.1:{}", port), fmt::format("http://localhost:{}", port), http::status::forbidden},
  };
  for (const auto& c : cases) {
    Headers h{{"Host", c.host}, {"Authorization", bearer()}};
    // An empty origin in the table means that the header is not sent at all, which is a different
    // case from sending it empty.
    if (!c.origin.empty()) h.emplace_back("Origin", c.origin);
    EXPECT_EQ(ipc("echo", "{}", h).result(), c.status) << c.host << " " << c.origin;
  }
  // The page itself is behind the same Host check (a rebound DNS name must not read it).
  EXPECT_EQ(send(http::verb::get, "/", {}, {{"Host", fmt::format("evil.example:{}", port)}}).result(),
            http::status::forbidden);
}

TEST_F(BridgeTest, AnswersErrorsAndDecodesCommandNames) {
  Headers auth{{"Authorization", bearer()}};
  auto failed = ipc("fail", "{}", auth);
  EXPECT_EQ(failed.result(), http::status::bad_request);
  // The text as the command said it, and its kind beside it for the page to decide on.
  EXPECT_EQ(failed.body(), R"({"error":"boom","kind":"not_found"})");

  // The name is percent-decoded before dispatch: %3A becomes ':' and %7C becomes '|'. The echo
  // shows the name as the dispatcher received it.
  auto plugin = ipc("plugin%3Aopener%7Copen_url", R"({"url":"https://example.com"})", auth);
  ASSERT_EQ(plugin.result(), http::status::ok);
  EXPECT_EQ(nlohmann::json::parse(plugin.body())["command"], "plugin:opener|open_url");

  // With a valid token the remaining refusals are about routing. Commands answer to POST with a
  // name after the slash, and static files do not take POST. The event path is known but wants a
  // WebSocket handshake, hence 426 and not 404.
  EXPECT_EQ(send(http::verb::get, "/ipc/echo", {}, auth).result(), http::status::not_found);
  EXPECT_EQ(send(http::verb::post, "/ipc/", "{}", auth).result(), http::status::not_found);
  EXPECT_EQ(send(http::verb::post, "/ipc", "{}", auth).result(), http::status::not_found);
  EXPECT_EQ(send(http::verb::post, "/index.html", "{}", auth).result(), http::status::not_found);
  EXPECT_EQ(send(http::verb::get, "/ipc/events", {}, auth).result(), http::status::upgrade_required);
}

TEST_F(BridgeTest, OversizedBodiesAreRefused) {
  Headers auth{{"Authorization", bearer()}};
  // One byte over the limit, 1,048,577. The last check sends exactly 1,048,576 and passes, so the
  // limit itself is still allowed.
  std::string big((1 << 20) + 1, 'a');
  auto declared = send(http::verb::post, "/ipc/echo", big, auth);
  EXPECT_EQ(declared.result(), http::status::payload_too_large);
  EXPECT_NE(declared.body().find("too large"), std::string::npos);
  EXPECT_EQ(send(http::verb::post, "/ipc/echo", big, auth, /*chunked=*/true).result(), http::status::payload_too_large);
  EXPECT_EQ(send(http::verb::post, "/ipc/echo", std::string(1 << 20, 'a'), auth).result(), http::status::ok);
}

TEST_F(BridgeTest, UploadsStreamIntoAPrivateFolderThatIsRemovedAfter) {
  Headers auth{{"Authorization", bearer()}};
  // 1,572,864 bytes lie above the 1 MiB command limit and below the 2 MiB upload limit, so success
  // shows that uploads are measured by their own limit.
  std::string bytes(1536 * 1024, '\0');
  // The pattern repeats every 251 bytes, which does not divide power-of-two buffer sizes, so
  // blocks that were lost or swapped would show in the comparison. It also contains zero bytes and
  // values above 127.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
  for (bool chunked : {false, true}) {
    // Emptied for each pass so that the size check below counts this upload alone.
    uploads_->seen.clear();
    auto res =
        send(http::verb::post, "/ipc/upload?workspaceId=w%201&name=r%C3%A9sum%C3%A9%20v2.bin", bytes, auth, chunked);
    ASSERT_EQ(res.result(), http::status::ok) << res.body();
    // The handler answers with the name of the file on disk, so this shows that the decoded name,
    // accents and space included, is the one the file got.
    EXPECT_EQ(nlohmann::json::parse(res.body()), nlohmann::json::array({"résumé v2.bin"}));
    ASSERT_EQ(uploads_->seen.size(), 1u);
    const auto& seen = uploads_->seen.front();
    EXPECT_EQ(seen.workspace_id, "w 1");
    EXPECT_EQ(seen.bytes, bytes) << "chunked " << chunked;
    // The layout is uploads/<folder>/<name>, so two steps up from the file lead to the upload
    // directory.
    EXPECT_EQ(seen.file.parent_path().parent_path(), dir_ / "uploads");
    struct stat st{};
    // Checked right after the response, so the folder has to be removed before the answer goes out
    // and not at some later time.
    EXPECT_NE(::stat(seen.file.parent_path().c_str(), &st), 0) << "the upload folder stays";
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "uploads"));

  auto refused = send(http::verb::post, "/ipc/upload?workspaceId=refuse&name=a.txt", "x", auth);
  EXPECT_EQ(refused.result(), http::status::bad_request);
  // The handler gave no error kind, and such an outcome is reported as "other".
  EXPECT_EQ(nlohmann::json::parse(refused.body()), (nlohmann::json{{"error", "No such workspace"}, {"kind", "other"}}));
}

TEST_F(BridgeTest, UploadsRefuseBadNamesOversizedBodiesAndStrangers) {
  Headers auth{{"Authorization", bearer()}};
  // Names are judged after decoding: "a%2Fb" is a/b, and the others hold a NUL, a line break or a
  // byte that is not UTF-8. The last is 256 bytes long, one more than the 255 that common Linux
  // file systems take.
  for (std::string name :
       std::vector<std::string>{"", ".", "..", "a%2Fb", "..%2Fx", "a%00b", "a%0Ab", "%FF", std::string(256, 'n')}) {
    auto res = send(http::verb::post, "/ipc/upload?workspaceId=w&name=" + name, "x", auth);
    EXPECT_EQ(res.result(), http::status::bad_request) << name;
  }
  // The file name is fine here; the missing workspace id is what makes the request bad.
  EXPECT_EQ(send(http::verb::post, "/ipc/upload?name=a.txt", "x", auth).result(), http::status::bad_request);
  std::string big((2 << 20) + 1, 'a');
  EXPECT_EQ(send(http::verb::post, "/ipc/upload?workspaceId=w&name=a", big, auth).result(),
            http::status::payload_too_large);
  EXPECT_EQ(send(http::verb::post, "/ipc/upload?workspaceId=w&name=a", big, auth, /*chunked=*/true).result(),
            http::status::payload_too_large);
  EXPECT_EQ(send(http::verb::post, "/ipc/upload?workspaceId=w&name=a", "x").result(), http::status::unauthorized);
  EXPECT_EQ(send(http::verb::post, "/ipc/upload?workspaceId=w&name=a", "x",
                 {{"Authorization", bearer()}, {"Origin", "http://evil.example"}})
                .result(),
            http::status::forbidden);
  // The handler was not reached by any of these requests, and those refused partway through their
  // body left nothing on disk.
  EXPECT_TRUE(uploads_->seen.empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "uploads"));
}

TEST_F(BridgeTest, PagesCarryARestrictivePolicyAndNoCors) {
  auto page = send(http::verb::get, "/fleet", {}, {{"Origin", "http://evil.example"}});
  EXPECT_EQ(page.result(), http::status::forbidden);

  // No asset has this path and no token is sent, yet the index page is served, so the page's own
  // routes survive a reload.
  page = send(http::verb::get, "/workspace/42");
  ASSERT_EQ(page.result(), http::status::ok);
  EXPECT_EQ(header(page, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body(), std::string_view(reinterpret_cast<const char*>(k_page)));
  auto csp = header(page, "Content-Security-Policy");
  // The semicolon is part of the searched text, so another source listed after 'self' would make
  // this fail.
  EXPECT_NE(csp.find("script-src 'self';"), std::string::npos) << csp;
  EXPECT_NE(csp.find(fmt::format("connect-src 'self' ws://127.0.0.1:{}", bridge_->port())), std::string::npos) << csp;
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
  EXPECT_EQ(header(page, "Access-Control-Allow-Origin"), "");
  // Browsers treat a page as cross-origin isolated only when this header and the next one are both
  // present.
  EXPECT_EQ(header(page, "Cross-Origin-Opener-Policy"), "same-origin");
  EXPECT_EQ(header(page, "Cross-Origin-Embedder-Policy"), "require-corp");

  auto script = send(http::verb::get, "/app.js");
  EXPECT_EQ(header(script, "Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_FALSE(header(script, "Content-Security-Policy").empty());
  // no-cache lets the browser keep a copy but makes it ask again before using it, which suits
  // names whose content may change. The hashed name below may be kept for 31,536,000 seconds, or
  // 365 days, without asking.
  EXPECT_EQ(header(script, "Cache-Control"), "no-cache");
  EXPECT_EQ(header(page, "Cache-Control"), "no-cache");

  // The bundle's files are named by their content: kept, with the code compiled of them.
  auto hashed = send(http::verb::get, "/assets/index-0a1b2c3d.js");
  EXPECT_EQ(hashed.result(), http::status::ok);
  EXPECT_EQ(header(hashed, "Cache-Control"), "max-age=31536000, immutable");
}

TEST_F(BridgeTest, CommandsRunConcurrently) {
  Headers auth{{"Authorization", bearer()}};
  auto waiting = std::async(std::launch::async, [&] { return ipc("wait", "{}", auth); });
  // Answered while "wait" is still held.
  EXPECT_EQ(ipc("echo", "{}", auth).result(), http::status::ok);
  // A wait of zero only polls: timeout means that the held command has not been answered yet.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release_.cancel();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(waiting.get().result(), http::status::ok);
}

TEST_F(BridgeTest, EventSocketNeedsTokenAndSameOrigin) {
  // Browser scripts cannot set an Authorization header on a WebSocket, so the token travels in the
  // list of offered subprotocols.
  const std::string offered = "vexa-bridge, vexa-token." + bridge_->token();
  const std::string origin = fmt::format("http://127.0.0.1:{}", bridge_->port());
  EXPECT_EQ(open_socket({})->declined.result(), http::status::unauthorized);
  EXPECT_EQ(open_socket({{"Cookie", "vexa_token=" + bridge_->token()}})->declined.result(), http::status::unauthorized);
  EXPECT_EQ(
      open_socket({{"Sec-WebSocket-Protocol", "vexa-bridge, vexa-token." + std::string(64, '0')}})->declined.result(),
      http::status::unauthorized);
  // The token is right here, so the refusal is due to the Origin alone and is 403, not 401.
  auto foreign = open_socket({{"Sec-WebSocket-Protocol", offered}, {"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign->declined.result(), http::status::forbidden);
  // A browser names the token as a subprotocol and is answered with the bridge's own.
  auto page = open_socket({{"Sec-WebSocket-Protocol", offered}, {"Origin", origin}});
  ASSERT_TRUE(page->open);
  // The answer names the plain protocol and does not repeat the entry with the token.
  EXPECT_EQ(page->protocol, "vexa-bridge");
  // The payload is JSON text, so "1" arrives as the number 1. A frame that is alone in its message
  // is a plain object, which is why it can be read here without unpacking a batch.
  bridge_->emit("assistant://event", "1");
  beast::flat_buffer buffer;
  page->ws.read(buffer);
  EXPECT_EQ(nlohmann::json::parse(beast::buffers_to_string(buffer.data()))["payload"], 1);
  auto by_header = open_socket({{"Authorization", bearer()}, {"Origin", origin}});
  EXPECT_TRUE(by_header->open);
  EXPECT_EQ(by_header->protocol, "");
}

TEST_F(BridgeTest, EventsAndChannelFramesArriveInOrder) {
  auto page = open_socket({{"Authorization", bearer()}});
  ASSERT_TRUE(page->open);
  std::vector<nlohmann::json> expected;
  // Events and channel frames alternate so that the comparison covers their order relative to each
  // other, not just within each kind. With the two frames after the loop, 602 are expected.
  for (int i = 0; i < 300; ++i) {
    bridge_->emit("assistant://event", fmt::format(R"({{"n":{}}})", i));
    expected.push_back({{"kind", "event"}, {"event", "assistant://event"}, {"payload", {{"n", i}}}});
    bridge_->send_channel("term-1", static_cast<std::uint64_t>(i), fmt::format("\"chunk {}\"", i));
    expected.push_back(
        {{"kind", "channel"}, {"channel", "term-1"}, {"index", i}, {"message", fmt::format("chunk {}", i)}});
  }
  // A message left empty goes out as null.
  bridge_->send_channel("term-1", 300, "");
  expected.push_back({{"kind", "channel"}, {"channel", "term-1"}, {"index", 300}, {"message", nullptr}});
  bridge_->end_channel("term-1");
  expected.push_back({{"kind", "channel_end"}, {"channel", "term-1"}});

  // Stops at the first mismatch, since one missing frame would shift all that follow.
  for (const auto& want : expected) ASSERT_EQ(page->next(), want);
}

TEST_F(BridgeTest, ChannelOfANamedPageGoesToThatPageAloneUntilItLeaves) {
  auto mine = open_socket({{"Authorization", bearer()}}, "/ipc/events?page=page-a");
  auto other = open_socket({{"Authorization", bearer()}}, "/ipc/events?page=page_b");
  ASSERT_TRUE(mine->open && other->open);
  auto next = [](Socket& s) { return s.next(); };
  // The part of the id before the colon names the owning page, here page-a. In "bad page:1" that
  // part contains a space and is no valid page name, so the frame goes to both.
  EXPECT_TRUE(bridge_->send_channel("page-a:1", 0, "\"mine\""));
  // Ids without a well-formed owner go to every page.
  EXPECT_TRUE(bridge_->send_channel("bad page:1", 0, "\"all\""));
  EXPECT_EQ(next(*mine)["message"], "mine");
  EXPECT_EQ(next(*mine)["message"], "all");
  // The first frame the other page reads is already "all", so "mine" was never sent to it.
  EXPECT_EQ(next(*other)["message"], "all");

  boost::system::error_code ec;
  mine->ws.close(websocket::close_code::normal, ec);
  bool refused = false;
  // The bridge learns of the closed socket on its own threads, so sending is retried until it
  // reports false, for at least 30 seconds (3000 times 10 ms) before giving up.
  for (int i = 0; i < 3000 && !refused; ++i) {
    refused = !bridge_->send_channel("page-a:1", 1, "\"late\"");
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(refused) << "sending on the channel of a page that left still succeeds";
  EXPECT_EQ(bridge_->channel_backlog("page-a:1"), 0u);
  // The other page saw none of it.
  bridge_->emit("after", "1");
  EXPECT_EQ(next(*other)["event"], "after");
}

TEST_F(BridgeTest, PageThatStopsReadingIsDroppedWithoutHoldingOthers) {
  auto stalled = open_socket({{"Authorization", bearer()}});
  auto reader = open_socket({{"Authorization", bearer()}});
  ASSERT_TRUE(stalled->open && reader->open);

  // Far more than the socket buffers of the stalled page and its queue limit hold. The
  // sender keeps pace with the reading page, as a live page does, so only the stalled
  // one falls behind.
  constexpr int k_frames = 4000;
  constexpr int k_burst = 8;  // 80 KiB, well under the 256 KiB limit
  const std::string filler(10 * 1024, 'x');
  // The number of frames the reading page has taken so far; the sender waits on it to keep pace.
  std::atomic<int> read_count{0};
  auto received = std::async(std::launch::async, [&] {
    int n = 0;
    for (; n < k_frames; ++n) {
      boost::system::error_code ec;
      auto frame = reader->next(ec);
      if (ec || frame["payload"]["n"] != n) break;
      read_count = n + 1;
      read_count.notify_all();
    }
    // 4001 is above any value the sender waits for, so it runs through the remaining frames
    // without blocking and the test fails on the count instead of hanging.
    read_count = k_frames + 1;  // unblocks the sender when reading stopped early
    read_count.notify_all();
    return n;
  });
  for (int i = 0; i < k_frames; ++i) {
    // Frame 20 is sent once 12 frames have been read, so about nine are under way at most.
    // wait(seen) returns at once if the counter has already moved on from seen, so no wake-up is
    // missed.
    for (int seen = read_count; seen < i - k_burst && seen <= k_frames; seen = read_count) read_count.wait(seen);
    bridge_->emit("fill", fmt::format(R"({{"n":{},"pad":"{}"}})", i, filler));
  }
  ASSERT_EQ(received.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(received.get(), k_frames);

  int got = 0;
  boost::system::error_code ec;
  // Reads what had reached the stalled socket until the bridge's end of the connection shows up as
  // an error. Getting fewer than all frames shows that the page was dropped and not served late.
  while (!ec) {
    stalled->next(ec);
    if (!ec) ++got;
  }
  EXPECT_LT(got, k_frames);
}

TEST_F(BridgeTest, StopClosesTheListenerAndEveryConnection) {
  Headers auth{{"Authorization", bearer()}};
  auto page = open_socket(auth);
  ASSERT_TRUE(page->open);
  auto pending = std::async(std::launch::async, [&] {
    try {
      ipc("wait", "{}", auth);
      return false;
    } catch (const boost::system::system_error&) {
      return true;  // the connection went away unanswered
    }
  });
  // Blocks while the counter is still 0, so the stop below comes when the command is held and not
  // before the request has arrived.
  waiting_->wait(0);

  bridge_->stop();
  boost::system::error_code ec;
  beast::flat_buffer buffer;
  page->ws.read(buffer, ec);
  EXPECT_TRUE(ec);
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(pending.get());

  asio::io_context io;
  tcp::socket probe(io);
  probe.connect(tcp::endpoint(asio::ip::address_v4::loopback(), bridge_->port()), ec);
  // port() still gives the old number after the stop, and a refused connection shows that nothing
  // listens there any more.
  EXPECT_EQ(ec, asio::error::connection_refused);
}

// An update's last progress message goes out just before the program stops for its restart.
TEST_F(BridgeTest, WhatWasSentBeforeStopReachesThePageBeforeItsSocketCloses) {
  auto page = open_socket({{"Authorization", bearer()}});
  ASSERT_TRUE(page->open);
  // Reads on another thread so that the socket is being drained while stop() runs.
  auto received = std::async(std::launch::async, [&] {
    std::vector<nlohmann::json> got;
    boost::system::error_code ec;
    for (;;) {
      auto frame = page->next(ec);
      if (ec) break;
      got.push_back(frame["message"]);
    }
    return std::pair(got, ec);
  });
  constexpr int k_messages = 20;  // 200 KiB, under the queue limit
  const std::string filler(10 * 1024, 'x');
  for (int i = 0; i < k_messages; ++i)
    bridge_->send_channel("update", static_cast<std::uint64_t>(i), fmt::format(R"({{"n":{},"pad":"{}"}})", i, filler));
  // Called straight after the last send, with no pause, so frames still queued have to be written
  // out as part of stopping.
  bridge_->stop();
  ASSERT_EQ(received.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto [got, ec] = received.get();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(k_messages));
  for (int i = 0; i < k_messages; ++i) EXPECT_EQ(got[i]["n"], i);
  // Beast reports this error after a proper closing handshake; a connection that was merely cut
  // gives a different one.
  EXPECT_EQ(ec, websocket::error::closed) << "closed with a close frame: " << ec.message();
}

TEST_F(BridgeTest, RemembersItsPortAcrossStarts) {
  auto first = bridge_->port();
  auto file = dir_ / "bridge-port";
  EXPECT_EQ(read_port_file(file), first);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Readable and writable by the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  bridge_->stop();
  // The old bridge is let go before the next one starts, so its listener no longer holds the port
  // that is to be taken again.
  bridge_.reset();
  start();
  EXPECT_EQ(bridge_->port(), first);
  EXPECT_EQ(send(http::verb::get, "/").result(), http::status::ok);

  // Someone else holds the remembered port: a fresh one is taken and remembered.
  bridge_->stop();
  bridge_.reset();
  asio::io_context io;
  // Stays open until the end of the test, so the remembered port is taken during the whole of the
  // next start.
  tcp::acceptor squatter(io, tcp::endpoint(asio::ip::address_v4::loopback(), first));
  start();
  EXPECT_NE(bridge_->port(), first);
  EXPECT_EQ(read_port_file(file), bridge_->port());
}

TEST(BridgePortFile, IgnoresWhatIsNotAPort) {
  auto dir = fresh_dir("port-file");
  auto file = dir / "bridge-port";
  // 65536 is one above the highest port, and "12ab" starts with digits but must not be read as 12.
  for (std::string_view text : {"", "0", "65536", "12ab", "-1", "port"}) {
    // The temporary stream is closed at the end of the statement, so the text is on disk before it
    // is read back.
    std::ofstream(file) << text;
    EXPECT_EQ(read_port_file(file), std::nullopt) << text;
  }
  // A line break after the number is accepted, unlike the letters in "12ab".
  std::ofstream(file) << "4100\n";
  EXPECT_EQ(read_port_file(file), 4100);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace bridge_test
}  // namespace vexa::platform
