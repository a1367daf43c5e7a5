/*
 * Runs a command-line child and turns its output into one stream of events. `adopt` takes the
 * child's pipes and hands stderr to a detached reader at once; `start_events` later hands stdout
 * to another, which sends lines into a bounded channel drained by `next_event`. Ticks,
 * cancellation and the outcome of background writes enter the same channel, so the consumer waits
 * in one place. The detached tasks share ownership of what they touch and may outlive the handle,
 * whose destructor cancels, closes and kills in a fixed order. `start_events` must come before
 * `start_write` and `next_event`, which use the channel unchecked.
 */
#include "assistant/local_agent/child.hpp"

#include <signal.h>

#include <array>
#include <mutex>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::local_agent {

namespace asio = boost::asio;

struct CliChild::Channel {
  // Up to 256 events wait here. Beyond that `async_send` suspends the sender until the consumer
  // catches up, which slows a chatty child instead of buffering without end, while `try_send`
  // gives up at once.
  explicit Channel(asio::any_io_executor ex) : ch(ex, 256) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, CliEvent)> ch;
};

// The child's stdin, shared with a write under way, which keeps the descriptor open until
// it ends; only one write at a time, and a close asked for meanwhile waits for it.
struct CliChild::Input {
  std::mutex mutex;
  std::shared_ptr<platform::Pipe> pipe;
  bool writing = false;
  bool close_after = false;

  // The pipe for a new write, marked busy; none when closed or busy.
  std::shared_ptr<platform::Pipe> begin() {
    std::lock_guard lock(mutex);
    // The test and the flag change under one lock, so two callers cannot both get the pipe. Null
    // covers both refusals; callers ask `has_stdin` afterwards to tell them apart.
    if (!pipe || writing) return nullptr;
    writing = true;
    return pipe;
  }
  void end() {
    std::lock_guard lock(mutex);
    writing = false;
    // The descriptor closes when the last reference goes, so a writer moves its own into
    // `write_input` and calls this only after that has ended.
    if (close_after) pipe.reset();
  }
};

