#pragma once
// The one server-sent-event decoder: bytes are cut into event blocks at blank lines
// (every chunking of the same bytes gives the same blocks), and a block is read into
// its fields. The model adapters and the MCP client both read their streams with it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::sse {

// Bytes received and not yet cut into blocks. Remembers how far each delimiter has
// been searched for, so a block arriving one byte at a time is not rescanned.
class BlockBuffer {
 public:
  void append(std::string_view bytes);
  // The same for bytes in a string of the caller's, taken in place: only the start of a
  // block begun in earlier bytes is copied. `bytes` is left empty, with a buffer the
  // caller may reuse.
  void take(std::string& bytes);
  std::size_t size() const { return data_.size() - start_ + (queued_.size() - queued_at_); }
  // The next block without its delimiter: the first "\n\n" anywhere in the buffer,
  // else the first "\r\n\r\n".
  std::optional<std::string> next_block();
  // The same block read in place: valid until the next call of any member.
  std::optional<std::string_view> next_block_view();
  // Everything still held (the stream ended without a closing blank line).
  std::string take_all();

 private:
  // Where the first block that ends in `bytes` ends, reading the held bytes and `bytes`
  // as one; npos when none does.
  std::size_t first_block_end(std::string_view bytes) const;
  // Moves the queued bytes behind the held ones.
  void flatten();

  std::string data_;
  std::size_t start_ = 0;
  // Bytes taken in place that follow `data_`, from `queued_at_`: they become `data_` once
  // it is used up.
  std::string queued_;
  std::size_t queued_at_ = 0;
  std::string free_;  // a used-up buffer, handed back by the next `take`
  std::size_t lf_clean_ = 0;    // no "\n\n" starts before this offset
  std::size_t crlf_clean_ = 0;  // no "\r\n\r\n" starts before this offset
};

// One event as the event-stream format defines its fields: "event", "data" (the lines
// joined by "\n"), "id" and "retry"; comment lines and unknown fields are ignored.
struct Event {
  std::string event;  // empty: the default type, "message"
  std::string data;
  bool has_data = false;
  std::optional<std::string> id;
  std::optional<long long> retry_ms;
};
Event parse_event(std::string_view block);

// The description of the first UTF-8 fault in `s` ("invalid utf-8 sequence of 1 bytes
// from index 3"), or none when `s` is valid.
std::optional<std::string> utf8_error(std::string_view s);

}  // namespace vexa::sse
