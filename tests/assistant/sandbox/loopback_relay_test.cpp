// Which of the host's loopback ports a CLI agent's wall relays in: those a URL names.
#include <gtest/gtest.h>

#include <string>

#include "assistant/sandbox/loopback_relay.hpp"

namespace vexa::assistant::sandbox {
namespace loopback_relay_test {
namespace {

TEST(LoopbackPortsNamed, TheLoopbackAddressesOfTheURLsInAText) {
  using Ports = std::vector<LoopbackPort>;
  const struct {
    std::string text;
    Ports ports;
  } cases[] = {
      {"http://127.0.0.1:11434/v1", {{false, 11434}}},
      {"HTTPS://LOCALHOST:8443", {{false, 8443}, {true, 8443}}},
      {"http://[::1]:4000/path?q", {{true, 4000}}},
      {"ws://localhost/socket", {{false, 80}, {true, 80}}},
      {"https://127.0.0.1", {{false, 443}}},
      // In settings and variables: quoted, in a list, several.
      {R"({"baseURL":"http://127.0.0.1:1234/v1","other":"http://localhost:99"})",
       {{false, 99}, {false, 1234}, {true, 99}}},
      {"base_url = 'http://127.0.0.1:5000'", {{false, 5000}}},
      // Another host, or no port that can be: nothing.
      {"http://localhost.example.org:80/", {}},
      {"http://127.0.0.10:80/", {}},
      {"http://10.0.2.2:8080", {}},
      {"http://127.0.0.1:0/", {}},
      {"http://127.0.0.1:70000/", {}},
      {"ftp://127.0.0.1:21", {}},
      {"/usr/bin/claude", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(loopback_ports_named_in(c.text), c.ports);
  }
}

}  // namespace
}  // namespace loopback_relay_test
}  // namespace vexa::assistant::sandbox
