// The JSON text reader and the record engine over arbitrary bytes. Whatever parses must
// write back to text that parses to the same text again, and a root list read element by
// element must give what reading its whole tree gives. The reading that notes numbers past
// a double's range reads all the outside reading takes, alike, and more only such text.
// A message's content column reads as the general reader reads it, its errors included.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "assistant/records/columns.hpp"
#include "assistant/records/content_column.hpp"
#include "json/bounded.hpp"
#include "json/codec.hpp"

namespace fz {
enum class Access { ReadOnly, ReadWrite };
struct Grant {
  std::string path;
  Access access = Access::ReadOnly;
  std::optional<std::string> note;
};
struct Interval {
  std::uint32_t minutes = 0;
};
struct Cron {
  std::string expression;
  std::string timezone;
};
struct Manual {};
using Sched = std::variant<Interval, Cron, Manual>;
struct Top {
  std::uint64_t limit = 0;
  bool flag = false;
  std::vector<Grant> grants;
  std::optional<Sched> schedule;
  std::vector<std::string> tags;
};
}  // namespace fz

namespace vexa::json {
template <>
inline constexpr auto describe<fz::Access> = enumeration<fz::Access>("Access", {"read_only", "read_write"});
template <>
inline constexpr auto describe<fz::Grant> =
    record<fz::Grant>("Grant", req("path", &fz::Grant::path), req("access", &fz::Grant::access),
                      opt("note", &fz::Grant::note).skip_none());
template <>
inline constexpr auto describe<fz::Interval> =
    record<fz::Interval>("Interval", req("intervalMinutes", &fz::Interval::minutes));
template <>
inline constexpr auto describe<fz::Cron> =
    record<fz::Cron>("Cron", req("expression", &fz::Cron::expression), req("timezone", &fz::Cron::timezone));
template <>
inline constexpr auto describe<fz::Manual> = record<fz::Manual>("Manual");
template <>
inline constexpr auto describe<fz::Sched> =
    tagged<fz::Sched>("Sched", "type", alt<fz::Interval>("interval", "Interval"), alt<fz::Cron>("cron", "Cron"),
                      alt<fz::Manual>("manual", "Manual"));
template <>
inline constexpr auto describe<fz::Top> =
    record<fz::Top>("Top", def("limit", &fz::Top::limit), def("flag", &fz::Top::flag), def("grants", &fz::Top::grants),
                    opt("schedule", &fz::Top::schedule).skip_none(), def("tags", &fz::Top::tags));
}  // namespace vexa::json

static std::string rewrite(const vexa::json::Node& n) {
  vexa::json::Writer w(false);
  w.value(n);
  return w.take();
}

// The result of reading T from the whole tree of the text, as the reader's outcome text.
template <class T>
static std::string tree_read(std::string_view text) {
  using namespace vexa::json;
  auto doc = parse(text, Mode::Text);
  if (!doc) return doc.error().text;
  Ctx c{Mode::Text};
  T out{};
  try {
    Codec<T>::read(doc->root, c, out);
  } catch (const ReadError& e) {
    return detail::finish_error(e, *doc);
  }
  return "ok " + to_compact(out);
}

template <class T>
static std::string text_read(std::string_view text) {
  auto r = vexa::json::from_text<T>(text);
  return r ? "ok " + vexa::json::to_compact(*r) : r.error().text;
}

static std::string content_outcome(const vexa::Result<std::vector<vexa::assistant::records::ContentPart>>& r) {
  return r ? "ok " + vexa::json::to_compact(*r) : r.error().text;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexa::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (Mode mode : {Mode::Text, Mode::Value}) {
    auto doc = parse(text, mode);
    if (!doc) continue;
    std::string once = rewrite(doc->root);
    auto again = parse(once, mode);
    if (!again) std::abort();  // the writer produced text the reader refuses
    if (rewrite(again->root) != once) std::abort();
  }
  if (text_read<std::vector<fz::Grant>>(text) != tree_read<std::vector<fz::Grant>>(text)) std::abort();
  if (text_read<std::vector<fz::Sched>>(text) != tree_read<std::vector<fz::Sched>>(text)) std::abort();
  auto bounded = parse_bounded(text);
  auto checked = parse_range_checked(text);
  if (bounded && (!checked || checked->out_of_range || checked->value != *bounded)) std::abort();
  if (!bounded && checked && !checked->out_of_range) std::abort();
  // What only the noting reading takes is JSON, as the tolerant reader finds.
  if (!bounded && checked && !parse(text, Mode::Text, {.max_depth = kMaxOutsideDepth, .tolerant = true})) std::abort();
  namespace ar = vexa::assistant::records;
  if (content_outcome(ar::parse_content_column(text)) !=
      content_outcome(ar::parse_json_column<std::vector<ar::ContentPart>>(text, "message content")))
    std::abort();
  auto top = from_text<fz::Top>(text);
  if (top) {
    std::string out = to_compact(*top);
    if (!from_text<fz::Top>(out)) std::abort();
  }
  return 0;
}
