#pragma once
// The one server-sent-event decoder, reading an event stream as the HTML standard does:
// a line ends at CR LF, LF or CR (the three mixed in one stream), a byte-order mark at
// the start of the stream is dropped, and a blank line ends an event block. Bytes are cut
// into blocks (every chunking of the same bytes gives the same blocks), and a block is
// read into its fields. The model adapters and the MCP client both read their streams
// with it, and neither dispatches what follows the last blank line of a stream.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::sse {

// Bytes received and not yet cut into blocks. Remembers how far the current block has
// been read and how its last line ended, so a block arriving one byte at a time is not
// rescanned, and a CR that ends one chunk is told from a CR LF whose LF comes next.
class BlockBuffer {
 public:
  void append(std::string_view bytes);
  // The same for bytes in a string of the caller's, taken in place: only the start of a
  // block begun in earlier bytes is copied. `bytes` is left empty, with a buffer the
  // caller may reuse.
  void take(std::string& bytes);
  std::size_t size() const { return data_.size() - start_ + (queued_.size() - queued_at_); }
  // The next block: its lines up to the blank line that ends it, without the end of its
  // last line. A blank line right after another gives an empty block.
  std::optional<std::string> next_block();
  // The same block read in place: valid until the next call of any member.
  std::optional<std::string_view> next_block_view();
  // Everything still held. When the stream has ended, that is an event no blank line
  // closed, which its readers drop undispatched, as the standard does.
  std::string take_all();

 private:
  // How the bytes read so far end: inside a line, just after a line's LF (or CR LF), or
  // just after a CR that may be the start of a CR LF.
  enum class LineEnd : std::uint8_t { Text, Lf, Cr };

  // Drops the stream's byte-order mark, and the LF of a CR LF whose CR ended the last
  // block; false while too few bytes are held to tell.
  bool skip_start();
  // Reads `v` from `i` on, its line end state `end` so far; the offset just past the
  // blank line that ends a block (`by_cr`: a CR ended it), or npos with `end` as the
  // bytes leave it.
  static std::size_t block_end(std::string_view v, std::size_t i, LineEnd& end, bool& by_cr);
  // Moves the queued bytes behind the held ones.
  void flatten();
  // Drops the bytes of blocks already handed out.
  void forget_front();

  std::string data_;
  std::size_t start_ = 0;
  // Bytes taken in place that follow `data_`, from `queued_at_`: they become `data_` once
  // it is used up.
  std::string queued_;
  std::size_t queued_at_ = 0;
  std::string free_;           // a used-up buffer, handed back by the next `take`
  std::size_t scanned_ = 0;    // the current block's bytes in `data_` are read up to here
  LineEnd end_ = LineEnd::Lf;  // how they end; a block starts as after a line's end
  bool skip_lf_ = false;       // the last block ended with a CR
  bool at_stream_start_ = true;
};

// The fields of one block, as the standard reads its lines: "name: value" (one space
// after the colon is not part of the value), "name" alone (an empty value), or a comment
// (a line that starts with ':'). Unknown fields are ignored. The texts point into the
// block, or for data of several lines into the event itself: they are valid while both
// live.
class Event {
 public:
  explicit Event(std::string_view block);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // The last "event" field's value; empty: the default type, "message".
  std::string_view type() const { return type_; }
  // Whether the block has a "data" line: one without any dispatches no event.
  bool has_data() const { return has_data_; }
  // The "data" values joined by LF. No value holds an LF, so its lines are the values.
  std::string_view data() const { return joined_.empty() ? data_ : std::string_view(joined_); }
  // The last "id" field's value that holds no NUL, when there is one. An empty one
  // clears the stream's last event id.
  std::optional<std::string_view> id() const { return id_; }
  // The last "retry" field whose value is only ASCII digits, in milliseconds.
  std::optional<std::uint64_t> retry_ms() const { return retry_ms_; }

 private:
  std::string_view type_;
  std::string_view data_;
  std::string joined_;  // the data of several lines
  bool has_data_ = false;
  std::optional<std::string_view> id_;
  std::optional<std::uint64_t> retry_ms_;
};

// The description of the first UTF-8 fault in `s` ("invalid utf-8 sequence of 1 bytes
// from index 3"), or none when `s` is valid.
std::optional<std::string> utf8_error(std::string_view s);

}  // namespace vexa::sse
