#pragma once
// The host's loopback ports, reached from a sandbox that has a network of its own at the
// addresses the programs inside were told: listeners made inside the sandbox's network
// namespace, each connection relayed to the same port of the host's loopback. The rest of
// the host's network namespace (its abstract Unix sockets, the ports opened later) stays
// out of reach.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <set>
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

// The TCP ports listening on the loopback (or every address) in `tcp` and `tcp6`, the
// texts of /proc/net/tcp and /proc/net/tcp6; those whose socket inode is in `skip` left
// out. A listener on every IPv6 address takes IPv4 too: it is given for both.
std::vector<LoopbackPort> loopback_listeners(std::string_view tcp, std::string_view tcp6,
                                             const std::set<unsigned long>& skip);
// The same for this host now, this process's own sockets left out.
std::vector<LoopbackPort> host_loopback_listeners();

class LoopbackRelay;
// Listens on `ports` inside the network namespace of `sandbox_pid` (whose loopback must be
// up) and relays what comes in; a port that cannot be listened on there is left out. The
// relay ends when the handle goes.
rt::Task<Result<std::shared_ptr<LoopbackRelay>>> start_loopback_relay(pid_t sandbox_pid,
                                                                      std::vector<LoopbackPort> ports);

}  // namespace vexa::assistant::sandbox
