// The MCP client reads the answers of a streamable HTTP server as the HTML standard reads
// event streams, against a server of the tests' own on 127.0.0.1 that writes each stream
// byte for byte.
#include <gtest/gtest.h>

#include <unistd.h>

#include "mcp/client.hpp"
#include "platform/credential_store.hpp"
#include "platform/process.hpp"
#include "support/event_stream_cases.hpp"
#include "support/mcp_peers.hpp"
#include "support/run_sync.hpp"
#include "util/runtime.hpp"

namespace vexa::mcp {
namespace event_stream_test {
namespace {

using json = nlohmann::json;
using testing::run_sync;
using namespace std::string_literals;

// tests/node/fixtures/framing_mcp_server.mjs, with the port it printed.
struct FramingServer {
  platform::Process child;
  int port = 0;
  // The constructor blocks until the child has printed its first line or closed its output. If the
  // spawn fails or the line is another one, the port stays 0, which SetUp reports.
  FramingServer() {
    platform::Command cmd;
    cmd.argv = {testing::node_program(), testing::node_fixture("framing_mcp_server.mjs")};
    cmd.stdin_mode = platform::Stdio::piped;
    cmd.stderr_mode = platform::Stdio::inherit;
    auto spawned = platform::spawn(cmd);
    if (!spawned) return;
    child = std::move(*spawned);
    int fd = child.take_stdout_fd();
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    ::close(fd);
    // The prefix is 10 characters long, so "listening 4123" gives port 4123.
    if (line.starts_with("listening ")) port = std::stoi(line.substr(10));
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }
};

// One server process serves the whole suite, while each test gets its own runtime, store and
// connected client. googletest builds a new fixture object per test, hence the static pointer.
class McpEventStream : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new FramingServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    // Port 0 means the child never announced itself. A fatal failure here makes googletest skip
    // the test body, so client_ is not used while null.
    ASSERT_NE(server_->port, 0) << "the framing server did not start";
    auto connected = run_sync(runtime_, connect_mcp_server(testing::http_server("framing", server_->url()), store_));
    ASSERT_TRUE(connected) << connected.error();
    client_ = *connected;
  }

  // The text of the call's answer, or "failed: " and the error.
  std::string call(json arguments) {
    auto r = run_sync(runtime_, client_->call_tool("frame", std::move(arguments), nullptr));
    if (!r) return "failed: " + r.error().text;
    // An answer of another shape comes back as readable text, so a comparison in a test fails with
    // the whole answer in its message.
    const auto& content = (*r)["content"];
    if (!content.is_array() || content.empty() || !content[0]["text"].is_string()) return "no text: " + r->dump();
    return content[0]["text"].get<std::string>();
  }

  // Declared before the client, so it is destroyed after it.
  rt::Runtime runtime_{2, 2};
  std::shared_ptr<platform::CredentialStore> store_ = platform::memory_store();
  McpClientPtr client_;
  static inline FramingServer* server_ = nullptr;
};

// The prefix comes from call() and the rest is the client's own error text, so a change of either
// breaks the comparisons below.
const std::string kEndedEarly = "failed: event stream ended before the answer arrived";

TEST_F(McpEventStream, AnswersArriveWhateverTheFramingOfTheStream) {
  for (const auto& c : testing::event_stream_cases()) {
    // The answer is the last payload the client acts on (the default type or "message");
    // every payload before it is a notification.
    std::vector<int> read;
    for (const auto& e : c.events) {
      // "$T" is the placeholder that is filled with "message" below. An event of another type is
      // not acted on, so its payload can't be the answer.
      if (!e.type.empty() && e.type != "$T") continue;
      if (auto p = testing::payloads_of(e.data); p.joined) read.push_back(*p.joined);
    }
    // 0 stands for "no answer", so payload numbers have to start above it. With payloads 1, 2 and
    // 3 read, 3 becomes the answer, 1 and 2 become notifications, and the call must return "3".
    const int answered = read.empty() ? 0 : read.back();
    testing::Placeholders p{
        "message", [answered](int k) {
          // @ID@ is left in the text for the server to fill in, because the request's id is not
          // known until the client makes the call.
          if (k == answered)
            return R"({"jsonrpc":"2.0","id":@ID@,"result":{"content":[{"type":"text","text":")" + std::to_string(k) +
                   R"("}]}})";
          return R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":")" +
                 std::to_string(k) + R"("}})";
        }};
    const std::string stream = testing::fill(c.stream, p);
    const std::string want = answered ? std::to_string(answered) : kEndedEarly;
    EXPECT_EQ(call({{"body", stream}}), want) << c.name << ", in one piece";
    // Pieces of one byte split the stream inside field names, line ends and payloads, so a parser
    // that relies on whole lines per read fails here.
    EXPECT_EQ(call({{"body", stream}, {"piece_bytes", 1}}), want) << c.name << ", one byte at a time";
  }
}

TEST_F(McpEventStream, AStreamEndedEarlyIsResumedFromTheLastEventId) {
  const std::string note = R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":"n"}})";
  // @LAST_EVENT_ID@ has no quotes around it, and call() accepts only a string as text. The server
  // therefore has to put in a quoted JSON string, which makes the id it received the result of the
  // call.
  const std::string resumed =
      R"({"jsonrpc":"2.0","id":@ID@,"result":{"content":[{"type":"text","text":@LAST_EVENT_ID@}]}})";
  struct Case {
    const char* what;
    std::string stream;
    std::string resume;
    std::string want;
  };
  // "retry: 0" keeps the wait before reconnecting at zero. In the NUL case the s suffix keeps the
  // bytes after \0, and the id stays 7 because the second one is ignored. A bare "id" or "id:"
  // sets the id to empty, which wipes out the earlier 7, so the prepared resume stream must not be
  // read.
  const Case cases[] = {
      {"an id", "retry: 0\nid: 7\ndata: " + note + "\n\n", "data: " + resumed + "\n\n", "7"},
      {"the id of a block without data", "id: 5\nretry: 0\n\n", "data: " + resumed + "\n\n", "5"},
      {"an id holding NUL is ignored", "retry: 0\nid: 7\n\nid: 8\0 9\ndata: "s + note + "\n\n",
       "data: " + resumed + "\n\n", "7"},
      {"CR line ends and a byte-order mark in the resumed stream", "retry:0\rid:7\r\r",
       "\xEF\xBB\xBF"
       "data: " +
           resumed + "\r\r",
       "7"},
      {"an id without a value: nothing to resume", "retry: 0\nid: 7\ndata: " + note + "\n\nid\ndata: " + note + "\n\n",
       "data: " + resumed + "\n\n", kEndedEarly},
      {"an empty id: nothing to resume", "retry: 0\nid: 7\n\nid:\n\n", "data: " + resumed + "\n\n", kEndedEarly},
  };
  // A piece size of 0 stands for sending the stream in one piece.
  for (const auto& c : cases)
    for (int piece_bytes : {0, 1})
      EXPECT_EQ(call({{"body", c.stream}, {"resume", c.resume}, {"piece_bytes", piece_bytes}}), c.want)
          << c.what << (piece_bytes ? ", one byte at a time" : "");
}

}  // namespace
}  // namespace event_stream_test
}  // namespace vexa::mcp
