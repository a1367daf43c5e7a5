#pragma once
// Column-by-column reading of one row into a record, for the row mappers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "assistant/records/columns.hpp"
#include "assistant/records/content_column.hpp"
#include "db/statement.hpp"
#include "json/codec.hpp"

namespace vexa::assistant::repository {

// Reads the columns of one row in order; the first failure is kept in `error` and later
// reads are skipped. Queries select the columns in the mapper's order, so a column is
// looked for at its place first and by name only when it is not there.
struct Reader {
  const db::Row& row;
  std::string error;
  int next = 0;

  bool ok() const { return error.empty(); }

  db::Column col(std::string_view name) {
    int at = next++;
    if (at < row.column_count() && row.column_name(at) == name) return db::Column(at);
    return db::Column(name);
  }
  template <class R, class T>
  void take(R r, T& out) {
    if (!ok()) return;
    if (r) out = std::move(*r);
    else error = std::move(r.error().text);
  }
  void text(std::string_view c, std::string& out) { take(row.text(col(c)), out); }
  void optional_text(std::string_view c, std::optional<std::string>& out) { take(row.optional_text(col(c)), out); }
  void int64(std::string_view c, std::int64_t& out) { take(row.int64(col(c)), out); }
  void optional_int64(std::string_view c, std::optional<std::int64_t>& out) { take(row.optional_int64(col(c)), out); }
  template <class T>
  void json(std::string_view c, std::string_view label, T& out) {
    if (!ok()) return;
    auto t = row.text_view(col(c));
    if (!t) return void(error = std::move(t.error().text));
    if constexpr (std::is_enum_v<T>) {
      // The stored form is the quoted name: no need for the reader unless it is not.
      std::string_view v = *t;
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
        if (auto e = json::enum_from_name<T>(v.substr(1, v.size() - 2))) return void(out = *e);
    }
    take(records::parse_json_column<T>(*t, label), out);
  }
  // A message's content column.
  void content(std::string_view c, std::vector<records::ContentPart>& out) {
    if (!ok()) return;
    auto t = row.text_view(col(c));
    if (!t) return void(error = std::move(t.error().text));
    take(records::parse_content_column(*t), out);
  }
  template <class T>
  void optional_json(std::string_view c, std::string_view label, std::optional<T>& out) {
    if (!ok()) return;
    auto t = row.optional_text_view(col(c));
    if (!t) return void(error = std::move(t.error().text));
    if (!*t) return void(out.reset());
    auto v = records::parse_json_column<T>(**t, label);
    if (v) out = std::move(*v);
    else error = std::move(v.error().text);
  }
};

}  // namespace vexa::assistant::repository
