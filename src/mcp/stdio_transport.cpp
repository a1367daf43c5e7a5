/*
 * Carries a session over a child process, one JSON message per line. start takes the pipes and
 * launches two coroutines: read_loop splits standard output into lines and dispatches them to the
 * session, and log_stderr drains standard error into the log and the tail. send writes to standard
 * input on the strand, one message at a time. After start, the pipes, the child handle and ended_
 * are touched on that strand, so they need no mutex. End of output, a read error or an oversized
 * line leads read_loop to report the close and shut everything down.
 */
#include <algorithm>
#include <array>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "json/bounded.hpp"
#include "mcp/stderr_tail.hpp"
#include "mcp/transports.hpp"
#include "platform/process_io.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vexa::mcp::detail {
namespace asio = boost::asio;

namespace {

// A line longer than this is not a message any server sends; it ends the connection.
constexpr std::size_t kMaxLine = std::size_t{64} << 20;

class StdioTransport final : public Transport, public std::enable_shared_from_this<StdioTransport> {
 public:
  StdioTransport(rt::Executor ex, platform::Process child, std::string server_id, std::shared_ptr<StderrTail> tail)
      : strand_(asio::make_strand(ex)),
        child_(std::move(child)),
        server_id_(std::move(server_id)),
        tail_(std::move(tail)) {}

  void start(std::weak_ptr<Session> session) override {
    session_ = std::move(session);
    in_ = platform::take_stdin(child_, strand_);
    out_ = platform::take_stdout(child_, strand_);
    // Standard error is read on the plain executor, not the strand, and has to be drained even if
    // nobody wants it: a child blocks once that pipe is full.
    if (auto err = platform::take_stderr(child_, ex())) {
      auto pipe = std::make_shared<platform::Pipe>(std::move(*err));
      rt::spawn_detached(ex(), log_stderr(pipe, server_id_, tail_), "mcp stdio stderr");
    } else if (tail_) {
      // With no stream to read, the tail is ended here so that whoever waits for its end is not
      // left waiting.
      tail_->end();
    }
    // The coroutine owns a reference to the transport, which therefore lives until reading has
    // ended; the session is held weakly, so the two do not keep each other alive.
    rt::spawn_detached(strand_, read_loop(shared_from_this()), "mcp stdio reader");
  }

  rt::Task<Status> send(const json& message, const json*) override {
    // Without an indent the dump is a single line, and newlines inside strings are escaped, so the
    // one added below is the only raw one. The replace handler substitutes invalid UTF-8 where the
    // default would throw.
    std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace);
    line += '\n';
    auto self = shared_from_this();
    // A coroutine lambda reads its captures from the closure object, so job must outlive the
    // coroutine it starts.
    auto job = [self, line = std::move(line)]() -> rt::Task<Status> {
      if (!self->in_ || self->ended_) co_return fail(ErrorKind::Other, "Transport closed");
      auto guard = co_await self->write_lock_.lock();
      // Checked again because shut may have run while this waited for the lock. The lock keeps two
      // messages from mixing on the pipe.
      if (self->ended_) co_return fail(ErrorKind::Other, "Transport closed");
      auto st = co_await platform::write_all(*self->in_, line);
      if (!st) co_return fail(ErrorKind::Other, fmt::format("Failed to write to MCP server: {}", st.error()));
      co_return Status{};
    };
    co_return co_await rt::run_on(strand_, job());
  }

  void close() override {
    auto self = shared_from_this();
    // close may be called from any thread, so the work is posted to the strand; self keeps the
    // transport alive until it runs.
    asio::post(strand_, [self] { self->shut(); });
  }

 private:
  rt::Executor ex() { return strand_.get_inner_executor(); }

  void shut() {
    ended_ = true;
    boost::system::error_code ec;
    // Closed, not destroyed: a write in flight still refers to the descriptor and ends
    // with an error once it steps again.
    if (in_) in_->close(ec);
    if (out_) out_->close(ec);
    // Releasing the handle kills the child's group and reaps it.
    child_ = platform::Process();
  }

