// The page bridge of a real `vexa --headless` under the attacks a web page or a local
// process can make: each is refused or bounded while the page's own calls keep working.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/reliability_report.hpp"
#include "support/temp_dir.hpp"
#include "support/vexa_process.hpp"

namespace vexa {
namespace bridge_attack_test {
namespace {

using testing::BridgeReply;
using testing::VexaProcess;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Whether the peer closed `fd` within the deadline (reading and dropping what it sent).
bool closed_by_peer(int fd, std::chrono::seconds deadline) {
  // The deadline runs on the monotonic clock, so a change of the system time neither shortens nor
  // stretches the wait.
  auto until = std::chrono::steady_clock::now() + deadline;
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // A timeout and a poll error both go back to the deadline check. With slices of 500 ms, a
    // silent peer is given up at most about half a second after the deadline.
    if (::poll(&p, 1, 500) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly close and a negative result a reset or another socket error; both count
    // as closed. Positive reads, such as an error reply sent before the close, are dropped and the
    // wait goes on.
    if (n <= 0) return true;
  }
  return false;
}

// Googletest builds a new fixture for each test, so each one gets its own process, home folder and
// token, and connections left over from one test cannot weigh on the next.
class BridgeAttacks : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = VexaProcess::start(dir_.path() / "home");
    // A fatal failure here makes googletest skip the test body, which is why the helpers below
    // dereference vexa_ without a check.
    ASSERT_TRUE(started) << started.error();
    vexa_ = std::move(*started);
  }
  // The control call used between the refused ones: it needs a 200 and a body that parses as JSON,
  // so a bare 200 with a broken body does not count as served.
  bool legit_call_answered() const {
    auto r = vexa_->call("app_version_detail");
    return r.status == 200 && !r.json().is_discarded();
  }
  std::string host() const { return fmt::format("127.0.0.1:{}", vexa_->port()); }
  std::string cookie() const { return "vexa_token=" + vexa_->token(); }

