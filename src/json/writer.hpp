#pragma once
// The one JSON writer: compact (no whitespace) or pretty (two-space indent, one member or
// element per line, "{}" and "[]" for empty containers, no final newline).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vexa::json {

struct Node;

class Writer {
 public:
  explicit Writer(bool pretty = false) : pretty_(pretty) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);

  void null();
  void boolean(bool v);
  void integer(std::int64_t v);
  void uinteger(std::uint64_t v);
  void number(double v);  // not finite: null
  void string(std::string_view s);
  // Compact JSON text written as one value (inside a pretty document it is re-indented).
  void raw(std::string_view json);
  void value(const nlohmann::json& v);
  void value(const Node& v);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }
  bool pretty() const { return pretty_; }
  void reserve(std::size_t n) { out_.reserve(n); }

 private:
  void before_value();
  void newline_indent(std::size_t depth);

  std::string out_;
  bool pretty_;
  bool after_key_ = false;
  std::vector<std::uint32_t> counts_;  // elements written per open container
};

// Appends `s` as a JSON string literal (invalid UTF-8 becomes U+FFFD).
void write_string(std::string& out, std::string_view s);
// Shortest text that reads back to `v`; whole values keep ".0"; exponent form outside
// 1e-5 <= |v| < 1e16 ("1e20", "1.5e-7").
std::string format_float(double v);

std::string to_compact(const nlohmann::json& v);
std::string to_pretty(const nlohmann::json& v);

}  // namespace vexa::json
