#pragma once
// The event-stream rules as a table, for every reader of event streams: the decoder, the
// MCP client and the two model adapters. A case is a stream written with placeholders
// that each reader fills with payloads it understands:
//   $T    an event type the reader acts on
//   $1…9  a whole payload
//   $1<   the first half of payload 1, $1> its second half (data lines joined by LF
//         make it whole again)
// and the events the standard dispatches for it, in the same notation.
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace vexa::testing {

using namespace std::string_literals;

struct ExpectedEvent {
  std::string type;  // empty: the default type
  std::string data;
  bool operator==(const ExpectedEvent&) const = default;
};

struct EventStreamCase {
  std::string name;
  std::string stream;
  std::vector<ExpectedEvent> events;
  std::string last_id = {};  // the last event id when the stream ends; empty: none
  std::optional<std::uint64_t> retry_ms = std::nullopt;
};

inline const std::vector<EventStreamCase>& event_stream_cases() {
  static const std::vector<EventStreamCase> cases = {
      // Line ends.
      {"LF line ends", "event: $T\ndata: $1\n\nevent: $T\ndata: $2\n\n", {{"$T", "$1"}, {"$T", "$2"}}},
      {"CR LF line ends", "event: $T\r\ndata: $1\r\n\r\nevent: $T\r\ndata: $2\r\n\r\n", {{"$T", "$1"}, {"$T", "$2"}}},
      {"CR line ends", "event: $T\rdata: $1\r\revent: $T\rdata: $2\r\r", {{"$T", "$1"}, {"$T", "$2"}}},
      {"an LF line, then a CR LF blank line",
       "event: $T\ndata: $1\n\r\nevent: $T\ndata: $2\n\r\n",
       {{"$T", "$1"}, {"$T", "$2"}}},
      {"a CR LF event, then an LF event",
       "event: $T\r\ndata: $1\r\n\r\nevent: $T\ndata: $2\n\n",
       {{"$T", "$1"}, {"$T", "$2"}}},
      {"an LF event, then a CR LF event",
       "event: $T\ndata: $1\n\nevent: $T\r\ndata: $2\r\n\r\n",
       {{"$T", "$1"}, {"$T", "$2"}}},
      {"LF then CR is a blank line", "event: $T\ndata: $1\n\revent: $T\rdata: $2\n\n", {{"$T", "$1"}, {"$T", "$2"}}},
      {"CR, then a CR LF blank line",
       "event: $T\rdata: $1\r\r\nevent: $T\r\ndata: $2\r\r\n",
       {{"$T", "$1"}, {"$T", "$2"}}},
      {"every line end in one event", "event: $T\rid: 4\r\ndata: $1\n\r\n", {{"$T", "$1"}}, "4"},
      {"blank lines before, between and after",
       "\r\n\n\revent: $T\ndata: $1\n\n\r\r\n\nevent: $T\ndata: $2\r\r\n\n",
       {{"$T", "$1"}, {"$T", "$2"}}},
      // The byte-order mark.
      {"a byte-order mark at the start is dropped",
       "\xEF\xBB\xBF"
       "event: $T\ndata: $1\n\n",
       {{"$T", "$1"}}},
      {"a byte-order mark before a data line",
       "\xEF\xBB\xBF"
       "data: $1\n\n",
       {{"", "$1"}}},
      {"a byte-order mark later is part of a line",
       "\xEF\xBB\xBF"
       "event: $T\ndata: $1\n\n\xEF\xBB\xBF"
       "data: $2\n\nevent: $T\ndata: $3\n\n",
       {{"$T", "$1"}, {"$T", "$3"}}},
      // Field names and values.
      {"event with and without the space",
       "event:$T\ndata: $1\n\nevent: $T\ndata:$2\n\n",
       {{"$T", "$1"}, {"$T", "$2"}}},
      {"only one leading space is dropped", "event: $T\ndata:  $1\n\n", {{"$T", " $1"}}},
      {"comments and unknown fields are ignored",
       ": a comment\n:\nevent: $T\nfoo: bar\nDATA: no\ndata : no\nEvent: other\ndata: $1\n\n",
       {{"$T", "$1"}}},
      {"a name alone is a field with an empty value",
       "event: $T\ndata\n\nevent: $T\ndata: $1\n\n",
       {{"$T", ""}, {"$T", "$1"}}},
      {"the last event line wins", "event: other\nevent:$T\ndata: $1\n\n", {{"$T", "$1"}}},
      {"an event of another type",
       "event: other\ndata: $1\n\nevent: $T\ndata: $2\n\n",
       {{"other", "$1"}, {"$T", "$2"}}},
      {"the default type", "data: $1\n\n", {{"", "$1"}}},
      {"a block without data dispatches nothing and resets the type",
       "event: $T\n\ndata: $1\n\nevent: $T\ndata: $2\n\n",
       {{"", "$1"}, {"$T", "$2"}}},
      // Data of several lines.
      {"two data lines of one JSON value", "event: $T\ndata: $1<\ndata: $1>\n\n", {{"$T", "$1<\n$1>"}}},
      {"the same with CR line ends", "event: $T\rdata:$1<\rdata:$1>\r\r", {{"$T", "$1<\n$1>"}}},
      {"two data lines, each a JSON value",
       "event: $T\ndata: $1\ndata: $2\n\nevent: $T\ndata: $3\n\n",
       {{"$T", "$1\n$2"}, {"$T", "$3"}}},
      {"an empty data line is kept", "event: $T\ndata: $1<\ndata:\ndata: $1>\n\n", {{"$T", "$1<\n\n$1>"}}},
      // id and retry.
      {"id sets the last event id", "id: 7\nevent: $T\ndata: $1\n\n", {{"$T", "$1"}}, "7"},
      {"an id without a value resets it",
       "id: 7\nevent: $T\ndata: $1\n\nid\nevent: $T\ndata: $2\n\n",
       {{"$T", "$1"}, {"$T", "$2"}}},
      {"an empty id resets it", "id: 7\n\nid:\n\nevent: $T\ndata: $1\n\n", {{"$T", "$1"}}},
      {"an id holding NUL is ignored",
       "id: 7\nevent: $T\ndata: $1\n\nid: 8\0 9\nevent: $T\ndata: $2\n\n"s,
       {{"$T", "$1"}, {"$T", "$2"}},
       "7"},
      {"an id in a block without data still counts", "id: 5\n\nevent: $T\ndata: $1\n\n", {{"$T", "$1"}}, "5"},
      {"the id keeps its spaces but the first", "id:  a b \nevent: $T\ndata: $1\n\n", {{"$T", "$1"}}, " a b "},
      {"retry sets the reconnection time", "retry: 2500\nevent: $T\ndata: $1\n\n", {{"$T", "$1"}}, "", 2500},
      {"retry takes only digits",
       "retry: 100\n\nretry: -5\nretry: 1.5\nretry: 12a\nretry:  7\nretry:\nretry: +3\nretry\nevent: $T\ndata: $1\n\n",
       {{"$T", "$1"}},
       "",
       100},
      // The standard's own examples.
      {"three data lines", "data: YHOO\ndata: +2\ndata: 10\n\n", {{"", "YHOO\n+2\n10"}}},
      {"a test stream",
       ": test stream\n\ndata: first event\nid: 1\n\ndata:second event\nid\n\ndata:  third event\n\n",
       {{"", "first event"}, {"", "second event"}, {"", " third event"}}},
      {"empty data and an unfinished block", "data\n\ndata\ndata\n\ndata:", {{"", ""}, {"", "\n"}}},
      {"an event the stream ends inside is not dispatched",
       "event: $T\ndata: $1\n\nevent: $T\ndata: $2\n",
       {{"$T", "$1"}}},
      {"with and without the space", "data:test\n\ndata: test\n\n", {{"", "test"}, {"", "test"}}},
      {"event types",
       "event: add\ndata: 73857293\n\nevent: remove\ndata: 2153\n\nevent: add\ndata: 113411\n\n",
       {{"add", "73857293"}, {"remove", "2153"}, {"add", "113411"}}},
  };
  return cases;
}

// How a reader fills the placeholders.
struct Placeholders {
  std::string type;
  std::function<std::string(int)> payload;
};

inline std::string fill(const std::string& text, const Placeholders& p) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$' || i + 1 >= text.size()) {
      out += text[i];
    } else if (text[i + 1] == 'T') {
      out += p.type;
      ++i;
    } else if (text[i + 1] >= '1' && text[i + 1] <= '9') {
      std::string whole = p.payload(text[i + 1] - '0');
      i += 1;
      // The halves are cut after the first character: a JSON text's '{', then LF, stays JSON.
      if (i + 1 < text.size() && text[i + 1] == '<') {
        out += whole.substr(0, 1);
        ++i;
      } else if (i + 1 < text.size() && text[i + 1] == '>') {
        out += whole.substr(1);
        ++i;
      } else {
        out += whole;
      }
    } else {
      out += text[i];
    }
  }
  return out;
}

