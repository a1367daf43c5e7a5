#include "assistant/providers/sse.hpp"

#include <algorithm>
#include <chrono>
#include <deque>

#include <fmt/format.h>

#include "assistant/providers/http_support.hpp"
#include "assistant/providers/transport.hpp"
#include "json/bounded.hpp"
#include "util/http.hpp"
#include "util/log.hpp"
#include "util/sse.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::providers {
namespace {

constexpr std::string_view kLog = "vexa_lib::assistant::providers";

using Clock = std::chrono::steady_clock;

struct SseStreamState {
  ByteStream body;
  // Takes back the string of a chunk once its bytes are in the buffer (the HTTP stream
  // receives the next bytes into it); none for other byte sources.
  std::function<void(std::string)> recycle;
  sse::BlockBuffer buffer;
  bool started = false;
  std::vector<PartialToolCall> partial_tool_calls;
  std::deque<ProviderStreamItem> pending;
  bool finished = false;
  // The service said its reply is whole (the parser's Done): what follows cannot cut it.
  bool complete = false;
  // What bounds a stream that goes on without saying anything: the bytes of its blocks
  // that brought no content, and the time since the last one that did.
  std::size_t idle_bytes = 0;
  bool progressed = false;  // since the last read of the body
  Clock::time_point last_progress = Clock::now();
  std::chrono::milliseconds progress_timeout{0};
};

// Bytes of tool-call pieces the parser holds: growing, they are the call being written.
std::size_t held_tool_bytes(const std::vector<PartialToolCall>& calls) {
  std::size_t n = 0;
  for (const auto& c : calls) n += c.id.size() + c.name.size() + c.arguments.size();
  return n;
}

bool brings_content(const ProviderStreamEvent& e) {
  if (const auto* t = std::get_if<event::TextDelta>(&e)) return !t->text.empty();
  if (const auto* t = std::get_if<event::ThinkingDelta>(&e)) return !t->text.empty();
  if (const auto* s = std::get_if<event::ThinkingSignature>(&e)) return !s->signature.empty();
  return std::holds_alternative<event::ToolCall>(e);
}

ProviderStreamItem request_failed(std::string message) {
  return std::unexpected(ProviderError::request_failed(std::move(message)));
}

// Joins the halves of a character that the service cut between two pieces of a text, as a
// JavaScript client that concatenates the pieces does: a piece that ends with a high
// surrogate keeps it back for the next piece of the same text; a half that never meets its
// other is U+FFFD (the parsers keep lone halves as chunk_json::piece_text reads them).
class HalfJoiner {
 public:
  void take(ProviderStreamEvent e, std::deque<ProviderStreamItem>& out) {
    if (auto* t = std::get_if<event::TextDelta>(&e)) return join<event::TextDelta>(text_, std::move(t->text), out);
    if (auto* t = std::get_if<event::ThinkingDelta>(&e))
      return join<event::ThinkingDelta>(thinking_, std::move(t->text), out);
    if (std::holds_alternative<event::Done>(e) || std::holds_alternative<event::Error>(e)) flush(out);
    out.push_back(std::move(e));
  }
  // The halves kept back, each as U+FFFD.
  void flush(std::deque<ProviderStreamItem>& out) {
    if (!std::exchange(text_, std::string()).empty()) out.push_back(event::TextDelta{"\xEF\xBF\xBD"});
    if (!std::exchange(thinking_, std::string()).empty()) out.push_back(event::ThinkingDelta{"\xEF\xBF\xBD"});
  }

 private:
  template <class Event>
  static void join(std::string& held, std::string piece, std::deque<ProviderStreamItem>& out) {
    if (held.empty() && piece.find('\xED') == std::string::npos) {
      out.push_back(Event{std::move(piece)});
      return;
    }
    std::string whole = std::exchange(held, std::string()) + piece;
    if (ends_with_high_surrogate(whole)) {
      held = whole.substr(whole.size() - 3);
      whole.resize(whole.size() - 3);
    }
    if (std::string text = join_surrogate_halves(whole); !text.empty()) out.push_back(Event{std::move(text)});
  }

