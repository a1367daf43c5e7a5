#include "assistant/providers/sse.hpp"

#include <algorithm>
#include <deque>

#include <fmt/format.h>

#include "assistant/providers/http_support.hpp"
#include "util/http.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::providers {
namespace {

constexpr std::string_view kLog = "vexa_lib::assistant::providers";

// The description of the first UTF-8 fault in `s`, or none when `s` is valid.
std::optional<std::string> utf8_error(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c == 0xE0) {
      need = 2, lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      need = 2;
    } else if (c == 0xED) {
      need = 2, hi = 0x9F;
    } else if (c == 0xF0) {
      need = 3, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      need = 3;
    } else if (c == 0xF4) {
      need = 3, hi = 0x8F;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    for (std::size_t k = 1; k <= need; ++k) {
      if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      unsigned char b = p[i + k];
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF))
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += need + 1;
  }
  return std::nullopt;
}

std::size_t sat_sub(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

// Bytes received and not yet cut into blocks. Remembers how far each delimiter has
// been searched for, so a block arriving one byte at a time is not rescanned.
class SseBuffer {
 public:
  void append(std::string_view bytes) {
    if (start_ == data_.size()) {
      data_.clear();
      start_ = 0;
    } else if (start_ > 4096 && start_ * 2 > data_.size()) {
      data_.erase(0, start_);
      start_ = 0;
    }
    data_.append(bytes);
  }

  std::size_t size() const { return data_.size() - start_; }

  // The next block without its delimiter: the first "\n\n" anywhere in the buffer,
  // else the first "\r\n\r\n".
  std::optional<std::string> next_block() {
    std::string_view v(data_.data() + start_, size());
    std::size_t cut;
    std::size_t p = v.size() >= 2 ? v.find("\n\n", lf_clean_) : std::string_view::npos;
    if (p != std::string_view::npos) {
      cut = p + 2;
      lf_clean_ = 0;
      crlf_clean_ = sat_sub(crlf_clean_, cut);
    } else {
      lf_clean_ = sat_sub(v.size(), 1);
      p = v.size() >= 4 ? v.find("\r\n\r\n", crlf_clean_) : std::string_view::npos;
      if (p == std::string_view::npos) {
        crlf_clean_ = sat_sub(v.size(), 3);
        return std::nullopt;
      }
      cut = p + 4;
      lf_clean_ = sat_sub(lf_clean_, cut);
      crlf_clean_ = 0;
    }
    std::string block(v.substr(0, p));
    start_ += cut;
    return block;
  }

  std::string take_all() {
    std::string rest = data_.substr(start_);
    data_.clear();
    start_ = lf_clean_ = crlf_clean_ = 0;
    return rest;
  }

 private:
  std::string data_;
  std::size_t start_ = 0;
  std::size_t lf_clean_ = 0;    // no "\n\n" starts before this offset
  std::size_t crlf_clean_ = 0;  // no "\r\n\r\n" starts before this offset
};

struct SseStreamState {
  ByteStream body;
  SseBuffer buffer;
  bool started = false;
  std::vector<PartialToolCall> partial_tool_calls;
  std::deque<ProviderStreamItem> pending;
  bool finished = false;
};

ProviderStreamItem request_failed(std::string message) {
  return std::unexpected(ProviderError::request_failed(std::move(message)));
}

class SseEventStream final : public ProviderEventStream {
 public:
  SseEventStream(ByteStream body, BlockParser parser, EndParser at_end)
      : parser_(std::move(parser)), at_end_(std::move(at_end)) {
    s_.body = std::move(body);
  }

  Task<std::optional<ProviderStreamItem>> next() override {
    for (;;) {
      if (!s_.pending.empty()) {
        auto item = std::move(s_.pending.front());
        s_.pending.pop_front();
        co_return item;
      }
      if (s_.finished) co_return std::nullopt;
      if (auto block = s_.buffer.next_block()) {
        parse_block(*block, "Invalid UTF-8 in SSE frame: ");
        continue;
      }
      // Without a delimiter in sight the coming block is already too long (the last
      // three bytes may be the start of one).
      if (s_.buffer.size() > kMaxSseBlock + 3) {
        overflow();
        continue;
      }
      auto chunk = co_await s_.body();
      if (!chunk) {
        s_.pending.push_back(request_failed(std::move(chunk.error())));
      } else if (!*chunk) {
        end_of_body();
      } else {
        s_.buffer.append(**chunk);
      }
    }
  }

 private:
  void parse_block(std::string_view block, std::string_view utf8_prefix) {
    if (block.size() > kMaxSseBlock) return overflow();
    if (auto bad = utf8_error(block)) {
      s_.pending.push_back(request_failed(fmt::format("{}{}", utf8_prefix, *bad)));
      return;
    }
    for (auto& e : parser_(block, s_.started, s_.partial_tool_calls)) s_.pending.push_back(std::move(e));
  }

  void end_of_body() {
    s_.finished = true;
    s_.body = nullptr;
    parse_rest();
    if (at_end_)
      for (auto& e : at_end_(s_.started, s_.partial_tool_calls)) s_.pending.push_back(std::move(e));
  }

  void parse_rest() {
    std::string rest = s_.buffer.take_all();
    if (rest.empty()) return;
    if (auto bad = utf8_error(rest)) {
      s_.pending.push_back(request_failed("Invalid UTF-8 in trailing SSE buffer: " + *bad));
      return;
    }
    auto text = trim_white_space(rest);
    if (!text.empty()) parse_block(text, "Invalid UTF-8 in trailing SSE buffer: ");
  }

  void overflow() {
    s_.pending.push_back(request_failed(
        fmt::format("SSE event larger than {} MiB; the stream was closed", kMaxSseBlock >> 20)));
    s_.finished = true;
    s_.body = nullptr;  // closes the response
    s_.buffer.take_all();
  }

  SseStreamState s_;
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
  return decode_sse_stream([stream] { return stream->next_chunk(); }, std::move(parser), std::move(at_end));
}

nlohmann::json parse_tool_arguments(std::string_view name, std::string_view text) {
  if (trim_white_space(text).empty()) return nlohmann::json::object();
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    log::warn(kLog, "tool `{}`: arguments are not valid JSON ({}); preserving raw text", name, json_error_text(e));
    return nlohmann::json{{"invalid_json", std::string(text)}};
  }
}

}  // namespace vexa::assistant::providers
