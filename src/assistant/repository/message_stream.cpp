#include "assistant/repository/message_stream.hpp"

#include <sqlite3.h>

#include <algorithm>

#include "assistant/records/columns.hpp"
#include "assistant/repository/write.hpp"
#include "json/writer.hpp"

namespace vexa::assistant::repository {
namespace {

constexpr std::string_view kPrefix = "Failed to update message content: ";
constexpr std::string_view kRowid = "SELECT rowid FROM assistant_messages WHERE id = ?";
constexpr std::string_view kWrite = R"(
        UPDATE assistant_messages
        SET content_json = ?
        WHERE id = ?
        )";
// What ends the stored JSON when its last part is a text part, or a thinking part without
// a signature: the text's closing quote, the part's brace, the list's bracket.
constexpr std::string_view kTail = "\"}]";
constexpr std::size_t kMinReserve = 4096;
// Past this the reserve stops growing with the reply: the stored value stays near its
// JSON's size, which a reply's bound keeps far below SQLite's limit.
constexpr std::size_t kMaxReserve = 1u << 20;

// The bytes at the end of `s` that begin a character whose remaining bytes have not come yet.
std::size_t incomplete_tail(std::string_view s) {
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, s.size()); ++back) {
    auto b = static_cast<unsigned char>(s[s.size() - back]);
    if ((b & 0xC0) == 0x80) continue;
    std::size_t need = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

// The text of the last part when deltas extend it in place.
template <class Parts>
auto* open_text(Parts& content) {
  using Text = std::conditional_t<std::is_const_v<Parts>, const std::string, std::string>;
  Text* none = nullptr;
  if (content.empty()) return none;
  auto& last = content.back();
  if (auto* t = std::get_if<records::TextPart>(&last)) return &t->text;
  if (auto* t = std::get_if<records::ThinkingPart>(&last); t && !t->signature) return &t->text;
  return none;
}

Status write_whole(db::Connection& c, MessageContentStream& s, StreamedJson value) {
  std::string& json = value.json;
  std::size_t json_bytes = json.size();
  json.append(std::clamp(json_bytes, kMinReserve, kMaxReserve), ' ');
  auto st = detail::prepare(c, kWrite, kPrefix);
  if (!st) return fail(std::move(st.error()));
  st->bind_borrowed(1, json).bind(2, s.message_id);
  auto changed = st->execute();
  if (!changed) return fail(std::string(kPrefix) + changed.error());
  if (*changed == 0) return fail(std::string(kPrefix) + std::string(detail::kNoRows));
  s.json_bytes = json_bytes;
  s.stored_bytes = json.size();
  s.held = std::move(value.held);
  ++s.rewrites;
  return {};
}

// Writes `bytes` followed by the tail over the tail; false when the stored value is not the
// one this stream wrote (another writer replaced it) or has no room left.
Result<bool> write_in_place(db::Connection& c, MessageContentStream& s, std::string_view bytes) {
  std::size_t end = s.json_bytes + bytes.size();
  if (end > s.stored_bytes) return false;
  sqlite3_blob* blob = nullptr;
  int rc = sqlite3_blob_open(c.handle(), "main", "assistant_messages", "content_json", s.rowid, 1, &blob);
  if (rc != SQLITE_OK) {
    sqlite3_blob_close(blob);
    // The row went away or changed type: a whole write tells which.
    return false;
  }
  if (static_cast<std::size_t>(sqlite3_blob_bytes(blob)) != s.stored_bytes) {
    sqlite3_blob_close(blob);
    return false;
  }
  std::string data(bytes);
  data += kTail;
  rc = sqlite3_blob_write(blob, data.data(), static_cast<int>(data.size()),
                          static_cast<int>(s.json_bytes - kTail.size()));
  int closed = sqlite3_blob_close(blob);
  if (rc != SQLITE_OK || closed != SQLITE_OK) return fail(std::string(kPrefix) + c.error_message());
  s.json_bytes = end;
  return true;
}

}  // namespace

StreamedJson streamed_content_json(const std::vector<records::ContentPart>& content) {
  const std::string* text = open_text(content);
  std::size_t hold = text ? incomplete_tail(*text) : 0;
  if (hold == 0) return {records::to_json_column(content), {}};
  // A delta that ended inside a character (never from a provider, whose texts are whole):
  // the JSON is written from a copy without those bytes.
  auto copy = content;
  std::string* cut = open_text(copy);
  std::string held = cut->substr(cut->size() - hold);
  cut->resize(cut->size() - hold);
  return {records::to_json_column(copy), std::move(held)};
}

Result<MessageContentStream> open_message_content_stream(db::Connection& c, std::string_view message_id,
                                                         StreamedJson value) {
  MessageContentStream s;
  s.message_id = std::string(message_id);
  {
    auto st = detail::prepare(c, kRowid, kPrefix);
    if (!st) return fail(std::move(st.error()));
    st->bind(1, message_id);
    auto more = st->step();
    if (!more) return fail(std::string(kPrefix) + more.error());
    if (!*more) return fail(std::string(kPrefix) + std::string(detail::kNoRows));
    auto rowid = st->row().int64(0);
    if (!rowid) return fail(std::string(kPrefix) + rowid.error());
    s.rowid = *rowid;
  }
  if (auto st = write_whole(c, s, std::move(value)); !st) return fail(std::move(st.error()));
  return s;
}

Result<bool> append_streamed_text(db::Connection& c, MessageContentStream& s, std::string_view delta) {
  std::string pending = std::move(s.held);
  s.held.clear();
  pending += delta;
  std::size_t hold = incomplete_tail(pending);
  s.held = pending.substr(pending.size() - hold);
  pending.erase(pending.size() - hold);
  if (pending.empty()) return true;
  std::string escaped;
  json::write_string(escaped, pending);
  std::string_view inner = std::string_view(escaped).substr(1, escaped.size() - 2);
  return write_in_place(c, s, inner);
}

Status write_streamed_content(db::Connection& c, MessageContentStream& s, StreamedJson value) {
  return write_whole(c, s, std::move(value));
}

}  // namespace vexa::assistant::repository
