#pragma once
// A reply stored while it streams. Rewriting the whole content for every delta costs the
// length of the reply each time (quadratic over a long reply); here the stored value keeps
// blanks after its JSON (a reader skips whitespace after the value), and a delta to the
// last text or thinking part is written into them in place: only the new bytes and the
// closing `"}]` change. When the blanks run out the value is written again with a reserve
// as large as its JSON, so the bytes written stay linear in the reply's length.
// Finish with close_message_content_stream, which stores the compact JSON.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/records/message.hpp"
#include "db/connection.hpp"
#include "util/result.hpp"

namespace vexa::assistant::repository {

namespace records = vexa::assistant::records;

enum class StreamedText { Text, Thinking };

struct MessageContentStream {
  std::string message_id;
  std::vector<records::ContentPart> content;  // every delta included
  std::int64_t rowid = 0;
  std::size_t json_bytes = 0;    // the JSON at the start of the stored value
  std::size_t stored_bytes = 0;  // the whole value, blanks included
  std::string held;              // the start of a character split across deltas, not stored yet
  std::size_t rewrites = 0;      // whole-value writes so far
};

// Stores `content` as the message's content, with room to grow.
Result<MessageContentStream> open_message_content_stream(db::Connection& c, std::string_view message_id,
                                                         std::vector<records::ContentPart> content);
// Appends `delta` to the last part when it is a part of that kind (a thinking part only
// until it has a signature), else adds a new part holding it.
Status append_streamed_text(db::Connection& c, MessageContentStream& s, StreamedText kind, std::string_view delta);
// Any other change (a tool use, a signature): the new content is written whole.
Status replace_streamed_content(db::Connection& c, MessageContentStream& s, std::vector<records::ContentPart> content);
// Stores the content in its compact form and gives the message as stored.
Result<records::AssistantMessage> close_message_content_stream(db::Connection& c, MessageContentStream& s);

}  // namespace vexa::assistant::repository
