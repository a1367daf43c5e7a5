#pragma once
// Some of the host's loopback ports, reached from a sandbox that has a network of its own at
// the addresses the programs inside were told: listeners made inside the sandbox's network
// namespace, each connection relayed to the same port of the host's loopback. The rest of
// the host's network namespace (its other ports, its abstract Unix sockets) stays out of
// reach.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/task.hpp"

namespace vexa::assistant::sandbox {

struct LoopbackPort {
  bool v6 = false;  // ::1, else 127.0.0.1
  std::uint16_t port = 0;
  auto operator<=>(const LoopbackPort&) const = default;
};

// The loopback ports the URLs in `text` name: "http(s)://" or "ws(s)://" followed by
// 127.0.0.1, [::1] or localhost (both addresses), with the scheme's port when none is given.
std::vector<LoopbackPort> loopback_ports_named_in(std::string_view text);

class LoopbackRelay;
// Listens on `ports` inside the network namespace of `sandbox_pid` (whose loopback must be
// up) and relays what comes in; a port that cannot be listened on there is left out. The
// relay ends when the handle goes.
rt::Task<Result<std::shared_ptr<LoopbackRelay>>> start_loopback_relay(pid_t sandbox_pid,
                                                                      std::vector<LoopbackPort> ports);

}  // namespace vexa::assistant::sandbox