// What a JSON reader finds in one expected event's data: each line's payload number when
// every line is a whole payload ($k), or one number when the lines are the halves of one
// ($k< … $k>, empty lines between allowed); nothing for other text.
struct Payloads {
  std::vector<int> each_line;  // the data lines are each one payload
  std::optional<int> joined;   // the data, joined, is one payload
};

inline Payloads payloads_of(const std::string& data) {
  std::vector<std::string> lines;
  for (std::size_t from = 0;;) {
    auto lf = data.find('\n', from);
    std::string line = data.substr(from, lf == std::string::npos ? std::string::npos : lf - from);
    auto first = line.find_first_not_of(' ');
    lines.push_back(first == std::string::npos ? std::string() : line.substr(first));
    if (lf == std::string::npos) break;
    from = lf + 1;
  }
  auto number = [](const std::string& l) {
    return l.size() >= 2 && l[0] == '$' && l[1] >= '1' && l[1] <= '9' ? l[1] - '0' : 0;
  };
  Payloads out;
  if (lines.size() == 1) {
    if (lines[0].size() == 2 && number(lines[0])) out.joined = number(lines[0]);
    return out;
  }
  if (lines.front().size() == 3 && lines.front()[2] == '<' && lines.back().size() == 3 && lines.back()[2] == '>' &&
      number(lines.front()) == number(lines.back())) {
    bool blank_between = true;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) blank_between &= lines[i].empty();
    if (blank_between) out.joined = number(lines.front());
    return out;
  }
  for (const auto& l : lines) {
    if (l.size() != 2 || !number(l)) return {};
    out.each_line.push_back(number(l));
  }
  return out;
}

