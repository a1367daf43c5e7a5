// Which of the host's listening ports a CLI agent's wall relays in.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>

#include "assistant/sandbox/loopback_relay.hpp"
#include "platform/process.hpp"
#include "platform/process_io.hpp"
#include "util/fs.hpp"
#include "util/path_guard.hpp"

namespace vexa::assistant::sandbox {
namespace {

TEST(LoopbackListeners, OnlyListenersOnTheLoopbackOrEveryAddressAndNotOurOwn) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:2AF8 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 111 1\n"  // 127.0.0.1:11000
      "   1: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 112 1\n"  // *:22
      "   2: 0A00020F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 113 1\n"  // 10.0.2.15:8080
      "   3: 0100007F:2AF9 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 114 1\n"  // connected
      "   4: 0100007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 115 1\n";  // ours
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:2CEC 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 211 1\n"  // [::1]:11500
      "   1: 00000000000000000000000000000000:1F92 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 212 1\n";  // [::]:8082
  auto ports = loopback_listeners(tcp, tcp6, {115});
  EXPECT_EQ(ports,
            (std::vector<LoopbackPort>{{false, 22}, {false, 8082}, {false, 11000}, {true, 8082}, {true, 11500}}));
  EXPECT_TRUE(loopback_listeners("", "", {}).empty());
}

// This host now: a loopback listener of another process is found (IPv4 and IPv6, as the
// tables give them), one of this process is not; the same as the tables say.
TEST(LoopbackListeners, TheHostsAreThoseItsTablesShow) {
  auto listen_on = [](int family) {
    path_guard::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage a{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      len = sizeof *v6;
    }
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd.get(), 1), 0);
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::uint16_t port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                                       : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    return std::pair{std::move(fd), port};
  };
  auto [own4, own4_port] = listen_on(AF_INET);
  auto [own6, own6_port] = listen_on(AF_INET6);
  // Another process's: a child that listens on both and says its ports.
  platform::Command c;
  c.argv = {"python3", "-c",
            "import socket,sys\n"
            "a=socket.socket(); a.bind(('127.0.0.1',0)); a.listen()\n"
            "b=socket.socket(socket.AF_INET6); b.bind(('::1',0)); b.listen()\n"
            "print(a.getsockname()[1], b.getsockname()[1], flush=True); sys.stdin.read()\n"};
  c.stdin_mode = c.stdout_mode = platform::Stdio::piped;
  c.kill_on_drop = true;
  auto child = platform::spawn(c);
  ASSERT_TRUE(child) << child.error();
  std::string said;
  const int out = child->take_stdout_fd();
  for (char ch; said.find('\n') == std::string::npos && ::read(out, &ch, 1) == 1;) said += ch;
  ::close(out);
  unsigned theirs4 = 0, theirs6 = 0;
  ASSERT_EQ(std::sscanf(said.c_str(), "%u %u", &theirs4, &theirs6), 2) << said;

  auto ports = host_loopback_listeners();
  auto has = [&](const std::vector<LoopbackPort>& in, bool v6, unsigned port) {
    return std::find(in.begin(), in.end(), LoopbackPort{v6, static_cast<std::uint16_t>(port)}) != in.end();
  };
  EXPECT_TRUE(has(ports, false, theirs4));
  EXPECT_TRUE(has(ports, true, theirs6));
  EXPECT_FALSE(has(ports, false, own4_port));
  EXPECT_FALSE(has(ports, true, own6_port));
  auto tables =
      loopback_listeners(read_file("/proc/net/tcp").value_or(""), read_file("/proc/net/tcp6").value_or(""), {});
  EXPECT_TRUE(has(tables, false, theirs4) && has(tables, true, theirs6) && has(tables, false, own4_port));
}

}  // namespace
}  // namespace vexa::assistant::sandbox
