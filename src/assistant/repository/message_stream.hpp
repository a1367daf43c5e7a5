#pragma once
// A reply stored while it streams. Rewriting the whole content for every delta costs the
// length of the reply each time (quadratic over a long reply); here the stored value keeps
// blanks after its JSON (a reader skips whitespace after the value), and a delta to the
// last text or thinking part is written into them in place: only the new bytes and the
// closing `"}]` change. When the blanks run out the value is written again with a reserve
// as large as its JSON (at most a mebibyte; once a bounded reply is past a quarter of its
// bound, all it may still take), so a reply costs a few whole writes.
// The stream keeps no copy of the content: its writer holds the reply and hands over the
// JSON of a whole write (streamed_content_json). The compact JSON is stored at the end
// with store_assistant_message_content.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/records/message.hpp"
#include "db/connection.hpp"
#include "util/result.hpp"

namespace vexa::assistant::repository {

namespace records = vexa::assistant::records;

// What a whole write stores: the content's JSON without `held`, the start of a character
// at the end of its last part whose other bytes have not come yet; and, when a bound says,
// how many bytes the content may still grow by (the blanks after it are sized by it).
struct StreamedJson {
  std::string json;
  std::string held;
  std::optional<std::size_t> room;
};
StreamedJson streamed_content_json(const std::vector<records::ContentPart>& content,
                                   std::optional<std::size_t> room = std::nullopt);

struct MessageContentStream {
  std::string message_id;
  std::int64_t rowid = 0;
  std::size_t json_bytes = 0;    // the JSON at the start of the stored value
  std::size_t stored_bytes = 0;  // the whole value, blanks included
  std::string held;              // the start of a character split across deltas, not stored yet
  std::size_t rewrites = 0;      // whole-value writes so far
};

// From this size a whole value is written into room made for it (make_content_room), in
// two steps, rather than bound at once.
inline constexpr std::size_t kInRoomFrom = std::size_t{1} << 20;

// Stores `value` as the message's content, with room to grow.
Result<MessageContentStream> open_message_content_stream(db::Connection& c, std::string_view message_id,
                                                         StreamedJson value);
// Appends `delta` to the stored last part, which it extends (a text part, or a thinking part
// without a signature); false when the value must be written whole instead: no room is
// left, or another writer replaced it.
Result<bool> append_streamed_text(db::Connection& c, MessageContentStream& s, std::string_view delta);
// Makes the message's content `size` NUL bytes long without holding them (they come from
// zero pages; SQLite copies a bound value into the row it builds), for a large value to be
// written into with db::write_into_value; gives the row's rowid. Call inside the write
// transaction that writes the value, so the room is never read.
Result<std::int64_t> make_content_room(db::Connection& c, std::string_view message_id, std::size_t size);
// Writes the content whole (after any other change: a new part, a tool use, a signature).
Status write_streamed_content(db::Connection& c, MessageContentStream& s, StreamedJson value);

}  // namespace vexa::assistant::repository
