/*
 * Cuts a byte stream into event blocks, reads the fields of a block, and describes the first UTF-8
 * fault of a text. Bytes arrive through `append` or `take`; `next_block_view` then scans on from
 * `scanned_` and hands out what lies between `start_` and the blank line. The line end state,
 * `skip_lf_` and `at_stream_start_` carry over between calls, so a chunk may be cut at any byte.
 * Bytes in `data_` precede those in `queued_`, which are read only once `data_` is used up or has
 * been joined with them.
 */
#include "util/sse.hpp"

#include <charconv>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace vexa::sse {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The offset of the first CR or LF in `v` from `i`, or its size: the first LF, then a CR
// before it, each found by the C library's vector search.
std::size_t line_break(std::string_view v, std::size_t i) {
  if (i >= v.size()) return v.size();
  const char* base = v.data();
  const void* lf = std::memchr(base + i, '\n', v.size() - i);
  const std::size_t stop = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - base) : v.size();
  // Searching only up to the LF found above keeps the cost to one line, even when the text holds
  // no CR at all.
  const void* cr = std::memchr(base + i, '\r', stop - i);
  return cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - base) : stop;
}

// `v` without the line ends at its end.
std::string_view without_line_end(std::string_view v) {
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
  return v;
}

}  // namespace

// A second line end with no text between ends the block. For "data: a" CR LF CR LF the CR at 7
// gives Cr, the LF at 8 gives Lf, and the CR at 9 ends the block: the result is 10 with `by_cr`
// set, and the last LF is left for `skip_start` to drop.
std::size_t BlockBuffer::block_end(std::string_view v, std::size_t i, LineEnd& end, bool& by_cr) {
  while (i < v.size()) {
    if (end == LineEnd::Text) {
      i = line_break(v, i);
      if (i == v.size()) break;
    }
    char c = v[i++];
    if (c == '\n') {
      if (end == LineEnd::Lf) {
        by_cr = false;
        return i;
      }
      end = LineEnd::Lf;  // after a CR: the same line end
    } else if (c == '\r') {
      if (end != LineEnd::Text) {
        by_cr = true;
        return i;
      }
      end = LineEnd::Cr;
    } else {
      end = LineEnd::Text;
    }
  }
  return std::string_view::npos;
}

void BlockBuffer::forget_front() {
  data_.erase(0, start_);
  scanned_ -= start_;
  start_ = 0;
}

void BlockBuffer::append(std::string_view bytes) {
  flatten();
  if (start_ == data_.size()) {
    data_.clear();
    start_ = scanned_ = 0;
  } else if (start_ > 4096 && start_ * 2 > data_.size()) {
    // The erase moves fewer bytes than it drops, so its cost stays in proportion to the bytes
    // already handed out.
    forget_front();
  }
  data_.append(bytes);
}

void BlockBuffer::flatten() {
  if (queued_at_ == queued_.size()) return;
  data_.append(queued_, queued_at_);
  queued_.clear();
  queued_at_ = 0;
}

void BlockBuffer::take(std::string& bytes) {
  flatten();
  if (start_ == data_.size()) {
    data_.swap(bytes);
    start_ = scanned_ = 0;
    bytes.clear();
    return;
  }
  // The held bytes were read to their end: the block they begin can only end in `bytes`.
  std::size_t end = std::string::npos;
  // The shortcut holds only when no unread block may still be in `data_` and no leading LF or
  // byte-order mark is pending. It scans with a copy of `end_`, because `next_block_view` will
  // scan the same bytes again.
  if (scanned_ == data_.size() && !skip_lf_ && !at_stream_start_) {
    LineEnd line_end = end_;
    bool by_cr = false;
    end = block_end(bytes, 0, line_end, by_cr);
  }
  // With no block end, or one exactly at the end of `bytes`, nothing would remain to read in
  // place, so copying is enough.
  if (end == std::string::npos || end == bytes.size()) {
    append(bytes);
    bytes.clear();
    return;
  }
  // The block begun in the held bytes is completed from `bytes`; the rest is read in place.
  if (data_.size() + end > data_.capacity()) forget_front();  // one unfinished block: room without regrowing
  data_.append(bytes, 0, end);
  queued_.swap(bytes);
  queued_at_ = end;
  bytes.swap(free_);
  bytes.clear();
}

