// Which of the host's listening ports a CLI agent's wall relays in.
#include <gtest/gtest.h>

#include "assistant/sandbox/loopback_relay.hpp"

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
  EXPECT_EQ(ports, (std::vector<LoopbackPort>{{false, 22}, {false, 8082}, {false, 11000}, {true, 8082}, {true, 11500}}));
  EXPECT_TRUE(loopback_listeners("", "", {}).empty());
}

}  // namespace
}  // namespace vexa::assistant::sandbox
