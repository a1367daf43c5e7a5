#include "assistant/sandbox/runner.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "assistant/sandbox/bus_proxy.hpp"
#include "assistant/sandbox/bwrap.hpp"
#include "assistant/sandbox/helper_pipes.hpp"
#include "assistant/sandbox/review_watch.hpp"
#include "assistant/sandbox/tracked_changes.hpp"
#include "assistant/sandbox/user_network.hpp"
#include "config/scratch.hpp"
#include "platform/process_fds.hpp"
#include "platform/process_io.hpp"
#include "util/fs.hpp"
#include "util/tree.hpp"
#include "util/runtime.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::sandbox {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadBufferBytes = 8192;
constexpr std::size_t kDrainBufferBytes = 65536;
// After SIGTERM to the group, how long the command may take to end before SIGKILL.
constexpr auto kTermGrace = std::chrono::seconds(2);
constexpr auto kExitWaitAfterKill = std::chrono::seconds(5);
// Far beyond any clamped timeout, and small enough for the clock's range.
constexpr std::uint64_t kLongestWaitMs = 366ull * 24 * 3600 * 1000;

// Enough bytes for `limit` characters and one more (a character takes at most four, and
// an invalid byte becomes one), so the cut and its marker come out as from the whole text.
std::size_t kept_bytes(std::size_t limit) {
  return limit > (std::numeric_limits<std::size_t>::max() - 8) / 4 ? std::numeric_limits<std::size_t>::max()
                                                                   : limit * 4 + 4;
}

// Reads the pipe to its end, keeping only the first `keep` bytes: a command that floods
// its output is drained without the flood collecting in memory.
rt::Task<Status> read_to_end(platform::Pipe& pipe, std::string& bytes, std::size_t keep, const char* name) {
  // Past the kept bytes the rest is only drained: a pipe's worth at a time.
  std::vector<char> buffer(kDrainBufferBytes);
  for (;;) {
    std::span<char> into(buffer.data(), bytes.size() < keep ? kReadBufferBytes : kDrainBufferBytes);
    auto n = co_await platform::read_some(pipe, into);
    if (!n) co_return fail(ErrorKind::Other, fmt::format("Failed to read {}: {}", name, n.error()));
    if (*n == 0) co_return Status{};
    if (bytes.size() < keep) bytes.append(buffer.data(), std::min(*n, keep - bytes.size()));
  }
}

rt::Task<void> stop_process_tree(platform::Process& child) {
  child.signal_group(SIGTERM);
  co_await rt::with_timeout(platform::wait(child), kTermGrace);
  // Whatever stayed in the group after the command itself ended goes too.
  child.signal_group(SIGKILL);
  co_await rt::with_timeout(platform::wait(child), kExitWaitAfterKill);
}

ShellRunResult to_result(fs::path cwd, CommandOutput out) {
  ShellRunResult r;
  r.working_dir = std::move(cwd);
  r.stdout_text = std::move(out.stdout_text);
  r.stderr_text = std::move(out.stderr_text);
  r.exit_code = out.status.code ? *out.status.code : 128 + out.status.signal;
  r.success = r.exit_code == 0;
  r.exit_text = platform::exit_status_text(out.status);
  return r;
}

platform::Command shell_process(platform::Command c) {
  c.stdin_mode = platform::Stdio::null;
  c.stdout_mode = platform::Stdio::piped;
  c.stderr_mode = platform::Stdio::piped;
  c.new_session = true;
  return c;
}

rt::Task<Result<ShellRunResult>> run_started(platform::Command command, fs::path cwd, std::uint64_t timeout_ms,
                                             std::size_t limit) {
  auto child = platform::spawn(shell_process(std::move(command)));
  if (!child) co_return fail("Failed to start shell command: " + child.error());
  auto out = co_await collect_command_output(*child, kShellCommandLabel, timeout_ms, limit);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return to_result(std::move(cwd), std::move(*out));
}

// A folder of this call's own (0700) for the bus filter's socket and the resolver file, made
// when first needed in the runtime folder (else the temporary folder), removed at the end.
class PrivateDir {
 public:
  PrivateDir() = default;
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  ~PrivateDir() {
    if (!path_.empty()) (void)remove_tree(path_);
  }
  Result<fs::path> get() {
    if (!path_.empty()) return path_;
    // Named for this process, so a start after a crash can tell it is gone.
    auto made = config::make_owned_folder(config::sandbox_folders_base(), config::kSandboxFolderKind);
    if (!made) return fail("no folder for the sandbox's own files: " + made.error());
    path_ = std::move(*made);
    return path_;
  }

