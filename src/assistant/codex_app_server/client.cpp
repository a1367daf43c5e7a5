#include "assistant/codex_app_server/client.hpp"

#include <array>

#include <fmt/format.h>

#include "assistant/codex_app_server/messages.hpp"
#include "json/bounded.hpp"
#include "mcp/jsonrpc.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::codex_app_server {

namespace asio = boost::asio;
namespace rpc = mcp::jsonrpc;

namespace {

constexpr std::string_view kLog = "vexa_lib::assistant::codex_app_server";
// Values wait here while the turn is busy; the reader stops only at this many.
constexpr std::size_t kIncomingCapacity = 1u << 16;
// No message of the app-server comes near this; a longer line ends the connection.
constexpr std::size_t kMaxLine = std::size_t{64} << 20;

// False when the reader is to stop (text that is no UTF-8, or nobody receives any more).
rt::Task<bool> deliver_line(Incoming& incoming, std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!is_valid_utf8(line)) co_return false;
  if (trim_white_space(line).empty()) co_return true;
  auto value = vexa::json::parse_bounded(line);
  if (!value) {
    log::warn(kLog, "codex app-server: unparseable JSON line error={} line={}", value.error(), line);
    co_return true;
  }
  std::optional<json> item(std::move(*value));
  auto [ec] =
      co_await incoming.async_send(boost::system::error_code{}, std::move(item), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

rt::Task<void> read_codex_stdout(platform::Pipe out, std::shared_ptr<Incoming> incoming) {
  std::array<char, 8192> buffer{};
  std::string pending;
  std::size_t scanned = 0;  // bytes of `pending` known to hold no line end
  for (bool going = true; going;) {
    auto n = co_await platform::read_some(out, buffer);
    if (!n || *n == 0) break;
    pending.append(buffer.data(), *n);
    for (std::size_t nl; going && (nl = pending.find('\n', scanned)) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      scanned = 0;
      going = co_await deliver_line(*incoming, std::move(line));
    }
    scanned = pending.size();
    if (going && pending.size() > kMaxLine) {
      log::warn(kLog, "codex app-server: a line longer than 64 MiB; connection ended");
      going = false;
    }
  }
  if (!incoming->try_send(boost::system::error_code{}, std::nullopt)) incoming->close();
}

}  // namespace

void prepare_codex_app_server(platform::Command& command) {
  command.argv.push_back("app-server");
  command.stdin_mode = platform::Stdio::piped;
  command.stdout_mode = platform::Stdio::piped;
  command.stderr_mode = platform::Stdio::piped;
  command.kill_on_drop = true;
}

Result<CodexAppServerClient> spawn_codex_app_server(asio::any_io_executor ex, platform::Command command) {
  prepare_codex_app_server(command);
  auto child = platform::spawn(command);
  if (!child)
    return fail(
        ErrorKind::Other,
        fmt::format("Failed to launch `codex app-server`: {}. Is Codex CLI installed and on PATH?", child.error()));
  return connect_codex_app_server(ex, std::move(*child));
}

Result<CodexAppServerClient> connect_codex_app_server(asio::any_io_executor ex, platform::Process child) {
  CodexAppServerClient client{std::move(child), std::nullopt, std::nullopt, {}, false, nullptr};
  client.stdin_pipe = platform::take_stdin(client.child, ex);
  if (!client.stdin_pipe) return fail(ErrorKind::Other, "codex app-server stdin was not captured");
  auto out = platform::take_stdout(client.child, ex);
  if (!out) return fail(ErrorKind::Other, "codex app-server stdout was not captured");
  client.stderr_pipe = platform::take_stderr(client.child, ex);
  client.incoming = IncomingHandle(std::make_shared<Incoming>(ex, kIncomingCapacity));
  rt::spawn_detached(ex, read_codex_stdout(std::move(*out), client.incoming.channel), "codex app-server reader");
  return client;
}

rt::Task<std::optional<json>> receive_codex_message(CodexAppServerClient& client) {
  if (client.ended || !client.incoming.channel) co_return std::nullopt;
  auto [ec, value] = co_await client.incoming.channel->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) co_return std::nullopt;  // a race this wait lost
  if (ec || !value) {
    client.ended = true;
    co_return std::nullopt;
  }
  co_return std::move(value);
}

