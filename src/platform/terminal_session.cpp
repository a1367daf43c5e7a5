#include "platform/terminal_session.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "util/fs.hpp"

namespace vexa::platform {

struct TerminalSession::Shared {
  explicit Shared(TerminalLimits l) : limits(l) {}
  const TerminalLimits limits;
  std::atomic<bool> closed{false};
  std::atomic<bool> done{false};
  UniqueFd wake;  // an eventfd, readable from the close on: ends every wait on the pty

  // Output read and not yet handed on. `changed` wakes the reader (room, close) and the
  // flusher (close).
  mutable std::mutex pending_mutex;
  std::condition_variable changed;
  std::string pending;
  bool receiver_gone = false;  // the flusher met a failed delivery; output is dropped from then on
  // The flusher's last cycle found nothing to send: output that comes now wakes it at once
  // (`output_came`) instead of waiting for the rest of its interval. A batch still goes at
  // most once per interval, since that cycle came a whole interval after the last one.
  bool flusher_idle = true;
  bool output_came = false;

  std::mutex exit_mutex;
  std::optional<std::uint32_t> exit_code;

  mutable std::mutex finished_mutex;
  mutable std::condition_variable finished_cv;
  bool finished = false;

  // Input waiting for the shell to read it. The writer thread alone writes to the pty, so
  // a program that does not read its input holds that thread only, never a caller.
  std::mutex input_mutex;
  std::condition_variable input_changed;
  std::string input;
  std::optional<std::string> input_error;  // the pty refused a write: later writes fail with it
};

namespace {

using Shared = TerminalSession::Shared;
using Clock = std::chrono::steady_clock;

constexpr std::size_t k_read_buffer = 64 * 1024;

// A shell ended by a signal reports 128 + the signal, as shells do for their children.
std::optional<std::uint32_t> exit_code_of(const ExitStatus& status) {
  if (status.code) return static_cast<std::uint32_t>(*status.code);
  if (status.signal) return 128u + static_cast<std::uint32_t>(status.signal);
  return std::nullopt;
}

// Waits for the child's end until `deadline`; true when it ended.
bool wait_exit_until(Process& child, Clock::time_point deadline) {
  for (;;) {
    if (child.try_wait()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    if (int fd = child.pidfd(); fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 16)));
    }
  }
}

// Waits for the child's end or the session's close; true when it ended.
bool wait_exit_or_close(Process& child, Shared& shared) {
  for (;;) {
    if (child.try_wait()) return true;
    if (shared.closed) return false;
    pollfd fds[2] = {{child.pidfd(), POLLIN, 0}, {shared.wake.get(), POLLIN, 0}};
    if (fds[0].fd >= 0) ::poll(fds, 2, -1);
    else ::poll(&fds[1], 1, 16);
  }
}

