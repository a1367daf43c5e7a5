#include "assistant/repository/message_stream.hpp"

#include <algorithm>
#include <vector>

#include "assistant/records/columns.hpp"
#include "assistant/repository/write.hpp"
#include "db/value_room.hpp"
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

// The blanks of a large value, written a slice at a time.
std::string_view blanks() {
  static const std::string b(64 * 1024, ' ');
  return b;
}

// What of the reply may still come, as JSON: a sixteenth more for escapes.
std::size_t json_room(std::size_t room) { return room + room / 16 + kMinReserve; }

// The blanks after the JSON: as many as it holds (at least kMinReserve, at most kMaxReserve).
// Where the content's bound says how far it may still grow, and doubling would take it past
// a quarter of that, all of it: the last whole write of a long reply then comes while it is
// short, not near its bound, where the reply, its JSON and SQLite's copy of the row would
// each hold nearly the whole bound.
std::size_t reserve_after(std::size_t json_bytes, std::optional<std::size_t> room) {
  std::size_t doubled = std::max(json_bytes, kMinReserve);
  if (!room) return std::min(doubled, kMaxReserve);
  std::size_t rest = json_room(*room);
  return 4 * (json_bytes + doubled) >= json_bytes + rest ? rest : doubled;
}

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

Result<std::int64_t> row_of(db::Connection& c, std::string_view message_id) {
  auto st = detail::prepare(c, kRowid, kPrefix);
  if (!st) return fail(std::move(st.error()));
  st->bind(1, message_id);
  auto more = st->step();
  if (!more) return fail(std::string(kPrefix) + more.error());
  if (!*more) return fail(ErrorKind::Other, std::string(kPrefix) + std::string(detail::kNoRows));
  auto rowid = st->row().int64(0);
  if (!rowid) return fail(std::string(kPrefix) + rowid.error());
  return *rowid;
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
  std::size_t stored = json_bytes + reserve_after(json_bytes, value.room);
  if (stored < kInRoomFrom) {
    json.append(stored - json_bytes, ' ');
    auto st = detail::prepare(c, kWrite, kPrefix);
    if (!st) return fail(std::move(st.error()));
    st->bind_borrowed(1, json).bind(2, s.message_id);
    auto changed = st->execute();
    if (!changed) return fail(std::string(kPrefix) + changed.error());
    if (*changed == 0) return fail(ErrorKind::Other, std::string(kPrefix) + std::string(detail::kNoRows));
  } else {
    // Large: the JSON and its blanks written into room made for them, the blanks never
    // held whole.
    auto written = detail::in_write_transaction(
        c, "Failed to start message content transaction: ", "Failed to commit message content transaction: ",
        [&]() -> Status {
          auto rowid = make_content_room(c, s.message_id, stored);
          if (!rowid) return fail(std::move(rowid.error()));
          std::vector<std::string_view> pieces{json};
          for (std::size_t left = stored - json_bytes; left > 0; left -= pieces.back().size())
            pieces.push_back(blanks().substr(0, std::min(left, blanks().size())));
          auto wrote = db::write_into_value(c, {"assistant_messages", "content_json", *rowid}, stored, 0, pieces);
          if (!wrote) return fail(std::string(kPrefix) + wrote.error());
          if (!*wrote) return fail(ErrorKind::Other, std::string(kPrefix) + "the room made for the content is gone");
          s.rowid = *rowid;
          return {};
        });
    if (!written) return written;
  }
  s.json_bytes = json_bytes;
  s.stored_bytes = stored;
  s.held = std::move(value.held);
  ++s.rewrites;
  return {};
}

// Writes `bytes` followed by the tail over the tail; false when the stored value is not the
// one this stream wrote (another writer replaced it) or has no room left.
Result<bool> write_in_place(db::Connection& c, MessageContentStream& s, std::string_view bytes) {
  std::size_t end = s.json_bytes + bytes.size();
  if (end > s.stored_bytes) return false;
  const std::string_view pieces[] = {bytes, kTail};
  auto wrote = db::write_into_value(c, {"assistant_messages", "content_json", s.rowid}, s.stored_bytes,
                                    s.json_bytes - kTail.size(), pieces);
  if (!wrote) return fail(std::string(kPrefix) + wrote.error());
  if (*wrote) s.json_bytes = end;
  return *wrote;
}

}  // namespace

