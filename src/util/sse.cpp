#include "util/sse.hpp"

#include <charconv>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace vexa::sse {
namespace {

std::size_t sat_sub(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

}  // namespace

void BlockBuffer::append(std::string_view bytes) {
  flatten();
  if (start_ == data_.size()) {
    data_.clear();
    start_ = 0;
  } else if (start_ > 4096 && start_ * 2 > data_.size()) {
    data_.erase(0, start_);
    start_ = 0;
  }
  data_.append(bytes);
}

void BlockBuffer::flatten() {
  if (queued_at_ == queued_.size()) return;
  data_.append(queued_, queued_at_);
  queued_.clear();
  queued_at_ = 0;
}

std::size_t BlockBuffer::first_block_end(std::string_view bytes) const {
  std::string_view held(data_.data() + start_, data_.size() - start_);
  // The held bytes were searched to their end: a delimiter can only end in `bytes`.
  if (lf_clean_ < sat_sub(held.size(), 1) || crlf_clean_ < sat_sub(held.size(), 3)) return std::string_view::npos;
  if (!held.empty() && held.back() == '\n' && !bytes.empty() && bytes.front() == '\n') return 1;
  if (auto p = bytes.find("\n\n"); p != std::string_view::npos) return p + 2;
  // No LF LF anywhere: the first CR LF CR LF, which may begin in the held bytes.
  std::string seam(held.substr(sat_sub(held.size(), 3)));
  const std::size_t from_held = seam.size();
  seam.append(bytes.substr(0, 3));
  if (auto p = seam.find("\r\n\r\n"); p != std::string::npos && p < from_held) return p + 4 - from_held;
  if (auto p = bytes.find("\r\n\r\n"); p != std::string_view::npos) return p + 4;
  return std::string_view::npos;
}

void BlockBuffer::take(std::string& bytes) {
  flatten();
  if (start_ == data_.size()) {
    data_.swap(bytes);
    start_ = lf_clean_ = crlf_clean_ = 0;
    bytes.clear();
    return;
  }
  std::size_t end = first_block_end(bytes);
  if (end == std::string::npos || end == bytes.size()) {
    append(bytes);
    bytes.clear();
    return;
  }
  // The block begun in the held bytes is completed from `bytes`; the rest is read in place.
  if (data_.size() + end > data_.capacity()) {
    data_.erase(0, start_);  // the held bytes are one unfinished block: room without regrowing
    start_ = 0;
  }
  data_.append(bytes, 0, end);
  queued_.swap(bytes);
  queued_at_ = end;
  bytes.swap(free_);
  bytes.clear();
}

std::optional<std::string> BlockBuffer::next_block() {
  auto block = next_block_view();
  if (!block) return std::nullopt;
  return std::string(*block);
}

std::optional<std::string_view> BlockBuffer::next_block_view() {
  if (start_ == data_.size() && queued_at_ < queued_.size()) {
    data_.swap(queued_);
    start_ = queued_at_;
    lf_clean_ = crlf_clean_ = 0;
    if (queued_.capacity() > free_.capacity()) free_.swap(queued_);
    queued_.clear();
    queued_at_ = 0;
  }
  std::string_view v(data_.data() + start_, data_.size() - start_);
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
  start_ += cut;
  return v.substr(0, p);
}

std::string BlockBuffer::take_all() {
  flatten();
  std::string rest = data_.substr(start_);
  data_.clear();
  start_ = lf_clean_ = crlf_clean_ = 0;
  return rest;
}

Event parse_event(std::string_view block) {
  Event e;
  while (!block.empty()) {
    std::size_t nl = block.find_first_of("\r\n");
    std::string_view line = block.substr(0, nl);
    if (nl == std::string_view::npos) {
      block = {};
    } else {
      block.remove_prefix(nl + (block[nl] == '\r' && nl + 1 < block.size() && block[nl + 1] == '\n' ? 2 : 1));
    }
    if (line.empty() || line.front() == ':') continue;
    std::size_t colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    std::string_view value;
    if (colon != std::string_view::npos) {
      value = line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (field == "data") {
      if (e.has_data) e.data += '\n';
      e.data.append(value);
      e.has_data = true;
    } else if (field == "event") {
      e.event = std::string(value);
    } else if (field == "id") {
      if (value.find('\0') == std::string_view::npos) e.id = std::string(value);
    } else if (field == "retry") {
      long long ms = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
      if (ec == std::errc{} && end == value.data() + value.size() && !value.empty()) e.retry_ms = ms;
    }
  }
  return e;
}

std::optional<std::string> utf8_error(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    i += ascii_words(s.substr(i));
    if (i >= n) break;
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

}  // namespace vexa::sse
