#include "json/bounded.hpp"

#include <cctype>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "json/number.hpp"
#include "util/utf8.hpp"

namespace vexa::json {

namespace {

// The library's own DOM builder (the one nlohmann::json::parse uses) with a depth count.
// The parser keeps its own state on the heap; only what is done with the value
// afterwards (dumps, copies, conversions) recurses, so the limit is applied here.
// The library's error for a number past the range of a double.
constexpr int kNumberOverflow = 406;

class BoundedBuilder : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
  using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;

 public:
  BoundedBuilder(nlohmann::json& root, bool cut_deep) : Base(root, true), cut_deep_(cut_deep) {}

  bool null() { return skipping() || Base::null(); }
  bool boolean(bool v) { return skipping() || Base::boolean(v); }
  bool number_integer(number_integer_t v) { return skipping() || Base::number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return skipping() || Base::number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return skipping() || Base::number_float(v, s); }
  bool string(string_t& v) { return skipping() || Base::string(v); }
  bool binary(binary_t& v) { return skipping() || Base::binary(v); }
  bool key(string_t& v) { return skipping() || Base::key(v); }

  bool start_object(std::size_t n) {
    if (!open()) return !too_deep_;
    return skipping() || Base::start_object(n);
  }
  bool start_array(std::size_t n) {
    if (!open()) return !too_deep_;
    return skipping() || Base::start_array(n);
  }
  bool end_object() { return close() || Base::end_object(); }
  bool end_array() { return close() || Base::end_array(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    out_of_range_ = e.id == kNumberOverflow;
    return false;
  }

  bool too_deep() const { return too_deep_; }
  bool out_of_range() const { return out_of_range_; }
  bool cut() const { return cut_; }
  const std::string& error() const { return error_; }

 private:
  bool skipping() const { return skip_ > 0; }

  // False when the container is not built: past the limit it stops the parse, or (when
  // cutting) stands as a null whose contents are skipped.
  bool open() {
    if (skipping()) {
      ++skip_;
      return true;
    }
    if (depth_ < kMaxOutsideDepth) {
      ++depth_;
      return true;
    }
    if (!cut_deep_) {
      too_deep_ = true;
      return false;
    }
    cut_ = true;
    skip_ = 1;
    Base::null();
    return false;
  }
  // True when the container closed was a skipped one.
  bool close() {
    if (skipping()) {
      --skip_;
      return true;
    }
    --depth_;
    return false;
  }

  const bool cut_deep_;
  int depth_ = 0;
  std::size_t skip_ = 0;  // open containers inside a cut one
  bool too_deep_ = false;
  bool out_of_range_ = false;
  bool cut_ = false;
  std::string error_;
};

// `out_of_range`, when given, is set when the reading failed on a number past a double's range.
Result<nlohmann::json> read(std::string_view text, bool cut_deep, bool& cut, bool* out_of_range = nullptr) {
  nlohmann::json value;
  BoundedBuilder builder(value, cut_deep);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &builder);
  } catch (const nlohmann::json::exception& e) {
    return fail(ErrorKind::InvalidInput, e.what());
  }
  if (builder.too_deep()) return fail(ErrorKind::InvalidInput, "recursion limit exceeded");
  if (out_of_range) *out_of_range = builder.out_of_range();
  if (!ok)
    return fail(ErrorKind::InvalidInput, builder.error().empty() ? std::string("invalid JSON") : builder.error());
  // The library takes a NUL byte outside a string for the end of the input: a value read
  // whole is followed by nothing else. (Inside a string it is refused as a control
  // character, so the first NUL is where the reading stopped.)
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return fail(ErrorKind::InvalidInput,
                "trailing characters" + position_suffix(text, static_cast<std::uint32_t>(nul + 1)));
  cut = builder.cut();
  return value;
}

