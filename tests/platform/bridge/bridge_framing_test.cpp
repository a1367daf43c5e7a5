// Requests whose headers can be read two ways are answered 400 by the real vexa, never
// served by the first reading nor dropped without an answer.
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/vexa_process.hpp"

namespace vexa {
namespace bridge_framing_test {
namespace {
using testing::TempDir;
using testing::VexaProcess;

// Runs one real process for all the cases, so a refused request must also leave the server able to
// answer the next one.
TEST(BridgeFraming, AmbiguousHeadersAndBadLengthsAreAnswered400) {
  TempDir dir;
  auto vexa = VexaProcess::start(dir / "home");
  ASSERT_TRUE(vexa) << vexa.error();
  auto& v = **vexa;
  // The port and token are known only once the process is running, so the headers are built here.
  // Every case includes both, so a 400 can't be put down to a missing Host or token.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(v.port()) + "\r\n";
  const std::string auth = "Authorization: Bearer " + v.token() + "\r\n";
  const std::string post = "POST /ipc/app_version_detail HTTP/1.1\r\n";
  struct Case {
    const char* what;
    std::string request;
  };
  // 73786976294838206464 is 2^66, which a parser wrapping at 64 bits would read as 0. The body {}
  // is two bytes long, so in the pair of lengths 2 and 3 the first would fit, and the request must
  // still be refused. The last case asks for a WebSocket upgrade, to show that the event socket
  // applies the same rule as the POST route.
  const std::vector<Case> cases = {
      {"second Host", post + host + "Host: evil.example\r\n" + auth + "Content-Length: 2\r\n\r\n{}"},
      {"second Host, foreign first", post + "Host: evil.example\r\n" + host + auth + "Content-Length: 2\r\n\r\n{}"},
      {"second Origin", post + host + auth + "Origin: http://127.0.0.1:" + std::to_string(v.port()) +
                            "\r\nOrigin: http://evil.example\r\nContent-Length: 2\r\n\r\n{}"},
      {"Content-Length 2^66", post + host + auth + "Content-Length: 73786976294838206464\r\n\r\n{}"},
      {"Content-Length -1", post + host + auth + "Content-Length: -1\r\n\r\n{}"},
      {"Content-Length with Transfer-Encoding",
       post + host + auth + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"},
      {"two Content-Lengths", post + host + auth + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}"},
      {"second Host on the event socket",
       "GET /ipc/events HTTP/1.1\r\n" + host + "Host: evil.example\r\n" + auth +
           "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"},
  };
  for (const auto& c : cases) {
    // The requests are written out as text because an HTTP client would usually merge or reject
    // such headers before sending them.
    auto reply = testing::raw_exchange(v.port(), c.request);
    // A connection closed without a reply gives text that lacks this prefix, so silence fails the
    // case just as a 200 would.
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << c.what << ":\n" << reply;
  }
  // The well-formed request still works.
  auto ok = testing::raw_exchange(v.port(), post + host + auth + "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
  // Without this, a server that answered 400 to everything would pass.
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 ")) << ok;
}

}  // namespace
}  // namespace bridge_framing_test
}  // namespace vexa