 private:
  fs::path path_;
};

// The resolver configuration the sandbox's own network needs in place of the host's, as
// (file, path inside); none when the host's serves as it is.
std::optional<std::pair<fs::path, fs::path>> sandbox_resolver_file(PrivateDir& dir) {
  auto location = host_resolv_conf_location();
  if (!location) return std::nullopt;
  auto text = read_file(*location);
  if (!text) return std::nullopt;
  auto wanted = sandbox_resolv_conf(*text);
  if (!wanted) return std::nullopt;
  auto folder = dir.get();
  if (!folder) return std::nullopt;
  fs::path file = *folder / "resolv.conf";
  // Readable by the sandbox's user, whichever it maps to.
  if (write_file_atomically(file, *folder / "resolv.conf.tmp", *wanted, 0644)) return std::nullopt;
  return std::pair{file, *location};
}

Status check_request(const std::vector<std::string>& argv, const fs::path& cwd) {
  if (argv.empty()) return fail(ErrorKind::Other, "Sandbox command argv cannot be empty");
  std::error_code ec;
  if (!fs::is_directory(cwd, ec))
    return fail(ErrorKind::NotFound, "Shell cwd does not exist or is not a directory: " + sanitize_utf8(cwd.string()));
  return {};
}

}  // namespace

rt::Task<Result<fs::path>> sandbox_availability() {
  // The first call probes bwrap by starting it; that stays off the I/O threads.
  Result<fs::path> bwrap = fail(ErrorKind::Other, "");
  if (rt::Runtime::current()) {
    auto probe = [] { return bwrap_availability(); };
    bwrap = co_await rt::blocking(probe);
  } else {
    bwrap = bwrap_availability();
  }
  co_return bwrap;
}

std::string sandbox_unavailable_error(std::string_view why) {
  return fmt::format(
      "The shell sandbox (bubblewrap) is unavailable here, so the command was not run: {}. Shell commands run only "
      "inside the sandbox.",
      why);
}

rt::Task<Result<CommandOutput>> collect_command_output(platform::Process& child, std::string_view label,
                                                       std::uint64_t timeout_ms, std::size_t limit) {
  auto ex = co_await rt::asio::this_coro::executor;
  auto out_pipe = platform::take_stdout(child, ex);
  if (!out_pipe) co_return fail(ErrorKind::Other, "Failed to capture command stdout");
  auto err_pipe = platform::take_stderr(child, ex);
  if (!err_pipe) co_return fail(ErrorKind::Other, "Failed to capture command stderr");

  // The limit covers the pipes as well as the exit: a background job that keeps a pipe
  // open counts as part of the command.
  std::string out_bytes, err_bytes;
  auto limit_time = std::chrono::milliseconds(std::min(timeout_ms, kLongestWaitMs));
  const std::size_t keep = kept_bytes(limit);
  auto first =
      co_await rt::first_of(rt::all_of(read_to_end(*out_pipe, out_bytes, keep, "stdout"),
                                       read_to_end(*err_pipe, err_bytes, keep, "stderr"), platform::wait(child)),
                            rt::sleep_for(limit_time));
  if (first.index() == 1) {
    co_await stop_process_tree(child);
    co_return fail(ErrorKind::TimedOut, fmt::format("{} timed out after {} ms", label, timeout_ms));
  }
  auto& [out_status, err_status, exit] = std::get<0>(first);
  if (!out_status) co_return fail(out_status.error());
  if (!err_status) co_return fail(err_status.error());
  co_return CommandOutput{exit, command_output_text(out_bytes, limit), command_output_text(err_bytes, limit)};
}

rt::Task<Result<ShellRunResult>> run_host_shell(std::vector<std::string> argv, fs::path cwd, std::uint64_t timeout_ms,
                                                std::size_t limit) {
  platform::Command c;
  c.argv = std::move(argv);
  c.cwd = cwd;
  co_return co_await run_started(std::move(c), std::move(cwd), timeout_ms, limit);
}