  std::string text_, thinking_;  // a high half kept back, of each text
};

class SseEventStream final : public ProviderEventStream {
 public:
  SseEventStream(ByteStream body, BlockParser parser, EndParser at_end,
                 std::function<void(std::string)> recycle = nullptr)
      : parser_(std::move(parser)), at_end_(std::move(at_end)) {
    s_.body = std::move(body);
    s_.recycle = std::move(recycle);
    s_.progress_timeout = provider_http_settings().progress_timeout;
  }

  Task<std::optional<ProviderStreamItem>> next() override {
    for (;;) {
      if (!s_.pending.empty()) {
        auto item = std::move(s_.pending.front());
        s_.pending.pop_front();
        co_return item;
      }
      if (s_.finished) co_return std::nullopt;
      // Read in place: the block stays valid until the buffer is next used.
      if (auto block = s_.buffer.next_block_view()) {
        parse_block(*block);
        continue;
      }
      // Without a delimiter in sight the coming block is already too long (the last
      // three bytes may be the start of one).
      if (s_.buffer.size() > kMaxSseBlock + 3) {
        overflow();
        continue;
      }
      // Silence is the HTTP idle limit's; bytes that keep coming without content end here,
      // once what came so far is read.
      if (std::exchange(s_.progressed, false)) {
        s_.last_progress = Clock::now();
      } else if (Clock::now() - s_.last_progress > s_.progress_timeout) {
        stop(fmt::format("The model sent no text, thinking or tool call for {} and was stopped.",
                         describe_duration(s_.progress_timeout)));
        continue;
      }
      auto chunk = co_await s_.body();
      if (!chunk) {
        s_.pending.push_back(std::unexpected(ProviderError::transport_failed(std::move(chunk.error()))));
      } else if (!*chunk) {
        end_of_body();
      } else {
        s_.buffer.take(**chunk);
        if (s_.recycle) s_.recycle(std::move(**chunk));
      }
    }
  }

 private:
  void parse_block(std::string_view block) {
    if (block.size() > kMaxSseBlock) return overflow();
    if (auto bad = sse::utf8_error(block)) {
      s_.pending.push_back(request_failed("Invalid UTF-8 in SSE frame: " + *bad));
      return;
    }
    std::size_t held = held_tool_bytes(s_.partial_tool_calls);
    bool content = false;
    for (auto& e : parser_(block, s_.started, s_.partial_tool_calls)) {
      content = content || brings_content(e);
      // Whole once: a second end (OpenAI's marker after its finish) adds nothing.
      if (std::holds_alternative<event::Done>(e) && std::exchange(s_.complete, true)) continue;
      halves_.take(std::move(e), s_.pending);
    }
    if (content || held_tool_bytes(s_.partial_tool_calls) > held) {
      s_.progressed = true;
      return;
    }
    // A blank line counts too: every byte of an empty stream is read.
    s_.idle_bytes += block.size() + 1;
    if (s_.idle_bytes > kMaxReplyBytes)
      stop(fmt::format("The model's stream passed {} without text, thinking or a tool call and was stopped.",
                       kMaxReplyText));
  }

  // Ends the stream with `message` as its last event; the response is closed.
  void stop(std::string message) {
    halves_.take(event::Error{std::move(message)}, s_.pending);
    close();
  }

  void close() {
    s_.finished = true;
    s_.body = nullptr;
    s_.recycle = nullptr;
    s_.buffer.take_all();
  }

  void end_of_body() {
    s_.finished = true;
    s_.body = nullptr;
    s_.recycle = nullptr;
    auto cut = drop_rest();
    halves_.flush(s_.pending);
    if (at_end_)
      for (auto& e : at_end_(s_.started, s_.partial_tool_calls)) s_.pending.push_back(std::move(e));
    if (cut) s_.pending.push_back(*cut);
  }

