#pragma once
// Reading the JSON payloads of streamed answers: one parse per event, thousands per
// reply, so these use Boost.JSON values over a per-chunk arena. Nothing read here may
// outlive the chunk's arena: callers copy what they keep.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>

namespace vexa::assistant::providers::chunk_json {

using Value = boost::json::value;

// A parsed payload and the arena it lives in.
class Chunk {
 public:
  // False, with `error` set, when the text is not JSON.
  bool parse(std::string_view text, std::string& error);
  const Value& value() const { return value_; }
  // The payload's first number past the range of a double, as written (it reads as an
  // infinity, which no JSON text can write back); empty when it has none.
  const std::string& out_of_range() const { return out_of_range_; }

 private:
  std::string out_of_range_;
  unsigned char buffer_[4096];
  boost::json::monotonic_resource arena_{buffer_, sizeof buffer_};
  // On the arena too: a value of another storage would take the parse as a deep copy.
  Value value_ = Value(boost::json::storage_ptr(&arena_));
};

const Value* member(const Value& object, std::string_view key);
// A string member, none when missing or of another type.
std::optional<std::string_view> string_member(const Value& object, std::string_view key);
// A member that is a non-negative integer.
std::optional<std::uint64_t> count_member(const Value& object, std::string_view key);
// A non-negative integer value.
std::optional<std::uint64_t> as_count(const Value& v);
std::string compact(const Value& v);
// A text the stream sends in pieces, at `path` of `text` (names from the root object down,
// an array on the way entered at its first element), whose reading in the chunk's value is
// `read`: an escaped lone surrogate, which reads there as U+FFFD, is kept as its three
// bytes (generalized UTF-8) for the stream to join with the half another piece brings.
std::string piece_text(std::string_view text, std::string_view read, std::initializer_list<std::string_view> path);
// The text of the member at `path` (names from the root object down) as it stands in
// `text`; none when `text` is no such object.
std::optional<std::string_view> member_text(std::string_view text, std::initializer_list<std::string_view> path);

}  // namespace vexa::assistant::providers::chunk_json
