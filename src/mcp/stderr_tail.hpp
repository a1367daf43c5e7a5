#pragma once
// What a stdio server last wrote on its standard error, kept for the message that says why
// it did not start.
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "util/cancel.hpp"

namespace vexa::mcp {

class StderrTail {
 public:
  // Fed with the stream as it is read, then ended once it closes.
  void feed(std::string_view bytes);
  void end();

  // The last line that holds more than white space (an unfinished last line counts),
  // without terminal escapes and cut to a readable length; empty when there is none.
  std::string last_line() const;
  // Cancelled once the stream has closed.
  const CancellationToken& ended() const { return ended_; }

 private:
  mutable std::mutex lock_;
  std::string last_;     // the last complete line worth showing
  std::string partial_;  // the line still being written, at most kKept bytes of it
  CancellationToken ended_;
};

// Text of a line as a message can show it: escape sequences and other control characters
// dropped, valid UTF-8, trimmed, at most `limit` bytes (cut at a character, "…" added).
std::string readable_output_line(std::string_view line, std::size_t limit = 300);

}  // namespace vexa::mcp
