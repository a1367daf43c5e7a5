#include "assistant/sandbox/runner.hpp"

#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "assistant/sandbox/bwrap.hpp"
#include "platform/process_io.hpp"
#include "util/runtime.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::sandbox {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kReadBufferBytes = 8192;
constexpr std::size_t kDrainBufferBytes = 65536;
// After SIGTERM to the group, how long the command may take to end before SIGKILL.
constexpr auto kTermGrace = 2s;
constexpr auto kExitWaitAfterKill = 5s;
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
    if (!n) co_return fail(fmt::format("Failed to read {}: {}", name, n.error()));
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
  if (!out) co_return fail(out.error());
  co_return to_result(std::move(cwd), std::move(*out));
}

Status check_request(const std::vector<std::string>& argv, const fs::path& cwd) {
  if (argv.empty()) return fail("Sandbox command argv cannot be empty");
  std::error_code ec;
  if (!fs::is_directory(cwd, ec))
    return fail("Shell cwd does not exist or is not a directory: " + sanitize_utf8(cwd.string()));
  return {};
}

}  // namespace

rt::Task<Result<fs::path>> sandbox_availability() {
  // The first call probes bwrap by starting it; that stays off the I/O threads. (Not a
  // conditional expression: g++ 12 mishandles a co_await inside one.)
  Result<fs::path> bwrap = fail("");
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
  using namespace rt::asio::experimental::awaitable_operators;
  auto ex = co_await rt::asio::this_coro::executor;
  auto out_pipe = platform::take_stdout(child, ex);
  if (!out_pipe) co_return fail("Failed to capture command stdout");
  auto err_pipe = platform::take_stderr(child, ex);
  if (!err_pipe) co_return fail("Failed to capture command stderr");

  // The limit covers the pipes as well as the exit: a background job that keeps a pipe
  // open counts as part of the command.
  std::string out_bytes, err_bytes;
  auto limit_time = std::chrono::milliseconds(std::min(timeout_ms, kLongestWaitMs));
  const std::size_t keep = kept_bytes(limit);
  auto first = co_await rt::on_strand((read_to_end(*out_pipe, out_bytes, keep, "stdout") &&
                                       read_to_end(*err_pipe, err_bytes, keep, "stderr") && platform::wait(child)) ||
                                      rt::sleep_for(limit_time));
  if (first.index() == 1) {
    co_await stop_process_tree(child);
    co_return fail(fmt::format("{} timed out after {} ms", label, timeout_ms));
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
  if (!bwrap) co_return fail(sandbox_unavailable_error(bwrap.error()));
  auto layout = host_system_layout();
  auto command = build_bwrap_command(*bwrap, argv, cwd, spec, layout);
  co_return co_await run_started(std::move(command), std::move(cwd), timeout_ms, limit);
}

}  // namespace vexa::assistant::sandbox
