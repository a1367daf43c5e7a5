#pragma once
// Pipes between the runner and the helpers it starts around a sandbox (the bus filter,
// the network, bwrap's own report): close-on-exec, read with a time limit.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/process_io.hpp"
#include "util/path_confinement.hpp"
#include "util/result.hpp"
#include "util/task.hpp"

namespace vexa::assistant::sandbox {

struct PipeEnds {
  path_confinement::UniqueFd read;
  path_confinement::UniqueFd write;
};
Result<PipeEnds> make_helper_pipe();
// The same as a socket pair, so that a write to an end whose reader is gone fails with
// EPIPE rather than raising SIGPIPE here.
Result<PipeEnds> make_helper_socket_pair();
// Writes one byte to a socket end made above; false when the reader is gone.
bool send_byte(int fd);

// Reads until `complete` accepts the bytes so far, the writer closes its end, `max` bytes
// came or `limit` passed; answers what came, for the caller to judge.
rt::Task<std::string> read_within(platform::Pipe& pipe, std::size_t max, std::chrono::steady_clock::duration limit,
                                  std::function<bool(std::string_view)> complete);

// What a helper wrote to `fd` so far, read without waiting (for its failure message).
std::string pending_text(int fd, std::size_t max);

// Ends a helper and whatever it started: SIGTERM, then SIGKILL a second later.
rt::Task<void> end_helper(platform::Process& helper);

// How long a helper may take to get ready before the command is given up.
inline constexpr std::chrono::seconds kHelperReadyLimit{20};

}  // namespace vexa::assistant::sandbox
