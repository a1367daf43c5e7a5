#pragma once
// JSON columns of the workspace database: enumerations as quoted JSON strings, records and
// lists as compact JSON text, read back with the reader's message behind the column's label.
#include <string>
#include <string_view>
#include <vector>

#include "json/codec.hpp"
#include "util/result.hpp"

namespace vexa::assistant::records {

// "Failed to parse <label>: <reader message>"; whitespace may surround the value.
template <class T>
Result<T> parse_json_column(std::string_view text, std::string_view label) {
  auto r = json::from_text<T>(text);
  if (!r) return fail("Failed to parse " + std::string(label) + ": " + r.error());
  return r;
}

// The compact JSON text stored for a value (an enumeration keeps its double quotes).
template <class T>
std::string to_json_column(const T& v) {
  return json::to_compact(v);
}

// A row of a list that does not map is logged and left out, so one unreadable row (an
// enumeration value from a newer build, a damaged JSON column) does not hide the others.
void warn_skipped_row(std::string_view what, const std::string& error);

template <class T>
void keep_or_skip(std::vector<T>& out, Result<T> mapped, std::string_view what) {
  if (mapped) out.push_back(std::move(*mapped));
  else warn_skipped_row(what, mapped.error().text);
}

// A JSON array column read element by element: elements that do not read are logged and
// left out; text that is not an array fails as parse_json_column does.
template <class T>
Result<std::vector<T>> parse_json_list_column_skipping(std::string_view text, std::string_view label) {
  auto doc = json::parse(text, json::Mode::Text);
  if (!doc) return fail("Failed to parse " + std::string(label) + ": " + doc.error());
  if (!doc->root.is_array()) return parse_json_column<std::vector<T>>(text, label);
  std::vector<T> out;
  out.reserve(doc->root.items.size());
  for (const auto& item : doc->root.items) {
    json::Ctx c{json::Mode::Text};
    T v{};
    try {
      json::Codec<T>::read(item, c, v);
      out.push_back(std::move(v));
    } catch (const json::ReadError& e) {
      warn_skipped_row(label, e.message + json::position_suffix(doc->text, e.offset));
    }
  }
  return out;
}

}  // namespace vexa::assistant::records