// The code unit of the escape \uXXXX at `i`, when one stands there.
std::optional<unsigned> escaped_unit(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return std::nullopt;
  unsigned v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    unsigned char c = static_cast<unsigned char>(text[k]);
    if (!std::isxdigit(c)) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// `text` with each escaped lone surrogate written as the escape of U+FFFD (of the same
// length), or none when it holds no such escape. A backslash outside a string is a syntax
// error whatever follows it, so no string context is needed.
std::optional<std::string> replace_lone_surrogates(std::string_view text) {
  std::optional<std::string> out;
  for (std::size_t i = text.find('\\'); i != std::string_view::npos; i = text.find('\\', i)) {
    auto unit = escaped_unit(text, i);
    if (!unit) {
      i += 2;  // another escape: the escaped character, a backslash among them, is passed over
      continue;
    }
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      if (auto low = escaped_unit(text, i + 6); low && *low >= 0xDC00 && *low <= 0xDFFF) {
        i += 12;
        continue;
      }
    } else if (*unit < 0xDC00 || *unit > 0xDFFF) {
      i += 6;
      continue;
    }
    if (!out) out.emplace(text);
    out->replace(i + 2, 4, "FFFD");
    i += 6;
  }
  return out;
}

// Whether `s` is a number in JSON's grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_number_literal(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') ++i;
  else if (!digits()) return false;
  if (i < s.size() && s[i] == '.' && (++i, !digits())) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// `text` with every number past a double's range, outside strings, written as null and
// spaces of the same length (every such literal is longer than four bytes), and the first
// of them. A run that is no number in the grammar is left for the reading to refuse.
std::pair<std::string, std::optional<std::string>> null_out_of_range(std::string_view text) {
  std::string out(text);
  std::optional<std::string> first;
  for (std::size_t i = 0; i < out.size();) {
    char c = out[i];
    if (c == '"') {
      for (++i; i < out.size() && out[i] != '"'; ++i)
        if (out[i] == '\\') ++i;
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    std::size_t end = out.find_first_not_of("0123456789+-.eE", i);
    if (end == std::string::npos) end = out.size();
    std::string_view run(out.data() + i, end - i);
    bool overflow = false;
    if (is_number_literal(run)) number_value(run, overflow);
    if (overflow && run.size() >= 4) {
      if (!first) first.emplace(run);
      out.replace(i, run.size(), "null" + std::string(run.size() - 4, ' '));
    }
    i = end;
  }
  return {std::move(out), std::move(first)};
}

}  // namespace

Result<nlohmann::json> parse_bounded(std::string_view text) {
  bool cut = false;
  return read(text, false, cut);
}

Result<Outline> parse_outline(std::string_view text) {
  Outline out;
  std::string repaired;
  if (!is_valid_utf8(text)) {
    repaired = sanitize_utf8(text);
    text = repaired;
    out.replaced = true;
  }
  if (auto fixed = replace_lone_surrogates(text)) {
    repaired = std::move(*fixed);
    text = repaired;
    out.replaced = true;
  }
  auto value = read(text, true, out.cut);
  if (!value) return fail(std::move(value.error()));
  out.value = std::move(*value);
  return out;
}

Result<RangeChecked> parse_range_checked(std::string_view text) {
  bool cut = false;
  bool out_of_range = false;
  auto value = read(text, false, cut, &out_of_range);
  if (value) return RangeChecked{std::move(*value), std::nullopt};
  if (!out_of_range) return fail(std::move(value.error()));
  auto [nulled, first] = null_out_of_range(text);
  auto again = read(nulled, false, cut);
  if (!again) return fail(std::move(again.error()));
  return RangeChecked{std::move(*again), std::move(first)};
}

std::string out_of_range_text(std::string_view literal) {
  constexpr std::size_t kShown = 40;
  std::string shown(literal.substr(0, kShown));
  if (literal.size() > kShown) shown += "…";
  return fmt::format("the number {}, past the range of a double (about ±1.8e308)", shown);
}

std::string tool_arguments_out_of_range(std::string_view tool, std::string_view literal) {
  return fmt::format(
      "Tool `{}` was not run: its input holds {}. Send the call again with the number within that range.", tool,
      out_of_range_text(literal));
}

}  // namespace vexa::json
