#pragma once
// The one way JSON text from outside the process (peers, child processes, HTTP bodies,
// streams) becomes an nlohmann value: nesting is bounded, so no value we hold is deeper
// than our recursive writers, copies and record readers can take.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/node.hpp"
#include "util/result.hpp"

namespace vexa::json {

// Arrays and objects nest at most this deep in outside JSON. Far beyond what any peer
// sends, and low enough that a value stored inside one of our records (a few levels of
// envelope) still reads back through the record reader (kMaxDepth).
inline constexpr int kMaxOutsideDepth = 100;
static_assert(kMaxOutsideDepth + 16 < kMaxDepth);

// The text as one JSON value. The error is the library's parse message, or
// "recursion limit exceeded" when arrays and objects nest deeper than kMaxOutsideDepth.
Result<nlohmann::json> parse_bounded(std::string_view text);

// The same reading, except that arrays and objects past the limit read as null and set
// `cut`, and text that is not valid UTF-8 (raw bytes, escaped lone surrogates) reads with
// U+FFFD in its place and sets `replaced`: what a peer's message says around an over-deep
// member or a bad character (its id, its method) stays readable, so the request it
// answers is answered or failed instead of waiting for ever.
struct Outline {
  nlohmann::json value;
  bool cut = false;
  bool replaced = false;
};
Result<Outline> parse_outline(std::string_view text);

// Reads as parse_bounded does, except that a number past the range of a double (JSON's
// grammar has no bound, and RFC 8259 §6 lets a reader set one) does not fail it: every
// such number reads as null, and `out_of_range` holds the first as it was written. The
// caller refuses what held it, answering with what it can still read around it (an id,
// a tool's name).
struct RangeChecked {
  nlohmann::json value;
  std::optional<std::string> out_of_range;
};
Result<RangeChecked> parse_range_checked(std::string_view text);

// Such a number as a refusal names it ("the number 1e400, past the range of a double
// (about ±1.8e308)"), the literal shortened when it is long.
std::string out_of_range_text(std::string_view literal);
// The failure of a tool call whose arguments hold one, in words the model can act on.
std::string tool_arguments_out_of_range(std::string_view tool, std::string_view literal);

}  // namespace vexa::json
