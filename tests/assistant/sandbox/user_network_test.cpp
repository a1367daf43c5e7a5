#include <gtest/gtest.h>

#include "assistant/sandbox/user_network.hpp"

namespace vexa::assistant::sandbox {
namespace user_network_test {
namespace {

TEST(SandboxResolver, LoopbackResolversGiveWayToTheNetworksForwarder) {
  struct Case {
    const char* what;
    std::string host;
    std::optional<std::string> sandbox;
  } cases[] = {
      {"an outside resolver serves as it is", "nameserver 10.255.255.53\n", std::nullopt},
      {"a local stub resolver", "# stub\nnameserver 127.0.0.53\noptions edns0 trust-ad\nsearch lan\n",
       "# stub\nnameserver 10.0.2.3\noptions edns0 trust-ad\nsearch lan\n"},
      {"several local ones become one forwarder, the outside one stays",
       "nameserver 127.0.0.1\nnameserver ::1\n  nameserver\t192.0.2.53 # office\n",
       "nameserver 10.0.2.3\n  nameserver\t192.0.2.53 # office\n"},
      {"no resolver at all means the loopback", "search lan", "search lan\nnameserver 10.0.2.3\n"},
      {"a word that only begins like the key is no resolver", "nameservers 127.0.0.1\nnameserver 10.1.1.1",
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sandbox_resolv_conf(c.host), c.sandbox) << c.what;
}

TEST(SandboxResolver, BwrapsReportGivesThePidOnceWhole) {
  EXPECT_EQ(sandbox_pid_from_info("{\n    \"child-pid\": 18937,\n    \"net-namespace\": 4026532179\n}\n"), 18937);
  for (std::string_view partial :
       {"", "{\n    \"child-pid\": 189", "{\"child-pid\": -4}", "{\"child-pid\": \"7\"}", "[7]"})
    EXPECT_EQ(sandbox_pid_from_info(partial), std::nullopt) << partial;
}

}  // namespace
}  // namespace user_network_test
}  // namespace vexa::assistant::sandbox
