#include "assistant/records/content_column.hpp"

#include "assistant/records/columns.hpp"
#include "json/codec.hpp"

namespace vexa::assistant::records {
namespace {

using json::TextCursor;

// A part's members lie inside the list and the part.
constexpr int kMemberDepth = 2;

// A member value of any form, read as the general reader reads it inside a part.
template <class T>
bool read_value(TextCursor& c, T& out) {
  json::Node n;
  if (!c.value(n, kMemberDepth)) return false;
  json::Ctx ctx{json::Mode::Text};
  ctx.take_strings = true;
  ctx.buffered = true;
  ctx.container = json::Container::Object;
  try {
    json::Codec<T>::read(n, ctx, out);
  } catch (const json::ReadError&) {
    return false;
  }
  return true;
}

// A member, its key given with what surrounds it (`,"key":`), then its string.
bool member(TextCursor& c, std::string_view key, std::string& out) { return c.take(key) && c.string(out); }
template <class T>
bool member_value(TextCursor& c, std::string_view key, T& out) {
  return c.take(key) && read_value(c, out);
}
// A member written only when it holds a value: absent when its key does not come next.
bool optional_member(TextCursor& c, std::string_view key, std::optional<std::string>& out) {
  if (!c.take(key)) return true;
  return c.string(out.emplace());
}
template <class T>
bool optional_member_value(TextCursor& c, std::string_view key, std::optional<T>& out) {
  if (!c.take(key)) return true;
  return read_value(c, out);
}

// One part as the writer writes it: the tag first, then every member in the record's
// order, those without a value left out, no white space.
bool read_part(TextCursor& c, ContentPart& out) {
  if (!c.take("{\"type\":\"")) return false;
  bool read = false;
  if (c.take("text\"")) {
    auto& p = out.emplace<TextPart>();
    read = member(c, ",\"text\":", p.text);
  } else if (c.take("thinking\"")) {
    auto& p = out.emplace<ThinkingPart>();
    read = member(c, ",\"text\":", p.text) && optional_member(c, ",\"signature\":", p.signature);
  } else if (c.take("tool_use\"")) {
    auto& p = out.emplace<ToolUsePart>();
    read = member(c, ",\"tool_call_id\":", p.tool_call_id) && member(c, ",\"tool_name\":", p.tool_name) &&
           member_value(c, ",\"arguments\":", p.arguments) &&
           optional_member(c, ",\"model_call_id\":", p.model_call_id);
  } else if (c.take("tool_result\"")) {
    auto& p = out.emplace<ToolResultPart>();
    read = member(c, ",\"tool_call_id\":", p.tool_call_id) && member_value(c, ",\"payload\":", p.payload) &&
           optional_member_value(c, ",\"started_at\":", p.started_at) &&
           optional_member_value(c, ",\"completed_at\":", p.completed_at);
  } else if (c.take("image\"")) {
    auto& p = out.emplace<ImagePart>();
    read = member(c, ",\"id\":", p.id) && member(c, ",\"path\":", p.path) &&
           member(c, ",\"media_type\":", p.media_type) && optional_member(c, ",\"filename\":", p.filename) &&
           optional_member_value(c, ",\"width\":", p.width) && optional_member_value(c, ",\"height\":", p.height);
  }
  return read && c.take("}");
}

// The parts when the text is in the writer's own form; none when it is not.
std::optional<std::vector<ContentPart>> read_written(std::string_view text) {
  TextCursor c(text);
  std::vector<ContentPart> parts;
  if (!c.take("[")) return std::nullopt;
  if (c.take("]")) return c.done() ? std::optional(std::move(parts)) : std::nullopt;
  for (;;) {
    if (!read_part(c, parts.emplace_back())) return std::nullopt;
    if (c.take(",")) continue;
    if (!c.take("]") || !c.done()) return std::nullopt;
    return parts;
  }
}

}  // namespace

Result<std::vector<ContentPart>> parse_content_column(std::string_view text) {
  if (auto parts = read_written(text)) return std::move(*parts);
  return parse_json_column<std::vector<ContentPart>>(text, "message content");
}

}  // namespace vexa::assistant::records