  // What follows the last blank line is an event the stream ended inside: it is not
  // dispatched, as the HTML standard reads an event stream. A reply is whole only once its
  // service said so: before that, the run is told that the stream ended inside an event
  // that held data, or between two events of a reply begun. After it, nothing is missed
  // (an end marker never closed, say). One already past the limit is reported as it would
  // have been had more bytes come.
  std::optional<event::Unfinished> drop_rest() {
    std::string rest = s_.buffer.take_all();
    if (rest.size() > kMaxSseBlock) {
      overflow();
      return std::nullopt;
    }
    const bool data = !trim_white_space(rest).empty() && sse::Event(rest).has_data();
    if (s_.complete || (!data && !s_.started)) {
      if (!trim_white_space(rest).empty())
        log::debug(kLog, "event stream ended inside an event that adds nothing; its {} bytes were dropped",
                   rest.size());
      return std::nullopt;
    }
    if (!data) {
      log::warn(kLog, "The model's event stream ended before its reply was complete; the reply may be cut");
      return event::Unfinished{0};
    }
    log::warn(kLog,
              "The model's event stream ended inside an event; its {} bytes were dropped and the reply may be cut",
              rest.size());
    return event::Unfinished{rest.size()};
  }

  void overflow() {
    halves_.flush(s_.pending);
    s_.pending.push_back(
        request_failed(fmt::format("SSE event larger than {} MiB; the stream was closed", kMaxSseBlock >> 20)));
    close();
  }

  SseStreamState s_;
  HalfJoiner halves_;
  BlockParser parser_;
  EndParser at_end_;
};

}  // namespace

std::unique_ptr<ProviderEventStream> decode_sse_stream(ByteStream body, BlockParser parser, EndParser at_end) {
  return std::make_unique<SseEventStream>(std::move(body), std::move(parser), std::move(at_end));
}

std::unique_ptr<ProviderEventStream> decode_sse_stream(std::unique_ptr<http::Stream> body, BlockParser parser,
                                                       EndParser at_end) {
  std::shared_ptr<http::Stream> stream(std::move(body));
  return std::make_unique<SseEventStream>([stream] { return stream->next_chunk(); }, std::move(parser),
                                          std::move(at_end),
                                          [stream](std::string buffer) { stream->recycle(std::move(buffer)); });
}

bool append_tool_arguments(std::vector<PartialToolCall>& calls, std::size_t index, std::string_view piece) {
  std::size_t held = piece.size();
  for (const auto& c : calls) held += c.arguments.size();
  if (held > kMaxReplyBytes) {
    calls.clear();
    calls.shrink_to_fit();
    return false;
  }
  calls[index].arguments += piece;
  return true;
}

std::string tool_arguments_too_long_error() {
  return fmt::format("The model's tool call passed {} and was stopped there; nothing of it was run.", kMaxReplyText);
}

ToolArguments parse_tool_arguments(std::string_view name, std::string_view text) {
  if (trim_white_space(text).empty()) return {nlohmann::json::object(), std::nullopt};
  auto value = vexa::json::parse_range_checked(text);
  nlohmann::json raw{{"invalid_json", std::string(text)}};
  if (!value) {
    log::warn(kLog, "tool `{}`: arguments are not valid JSON ({}); preserving raw text", name,
              json_error_text(value.error().text));
    return {std::move(raw), std::nullopt};
  }
  if (!value->out_of_range) return {std::move(value->value), std::nullopt};
  log::warn(kLog, "tool `{}`: arguments refused: they hold {}", name,
            vexa::json::out_of_range_text(*value->out_of_range));
  return {std::move(raw), vexa::json::tool_arguments_out_of_range(name, *value->out_of_range)};
}

}  // namespace vexa::assistant::providers