rt::Task<Result<ShellRunResult>> run_sandboxed_command(std::vector<std::string> argv, fs::path cwd,
                                                       tools::SandboxSpec spec, std::uint64_t timeout_ms,
                                                       std::size_t limit) {
  if (auto ok = check_request(argv, cwd); !ok) co_return fail(ok.error());
  auto bwrap = co_await sandbox_availability();
  co_return co_await run_sandboxed_command(std::move(argv), std::move(cwd), std::move(spec), timeout_ms, limit,
                                           std::move(bwrap));
}

rt::Task<Result<ShellRunResult>> run_sandboxed_command(std::vector<std::string> argv, fs::path cwd,
                                                       tools::SandboxSpec spec, std::uint64_t timeout_ms,
                                                       std::size_t limit, Result<fs::path> bwrap) {
  if (auto ok = check_request(argv, cwd); !ok) co_return fail(ok.error());
  // Fails closed: without the sandbox the command does not run at all.
  if (!bwrap) co_return fail(ErrorKind::Other, sandbox_unavailable_error(bwrap.error().text));

  // What the command changes of tracked files is marked for git to compare again, however
  // the call ends (a timeout, the call abandoned with the command killed).
  struct MarkedAtEnd {
    TrackedChanges changes;
    bool started = false;
    std::vector<std::string> mark() {
      started = false;
      return mark_tracked_changes(changes);
    }
    ~MarkedAtEnd() {
      if (started) (void)mark_tracked_changes(changes);
    }
  };
  MarkedAtEnd tracked{watch_tracked_changes(spec)};
  auto mark_tracked = [&]() -> rt::Task<std::vector<std::string>> {
    if (!tracked.started) co_return std::vector<std::string>{};
    if (rt::Runtime::current()) co_return co_await rt::blocking([&] { return tracked.mark(); });
    co_return tracked.mark();
  };
  // The helpers and their files live as long as this call: they end with the command, when
  // it times out, and when the call is abandoned.
  PrivateDir private_dir;
  SandboxAttachments attachments;
  std::optional<BusProxy> proxy;
  std::optional<UserNetwork> network;
  auto stop_helpers = [&]() -> rt::Task<void> {
    if (network) release_user_network(*network);
    if (proxy) co_await stop_bus_proxy(*proxy);
  };

  // An approved command runs under its guard, or not at all.
  if (spec.guard && !spec.read_only) {
    const auto& guard = guard_availability();
    if (!guard) co_return fail(ErrorKind::Other, sandbox_unavailable_error(guard.error().text));
    attachments.guard_program = *guard;
  }
  // Files the sandbox shows of its own, readable by the sandbox's user whichever it maps to.
  auto own_file = [&](const char* name, const std::string& text) -> Result<fs::path> {
    auto dir = private_dir.get();
    if (!dir) return fail("Failed to prepare the shell sandbox: " + dir.error());
    fs::path file = *dir / name;
    if (auto failed = write_file_atomically(file, *dir / (std::string(name) + ".tmp"), text, 0644))
      return fail(ErrorKind::Other, "Failed to prepare the shell sandbox: " + failed->cause);
    return file;
  };
  if (!spec.git_identity.empty()) {
    auto file = own_file("gitconfig", spec.git_identity);
    if (!file) co_return fail(file.error());
    attachments.git_identity = *file;
  }
  if (!spec.login_profile.empty()) {
    auto file = own_file("profile", spec.login_profile);
    if (!file) co_return fail(file.error());
    attachments.login_profile = *file;
  }
  if (spec.session_bus_allowed && spec.host_session_bus) {
    auto dir = private_dir.get();
    if (!dir) co_return fail(ErrorKind::Other, bus_proxy_error(dir.error().text));
    auto started = co_await start_bus_proxy(*spec.host_session_bus, *dir / "bus");
    if (!started) co_return fail(ErrorKind::Other, bus_proxy_error(started.error().text));
    proxy.emplace(std::move(*started));
    attachments.bus_proxy_socket = proxy->socket;
  }
  if (spec.network_allowed) {
    if (!platform::find_program("slirp4netns")) {
      co_await stop_helpers();
      co_return fail(ErrorKind::Other, user_network_error("slirp4netns is not installed"));
    }
    attachments.user_network = true;
    if (auto resolv = sandbox_resolver_file(private_dir); resolv) attachments.resolv_conf = std::move(*resolv);
  }

  // What the read-only roots hide is folded into their own mounts, with stand-ins laid out
  // in the call's folder.
  if (!spec.hidden_dirs.empty() || !spec.hidden_files.empty() || !spec.covered_sockets.empty())
    if (auto dir = private_dir.get())
      if (fs::path masks = *dir / "masks"; ::mkdir(masks.c_str(), 0700) == 0) attachments.masks = std::move(masks);
  // What it writes in review's sight its guard logs, to be listed with its result.
  std::optional<ReviewLog> review_log;
  if (spec.review && attachments.guard_program) {
    auto dir = private_dir.get();
    auto opened = dir ? open_review_log(*dir) : Result<ReviewLog>(fail(dir.error()));
    if (!opened) {
      co_await stop_helpers();
      co_return fail(ErrorKind::Other, "Failed to prepare the shell sandbox: " + opened.error().text);
    }
    review_log.emplace(std::move(*opened));
    attachments.review_log_fd = attachments.user_network ? kBlockFd + 1 : kInfoFd;
  }
  // Laying out the stand-ins (and, the first time for a file system, probing the overlay
  // they need) touches the disk: off the I/O threads.
  auto build = [&] { return build_bwrap_command(*bwrap, argv, cwd, spec, host_system_layout(), attachments); };
  platform::Command command;
  if (rt::Runtime::current()) command = co_await rt::blocking(build);
  else command = build();
  std::optional<PipeEnds> info, block;
  std::vector<int> passed;
  if (attachments.user_network) {
    auto i = make_helper_pipe();
    auto b = make_helper_socket_pair();
    if (!i || !b) {
      co_await stop_helpers();
      co_return fail(ErrorKind::Other, user_network_error(!i ? i.error().text : b.error().text));
    }
    info.emplace(std::move(*i));
    block.emplace(std::move(*b));
    passed = {info->write.get(), block->read.get()};
  }
  if (review_log) passed.push_back(review_log->fd.get());
  auto child = platform::spawn_passing(shell_process(std::move(command)), passed);
  if (!child) {
    co_await stop_helpers();
    co_return fail("Failed to start shell command: " + child.error());
  }
  tracked.started = !tracked.changes.work_trees.empty();
  if (attachments.user_network) {
    info->write = {};
    block->read = {};
    auto ex = co_await rt::asio::this_coro::executor;
    platform::Pipe info_pipe(ex, info->read.release());
    auto report = co_await read_within(info_pipe, 65536, kHelperReadyLimit,
                                       [](std::string_view s) { return sandbox_pid_from_info(s).has_value(); });
    if (auto pid = sandbox_pid_from_info(report)) {
      auto attached = co_await attach_user_network(*pid);
      if (!attached) {
        co_await platform::kill_group(*child, std::chrono::milliseconds(0));
        co_await stop_helpers();
        co_return fail(ErrorKind::Other, user_network_error(attached.error().text));
      }
      network.emplace(std::move(*attached));
    } else if (!co_await rt::with_timeout(platform::wait(*child), std::chrono::seconds(5))) {
      // Neither a sandbox nor an end: never let the command on without its network.
      co_await platform::kill_group(*child, std::chrono::milliseconds(0));
      co_await stop_helpers();
      co_return fail(ErrorKind::Other, user_network_error("bwrap did not report its sandbox"));
    }
    // Else bwrap ended before the command and says why on its own output below.
    // The command starts now (at the end of the pipe too: bwrap reads that as the word).
    if (network) send_byte(block->write.get());
    block->write = {};
  }
  auto out = co_await collect_command_output(*child, kShellCommandLabel, timeout_ms, limit);
  co_await stop_helpers();
  const auto unmarked = co_await mark_tracked();
  if (!out) co_return std::unexpected(std::move(out.error()));
  auto result = to_result(std::move(cwd), std::move(*out));
  auto notices = spec.notices;
  // What it wrote out of review (git's answers, off the I/O threads), with what it held back.
  if (review_log) {
    review_log->fd = {};
    auto read_back = [&] { return written_out_of_review(*spec.review, review_log->file, spec.sandbox_real); };
    auto lines = rt::Runtime::current() ? co_await rt::blocking(read_back) : read_back();
    notices.insert(notices.end(), lines.begin(), lines.end());
  }
  notices.insert(notices.end(), unmarked.begin(), unmarked.end());
  // What the sandbox held back, one line each, after what the command said.
  for (const auto& notice : notices) {
    if (!result.stderr_text.empty() && result.stderr_text.back() != '\n') result.stderr_text += '\n';
    result.stderr_text += notice;
    result.stderr_text += '\n';
  }
  co_return result;
}

}  // namespace vexa::assistant::sandbox
