#pragma once
// The network of a sandbox whose command may use one: the sandbox keeps a network
// namespace of its own (so no abstract socket of the host is reachable), and slirp4netns
// on the host gives it user-mode TCP and UDP to the outside, the host's loopback excluded.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "platform/process.hpp"
#include "platform/process_io.hpp"
#include "util/path_confinement.hpp"
#include "util/result.hpp"
#include "util/task.hpp"

namespace vexa::assistant::sandbox {

// The resolver the user-mode network answers on inside the sandbox.
inline constexpr std::string_view kSandboxResolver = "10.0.2.3";

// The helper's command line. Descriptors: 3 ready, 4 exit, 5 the network namespace, 6 the
// user namespace that owns it (only when `join_userns`).
std::vector<std::string> user_network_argv(const std::filesystem::path& program, bool join_userns);

// bwrap's report on its info descriptor: the sandbox's pid, once the report is whole.
std::optional<pid_t> sandbox_pid_from_info(std::string_view info);

// The host's resolver configuration as the sandbox needs it: resolvers on the host's
// loopback, out of reach from the sandbox, replaced by the network's own forwarder (which
// asks the host's); none when nothing needs to change.
std::optional<std::string> sandbox_resolv_conf(std::string_view host_text);
// Where /etc/resolv.conf of the host really lies (a link is followed); none when it is
// neither a file nor a link to an existing one.
std::optional<std::filesystem::path> host_resolv_conf_location();

// A running helper; it ends when this goes (or `release_user_network` ends it first).
struct UserNetwork {
  platform::Process process;
  path_confinement::UniqueFd exit_fd;  // closing it tells the helper to end
  path_confinement::UniqueFd stderr_fd;
};

// Attaches the helper to the network namespace of `sandbox_pid` and waits until the
// sandbox's interface is up.
rt::Task<Result<UserNetwork>> attach_user_network(pid_t sandbox_pid);
// Ends the helper without waiting for its exit.
void release_user_network(UserNetwork& network);

// The error of a command not run because its network could not be set up (`why`).
std::string user_network_error(std::string_view why);

}  // namespace vexa::assistant::sandbox