  // Declared before vexa_ so that it is destroyed after it: the process handle goes first, then
  // the folder holding its home.
  testing::TempDir dir_;
  std::unique_ptr<VexaProcess> vexa_;
};

TEST_F(BridgeAttacks, ForgedCallsAreRefusedAndTheBridgeKeepsServing) {
  const int port = vexa_->port();
  const std::string bearer = "Bearer " + vexa_->token();
  // Keeps the bridge's real port, so that only the name differs from host() and a refusal cannot
  // be put down to a wrong port.
  const std::string rebound = fmt::format("attacker.example:{}", port);
  struct Case {
    const char* what;
    std::string method, path;
    Headers headers;
    int status;
  };
  // A call without a valid bearer header expects 401, even if the right token travels by another
  // route. A wrong Host or Origin expects 403 although the bearer is right. The page read under a
  // rebound name carries no token and still expects 403, which pins the Host check before the
  // token check.
  const Case cases[] = {
      {"no token", "POST", "/ipc/app_version_detail", {}, 401},
      {"wrong token", "POST", "/ipc/app_version_detail", {{"Authorization", "Bearer " + std::string(64, '0')}}, 401},
      {"token one byte short",
       "POST",
       "/ipc/app_version_detail",
       {{"Authorization", bearer.substr(0, bearer.size() - 1)}},
       401},
      {"the right token as a cookie", "POST", "/ipc/app_version_detail", {{"Cookie", cookie()}}, 401},
      {"the right token in the query", "POST", "/ipc/app_version_detail?token=" + vexa_->token(), {}, 401},
      {"the right token as a subprotocol of a call",
       "POST",
       "/ipc/app_version_detail",
       {{"Sec-WebSocket-Protocol", "vexa-bridge, vexa-token." + vexa_->token()}},
       401},
      {"wrong token in the page URL", "GET", "/?token=" + std::string(64, 'a'), {}, 401},
      {"foreign Host", "POST", "/ipc/app_version_detail", {{"Host", "evil.example"}, {"Authorization", bearer}}, 403},
      {"Origin null", "POST", "/ipc/app_version_detail", {{"Origin", "null"}, {"Authorization", bearer}}, 403},
      {"rebound DNS name, token",
       "POST",
       "/ipc/app_version_detail",
       {{"Host", rebound}, {"Authorization", bearer}},
       403},
      {"rebound DNS name reads the page", "GET", "/", {{"Host", rebound}}, 403},
      {"foreign Origin with the token",
       "POST",
       "/ipc/app_version_detail",
       {{"Origin", "http://evil.example"}, {"Authorization", bearer}},
       403},
      {"other local port as Origin",
       "POST",
       "/ipc/app_version_detail",
       {{"Origin", fmt::format("http://127.0.0.1:{}", port + 1)}, {"Authorization", bearer}},
       403},
      {"event socket without token", "GET", "/ipc/events", {{"Upgrade", "websocket"}}, 401},
  };
  int refused = 0;
  for (const auto& c : cases) {
    BridgeReply r = testing::http_request(c.method, port, c.path, c.method == "POST" ? "{}" : "", c.headers);
    EXPECT_EQ(r.status, c.status) << c.what;
    // Counts only the exact status expected: a 403 where 401 is due fails the case and also lowers
    // the reported figure.
    if (r.status == c.status) ++refused;
    // Asked after each case rather than once at the end, so a failure names the request that upset
    // the bridge.
    EXPECT_TRUE(legit_call_answered()) << "after: " << c.what;
  }

  // Bodies over the cap are refused from their declared length or as they stream in.
  auto declared = testing::raw_exchange(
      port, fmt::format("POST /ipc/app_version_detail HTTP/1.1\r\nHost: {}\r\nAuthorization: {}\r\n"
                        "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{{",
                        host(), bearer, (64u << 20) + 1));
  // The header declares 64 MiB plus one, 67,108,865 bytes, but only a single brace follows. A
  // server that waited for the body before judging its size could not answer 413 here.
  EXPECT_TRUE(declared.starts_with("HTTP/1.1 413")) << declared.substr(0, 80);
  refused += declared.starts_with("HTTP/1.1 413");
  std::string chunked = fmt::format(
      "POST /ipc/app_version_detail HTTP/1.1\r\nHost: {}\r\nAuthorization: {}\r\nTransfer-Encoding: chunked\r\n\r\n",
      host(), bearer);
  // Sixty-five pieces of 1 MiB make 68,157,440 bytes, one piece over 64 MiB. Chunked encoding
  // announces no total, so the server has to add up the sizes as they arrive; each chunk's size
  // line reads 100000 in hex.
  const std::string piece(1 << 20, 'a');
  for (int i = 0; i < 65; ++i) chunked += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  chunked += "0\r\n\r\n";
  // The server may answer 413 or cut the connection while the body is still coming.
  auto streamed = testing::raw_exchange(port, chunked);
  // An empty reply stands for a connection cut before an answer could be read. Any other answer, a
  // 200 included, fails.
  bool cut_or_refused = streamed.empty() || streamed.starts_with("HTTP/1.1 413");
  EXPECT_TRUE(cut_or_refused) << streamed.substr(0, 80);
  refused += cut_or_refused;
  EXPECT_TRUE(legit_call_answered());

  // The two oversized bodies are not in the table, hence the 2: 14 cases give 16 requests, and a
  // full pass reports 16 refused.
  testing::report_summary("bridge_forged",
                          fmt::format("bridge forged requests {} refused {}", std::size(cases) + 2, refused));
}

// The order matters: the stalled and the idle sockets are opened first and kept open, so the calls
// in the middle compete with up to 432 connections. Only the stalled ones have to be cut off by
// the server.
TEST_F(BridgeAttacks, SlowAndIdleConnectionsAreBoundedWhileCallsGoOn) {
  const int port = vexa_->port();
  // Clients that send half a request and stall.
  std::vector<int> slow;
  for (int i = 0; i < 32; ++i) {
    int fd = testing::connect_loopback(port);
    ASSERT_GE(fd, 0);
    // Ends inside a header value, with no line end and no blank line, so the server cannot take
    // the request as complete.
    std::string part = fmt::format("POST /ipc/app_version_detail HTTP/1.1\r\nHost: {}\r\nX-Slow: ", host());
    ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  // Many connections that send nothing at all.
  std::vector<int> idle;
  for (int i = 0; i < 400; ++i) {
    int fd = testing::connect_loopback(port);
    // A failed connect is left out instead of ending the loop; the size check below then shows how
    // many of the 400 succeeded.
    if (fd >= 0) idle.push_back(fd);
  }
  EXPECT_EQ(idle.size(), 400u);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(legit_call_answered()) << "call " << i;

  // The stalled requests are cut off by the server in bounded time.
  int cut = 0;
  // The sockets are waited on in turn, but they stalled at nearly the same time, so the first wait
  // covers most of the others. Each has its own 90 s, so the loop takes far longer when none is
  // cut.
  for (int fd : slow) cut += closed_by_peer(fd, std::chrono::seconds(90));
  EXPECT_EQ(cut, static_cast<int>(slow.size()));
  for (int fd : slow) ::close(fd);
  for (int fd : idle) ::close(fd);
  // Asked again once the sockets are released, to show that cutting off the stalled clients did
  // not harm the bridge.
  EXPECT_TRUE(legit_call_answered());
  EXPECT_TRUE(vexa_->running());
  testing::report_summary("bridge_slow", fmt::format("bridge slow clients {} cut off {}, idle connections {}, "
                                                     "calls answered meanwhile",
                                                     slow.size(), cut, idle.size()));
}

}  // namespace
}  // namespace bridge_attack_test
}  // namespace vexa