rt::Task<Status> send_codex_message(CodexAppServerClient& client, const json& message) {
  std::string line;
  try {
    line = message.dump() + "\n";
  } catch (const std::exception& e) {
    co_return fail(ErrorKind::Other, e.what());
  }
  if (!client.stdin_pipe) co_return fail(ErrorKind::Other, "codex app-server stdin write failed: stdin is closed");
  auto st = co_await platform::write_all(*client.stdin_pipe, line);
  if (!st) co_return fail("codex app-server stdin write failed: " + st.error());
  co_return Status{};
}

rt::Task<HandshakeOutcome> codex_app_server_handshake(CodexAppServerClient& client, json request,
                                                      CancellationToken cancel,
                                                      std::chrono::steady_clock::duration limit) {
  auto expected = rpc::integer_id(request);
  auto deadline = std::chrono::steady_clock::now() + limit;
  if (auto st = co_await send_codex_message(client, request); !st)
    co_return HandshakeOutcome{HandshakeOutcome::Kind::Failed, nullptr, st.error().text};
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    timer.expires_at(deadline);
    auto r = co_await rt::first_of(receive_codex_message(client), timer.async_wait(asio::use_awaitable),
                                   rt::wait_cancelled(cancel));
    if (r.index() == 2) co_return HandshakeOutcome{HandshakeOutcome::Kind::Cancelled, nullptr, {}};
    if (r.index() == 1)
      co_return HandshakeOutcome{HandshakeOutcome::Kind::Failed, nullptr,
                                 fmt::format("codex app-server did not answer the handshake within {}s",
                                             std::chrono::duration_cast<std::chrono::seconds>(limit).count())};
    auto value = std::get<0>(std::move(r));
    if (!value)
      co_return HandshakeOutcome{HandshakeOutcome::Kind::Failed, nullptr,
                                 "codex app-server closed the connection during handshake"};
    switch (rpc::classify(*value)) {
      case rpc::Kind::Request: {
        auto answer = answer_codex_server_request((*value)["id"], rpc::method_of(*value));
        (void)co_await send_codex_message(client, answer);
      } break;
      case rpc::Kind::Response:
        if (rpc::integer_id(*value) != expected) break;
        if (auto e = value->find("error"); e != value->end()) {
          std::string text = "codex app-server request failed";
          if (e->is_object())
            if (auto m = e->find("message"); m != e->end() && m->is_string()) text = m->get<std::string>();
          co_return HandshakeOutcome{HandshakeOutcome::Kind::Failed, nullptr, std::move(text)};
        }
        co_return HandshakeOutcome{HandshakeOutcome::Kind::Answered, value->value("result", json()), {}};
      default: break;
    }
  }
}

rt::Task<HandshakeOutcome> open_codex_thread(CodexAppServerClient& client, json thread_request,
                                             CancellationToken cancel, std::chrono::steady_clock::duration limit) {
  auto init = co_await codex_app_server_handshake(client, codex_initialize_params(1), cancel, limit);
  if (init.kind != HandshakeOutcome::Kind::Answered) co_return init;
  if (auto st = co_await send_codex_message(client, codex_initialized_notification()); !st)
    co_return HandshakeOutcome{HandshakeOutcome::Kind::Failed, nullptr, st.error().text};
  co_return co_await codex_app_server_handshake(client, std::move(thread_request), std::move(cancel), limit);
}

rt::Task<void> stop_codex_app_server(CodexAppServerClient& client) {
  // The end of its input is the app-server's own way to shut down: it reads what was
  // written before (a last turn/interrupt), finishes its writes and exits. Inside the wall
  // a signal ends the sandbox at once, so it is the only clean stop the child gets.
  client.stdin_pipe.reset();
  (void)co_await rt::with_timeout(platform::wait(client.child), std::chrono::seconds(2));
  (void)co_await platform::kill_group(client.child, std::chrono::milliseconds(1000));
}

}  // namespace vexa::assistant::codex_app_server
