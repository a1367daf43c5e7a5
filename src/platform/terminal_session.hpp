#pragma once
// Embedded terminal sessions: a shell on a pty, a reader thread that collects what it
// prints, a flusher thread that hands the output on in batches (and gives up a session
// whose receiver stays out of reach), a writer thread that feeds it the queued input, and
// the registry of the open sessions. What runs in the pty is decided by terminal_shell.hpp.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "util/result.hpp"

namespace vexa::platform {

// Where a session's output goes. Called from the session's flusher thread only.
class TerminalOutput {
 public:
  virtual ~TerminalOutput() = default;
  // One batch of raw output bytes; false when nobody can receive it any more.
  virtual bool output(std::string_view bytes) = 0;
  // The shell ended and all its output was handed on: its exit code, none when its
  // status could not be read.
  virtual void exit(std::optional<std::uint32_t> code) = 0;
  // Bytes handed on that the receiver has not taken yet; output waits while it is high.
  virtual std::size_t backlog() const { return 0; }
  // Whether anyone could receive output now (a page that reloaded has gone for good).
  virtual bool reachable() const { return true; }
  // Nobody could receive output for the whole grace: the session is to be closed. Called
  // at most once, from the flusher, which ends after it.
  virtual void abandoned() {}
};

struct TerminalLimits {
  std::chrono::milliseconds flush_interval{16};
  // The reader stops reading (and so the shell's writes block) while this much output
  // waits to be handed on.
  std::size_t pending_cap = std::size_t{8} << 20;
  // Output is held back while the receiver has this much left to take.
  std::size_t backlog_limit = std::size_t{4} << 20;
  // After a close, how long the shell has to end on its SIGHUP before everything in its
  // session is killed.
  std::chrono::milliseconds hangup_grace{2000};
  // Input queued for a shell that does not read it; a write past this fails.
  std::size_t input_cap = std::size_t{4} << 20;
  // How long the receiver may stay out of reach (a page's event socket reconnecting)
  // before the session is given up, and how often that is looked at.
  std::chrono::milliseconds unreachable_grace{20000};
  std::chrono::milliseconds reach_check_interval{500};
};

struct TerminalLaunch {
  Command command;                    // its stdio settings are replaced by the pty
  std::optional<std::string> marker;  // kept for the session (shells started on the Flatpak host)
};

class TerminalSession {
 public:
  struct Shared;  // between the session and its two threads

  TerminalSession(std::optional<std::string> marker, std::shared_ptr<Shared> shared, UniqueFd master,
                  std::shared_ptr<Process> killer);
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  const std::optional<std::string>& marker() const { return marker_; }

  // Queues all bytes of `data`, in one piece (concurrent writes never interleave), for the
  // session's writer thread; returns without waiting for the shell to read them.
  // "Failed to write to terminal: …" when the queue is full, the terminal closed, or the
  // pty refused an earlier write.
  Status write(std::string_view data);
  // "Failed to resize terminal: …".
  Status resize(PtySize size);
  // Stops the output at once, hangs up the shell (SIGHUP, which an interactive shell
  // passes to its jobs) and, once it ended or after the grace, kills what is left of its
  // session. Returns without waiting; a second call does nothing.
  void close();
  // Whether the reader has collected the shell's end, waiting until `deadline`.
  bool wait_finished(std::chrono::steady_clock::time_point deadline) const;

  pid_t shell_pid() const;
  std::size_t pending_bytes() const;

 private:
  const std::optional<std::string> marker_;
  const std::shared_ptr<Shared> shared_;
  std::mutex master_mutex_;
  UniqueFd master_;
  std::mutex killer_mutex_;
  std::shared_ptr<Process> killer_;
};

// Opens a pty of `size` (rows and columns at least 1), starts the launch command on it
// as the leader of a new session with the pty as its controlling terminal, and starts
// the reader and the flusher. Errors: "Failed to open pty: …", "Failed to spawn shell:
// …", "Failed to clone pty reader: …", "Failed to take pty writer: …"; nothing is left
// running after one.
Result<std::shared_ptr<TerminalSession>> open_terminal_session(const TerminalLaunch& launch, PtySize size,
                                                               std::shared_ptr<TerminalOutput> output,
                                                               TerminalLimits limits = {});

// The open sessions of the process by id. The lock is held only to look up, insert or
// remove, never while a session is used.
struct TerminalRegistry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<TerminalSession>, std::less<>> sessions;
};

std::shared_ptr<TerminalSession> find_terminal_session(TerminalRegistry& registry, std::string_view id);
void register_terminal_session(TerminalRegistry& registry, std::string id, std::shared_ptr<TerminalSession> session);
std::shared_ptr<TerminalSession> remove_terminal_session(TerminalRegistry& registry, std::string_view id);
// Empties the registry and closes every session in it, then waits (up to the hang-up
// grace and a little more) until their shells are gone: used when the application exits.
void close_all_terminals(TerminalRegistry& registry);

}  // namespace vexa::platform
