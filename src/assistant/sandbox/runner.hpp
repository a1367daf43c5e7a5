#pragma once
// Runs one approved shell command inside bubblewrap, or not at all when bubblewrap cannot
// run here; both streams captured apart and cut while they stream, the timeout ending the
// whole process tree.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/sandbox/shell_output.hpp"
#include "assistant/tools/files/fs_policy.hpp"
#include "platform/process.hpp"
#include "util/error.hpp"
#include "util/result.hpp"
#include "util/task.hpp"

namespace vexa::assistant::sandbox {

struct CommandOutput {
  platform::ExitStatus status;
  std::string stdout_text;
  std::string stderr_text;
};

// Waits for `child` and both its pipes within `timeout_ms`; each stream cut to `limit`
// characters (what lies beyond is read and dropped, never kept). On timeout the child's group gets SIGTERM, then
// SIGKILL, and the error is TimedOut,
// "{label} timed out after {timeout_ms} ms". Abandoning the call kills the group.
rt::Task<Result<CommandOutput>> collect_command_output(platform::Process& child, std::string_view label,
                                                       std::uint64_t timeout_ms, std::size_t limit);

// The command on the host: the app's environment unchanged, stdin from /dev/null, a
// session of its own. Never for an agent's command (those run sandboxed only).
rt::Task<Result<ShellRunResult>> run_host_shell(std::vector<std::string> argv, std::filesystem::path cwd,
                                                std::uint64_t timeout_ms, std::size_t limit);

// Whether bubblewrap can run here: its path, or why not. The first call probes it, off
// the I/O threads.
rt::Task<Result<std::filesystem::path>> sandbox_availability();

// The error of a command refused because bubblewrap cannot run here (`why`).
std::string sandbox_unavailable_error(std::string_view why);

// The command inside bubblewrap with `spec` applied, its stderr ending with the spec's
// notices. Where bwrap cannot run, the command is not run and the error says why.
rt::Task<Result<ShellRunResult>> run_sandboxed_command(std::vector<std::string> argv, std::filesystem::path cwd,
                                                       tools::SandboxSpec spec, std::uint64_t timeout_ms,
                                                       std::size_t limit);
// The same with the answer of the bwrap probe given (the path of bwrap, or why not).
rt::Task<Result<ShellRunResult>> run_sandboxed_command(std::vector<std::string> argv, std::filesystem::path cwd,
                                                       tools::SandboxSpec spec, std::uint64_t timeout_ms,
                                                       std::size_t limit, Result<std::filesystem::path> bwrap);

}  // namespace vexa::assistant::sandbox
