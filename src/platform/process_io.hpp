#pragma once
// The async side of child processes: pipes as Asio stream descriptors, awaiting the exit,
// stopping the group, and running a program to completion from a coroutine.
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/process.hpp"
#include "util/cancel.hpp"
#include "util/task.hpp"

namespace vexa::platform {

using Pipe = boost::asio::posix::stream_descriptor;

// Our end of a piped stream, bound to `ex`; none when it was not piped or is already taken.
// Closing (or dropping) the stdin pipe is how the child sees the end of its input.
std::optional<Pipe> take_stdin(Process& process, boost::asio::any_io_executor ex);
std::optional<Pipe> take_stdout(Process& process, boost::asio::any_io_executor ex);
std::optional<Pipe> take_stderr(Process& process, boost::asio::any_io_executor ex);

// Reads what is there, at most `buffer.size()` bytes; 0 is the end of the stream.
rt::Task<Result<std::size_t>> read_some(Pipe& pipe, std::span<char> buffer);
// Writes every byte; a child that closed its input gives "Broken pipe".
rt::Task<Status> write_all(Pipe& pipe, std::string_view data);

rt::Task<ExitStatus> wait(Process& process);
// SIGTERM to the group, up to `grace` for the child to end, then SIGKILL to the group, so
// nothing that stayed in the group survives.
rt::Task<ExitStatus> kill_group(Process& process, std::chrono::milliseconds grace);

// run_to_completion for coroutines. Dropping the call kills the child's group.
rt::Task<Result<RunOutput>> run_collect(Command command, RunOptions options = {}, CancellationToken token = {});

}  // namespace vexa::platform
