/*
 * Starts child programs with posix_spawn and tracks each through a Process handle. A request is
 * turned into an environment, a resolved program path, pipes and a list of file actions; the new
 * pid and our pipe ends then move into Process::Impl. Waiting only peeks at the exit status, so
 * the pid stays reserved while the handle lives, and reaping is left to Impl's destructor. Impl's
 * mutex guards the cached status and the pipe descriptors. Inside Flatpak, a command meant for the
 * host is first rewritten to go through flatpak-spawn.
 */
#include "platform/process.hpp"
#include "platform/process_fds.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace vexa::platform {
namespace {

std::string os_error_text(int err) { return std::system_category().message(err); }

// Resetting to -1 makes a second call harmless, which matters where both explicit code and a
// destructor close the same descriptor.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Closes its descriptor at scope end unless release hands it on, so the early returns while
// spawning leak no pipe ends.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close_fd(fd); }
  int release() { return std::exchange(fd, -1); }
};

// A pipe whose ends are close-on-exec and above the standard descriptors, so the dup2s
// onto 0..2 in the child can never overwrite one another.
bool make_pipe(Fd& read_end, Fd& write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  for (int& fd : p) {
    // If this process runs with stdin closed, pipe2 may return 0; the end is then moved to the
    // lowest free number from 3 up. A failed move leaves -1, which the final check reports.
    if (fd < 3) {
      int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      ::close(fd);
      fd = high;
    }
  }
  read_end.fd = p[0];
  write_end.fd = p[1];
  return p[0] >= 0 && p[1] >= 0;
}

// A child's stdin pipe closing under a write must give EPIPE, not end this process.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current{};
    // Only the default action is replaced; a handler installed elsewhere in the process stays.
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  });
}

std::string default_path() {
  std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
  if (n == 0) return "/bin:/usr/bin";
  std::string s(n, '\0');
  ::confstr(_CS_PATH, s.data(), n);
  // confstr counts the closing NUL, which the string must not keep.
  s.resize(n - 1);
  return s;
}

bool is_executable_file(const std::string& path) {
  struct stat st{};
  // Directories can pass the X_OK test too, so the regular-file check is needed.
  return ::access(path.c_str(), X_OK) == 0 && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An entry without '=' is returned whole, as find then gives npos.
std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Builds the child's environment in a fixed order: inherited entries, then removals, then
// settings. A name in both env_remove and env therefore ends up set.
Result<std::vector<std::string>> build_env(const Command& c) {
  std::vector<std::string> out;
  if (!c.clear_env)
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  auto drop = [&](std::string_view name) {
    std::erase_if(out, [&](const std::string& kv) { return env_name(kv) == name; });
  };
  for (const auto& name : c.env_remove) drop(name);
  for (const auto& [name, value] : c.env) {
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos)
      return fail(ErrorKind::Other, fmt::format("Invalid environment variable name `{}`", name));
    if (value.find('\0') != std::string::npos)
      return fail(ErrorKind::Other,
                  fmt::format("The value of environment variable `{}` contains a NUL character", name));
    // Removing the old entry first keeps a name set here from appearing twice.
    drop(name);
    out.push_back(name + "=" + value);
  }
  return out;
}

std::string path_of_env(const std::vector<std::string>& env) {
  for (const auto& kv : env)
    if (env_name(kv) == "PATH") return kv.substr(5);
  return default_path();
}

