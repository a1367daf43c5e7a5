#pragma once
// One connection to a `codex app-server` child: JSON-RPC values one per line over its
// standard streams. The child runs in its own process group; releasing the client or
// stopping it ends the whole group.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <nlohmann/json.hpp>

#include "platform/process_io.hpp"
#include "util/cancel.hpp"
#include "util/result.hpp"
#include "util/task.hpp"

namespace vexa::assistant::codex_app_server {

using json = nlohmann::json;
// What the reader hands the turn: the child's values, then none once its output ended
// (values still buffered are delivered first, which closing the channel would not do).
using Incoming = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<json>)>;

// Closes the channel when the client goes, so a reader waiting to hand over a value ends.
struct IncomingHandle {
  std::shared_ptr<Incoming> channel;
  IncomingHandle() = default;
  explicit IncomingHandle(std::shared_ptr<Incoming> c) : channel(std::move(c)) {}
  IncomingHandle(IncomingHandle&& o) noexcept = default;
  IncomingHandle& operator=(IncomingHandle&& o) noexcept {
    if (this != &o) {
      reset();
      channel = std::move(o.channel);
    }
    return *this;
  }
  ~IncomingHandle() { reset(); }
  void reset() {
    if (channel) channel->close();
    channel.reset();
  }
};

inline constexpr std::chrono::seconds kHandshakeLimit{30};

struct CodexAppServerClient {
  platform::Process child;
  std::optional<platform::Pipe> stdin_pipe;
  std::optional<platform::Pipe> stderr_pipe;  // for the caller to drain
  IncomingHandle incoming;
  bool ended = false;          // the child's output has ended
  std::shared_ptr<void> keep;  // what the child runs inside of
};

// Starts `command` with "app-server" appended, all three streams piped.
Result<CodexAppServerClient> spawn_codex_app_server(boost::asio::any_io_executor ex, platform::Command command);
// `command` made ready for that (the argument appended, the streams piped), for a caller
// that starts it itself, and the connection to the child it started.
void prepare_codex_app_server(platform::Command& command);
Result<CodexAppServerClient> connect_codex_app_server(boost::asio::any_io_executor ex, platform::Process child);

// The next value the child wrote; none once its output has ended, at once and from then on.
rt::Task<std::optional<json>> receive_codex_message(CodexAppServerClient& client);

// Writes one compact value and a line feed.
rt::Task<Status> send_codex_message(CodexAppServerClient& client, const json& message);

struct HandshakeOutcome {
  enum class Kind { Answered, Cancelled, Failed } kind = Kind::Failed;
  json result;        // Answered: the "result" member (null when absent)
  std::string error;  // Failed
};

// Sends `request` and waits for the answer carrying its id, answering the child's own
// requests meanwhile and dropping everything else. The limit is not renewed by traffic.
rt::Task<HandshakeOutcome> codex_app_server_handshake(CodexAppServerClient& client, json request,
                                                      CancellationToken cancel,
                                                      std::chrono::steady_clock::duration limit = kHandshakeLimit);

// The opening exchanges: `initialize` (id 1), the `initialized` notification once it is
// answered, then `thread_request` (`thread/start` or `thread/resume`), each request with
// a limit of its own. The outcome of the first that did not go through, else the thread
// request's answer.
rt::Task<HandshakeOutcome> open_codex_thread(CodexAppServerClient& client, json thread_request,
                                             CancellationToken cancel,
                                             std::chrono::steady_clock::duration limit = kHandshakeLimit);

// Ends the child's process group and reaps the child.
rt::Task<void> stop_codex_app_server(CodexAppServerClient& client);

}  // namespace vexa::assistant::codex_app_server
