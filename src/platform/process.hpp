#pragma once
// Child processes: argv vectors only, their own process group, close-on-exec everywhere.
// The async side (pipes as stream descriptors, awaiting the exit) is in process_io.hpp.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/cancel.hpp"
#include "util/result.hpp"

namespace vexa::platform {

enum class Stdio { inherit, null, piped };

struct Command {
  // argv[0] is a path, or a bare name looked up on the child's PATH.
  std::vector<std::string> argv;
  std::optional<std::filesystem::path> cwd;
  bool clear_env = false;                                // start from an empty environment
  std::vector<std::string> env_remove;                   // applied before `env`
  std::vector<std::pair<std::string, std::string>> env;  // set in order; a later entry wins
  Stdio stdin_mode = Stdio::null;
  Stdio stdout_mode = Stdio::piped;
  Stdio stderr_mode = Stdio::piped;
  bool new_session = false;  // a session of its own, not only a process group
  // A terminal device (a pty's slave side) that becomes the child's stdin, stdout and
  // stderr and the controlling terminal of its own new session; the Stdio modes are unused.
  std::optional<std::filesystem::path> terminal;
  bool on_host = false;      // inside a Flatpak sandbox, start through "flatpak-spawn --host"
  bool kill_on_drop = true;  // releasing a running child kills its group
};

struct ExitStatus {
  std::optional<int> code;  // set when the child exited
  int signal = 0;           // set when a signal ended it
  bool core_dumped = false;
  bool success() const { return code && *code == 0; }
};

// "exit code: 3", "signal: 9 (SIGKILL)".
std::string exit_status_text(const ExitStatus& status);

// The handle of a started child. Move-only. Releasing a still-running child kills its
// whole group (unless `kill_on_drop` was off or `detach` was called) and reaps it.
class Process {
 public:
  Process();
  ~Process();
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;

  pid_t pid() const;
  // The exit status once the child has ended; the child stays reserved (a zombie) until
  // the handle goes, so its group id is never reused while we may still signal it.
  std::optional<ExitStatus> try_wait();
  ExitStatus wait_blocking();

  void signal(int sig);        // the child alone
  void signal_group(int sig);  // the child and everything in its process group
  // Every process of the child's session (a child started with `new_session` or on a
  // terminal leads one), whatever process group it is in.
  void signal_session(int sig);
  void close_stdin();
  // Lets go of the child without killing it; it is reaped in the background.
  void detach();

  // For the async layer: takes our end of a piped stream (-1 when there is none or it was
  // taken), and the pidfd that becomes readable at exit (-1 when the kernel has none).
  int take_stdin_fd();
  int take_stdout_fd();
  int take_stderr_fd();
  int pidfd() const;

  struct Impl;
  explicit Process(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Starts the child. Errors carry the operating system's text (e.g. "No such file or directory").
Result<Process> spawn(const Command& command);

// The marker file "/.flatpak-info" exists; tested afresh on every call.
bool in_flatpak_sandbox();
// The command that is really started for `command` inside a Flatpak sandbox: flatpak-spawn
// --host with the working directory and the environment changes as its options.
Command flatpak_host_command(const Command& command);

// Our own PATH search with access(X_OK); a name holding '/' is checked as given.
std::optional<std::filesystem::path> find_program(std::string_view name);
std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view path_value);

struct RunOptions {
  // Bytes kept of each stream; the rest is read and dropped.
  std::optional<std::size_t> max_stdout_bytes;
  std::optional<std::size_t> max_stderr_bytes;
  std::optional<std::chrono::milliseconds> timeout;
  // Between SIGTERM and SIGKILL when the child is stopped.
  std::chrono::milliseconds kill_grace{2000};
};

struct RunOutput {
  enum class End { exited, timed_out, cancelled };
  End end = End::exited;
  // For timed_out and cancelled: how the stopped child ended (empty when it never started).
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
};

// Runs a program to completion with piped output (stdin as the command says, closed at
// once when piped), stopping its group on timeout or cancellation. Blocks the caller;
// from coroutines use run_collect (process_io.hpp). Errors are start failures only.
Result<RunOutput> run_to_completion(Command command, RunOptions options = {}, CancellationToken token = {});

}  // namespace vexa::platform
