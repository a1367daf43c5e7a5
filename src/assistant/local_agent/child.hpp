#pragma once
// A CLI agent child: started in its own process group, its stderr drained into a tail by a
// task of its own before anything is written to it, and its whole group killed and reaped
// whenever the handle goes, whatever way the turn ended.
//
// What the runner waits for (the next stdout line, a delivery tick, the run's
// cancellation) arrives as events on one channel filled by small tasks, so the runner
// never cancels a read and no line is lost to a race.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "assistant/local_agent/records.hpp"
#include "platform/process_io.hpp"
#include "util/cancel.hpp"
#include "util/task.hpp"

namespace vexa::assistant::local_agent {

// Reads a child's stderr line by line until it ends: each line logged as a warning with the
// label and kept in `tail`; `done` is set at the end.
rt::Task<void> read_cli_stderr(platform::Pipe pipe, std::shared_ptr<StderrTail> tail,
                               std::shared_ptr<std::atomic<bool>> done, std::string label, std::string run_id);
// Gives a reader up to a second to take the last lines of an ended child.
rt::Task<void> settle_cli_stderr(const std::atomic<bool>& done);

struct CliEvent {
  // Written and WriteFailed end the write started by `start_write`.
  enum class Kind { Line, End, Error, Tick, Cancelled, Written, WriteFailed };
  Kind kind = Kind::End;
  std::string text;  // the line without its line feed, or the error text
};

class CliChild {
 public:
  struct Channel;
  struct Input;

  // Starts `command` with piped streams and begins draining stderr (log label, run id).
  static Result<std::unique_ptr<CliChild>> start(platform::Command command, std::string label, std::string run_id);
  // The streams piped and the group killed with the handle, as `start` has them.
  static void prepare(platform::Command& command);
  // Takes a child started from a prepared command; `keep` (what the child runs inside of)
  // goes only after the child's group was killed. A `walled` child is bubblewrap, which
  // exits with 128 + the number of a signal that ended the agent: `wait` reports the
  // signal.
  static Result<std::unique_ptr<CliChild>> adopt(platform::Process process, std::shared_ptr<void> keep,
                                                 std::string label, std::string run_id, bool walled = false);
  ~CliChild();
  CliChild(const CliChild&) = delete;
  CliChild& operator=(const CliChild&) = delete;

  bool has_stdin() const;
  bool has_stdout() const { return stdout_.has_value(); }
  // Writes every byte; an error when there is no stdin, the child closed it, another
  // write is under way, or the run was cancelled or the child killed meanwhile.
  rt::Task<Status> write(std::string bytes);
  // Writes on a task of its own, so that the runner goes on reading the child's output
  // and sees the run's cancellation, which ends the write; its end comes as an event.
  // The events must have started.
  void start_write(std::string bytes);
  // Closes stdin, or, while a write is under way, once it ends.
  void close_stdin();

  // Starts the events: stdout lines (a child that exited while something it left behind
  // holds the pipe gets two seconds for its last output, then its group is killed and the
  // output ends), the run's cancellation, and ticks every `tick` when given.
  void start_events(CancellationToken cancel, std::optional<std::chrono::steady_clock::duration> tick);
  rt::Task<CliEvent> next_event();
  rt::Task<platform::ExitStatus> wait();
  // Ends the child's group now and waits for the child.
  rt::Task<void> kill();

  // Gives the stderr reader up to a second to take the last lines of an ended child.
  rt::Task<void> settle_stderr();
  const StderrTail& stderr_tail() const { return *tail_; }

 private:
  CliChild() = default;
  std::shared_ptr<platform::Process> process_;
  std::shared_ptr<void> keep_;
  bool walled_ = false;
  std::shared_ptr<Input> stdin_;
  std::optional<platform::Pipe> stdout_;  // until the events start
  // Ends a write under way: cancelled with the run, on kill and when the handle goes.
  CancellationToken stop_writes_;
  std::uint64_t cancel_sub_ = 0;
  CancellationToken cancel_;
  std::shared_ptr<StderrTail> tail_ = std::make_shared<StderrTail>();
  std::shared_ptr<std::atomic<bool>> stderr_done_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<Channel> channel_;
  std::shared_ptr<std::atomic<bool>> tick_queued_ = std::make_shared<std::atomic<bool>>(false);
  CancellationToken done_;
};

}  // namespace vexa::assistant::local_agent