  static rt::Task<void> read_loop(std::shared_ptr<StdioTransport> self) {
    std::array<char, 65536> buffer;
    std::string pending;
    std::size_t scanned = 0;  // bytes of `pending` known to hold no line end
    std::string reason = "Transport closed";
    try {
      while (self->out_ && !self->ended_) {
        auto n = co_await platform::read_some(*self->out_, buffer);
        if (!n) {
          reason = fmt::format("Failed to read from MCP server: {}", n.error());
          break;
        }
        if (*n == 0) break;
        pending.append(buffer.data(), *n);
        std::size_t start = 0;
        // Resumes where the last search stopped. With abc pending, scanned is 3; after d, a
        // newline and { arrive, the search starts at 3, finds the newline at 4 and yields abcd.
        // The 5 used bytes are then erased, leaving { and scanned at 1. The views point into
        // pending, so it must not change before this loop ends.
        for (std::size_t nl; (nl = pending.find('\n', std::max(start, scanned))) != std::string::npos; start = nl + 1) {
          std::string_view line(pending.data() + start, nl - start);
          if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
          if (trim_white_space(line).empty()) continue;
          co_await self->dispatch(line);
        }
        pending.erase(0, start);
        scanned = pending.size();
        // Measured after complete lines are removed, so only an unfinished line counts towards the
        // limit.
        if (pending.size() > kMaxLine) {
          reason = "MCP server sent a message larger than 64 MiB";
          break;
        }
      }
    } catch (const boost::system::system_error&) {
      // closed under the read
    }
    // Set before the session is told, so sends still queued fail instead of writing. on_closed
    // asks for a close as well, but the session may be gone, hence the direct shut; running it
    // twice does no harm.
    self->ended_ = true;
    if (auto s = self->session_.lock()) s->on_closed(reason);
    self->shut();
  }

  rt::Task<void> dispatch(std::string_view line) {
    auto session = session_.lock();
    if (!session) co_return;
    auto message = vexa::json::parse_outline(line);
    if (!message) co_return session->on_invalid(line, "not JSON: " + message.error().text);
    co_await session->deliver(std::move(message->value), message->cut, message->replaced);
  }

  // Every line is read and dropped whether or not debug logging is on; the tail keeps the
  // last one.
  static rt::Task<void> log_stderr(std::shared_ptr<platform::Pipe> pipe, std::string server_id,
                                   std::shared_ptr<StderrTail> tail) {
    std::array<char, 8192> buffer;
    std::string pending;
    // Ends the tail on every way out: end of stream, read error or exception.
    struct EndsTail {
      StderrTail* tail;
      ~EndsTail() {
        if (tail) tail->end();
      }
    } ends{tail.get()};
    try {
      for (;;) {
        auto n = co_await platform::read_some(*pipe, buffer);
        if (!n) {
          log::warn(kClientLog, "Failed reading MCP stdio server stderr server_id={} error={}", server_id, n.error());
          co_return;
        }
        if (*n == 0) break;
        if (tail) tail->feed(std::string_view(buffer.data(), *n));
        pending.append(buffer.data(), *n);
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
          log::debug(kClientLog, "MCP stdio server stderr server_id={} line={}", server_id,
                     sanitize_utf8(std::string_view(pending).substr(start, nl - start)));
        pending.erase(0, start);
        // Output without line ends is logged in pieces past 64 KiB, which keeps the buffer from
        // growing without bound.
        if (pending.size() > 65536) {
          log::debug(kClientLog, "MCP stdio server stderr server_id={} line={}", server_id, sanitize_utf8(pending));
          pending.clear();
        }
      }
      if (!pending.empty())
        log::debug(kClientLog, "MCP stdio server stderr server_id={} line={}", server_id, sanitize_utf8(pending));
    } catch (const boost::system::system_error&) {
    }
  }

  asio::strand<rt::Executor> strand_;
  platform::Process child_;
  std::string server_id_;
  std::shared_ptr<StderrTail> tail_;
  std::weak_ptr<Session> session_;
  // Empty until start. Without in_ a send fails as closed; without out_ read_loop skips reading
  // and reports the close straight away.
  std::optional<platform::Pipe> in_;
  std::optional<platform::Pipe> out_;
  rt::AsyncMutex write_lock_;
  bool ended_ = false;
};

}  // namespace

std::shared_ptr<Transport> stdio_transport(rt::Executor ex, platform::Process child, std::string server_id,
                                           std::shared_ptr<StderrTail> tail) {
  return std::make_shared<StdioTransport>(std::move(ex), std::move(child), std::move(server_id), std::move(tail));
}

}  // namespace vexa::mcp::detail