rt::Task<void> read_cli_stderr(platform::Pipe pipe, std::shared_ptr<StderrTail> tail,
                               std::shared_ptr<std::atomic<bool>> done, std::string label, std::string run_id) {
  std::array<char, 4096> buf{};
  std::string pending;
  // Cleaning works on whole lines, not on reads, so a multi-byte character split between two reads
  // is joined again before `sanitize_utf8` sees it.
  auto flush_line = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = sanitize_utf8(line);
    log::warn("vexa_lib::assistant::local_agent", "CLI provider stderr run_id={} provider={} stderr={}", run_id, label,
              line);
    tail->push(std::move(line));
  };
  for (;;) {
    auto n = co_await platform::read_some(pipe, buf);
    if (!n || *n == 0) break;
    pending.append(buf.data(), *n);
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      flush_line(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  if (!pending.empty()) flush_line(std::move(pending));
  // Set after the last push, so whoever sees the flag also finds the tail complete.
  done->store(true);
}

rt::Task<void> settle_cli_stderr(const std::atomic<bool>& done) {
  // 100 polls of 10 ms make the second. A flag already set returns without sleeping; when time
  // runs out the caller simply goes on with the tail as it is.
  for (int i = 0; i < 100 && !done.load(); ++i) co_await rt::sleep_for(std::chrono::milliseconds(10));
}

namespace {

rt::Task<bool> send(CliChild::Channel& c, CliEvent::Kind kind, std::string text) {
  CliEvent e{kind, std::move(text)};
  boost::system::error_code none;
  auto [ec] = co_await c.ch.async_send(none, std::move(e), asio::as_tuple(asio::use_awaitable));
  // False means the channel was closed, which the destructor does; the stdout reader takes it as
  // its cue to stop.
  co_return !ec;
}

rt::Task<void> read_cli_stdout(platform::Pipe pipe, std::shared_ptr<platform::Process> process,
                               std::shared_ptr<CliChild::Channel> channel) {
  std::string buffer;
  std::array<char, 8192> buf{};
  // Rebuilt on each pass of the loop, so the two seconds count from the latest read: a leftover
  // process that keeps writing is still heard, one that stays silent is cut off.
  auto exited_then_linger = [&process]() -> rt::Task<void> {
    co_await platform::wait(*process);
    co_await rt::sleep_for(std::chrono::seconds(2));
  };
  for (;;) {
    auto read = platform::read_some(pipe, buf);
    auto exited = exited_then_linger();
    auto r = co_await rt::first_of(std::move(read), std::move(exited));
    if (r.index() == 1) {
      // The child is gone but something it started still holds the pipe.
      process->signal_group(SIGKILL);
      break;
    }
    auto& n = std::get<0>(r);
    // A failed read ends the stream with Error alone; no End follows it.
    if (!n) {
      std::string error = n.error().text;
      co_await send(*channel, CliEvent::Kind::Error, std::move(error));
      co_return;
    }
    if (*n == 0) break;
    buffer.append(buf.data(), *n);
    std::size_t nl, from = 0;
    // With "a\nb\r\nc" in the buffer this sends "a" and "b" and leaves "c" for the next read.
    // Consumed text is erased once after the loop, not per line.
    while ((nl = buffer.find('\n', from)) != std::string::npos) {
      std::string line = buffer.substr(from, nl - from);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      from = nl + 1;
      bool sent = co_await send(*channel, CliEvent::Kind::Line, std::move(line));
      if (!sent) co_return;
    }
    buffer.erase(0, from);
  }
  // Output that stops without a line feed still counts as a line, and goes out before End. The
  // linger cut-off comes through here too.
  if (!buffer.empty()) {
    bool sent = co_await send(*channel, CliEvent::Kind::Line, std::move(buffer));
    if (!sent) co_return;
  }
  co_await send(*channel, CliEvent::Kind::End, std::string());
}

// The pipe and the bytes are held by value, so they live as long as the write does, even when the
// handle closes stdin or goes away meanwhile.
rt::Task<Status> write_input(std::shared_ptr<platform::Pipe> pipe, std::string bytes, CancellationToken stop) {
  auto written = co_await rt::race(platform::write_all(*pipe, bytes), stop);
  if (!written) co_return fail(ErrorKind::Other, "the write was stopped");
  co_return std::move(*written);
}

rt::Task<void> write_in_background(std::shared_ptr<CliChild::Input> input, std::shared_ptr<platform::Pipe> pipe,
                                   std::string bytes, CancellationToken stop,
                                   std::shared_ptr<CliChild::Channel> channel) {
  auto written = co_await write_input(std::move(pipe), std::move(bytes), stop);
  // Freed before the event goes out: a consumer that sees Written may write again at once and must
  // not find the pipe busy.
  input->end();
  // A stopped write has no news for anyone: the run was cancelled or the child is gone.
  if (stop.is_cancelled()) co_return;
  if (written) co_await send(*channel, CliEvent::Kind::Written, std::string());
  else co_await send(*channel, CliEvent::Kind::WriteFailed, std::move(written.error().text));
}

rt::Task<void> tick_cli(std::shared_ptr<CliChild::Channel> channel, std::shared_ptr<std::atomic<bool>> queued,
                        std::chrono::steady_clock::duration period, CancellationToken done) {
  // The first tick comes at once; a tick still waiting holds back the next, so ticks that
  // were missed are not made up in a burst.
  for (;;) {
    if (!queued->exchange(true)) {
      CliEvent tick{CliEvent::Kind::Tick, {}};
      // When the channel is full the flag is lowered again, or no later tick would be sent: only a
      // received tick clears it otherwise.
      if (!channel->ch.try_send(boost::system::error_code{}, std::move(tick))) queued->store(false);
    }
    auto sleep = rt::sleep_for(period);
    bool slept = co_await rt::race_void(std::move(sleep), done);
    if (!slept) co_return;
  }
}

}  // namespace

void CliChild::prepare(platform::Command& command) {
  command.stdin_mode = platform::Stdio::piped;
  command.stdout_mode = platform::Stdio::piped;
  command.stderr_mode = platform::Stdio::piped;
  command.kill_on_drop = true;
}

Result<std::unique_ptr<CliChild>> CliChild::start(platform::Command command, std::string label, std::string run_id) {
  prepare(command);
  auto process = platform::spawn(command);
  if (!process) return std::unexpected(process.error());
  return adopt(std::move(*process), nullptr, std::move(label), std::move(run_id));
}

Result<std::unique_ptr<CliChild>> CliChild::adopt(platform::Process process, std::shared_ptr<void> keep,
                                                  std::string label, std::string run_id, bool walled) {
  std::unique_ptr<CliChild> child(new CliChild());
  child->process_ = std::make_shared<platform::Process>(std::move(process));
  child->keep_ = std::move(keep);
  child->walled_ = walled;
  auto ex = rt::Runtime::current()->executor();
  child->stdin_ = std::make_shared<Input>();
  if (auto in = platform::take_stdin(*child->process_, ex))
    child->stdin_->pipe = std::make_shared<platform::Pipe>(std::move(*in));
  child->stdout_ = platform::take_stdout(*child->process_, ex);
  // Started before anything is written, so a child that fills stderr first cannot stall
  // the prompt.
  if (auto err = platform::take_stderr(*child->process_, ex)) {
    // The flag starts out true, so a child without a stderr pipe settles at once. It is lowered
    // before the reader is spawned, or a quick reader's final `true` could be overwritten.
    child->stderr_done_->store(false);
    rt::spawn_detached(
        ex, read_cli_stderr(std::move(*err), child->tail_, child->stderr_done_, std::move(label), std::move(run_id)),
        "CLI stderr reader");
  }
  return child;
}

CliChild::~CliChild() {
  // The tasks are told to stop and the channel is closed first, so a sender blocked on a full
  // channel wakes up and ends. `keep_` goes last, after the group it surrounds was signalled.
  done_.cancel();
  stop_writes_.cancel();
  if (cancel_sub_) cancel_.unsubscribe(cancel_sub_);
  if (channel_) channel_->ch.close();
  close_stdin();
  stdout_.reset();
  // The child may be gone already, its group not; it is not reaped yet, so the id is ours.
  if (process_) process_->signal_group(SIGKILL);
  keep_.reset();
}

bool CliChild::has_stdin() const {
  std::lock_guard lock(stdin_->mutex);
  return stdin_->pipe != nullptr;
}

void CliChild::close_stdin() {
  std::lock_guard lock(stdin_->mutex);
  if (stdin_->writing) stdin_->close_after = true;
  else stdin_->pipe.reset();
}

rt::Task<Status> CliChild::write(std::string bytes) {
  auto pipe = stdin_->begin();
  if (!pipe) co_return fail(ErrorKind::Other, has_stdin() ? "another write is under way" : "standard input is closed");
  auto written = co_await write_input(std::move(pipe), std::move(bytes), stop_writes_);
  stdin_->end();
  co_return written;
}

void CliChild::start_write(std::string bytes) {
  auto ex = rt::Runtime::current()->executor();
  // The pipe is claimed here and not in the task, so a `close_stdin` right after this call already
  // finds a write under way and waits for it.
  auto pipe = stdin_->begin();
  if (!pipe) {
    std::string error = has_stdin() ? "another write is under way" : "standard input is closed";
    (void)channel_->ch.try_send(boost::system::error_code{}, CliEvent{CliEvent::Kind::WriteFailed, std::move(error)});
    return;
  }
  rt::spawn_detached(ex, write_in_background(stdin_, std::move(pipe), std::move(bytes), stop_writes_, channel_),
                     "CLI input writer");
}

void CliChild::start_events(CancellationToken cancel, std::optional<std::chrono::steady_clock::duration> tick) {
  auto ex = rt::Runtime::current()->executor();
  channel_ = std::make_shared<Channel>(ex);
  if (stdout_) {
    rt::spawn_detached(ex, read_cli_stdout(std::move(*stdout_), process_, channel_), "CLI stdout reader");
    stdout_.reset();
  }
  if (tick) rt::spawn_detached(ex, tick_cli(channel_, tick_queued_, *tick, done_), "CLI delivery tick");
  cancel_ = cancel;
  // A weak reference, so the subscription does not keep the channel alive after the handle is
  // gone.
  std::weak_ptr<Channel> weak = channel_;
  // The event is there to wake a consumer waiting on an empty channel. If the channel is full,
  // `try_send` fails harmlessly: the consumer has something to receive and checks the token
  // itself.
  cancel_sub_ = cancel.on_cancel([weak, stop = stop_writes_] {
    stop.cancel();
    if (auto c = weak.lock())
      (void)c->ch.try_send(boost::system::error_code{}, CliEvent{CliEvent::Kind::Cancelled, {}});
  });
}

rt::Task<CliEvent> CliChild::next_event() {
  if (cancel_.is_cancelled()) co_return CliEvent{CliEvent::Kind::Cancelled, {}};
  auto receive = channel_->ch.async_receive(asio::as_tuple(asio::use_awaitable));
  auto [ec, e] = co_await std::move(receive);
  if (ec) co_return CliEvent{CliEvent::Kind::Error, ec.message()};
  if (e.kind == CliEvent::Kind::Tick) tick_queued_->store(false);
  // Checked again after the wait, so a cancellation overtakes lines still queued; the event just
  // received is dropped.
  if (cancel_.is_cancelled()) co_return CliEvent{CliEvent::Kind::Cancelled, {}};
  co_return e;
}

rt::Task<void> CliChild::settle_stderr() { co_await settle_cli_stderr(*stderr_done_); }

rt::Task<platform::ExitStatus> CliChild::wait() {
  auto status = co_await platform::wait(*process_);
  // For example 137 becomes signal 9 with no exit code. Codes up to 128, or from 128 + NSIG on,
  // stay as they are.
  if (walled_ && status.code && *status.code > 128 && *status.code < 128 + NSIG) {
    status.signal = *status.code - 128;
    status.code.reset();
  }
  co_return status;
}

rt::Task<void> CliChild::kill() {
  stop_writes_.cancel();
  process_->signal_group(SIGKILL);
  co_await platform::wait(*process_);
}

}  // namespace vexa::assistant::local_agent
