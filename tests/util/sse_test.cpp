/*
 * Tests the event stream decoder in two ways: against a table of cases with written-out results,
 * and against `reference`, a second decoder that walks the whole stream one character at a time.
 * Both give a Decoded, so one comparison covers events, last id and retry. The table is run
 * through the reference first, because the random test then uses it as the yardstick for streams
 * cut at random places. Pieces enter the buffer by append or by take, and finished blocks are
 * drained after each piece.
 */
#include "util/sse.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "support/event_stream_cases.hpp"

namespace vexa::sse {
namespace sse_test {
namespace {

using testing::EventStreamCase;
using testing::ExpectedEvent;

struct Decoded {
  std::vector<ExpectedEvent> events;
  std::string last_id;
  std::optional<std::uint64_t> retry_ms;
  bool operator==(const Decoded&) const = default;
};

// Bytes are read as unsigned char so that 0x80 and above stay positive: 0xEF prints as \xef, where
// a signed char would count as below 0x20 and print a negative number.
std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c < 0x20 || c >= 0x7f) out += fmt::format("\\x{:02x}", c);
    else out += static_cast<char>(c);
  }
  return out;
}

// GoogleTest finds this by argument-dependent lookup and prints both sides of a failed comparison
// with it.
void PrintTo(const Decoded& d, std::ostream* os) {
  for (const auto& e : d.events) *os << "[" << printable(e.type) << "|" << printable(e.data) << "] ";
  *os << "last id [" << printable(d.last_id) << "] retry " << (d.retry_ms ? std::to_string(*d.retry_ms) : "-");
}

// What one block does to the stream, as a reader of the standard's kind keeps it.
void read_block(std::string_view block, Decoded& out) {
  Event e(block);
  // The id and the retry count even in a block without data, which itself gives no event.
  if (auto id = e.id()) out.last_id = std::string(*id);
  if (auto retry = e.retry_ms()) out.retry_ms = *retry;
  if (e.has_data()) out.events.push_back({std::string(e.type()), std::string(e.data())});
}

enum class Feed { Append, Take };

Decoded decode(const std::vector<std::string>& pieces, Feed feed) {
  BlockBuffer buffer;
  Decoded out;
  std::string chunk;
  for (const auto& piece : pieces) {
    if (feed == Feed::Append) {
      buffer.append(piece);
    } else {
      // A copy, so that whatever take does to its argument leaves the caller's pieces alone.
      chunk = piece;
      buffer.take(chunk);
    }
    while (auto block = buffer.next_block_view()) read_block(*block, out);
  }
  return out;  // an unfinished block is not an event
}

// The standard's algorithm as it reads: the whole stream, one character after another.
// The last event id is the one of the last block a blank line ended. So is the retry
// here, where the standard takes it as soon as its line ends: they differ only in a block
// the stream leaves unfinished, where the decoder reads nothing.
Decoded reference(std::string_view s) {
  Decoded out;
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  std::string type, data, id;
  std::optional<std::uint64_t> retry;
  bool has_data = false;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t e = i;
    while (e < s.size() && s[e] != '\r' && s[e] != '\n') ++e;
    if (e == s.size()) break;  // a line without its end: the stream ended inside it
    std::string_view line = s.substr(i, e - i);
    // A CRLF pair is one line end: in "a\r\nb" e is 1 and i becomes 3. Stepping by 1 would read
    // the \n as a blank line and end the block early.
    i = e + (s[e] == '\r' && e + 1 < s.size() && s[e + 1] == '\n' ? 2 : 1);
    if (line.empty()) {
      // The id is not cleared with the type and data below, so it carries over to later blocks
      // that name none.
      out.last_id = id;
      if (retry) out.retry_ms = retry;
      if (has_data) out.events.push_back({type, data});
      type.clear(), data.clear(), has_data = false;
      continue;
    }
    if (line[0] == ':') continue;
    auto colon = line.find(':');
    // Without a colon find gives npos and substr takes the whole line, so a bare "data" is a field
    // with an empty value.
    std::string_view name = line.substr(0, colon), value;
    if (colon != std::string_view::npos) {
      value = line.substr(colon + 1);
      if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
    }
    if (name == "event") {
      type = value;
    } else if (name == "data") {
      // Asks has_data, not whether data is empty: two empty data lines must give "\n".
      if (has_data) data += '\n';
      data += value;
      has_data = true;
    } else if (name == "id" && value.find('\0') == std::string_view::npos) {
      id = value;
    } else if (name == "retry" && !value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos) {
      // The digit check comes first because stoull alone would accept "5x" as 5 and also take a
      // sign.
      retry = std::stoull(std::string(value));
    }
  }
  return out;
}

testing::Placeholders decoder_placeholders() {
  return {"t", [](int k) { return fmt::format("{{{}}}", k); }};
}

Decoded expected_of(const EventStreamCase& c) {
  auto p = decoder_placeholders();
  Decoded out{{}, c.last_id, c.retry_ms};
  for (const auto& e : c.events) out.events.push_back({testing::fill(e.type, p), testing::fill(e.data, p)});
  return out;
}

// Needs n of at least 1, or the loop would not advance. "abcde" by 2 gives "ab", "cd", "e"; an
// empty string gives no pieces.
std::vector<std::string> split_every(const std::string& s, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size(); i += n) out.push_back(s.substr(i, n));
  return out;
}

TEST(EventStream, TheStandardsRulesHoldHoweverTheBytesArrive) {
  for (const auto& c : testing::event_stream_cases()) {
    const std::string stream = testing::fill(c.stream, decoder_placeholders());
    const Decoded want = expected_of(c);
    EXPECT_EQ(reference(stream), want) << c.name << " (the reference reading)";
    for (Feed feed : {Feed::Append, Feed::Take})
      for (std::size_t n : {stream.size(), std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
        // An empty stream has size 0, hence the floor of 1. Pieces of 1 part every CRLF pair.
        auto got = decode(split_every(stream, std::max<std::size_t>(n, 1)), feed);
        EXPECT_EQ(got, want) << c.name << ", " << (feed == Feed::Append ? "appended" : "taken") << " in pieces of "
                             << n;
      }
  }
}

// ------------------------------------------------------------------ any split, same events

TEST(EventStream, AnySplitOfAStreamGivesTheSameEvents) {
  constexpr unsigned kSeed = 20240611;
  constexpr int kStreams = 2000, kSplits = 20;
  std::mt19937 rng(kSeed);
  for (int i = 0; i < kStreams; ++i) {
    const std::string stream = testing::random_event_stream(rng);
    const Decoded want = reference(stream);
    // The uncut stream is checked first, so a failure further down is down to the split.
    ASSERT_EQ(decode({stream}, Feed::Append), want)
        << "stream " << i << " of seed " << kSeed << ": " << printable(stream);
    for (int j = 0; j < kSplits; ++j) {
      auto pieces = testing::random_pieces(rng, stream);
      Feed feed = j % 2 ? Feed::Take : Feed::Append;
      auto got = decode(pieces, feed);
      if (got != want) {
        std::string cuts;
        for (const auto& p : pieces) cuts += "[" + printable(p) + "]";
        FAIL() << "stream " << i << ", split " << j << " of seed " << kSeed << " gives other events: " << cuts;
      }
    }
  }
}

}  // namespace
}  // namespace sse_test
}  // namespace vexa::sse
