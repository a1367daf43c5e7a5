/*
 * Runs child processes from coroutines by turning pipe data, the child's exit and cancellation
 * into things a coroutine can await. In run_collect the child is spawned, then both pipes are
 * drained while its exit is awaited, all raced against a time limit and the token. If either of
 * those wins, kill_group stops the child and the same Capture objects are drained again for what
 * is left. run_to_completion drives that coroutine on an io_context of its own and blocks until it
 * ends.
 */
#include "platform/process_io.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cstdint>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "util/runtime.hpp"

namespace vexa::platform {
namespace asio = boost::asio;

namespace {

// The returned Pipe owns `fd` and closes it when destroyed.
std::optional<Pipe> pipe_of(int fd, rt::Executor ex) {
  if (fd < 0) return std::nullopt;
  return Pipe(ex, fd);
}

// Completes when the token is cancelled. The token's callback only touches an eventfd it
// co-owns, so a cancel racing the end of the wait can never reach a finished io_context.
rt::Task<void> wait_token(CancellationToken token) {
  if (token.is_cancelled()) co_return;
  struct Event {
    int fd = -1;
    ~Event() {
      if (fd >= 0) ::close(fd);
    }
  };
  auto event = std::make_shared<Event>();
  event->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Without an eventfd the wait falls back to the runtime's own cancellation wait.
  if (event->fd < 0) {
    co_await rt::wait_cancelled(token);
    co_return;
  }
  // A duplicate, because the Pipe closes its descriptor while Event closes the original, which the
  // callback may still be writing to.
  Pipe readable(co_await asio::this_coro::executor, ::fcntl(event->fd, F_DUPFD_CLOEXEC, 3));
  auto id = token.on_cancel([event] {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(event->fd, &one, sizeof one);
  });
  // Unsubscribes on every way out, including an exception from the wait below.
  struct Unsubscribe {
    CancellationToken token;
    std::uint64_t id;
    ~Unsubscribe() { token.unsubscribe(id); }
  } unsubscribe{token, id};
  co_await readable.async_wait(Pipe::wait_read, asio::use_awaitable);
}

// Lives outside the coroutine that fills it, so bytes read before a timeout or cancel are kept and
// a second drain carries on from there. `ended` stops that drain from reading a finished stream
// again.
struct Capture {
  Pipe* pipe;
  const char* name;
  std::optional<std::size_t> limit;
  std::string bytes;
  bool truncated = false;
  bool ended = false;
};

// Goes on reading past the limit, since a child whose pipe is full would block and never exit.
rt::Task<Status> drain(Capture& c) {
  std::array<char, 8192> buffer;
  while (!c.ended) {
    auto n = co_await read_some(*c.pipe, buffer);
    if (!n) co_return fail(ErrorKind::Other, fmt::format("Failed to read {}: {}", c.name, n.error()));
    if (*n == 0) {
      c.ended = true;
      break;
    }
    // With a limit of 10000 and two reads of 8192, the first sees room for 10000 and is kept
    // whole; the second has room for 1808, keeps that much and marks the capture truncated. Output
    // of exactly the limit is not marked.
    std::size_t room = c.limit ? *c.limit - std::min(*c.limit, c.bytes.size()) : *n;
    if (room < *n) c.truncated = true;
    c.bytes.append(buffer.data(), std::min(room, *n));
  }
  co_return Status{};
}

rt::Task<void> drain_both(Capture& out, Capture& err) { (void)co_await rt::all_of(drain(out), drain(err)); }

// The exit alone is not enough, as output may still sit in the pipes; a descendant holding them
// open keeps this waiting after the child has ended.
rt::Task<Result<ExitStatus>> collect(Process& child, Capture& out, Capture& err) {
  auto r = co_await rt::all_of(drain(out), drain(err), wait(child));
  if (!std::get<0>(r)) co_return fail(std::get<0>(r).error());
  if (!std::get<1>(r)) co_return fail(std::get<1>(r).error());
  co_return std::get<2>(r);
}

}  // namespace

std::optional<Pipe> take_stdin(Process& process, rt::Executor ex) { return pipe_of(process.take_stdin_fd(), ex); }
std::optional<Pipe> take_stdout(Process& process, rt::Executor ex) { return pipe_of(process.take_stdout_fd(), ex); }
std::optional<Pipe> take_stderr(Process& process, rt::Executor ex) { return pipe_of(process.take_stderr_fd(), ex); }

rt::Task<Result<std::size_t>> read_some(Pipe& pipe, std::span<char> buffer) {
  auto [ec, n] =
      co_await pipe.async_read_some(asio::buffer(buffer.data(), buffer.size()), asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return std::size_t{0};
  // Thrown, not returned, so that a cancelled read unwinds the coroutine instead of passing for a
  // read failure.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return fail(ErrorKind::Other, ec.message());
  co_return n;
}

rt::Task<Status> write_all(Pipe& pipe, std::string_view data) {
  auto [ec, n] =
      co_await asio::async_write(pipe, asio::buffer(data.data(), data.size()), asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return fail(ErrorKind::Other, ec.message());
  co_return Status{};
}

rt::Task<ExitStatus> wait(Process& process) {
  if (process.pid() <= 0) co_return ExitStatus{};
  if (auto s = process.try_wait()) co_return *s;
  auto ex = co_await asio::this_coro::executor;
  // Duplicated because the Pipe closes what it is given, while `process` keeps its own pidfd.
  int fd = process.pidfd() >= 0 ? ::fcntl(process.pidfd(), F_DUPFD_CLOEXEC, 3) : -1;
  if (fd >= 0) {
    Pipe exited(ex, fd);
    co_await exited.async_wait(Pipe::wait_read, asio::use_awaitable);
    // Readable but no status: someone else reaped it.
    co_return process.try_wait().value_or(ExitStatus{});
  }
  // With no pidfd to wait on, the exit is polled for every 20 ms.
  asio::steady_timer tick(ex);
  for (;;) {
    tick.expires_after(std::chrono::milliseconds(20));
    co_await tick.async_wait(asio::use_awaitable);
    if (auto s = process.try_wait()) co_return *s;
  }
}

rt::Task<ExitStatus> kill_group(Process& process, std::chrono::milliseconds grace) {
  process.signal_group(SIGTERM);
  auto status = co_await rt::with_timeout(wait(process), grace);
  // Sent even when the child ended within the grace, because others in its group may have ignored
  // SIGTERM.
  process.signal_group(SIGKILL);
  if (status) co_return *status;
  co_return co_await wait(process);
}

rt::Task<Result<RunOutput>> run_collect(Command command, RunOptions options, CancellationToken token) {
  RunOutput result;
  if (token.is_cancelled()) {
    result.end = RunOutput::End::cancelled;
    co_return result;
  }
  // Both pipes are dereferenced unchecked below, so the caller's modes are overridden here.
  command.stdout_mode = Stdio::piped;
  command.stderr_mode = Stdio::piped;
  auto child = spawn(command);
  if (!child) co_return fail(child.error());
  child->close_stdin();
  auto ex = co_await asio::this_coro::executor;
  auto out_pipe = take_stdout(*child, ex);
  auto err_pipe = take_stderr(*child, ex);
  Capture out{&*out_pipe, "stdout", options.max_stdout_bytes};
  Capture err{&*err_pipe, "stderr", options.max_stderr_bytes};

  // No timeout becomes 365 days, so the same three-way race serves both cases.
  auto limit = options.timeout ? std::chrono::steady_clock::duration(*options.timeout)
                               : std::chrono::steady_clock::duration(std::chrono::hours(24 * 365));
  // The argument order gives the index tested below: 0 finished, 1 time limit, 2 token.
  auto first = co_await rt::first_of(collect(*child, out, err), rt::sleep_for(limit), wait_token(token));
  if (first.index() == 0) {
    auto& collected = std::get<0>(first);
    if (!collected) co_return fail(collected.error());
    result.status = *collected;
  } else {
    result.end = first.index() == 1 ? RunOutput::End::timed_out : RunOutput::End::cancelled;
    result.status = co_await kill_group(*child, options.kill_grace);
    // What is still in the pipes; a descendant that left the group could hold them open.
    (void)co_await rt::first_of(drain_both(out, err), rt::sleep_for(std::chrono::milliseconds(500)));
  }
  result.stdout_bytes = std::move(out.bytes);
  result.stderr_bytes = std::move(err.bytes);
  result.stdout_truncated = out.truncated;
  result.stderr_truncated = err.truncated;
  co_return result;
}

Result<RunOutput> run_to_completion(Command command, RunOptions options, CancellationToken token) {
  asio::io_context io(1);
  std::optional<Result<RunOutput>> result;
  // The handler may capture `result` by reference because io.run() returns only after the
  // coroutine's work is done, within this frame.
  asio::co_spawn(io, run_collect(std::move(command), options, std::move(token)),
                 [&](std::exception_ptr e, Result<RunOutput> r) {
                   if (!e) {
                     result = std::move(r);
                     return;
                   }
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     result = fail(ErrorKind::Other, ex.what());
                   } catch (...) {
                     result = fail(ErrorKind::Other, "Running the program failed");
                   }
                 });
  io.run();
  if (!result) return fail(ErrorKind::Other, "Running the program failed");
  return std::move(*result);
}

}  // namespace vexa::platform