bool BlockBuffer::skip_start() {
  std::string_view v(data_.data() + start_, data_.size() - start_);
  if (at_stream_start_) {
    // An empty buffer or a first part of the mark, such as EF BB alone, decides nothing yet: wait
    // for more bytes.
    if (v.size() < kByteOrderMark.size() && kByteOrderMark.starts_with(v)) return false;
    at_stream_start_ = false;
    if (v.starts_with(kByteOrderMark)) start_ = scanned_ = start_ + kByteOrderMark.size();
    return true;
  }
  if (skip_lf_) {
    if (v.empty()) return false;
    skip_lf_ = false;
    if (v.front() == '\n') start_ = scanned_ = start_ + 1;
  }
  return true;
}

std::optional<std::string> BlockBuffer::next_block() {
  auto block = next_block_view();
  if (!block) return std::nullopt;
  return std::string(*block);
}

std::optional<std::string_view> BlockBuffer::next_block_view() {
  // The queue becomes the held buffer without a copy, its first `queued_at_` bytes having been
  // copied by `take`. The larger spare buffer is kept in `free_` for the next `take`.
  if (start_ == data_.size() && queued_at_ < queued_.size()) {
    data_.swap(queued_);
    start_ = scanned_ = queued_at_;
    if (queued_.capacity() > free_.capacity()) free_.swap(queued_);
    queued_.clear();
    queued_at_ = 0;
  }
  if (!skip_start()) return std::nullopt;
  bool by_cr = false;
  std::size_t end = block_end(data_, scanned_, end_, by_cr);
  if (end == std::string_view::npos) {
    scanned_ = data_.size();
    return std::nullopt;
  }
  std::string_view block(data_.data() + start_, end - start_);
  start_ = scanned_ = end;
  end_ = LineEnd::Lf;
  skip_lf_ = by_cr;
  return without_line_end(block);
}

std::string BlockBuffer::take_all() {
  flatten();
  skip_start();
  std::string rest = data_.substr(start_);
  data_.clear();
  start_ = scanned_ = 0;
  end_ = LineEnd::Lf;
  skip_lf_ = false;
  return rest;
}

Event::Event(std::string_view block) {
  while (!block.empty()) {
    std::size_t brk = line_break(block, 0);
    std::string_view line = block.substr(0, brk);
    if (brk < block.size())
      block.remove_prefix(brk + (block[brk] == '\r' && brk + 1 < block.size() && block[brk + 1] == '\n' ? 2 : 1));
    else block = {};
    if (line.empty() || line.front() == ':') continue;
    std::size_t colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    std::string_view value;
    if (colon != std::string_view::npos) {
      value = line.substr(colon + 1);
      if (value.starts_with(' ')) value.remove_prefix(1);
    }
    if (field == "data") {
      if (!has_data_) {
        data_ = value;
      } else {
        // The first value stays a view; only a second "data" line copies it. Values "a" and "b"
        // give "a", LF, "b", and an empty first value still gives a leading LF.
        if (joined_.empty()) joined_.assign(data_);
        joined_ += '\n';
        joined_.append(value);
      }
      has_data_ = true;
    } else if (field == "event") {
      type_ = value;
    } else if (field == "id") {
      if (value.find('\0') == std::string_view::npos) id_ = value;
    } else if (field == "retry") {
      if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) continue;
      std::uint64_t ms = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
      retry_ms_ = ec == std::errc{} ? ms : std::numeric_limits<std::uint64_t>::max();  // digits past its range
    }
  }
}

std::optional<std::string> utf8_error(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    i += ascii_words(s.substr(i));
    if (i >= n) break;
    // Fewer than eight bytes left: the last eight, read over what was checked, tell at
    // once whether they are all plain.
    if (n - i < 8 && n >= 8) {
      // With 13 bytes and `i` at 10 this reads bytes 5 to 12. A non-ASCII byte before `i` merely
      // sends the tail through the bytewise path.
      std::uint64_t w;
      std::memcpy(&w, s.data() + n - 8, 8);
      if ((w & 0x8080808080808080u) == 0) break;
    }
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    // The lead byte sets how many bytes follow and narrows the second one: E0 and F0 exclude
    // overlong forms, ED excludes surrogates, and F4 excludes values past U+10FFFF. C0 and C1
    // could only begin overlong forms.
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
      // Bytes are judged in order, so a wrong byte is reported before a missing one. E2 82 41
      // fails at `k` = 2 and is named a sequence of 2 bytes.
      unsigned char b = p[i + k];
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF))
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += need + 1;
  }
  return std::nullopt;
}

}  // namespace vexa::sse