// si_status holds an exit code or a signal number depending on si_code. The code is filled in only
// for a normal exit, which is how exit_status_text tells the two apart.
ExitStatus status_of(const siginfo_t& info) {
  ExitStatus s;
  switch (info.si_code) {
    case CLD_EXITED: s.code = info.si_status; break;
    case CLD_DUMPED:
      s.core_dumped = true;
      s.signal = info.si_status;
      break;
    default: s.signal = info.si_status; break;
  }
  return s;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  // A pidfd is optional: at -1, reap skips its short wait and uses a thread instead.
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

bool try_reap(pid_t pid) {
  int r;
  do r = ::waitpid(pid, nullptr, WNOHANG);
  while (r < 0 && errno == EINTR);
  return r != 0;  // reaped, or not ours any more
}

// Reaps a child that has ended or is ending; one that takes long is left to a thread.
void reap(pid_t pid, int pidfd, bool ending) {
  if (try_reap(pid)) return;
  // The pidfd becomes readable when the child ends, so a child just killed is usually collected
  // here within 200 ms, without a thread.
  if (ending && pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    ::poll(&p, 1, 200);
    if (try_reap(pid)) return;
  }
  // A child may run on for long after its handle is gone; waiting in a detached thread keeps it
  // from staying a zombie and does not hold up the destructor.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

// Owns one child: its pid, its pidfd and our ends of its pipes. The child is not reaped before
// destruction, and the methods that signal it depend on that.
struct Process::Impl {
  pid_t pid = -1;
  int pidfd = -1;
  int std_fds[3] = {-1, -1, -1};
  bool kill_on_drop = true;
  std::mutex mutex;
  std::optional<ExitStatus> status;

  std::optional<ExitStatus> poll_status() {
    std::lock_guard lock(mutex);
    if (status) return status;
    // Must start zeroed: when the child is still running, WNOHANG returns 0 and si_pid stays 0,
    // which tells this case from a real result.
    siginfo_t info{};
    int r;
    // WNOWAIT leaves the ended child as a zombie, so its pid cannot be given to another process
    // before ~Impl reaps it.
    do r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    while (r < 0 && errno == EINTR);
    if (r == 0 && info.si_pid == pid) status = status_of(info);
    return status;
  }

  // The order matters: the pipes close first, the status is read while the pid is still reserved,
  // the whole group is killed if wanted, and only then is the child reaped. The pidfd closes last
  // because reap polls it.
  ~Impl() {
    for (int& fd : std_fds) close_fd(fd);
    if (pid > 0) {
      bool running = !poll_status();
      if (running && kill_on_drop) ::killpg(pid, SIGKILL);
      reap(pid, pidfd, !running || kill_on_drop);
    }
    close_fd(pidfd);
  }
};

Process::Process() = default;
Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::~Process() = default;
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;

pid_t Process::pid() const { return impl_ ? impl_->pid : -1; }

std::optional<ExitStatus> Process::try_wait() { return impl_ ? impl_->poll_status() : std::nullopt; }

// Blocks until the child ends, without holding the mutex, so other threads can still poll or take
// descriptors. The status is then recorded through poll_status. An empty handle or a failed wait
// gives a default ExitStatus.
ExitStatus Process::wait_blocking() {
  if (!impl_) return {};
  if (auto s = impl_->poll_status()) return *s;
  siginfo_t info{};
  int r;
  do r = ::waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOWAIT);
  while (r < 0 && errno == EINTR);
  if (auto s = impl_->poll_status()) return *s;
  return {};
}

void Process::signal(int sig) {
  // Reaches the child alone, not what it has started.
  if (impl_ && impl_->pid > 0) ::kill(impl_->pid, sig);
}

void Process::signal_group(int sig) {
  // The child leads its group; as we have not reaped it, its id cannot have been reused.
  if (impl_ && impl_->pid > 0) ::killpg(impl_->pid, sig);
}

// Signals the leader, then the other processes of its session, including those that moved to a
// process group of their own and so escape signal_group. It needs a child started as a session
// leader; otherwise no session carries its pid and only the child is signalled.
void Process::signal_session(int sig) {
  if (!impl_ || impl_->pid <= 0) return;
  const pid_t sid = impl_->pid;
  ::kill(sid, sig);
  // Members are found through /proc: field 6 of /proc/<pid>/stat is the session id. The
  // leader is not reaped yet, so no other session can carry its id.
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only all-digit entries in /proc are processes.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    int fd = ::open((it->path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    // The process may have ended since the directory was read.
    if (fd < 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    std::string_view stat(buf, static_cast<std::size_t>(n));
    // The command name in parentheses may hold spaces; the fields after it are plain.
    auto close_paren = stat.rfind(')');
    if (close_paren == std::string_view::npos) continue;
    long session = 0, pgrp = 0, ppid = 0;
    char state = 0;
    std::string rest(stat.substr(close_paren + 1));
    // Reads state, parent, group and session, which are fields 3 to 6.
    if (std::sscanf(rest.c_str(), " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) != 4) continue;
    const long pid = std::stol(name);
    // The leader is left out because it already got the signal above.
    if (session == sid && pid != sid) ::kill(static_cast<pid_t>(pid), sig);
  }
}

// Gives the child end-of-file on its stdin, provided no other copy of the write end is open. Does
// nothing once take_stdin_fd has handed the descriptor out.
void Process::close_stdin() {
  if (!impl_) return;
  std::lock_guard lock(impl_->mutex);
  close_fd(impl_->std_fds[0]);
}

// Lets the child outlive the handle. The reset runs ~Impl, which still closes our pipe ends but
// does not kill, and leaves a running child to the reaping thread.
void Process::detach() {
  if (!impl_) return;
  impl_->kill_on_drop = false;
  impl_.reset();
}

// Moves a pipe end out to the caller, who must then close it. A second call gets -1, as does a
// stream that was not piped.
static int take_fd(Process::Impl* impl, int which) {
  if (!impl) return -1;
  std::lock_guard lock(impl->mutex);
  return std::exchange(impl->std_fds[which], -1);
}

int Process::take_stdin_fd() { return take_fd(impl_.get(), 0); }
int Process::take_stdout_fd() { return take_fd(impl_.get(), 1); }
int Process::take_stderr_fd() { return take_fd(impl_.get(), 2); }
int Process::pidfd() const { return impl_ ? impl_->pidfd : -1; }

std::string exit_status_text(const ExitStatus& status) {
  if (status.code) return fmt::format("exit code: {}", *status.code);
  if (status.signal == 0) return "no exit status";
  // Gives the name without "SIG", or null for a signal it has no name for; signal 9 reads "signal:
  // 9 (SIGKILL)".
  const char* abbrev = ::sigabbrev_np(status.signal);
  std::string text =
      abbrev ? fmt::format("signal: {} (SIG{})", status.signal, abbrev) : fmt::format("signal: {}", status.signal);
  if (status.core_dumped) text += " (core dumped)";
  return text;
}

bool in_flatpak_sandbox() {
  struct stat st{};
  // Flatpak puts this file at the root of its sandboxes.
  return ::stat("/.flatpak-info", &st) == 0;
}

// Turns directory and environment settings into flatpak-spawn options, since set directly they
// would affect only the wrapper inside the sandbox. {"ls"} with cwd /tmp and A=1 becomes:
// flatpak-spawn --host --directory=/tmp --env=A=1 ls.
Command flatpak_host_command(const Command& command) {
  Command host = command;
  host.argv = {"flatpak-spawn", "--host"};
  if (command.clear_env) host.argv.push_back("--clear-env");
  if (command.cwd) host.argv.push_back("--directory=" + command.cwd->string());
  for (const auto& name : command.env_remove) host.argv.push_back("--unset-env=" + name);
  for (const auto& [name, value] : command.env) host.argv.push_back("--env=" + name + "=" + value);
  host.argv.insert(host.argv.end(), command.argv.begin(), command.argv.end());
  // Already passed on as options, so they must not apply to the wrapper as well. The stdio and
  // terminal settings stay as copied.
  host.cwd.reset();
  host.clear_env = false;
  host.env.clear();
  host.env_remove.clear();
  host.on_host = false;
  return host;
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  // The temporary string from default_path lives until the call returns, so the view into it holds
  // long enough.
  return find_program(name, path ? std::string_view(path) : std::string_view(default_path()));
}

std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view path_value) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  // A name with a slash is a path already and is not searched for.
  if (name.find('/') != std::string_view::npos) {
    std::string given(name);
    if (is_executable_file(given)) return std::filesystem::path(given);
    return std::nullopt;
  }
  // Empty entries would mean the current directory; they are skipped.
  std::size_t start = 0;
  while (start <= path_value.size()) {
    std::size_t end = path_value.find(':', start);
    if (end == std::string_view::npos) end = path_value.size();
    std::string_view dir = path_value.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = fmt::format("{}/{}", dir, name);
      if (is_executable_file(candidate)) return std::filesystem::path(candidate);
    }
    // After the last entry this is one past the size, which ends the loop.
    start = end + 1;
  }
  return std::nullopt;
}

Result<Process> spawn(const Command& requested) { return spawn_passing(requested, {}); }

// Starts the program with the given descriptors placed at 3, 4 and so on, in their order. The
// caller's own descriptors stay open and remain the caller's to close.
Result<Process> spawn_passing(const Command& requested, std::span<const int> pass_fds) {
  Command wrapped;
  const Command* cmd = &requested;
  if (requested.on_host && in_flatpak_sandbox()) {
    wrapped = flatpak_host_command(requested);
    cmd = &wrapped;
  }
  if (cmd->argv.empty() || cmd->argv[0].empty()) return fail(ErrorKind::Other, "No program to start");
  for (const auto& arg : cmd->argv)
    if (arg.find('\0') != std::string::npos)
      return fail(ErrorKind::Other, "A program argument contains a NUL character");

  auto env = build_env(*cmd);
  if (!env) return fail(env.error());

  std::string program = cmd->argv[0];
  if (program.find('/') == std::string::npos) {
    // Searches the PATH the child will get, not this process's; if the request removes PATH, the
    // system default is used.
    auto found = find_program(program, path_of_env(*env));
    if (!found) return fail(ErrorKind::Other, os_error_text(ENOENT));
    program = found->string();
  }

  Fd ours[3], theirs[3];
  const bool on_terminal = cmd->terminal.has_value();
  const Stdio modes[3] = {cmd->stdin_mode, cmd->stdout_mode, cmd->stderr_mode};
  for (int i = 0; i < 3 && !on_terminal; ++i) {
    if (modes[i] != Stdio::piped) continue;
    // Data on stdin flows to the child, so the child takes the read end there and the write end
    // for stdout and stderr.
    bool ok = i == 0 ? make_pipe(theirs[i], ours[i]) : make_pipe(ours[i], theirs[i]);
    if (!ok) return fail(ErrorKind::Other, os_error_text(errno));
  }
  if (modes[0] == Stdio::piped) ignore_sigpipe();

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  // Frees the spawn structures on each return from here on.
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* b;
    ~Cleanup() {
      ::posix_spawn_file_actions_destroy(a);
      ::posix_spawnattr_destroy(b);
    }
  } cleanup{&actions, &attr};

  std::string terminal = on_terminal ? cmd->terminal->string() : std::string();
  if (on_terminal) {
    // File actions run after setsid, so opening the terminal without O_NOCTTY makes it
    // the new session's controlling terminal.
    ::posix_spawn_file_actions_addopen(&actions, 0, terminal.c_str(), O_RDWR, 0);
    ::posix_spawn_file_actions_adddup2(&actions, 0, 1);
    ::posix_spawn_file_actions_adddup2(&actions, 0, 2);
  }
  for (int i = 0; i < 3 && !on_terminal; ++i) {
    // dup2 clears close-on-exec on the copy, so the stream survives the exec. A mode that is
    // neither piped nor null gets no action and keeps this process's own descriptor. This must
    // precede the passed descriptors, whose targets from 3 up may be numbers the pipe ends still
    // occupy.
    if (modes[i] == Stdio::piped) ::posix_spawn_file_actions_adddup2(&actions, theirs[i].fd, i);
    else if (modes[i] == Stdio::null)
      ::posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // Copies of the passed descriptors above every target number, so no dup2 onto a target
  // can overwrite a source still to be copied.
  const int first_free = 3 + static_cast<int>(pass_fds.size());
  std::vector<Fd> passed(pass_fds.size());
  for (std::size_t i = 0; i < pass_fds.size(); ++i) {
    // With two descriptors first_free is 5: the copies land at 5 or above and are then put onto 3
    // and 4. The copies close here when `passed` goes out of scope.
    passed[i].fd = ::fcntl(pass_fds[i], F_DUPFD_CLOEXEC, first_free);
    if (passed[i].fd < 0) return fail(ErrorKind::Other, os_error_text(errno));
    ::posix_spawn_file_actions_adddup2(&actions, passed[i].fd, 3 + static_cast<int>(i));
  }
  std::string cwd = cmd->cwd ? cmd->cwd->string() : std::string();
  if (cmd->cwd) ::posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // Whatever another part of the process opened without O_CLOEXEC stays out of the child.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, first_free);

  // Blocked and ignored signals survive an exec, so the child starts with an empty mask and
  // default actions; otherwise it would inherit the ignored SIGPIPE set above.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // Either way the child leads a process group whose id is its pid, which the killpg calls rely
  // on.
  if (cmd->new_session || on_terminal) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(&attr, 0);
  }
  ::posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  // These pointers lead into the strings of `cmd` and `env`, which must stay unchanged until
  // posix_spawn returns.
  for (const auto& a : cmd->argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  // argv[0] keeps the name as requested while `program` is the resolved path. Errors come back as
  // the return value, not through errno.
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  // If our copies of the child's ends stayed open, reading its output would not reach end-of-file
  // after it exits.
  for (auto& fd : theirs) close_fd(fd.fd);
  if (rc != 0) return fail(ErrorKind::Other, os_error_text(rc));

  auto impl = std::make_unique<Process::Impl>();
  impl->pid = pid;
  impl->pidfd = open_pidfd(pid);
  impl->kill_on_drop = cmd->kill_on_drop;
  // Streams that were not piped stay at -1.
  for (int i = 0; i < 3; ++i) impl->std_fds[i] = ours[i].release();
  return Process(std::move(impl));
}

}  // namespace vexa::platform