// The reader: moves the pty's output into `pending` until the output ends or the session
// is closed, then collects the shell's exit.
void pump_pty_output(std::shared_ptr<Shared> shared, UniqueFd pty, std::shared_ptr<Process> child) {
  std::vector<char> buffer(k_read_buffer);
  for (;;) {
    {
      std::unique_lock lock(shared->pending_mutex);
      shared->changed.wait(lock, [&] {
        return shared->closed || shared->receiver_gone || shared->pending.size() < shared->limits.pending_cap;
      });
      if (shared->closed) break;
    }
    pollfd fds[2] = {{pty.get(), POLLIN, 0}, {shared->wake.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    if (!fds[0].revents) continue;
    // Read until the terminal has nothing more (a poll of a pty is costly) or the buffer
    // is full.
    bool ended = false;
    for (bool room = true; room;) {
      ssize_t n = ::read(pty.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {  // EIO once nothing holds the terminal's other side any more
        ended = true;
        break;
      }
      std::unique_lock lock(shared->pending_mutex);
      if (!shared->receiver_gone) shared->pending.append(buffer.data(), static_cast<std::size_t>(n));
      room = shared->pending.size() < shared->limits.pending_cap && !shared->closed;
      if (std::exchange(shared->flusher_idle, false)) {
        shared->output_came = true;
        lock.unlock();
        shared->changed.notify_all();
      }
    }
    if (ended) break;
  }
  pty.reset();
  buffer = {};

  // A shell may close its side of the pty and live on; a close still ends it then.
  if (!wait_exit_or_close(*child, *shared)) {
    // The shell had its SIGHUP from the close; whatever of its session is left after it
    // ended (or after the grace) is killed, so no job outlives the terminal.
    wait_exit_until(*child, Clock::now() + shared->limits.hangup_grace);
    child->signal_session(SIGKILL);
  } else if (shared->closed) {
    child->signal_session(SIGKILL);
  }
  ExitStatus status = child->wait_blocking();
  {
    std::lock_guard lock(shared->exit_mutex);
    shared->exit_code = exit_code_of(status);
  }
  shared->done = true;
  child.reset();
  {
    std::lock_guard lock(shared->finished_mutex);
    shared->finished = true;
  }
  shared->finished_cv.notify_all();
}

// Moves what was read into `batch` and hands the reader batch's old buffer: the two
// buffers take turns, so a steady stream of output reuses their memory instead of
// growing a fresh one every cycle.
void take_pending(Shared& shared, std::string& batch) {
  batch.clear();
  {
    std::lock_guard lock(shared.pending_mutex);
    batch.swap(shared.pending);
    shared.flusher_idle = batch.empty();
    shared.output_came = false;
  }
  shared.changed.notify_all();
}

// The flusher: every interval, hands on everything that was read as one batch (output
// after a quiet interval at once); after the shell's end, the rest and then the exit.
// Nothing more is sent once the session is closed.
// Until the close it also watches the receiver: one out of reach for the whole grace
// gives the session up, so a shell whose page has gone does not run on unseen.
void flush_terminal_output(std::shared_ptr<Shared> shared, std::shared_ptr<TerminalOutput> output) {
  const TerminalLimits& limits = shared->limits;
  std::string batch;
  bool sending = true;  // until the exit went out or a delivery failed
  std::optional<Clock::time_point> out_of_reach_since;
  Clock::time_point next_look = Clock::now();
  for (;;) {
    {
      std::unique_lock lock(shared->pending_mutex);
      auto interval = sending ? limits.flush_interval : limits.reach_check_interval;
      if (shared->changed.wait_for(lock, interval, [&] { return shared->closed || shared->output_came; }) &&
          shared->closed)
        return;
      shared->output_came = false;
    }
    if (auto now = Clock::now(); now >= next_look) {
      next_look = now + limits.reach_check_interval;
      if (output->reachable()) {
        out_of_reach_since.reset();
      } else if (!out_of_reach_since) {
        out_of_reach_since = now;
      } else if (now - *out_of_reach_since >= limits.unreachable_grace) {
        output->abandoned();
        return;
      }
    }
    if (!sending) continue;
    // Read before taking: `done` is set only after the reader's last append.
    const bool ended = shared->done;
    if (ended || output->backlog() < limits.backlog_limit) {
      take_pending(*shared, batch);
      if (!batch.empty() && !output->output(batch)) {
        std::lock_guard lock(shared->pending_mutex);
        shared->receiver_gone = true;
        std::string().swap(shared->pending);
        std::string().swap(batch);
        shared->changed.notify_all();
        sending = false;
        continue;
      }
      // A buffer much larger than what it carried goes, so a quiet terminal holds little.
      if (batch.capacity() > 4 * batch.size() + k_read_buffer) std::string().swap(batch);
    }
    if (!ended) continue;
    if (shared->closed) return;
    std::optional<std::uint32_t> code;
    {
      std::lock_guard lock(shared->exit_mutex);
      code = shared->exit_code;
    }
    output->exit(code);
    sending = false;
  }
}

// The writer: hands queued input to the pty as the shell reads it, until the close.
void feed_pty_input(std::shared_ptr<Shared> shared, UniqueFd pty) {
  std::string chunk;
  for (;;) {
    {
      std::unique_lock lock(shared->input_mutex);
      shared->input_changed.wait(lock, [&] { return shared->closed || !shared->input.empty(); });
      if (shared->closed) return;
      chunk.swap(shared->input);
    }
    std::size_t done = 0;
    std::optional<std::string> error;
    while (done < chunk.size() && !error) {
      ssize_t n = ::write(pty.get(), chunk.data() + done, chunk.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        // The shell is not reading its input yet: wait for room, or for the close.
        pollfd fds[2] = {{pty.get(), POLLOUT, 0}, {shared->wake.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) error = os_error_text(errno);
        if (fds[1].revents) return;
        continue;
      }
      error = os_error_text(n < 0 ? errno : EIO);
    }
    chunk.clear();
    if (chunk.capacity() > k_read_buffer) std::string().swap(chunk);
    if (error) {
      std::lock_guard lock(shared->input_mutex);
      shared->input_error = "Failed to write to terminal: " + *error;
      std::string().swap(shared->input);
      return;
    }
  }
}

}  // namespace

TerminalSession::TerminalSession(std::optional<std::string> marker, std::shared_ptr<Shared> shared, UniqueFd master,
                                 std::shared_ptr<Process> killer)
    : marker_(std::move(marker)), shared_(std::move(shared)), master_(std::move(master)), killer_(std::move(killer)) {}

TerminalSession::~TerminalSession() { close(); }

Status TerminalSession::write(std::string_view data) {
  {
    std::lock_guard lock(shared_->input_mutex);
    if (shared_->input_error) return fail(ErrorKind::Other, *shared_->input_error);
    if (shared_->closed) return fail(ErrorKind::Other, "Failed to write to terminal: the terminal was closed");
    if (shared_->input.size() + data.size() > shared_->limits.input_cap)
      return fail(ErrorKind::Other,
                  fmt::format("Failed to write to terminal: the program in it has not read its last {} KiB of input",
                              shared_->input.size() / 1024));
    shared_->input.append(data);
  }
  shared_->input_changed.notify_one();
  return {};
}

Status TerminalSession::resize(PtySize size) {
  std::lock_guard lock(master_mutex_);
  if (auto s = resize_pty(master_.get(), size); !s) return fail("Failed to resize terminal: " + s.error());
  return {};
}

void TerminalSession::close() {
  if (shared_->closed.exchange(true)) return;
  const std::uint64_t one = 1;
  (void)!::write(shared_->wake.get(), &one, sizeof one);
  {
    std::lock_guard lock(shared_->pending_mutex);
  }
  shared_->changed.notify_all();
  {
    std::lock_guard lock(shared_->input_mutex);
  }
  shared_->input_changed.notify_all();
  std::lock_guard lock(killer_mutex_);
  if (killer_) killer_->signal(SIGHUP);
}

bool TerminalSession::wait_finished(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(shared_->finished_mutex);
  return shared_->finished_cv.wait_until(lock, deadline, [&] { return shared_->finished; });
}

pid_t TerminalSession::shell_pid() const { return killer_ ? killer_->pid() : -1; }

std::size_t TerminalSession::pending_bytes() const {
  std::lock_guard lock(shared_->pending_mutex);
  return shared_->pending.size();
}

Result<std::shared_ptr<TerminalSession>> open_terminal_session(const TerminalLaunch& launch, PtySize size,
                                                               std::shared_ptr<TerminalOutput> output,
                                                               TerminalLimits limits) {
  auto shared = std::make_shared<Shared>(limits);
  shared->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!shared->wake) return fail(ErrorKind::Other, "Failed to open pty: " + os_error_text(errno));
  auto pty = open_pty(size);
  if (!pty) return fail("Failed to open pty: " + pty.error());

  Command command = launch.command;
  command.terminal = pty->slave;
  command.kill_on_drop = true;
  auto spawned = spawn(command);
  if (!spawned) return fail("Failed to spawn shell: " + spawned.error());
  // Shared by the reader (which waits for the exit) and the session (which kills); the
  // child is reaped only when both let go, so its ids stay reserved while either may signal.
  auto child = std::make_shared<Process>(std::move(*spawned));

  auto reader = duplicate_fd(pty->master.get());
  if (!reader) return fail("Failed to clone pty reader: " + reader.error());
  auto writer = duplicate_fd(pty->master.get());
  if (!writer) return fail("Failed to take pty writer: " + writer.error());

  auto session = std::make_shared<TerminalSession>(launch.marker, shared, std::move(pty->master), child);
  try {
    std::thread(pump_pty_output, shared, std::move(*reader), child).detach();
  } catch (const std::system_error&) {
    return fail(ErrorKind::Other, "failed to spawn thread");
  }
  try {
    std::thread(flush_terminal_output, shared, std::move(output)).detach();
    std::thread(feed_pty_input, shared, std::move(*writer)).detach();
  } catch (const std::system_error&) {
    session->close();
    return fail(ErrorKind::Other, "failed to spawn thread");
  }
  return session;
}

std::shared_ptr<TerminalSession> find_terminal_session(TerminalRegistry& registry, std::string_view id) {
  std::lock_guard lock(registry.mutex);
  auto it = registry.sessions.find(id);
  return it == registry.sessions.end() ? nullptr : it->second;
}

void register_terminal_session(TerminalRegistry& registry, std::string id, std::shared_ptr<TerminalSession> session) {
  std::lock_guard lock(registry.mutex);
  registry.sessions.insert_or_assign(std::move(id), std::move(session));
}

std::shared_ptr<TerminalSession> remove_terminal_session(TerminalRegistry& registry, std::string_view id) {
  std::lock_guard lock(registry.mutex);
  auto it = registry.sessions.find(id);
  if (it == registry.sessions.end()) return nullptr;
  auto session = std::move(it->second);
  registry.sessions.erase(it);
  return session;
}

void close_all_terminals(TerminalRegistry& registry) {
  std::map<std::string, std::shared_ptr<TerminalSession>, std::less<>> sessions;
  {
    std::lock_guard lock(registry.mutex);
    sessions.swap(registry.sessions);
  }
  for (auto& [id, session] : sessions) session->close();
  // The process is about to end, and detached readers with it: wait for them to have
  // killed what they must. The graces run side by side.
  auto deadline = Clock::now() + TerminalLimits{}.hangup_grace + std::chrono::seconds(1);
  for (auto& [id, session] : sessions) session->wait_finished(deadline);
}

}  // namespace vexa::platform
