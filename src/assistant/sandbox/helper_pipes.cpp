/*
 * Makes the descriptor pairs that link the runner to its helpers, reads from them within bounds of
 * size and time, and ends the helpers. read_within puts a deadline around read_until, which does
 * the reading, while pending_text needs no coroutine and takes only what is already there. Both
 * ends of a pair belong to the PipeEnds handed out, so dropping it closes them.
 */
#include "assistant/sandbox/helper_pipes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "util/runtime.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::sandbox {

Result<PipeEnds> make_helper_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(ErrorKind::Other, std::string("pipe: ") + std::strerror(errno));
  return PipeEnds{path_confinement::UniqueFd(p[0]), path_confinement::UniqueFd(p[1])};
}

Result<PipeEnds> make_helper_socket_pair() {
  int p[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p) != 0)
    return fail(ErrorKind::Other, std::string("socketpair: ") + std::strerror(errno));
  return PipeEnds{path_confinement::UniqueFd(p[0]), path_confinement::UniqueFd(p[1])};
}

bool send_byte(int fd) {
  ssize_t n;
  do n = ::send(fd, "1", 1, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return n == 1;
}

namespace {

rt::Task<std::string> read_until(platform::Pipe& pipe, std::size_t max,
                                 std::function<bool(std::string_view)> complete) {
  std::string bytes;
  std::vector<char> buffer(4096);
  // `complete` is asked before each read, the first included, and a read is cut to what is still
  // missing: with `max` 5000 and 4096 bytes in hand, at most 904 are asked for.
  while (bytes.size() < max && !complete(bytes)) {
    auto n =
        co_await platform::read_some(pipe, std::span<char>(buffer.data(), std::min(buffer.size(), max - bytes.size())));
    if (!n || *n == 0) break;
    bytes.append(buffer.data(), *n);
  }
  co_return bytes;
}

}  // namespace

rt::Task<std::string> read_within(platform::Pipe& pipe, std::size_t max, std::chrono::steady_clock::duration limit,
                                  std::function<bool(std::string_view)> complete) {
  auto got = co_await rt::with_timeout(read_until(pipe, max, std::move(complete)), limit);
  co_return got ? std::move(*got) : std::string();
}

rt::Task<void> end_helper(platform::Process& helper) {
  if (helper.pid() > 0) co_await platform::kill_group(helper, std::chrono::milliseconds(1000));
}

std::string pending_text(int fd, std::size_t max) {
  std::string out;
  char buffer[1024];
  while (fd >= 0 && out.size() < max) {
    pollfd p{fd, POLLIN, 0};
    // A zero timeout makes poll only look, so the read below is reached just when there is
    // something to take.
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  // The last read may overshoot `max`, so the text is cut first and cleaned after, as the cut can
  // split a character.
  out = sanitize_utf8(out.substr(0, max));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace vexa::assistant::sandbox
