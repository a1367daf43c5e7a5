// The network a real CLI agent's test runs in: its own loopback, and nothing beyond it.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "support/cli_agents.hpp"

namespace vexa::testing {
namespace cli_agents_test {
namespace {

const RealCliTests kRealCli{"OwnNetwork"};

int connect_to(const char* address, std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &to.sin_addr);
  int rc = ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
  int err = rc == 0 ? 0 : errno;
  ::close(s);
  return err;
}

TEST(OwnNetwork, ATestOfARealAgentReachesItsLoopbackAndNothingElse) {
  ASSERT_TRUE(in_own_network()) << own_network_problem();
  // Its loopback alone.
  std::vector<std::string> interfaces;
  if (auto* all = ::if_nameindex()) {
    for (auto* i = all; i->if_index != 0; ++i) interfaces.emplace_back(i->if_name);
    ::if_freenameindex(all);
  }
  EXPECT_EQ(interfaces, std::vector<std::string>{"lo"});
  // A listener there takes a connection; an address of the outside is no route away.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size), 0);
  EXPECT_EQ(connect_to("127.0.0.1", ntohs(at.sin_port)), 0);
  ::close(listener);
  EXPECT_EQ(connect_to("192.0.2.1", 443), ENETUNREACH);
}

}  // namespace
}  // namespace cli_agents_test
}  // namespace vexa::testing