StreamedJson streamed_content_json(const std::vector<records::ContentPart>& content, std::optional<std::size_t> room) {
  // Written with room for the blanks after it, so they do not copy it again.
  auto json_of = [&](const std::vector<records::ContentPart>& parts) {
    std::size_t bytes = 0;
    for (const auto& part : parts) {
      if (const auto* t = std::get_if<records::TextPart>(&part)) bytes += t->text.size();
      else if (const auto* k = std::get_if<records::ThinkingPart>(&part)) bytes += k->text.size();
    }
    std::size_t estimate = bytes + bytes / 16 + 256 * parts.size();
    std::size_t after = reserve_after(estimate, room);
    json::Writer w;
    w.reserve(estimate + (estimate + after < kInRoomFrom ? after : 0));
    json::write(w, parts);
    return w.take();
  };
  const std::string* text = open_text(content);
  std::size_t hold = text ? incomplete_tail(*text) : 0;
  if (hold == 0) return {json_of(content), {}, room};
  // A delta that ended inside a character (never from a provider, whose texts are whole):
  // the JSON is written from a copy without those bytes.
  auto copy = content;
  std::string* cut = open_text(copy);
  std::string held = cut->substr(cut->size() - hold);
  cut->resize(cut->size() - hold);
  return {json_of(copy), std::move(held), room};
}

Result<MessageContentStream> open_message_content_stream(db::Connection& c, std::string_view message_id,
                                                         StreamedJson value) {
  MessageContentStream s;
  s.message_id = std::string(message_id);
  auto rowid = row_of(c, message_id);
  if (!rowid) return fail(std::move(rowid.error()));
  s.rowid = *rowid;
  if (auto st = write_whole(c, s, std::move(value)); !st) return fail(std::move(st.error()));
  return s;
}

Result<bool> append_streamed_text(db::Connection& c, MessageContentStream& s, std::string_view delta) {
  // A batch can be long (as far as the reader may run ahead of the writer): it is copied
  // only to join the start of a character held from the last one.
  std::string joined;
  std::string_view pending = delta;
  if (!s.held.empty()) {
    joined.reserve(s.held.size() + delta.size());
    joined.append(s.held).append(delta);
    pending = joined;
  }
  std::size_t hold = incomplete_tail(pending);
  s.held = std::string(pending.substr(pending.size() - hold));
  pending.remove_suffix(hold);
  if (pending.empty()) return true;
  std::string escaped;
  json::write_string(escaped, pending);
  std::string_view inner = std::string_view(escaped).substr(1, escaped.size() - 2);
  return write_in_place(c, s, inner);
}

Result<std::int64_t> make_content_room(db::Connection& c, std::string_view message_id, std::size_t size) {
  // The rowid is read apart: an UPDATE with RETURNING reads every column of the old row,
  // the old value included.
  auto rowid = row_of(c, message_id);
  if (!rowid) return rowid;
  db::ZeroPages room(size);
  if (!room) return fail(ErrorKind::Other, std::string(kPrefix) + "no memory to make room for the content");
  auto st = detail::prepare(c, kWrite, kPrefix);
  if (!st) return fail(std::move(st.error()));
  st->bind_borrowed(1, room.bytes()).bind(2, message_id);
  auto changed = st->execute();
  if (!changed) return fail(std::string(kPrefix) + changed.error());
  if (*changed == 0) return fail(ErrorKind::Other, std::string(kPrefix) + std::string(detail::kNoRows));
  return rowid;
}

Status write_streamed_content(db::Connection& c, MessageContentStream& s, StreamedJson value) {
  return write_whole(c, s, std::move(value));
}

}  // namespace vexa::assistant::repository