// Streams of random lines with every line end, blank lines, fields of every kind with and
// without the space, comments, byte-order marks, multi-byte text and an unfinished end.
inline std::string random_event_stream(std::mt19937& rng) {
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  static const char* const kEnds[] = {"\n", "\r", "\r\n"};
  static const char* const kTexts[] = {"",   "a", " b", "{\"k\":1}", "x:y", "\xC3\xA9t\xC3\xA9", "\xF0\x9F\x98\x80",
                                       "  ", "12"};
  static const char* const kFields[] = {"data: ",
                                        "data:",
                                        "data",
                                        "event: ",
                                        "event:",
                                        "id: ",
                                        "id",
                                        "id:",
                                        "retry: ",
                                        "retry:",
                                        ": ",
                                        ":",
                                        "foo: ",
                                        ("\xEF\xBB\xBF"
                                         "data: "),
                                        "Data: "};
  std::string s;
  if (pick(3) == 0) s += "\xEF\xBB\xBF";
  for (std::size_t blocks = 1 + pick(8); blocks > 0; --blocks) {
    for (std::size_t lines = pick(5); lines > 0; --lines) {
      std::string field = kFields[pick(std::size(kFields))];
      s += field;
      if (field.starts_with("retry")) s += pick(2) ? std::to_string(pick(5000)) : kTexts[pick(std::size(kTexts))];
      else if (field.back() == ' ' || field.back() == ':') s += kTexts[pick(std::size(kTexts))];
      s += kEnds[pick(3)];
      if (pick(40) == 0) s += "id: 8\0 9"s + kEnds[pick(3)];  // an id holding NUL
    }
    for (std::size_t blank = 1 + (pick(4) == 0); blank > 0; --blank) s += kEnds[pick(3)];
  }
  if (pick(4) == 0) s += "data: unfinished";
  return s;
}

// Pieces of up to 1, 2, 4, 8 or 32 bytes, empty ones among them.
inline std::vector<std::string> random_pieces(std::mt19937& rng, const std::string& s) {
  static const std::size_t kLargest[] = {1, 2, 4, 8, 32};
  std::uniform_int_distribution<std::size_t> size(0, kLargest[std::uniform_int_distribution<std::size_t>(0, 4)(rng)]);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = size(rng);
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace vexa::testing
