/*
 * Checks, repairs, trims, measures and lowers UTF-8 text. `valid_seq` is the shared judge of a
 * single character: validation, trimming and repair step by the length it gives, and treat 0 as a
 * broken sequence. Escaped surrogates take a path of their own, since `valid_seq` rejects their
 * three bytes: `append_surrogate` writes them, and `join_surrogate_halves` turns pairs into
 * characters and lone halves into U+FFFD. The length and prefix functions look only at lead and
 * continuation bytes and do not validate.
 */
#include "util/utf8.hpp"

#include <algorithm>

#include <glib.h>

namespace vexa {
namespace {

// Length of the valid sequence starting at s[i], or 0.
std::size_t valid_seq(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n = s.size() - i;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return (n >= 2 && (b(i + 1) & 0xC0) == 0x80) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3) return 0;
    unsigned char c1 = b(i + 1);
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4) return 0;
    unsigned char c1 = b(i + 1);
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
    // F0 followed by less than 90 is overlong; F4 followed by 90 or more lies past U+10FFFF.
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// `len` must come from `valid_seq`, as nothing is checked here. E2 80 83 gives 2, then 0x80, then
// 0x2003, an en space.
char32_t decode_seq(std::string_view s, std::size_t i, std::size_t len) {
  auto c = static_cast<unsigned char>(s[i]);
  char32_t v = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return v;
}

}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::optional<std::string> non_blank(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  auto t = trim_white_space(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string_view trim_white_space(std::string_view s) {
  // Most texts begin and end with a visible ASCII character: nothing to trim.
  auto visible = [](char c) { return c > 0x20 && static_cast<unsigned char>(c) < 0x80; };
  if (s.empty() || (visible(s.front()) && visible(s.back()))) return s;
  while (!s.empty()) {
    std::size_t len = valid_seq(s, 0);
    if (!len || !is_white_space(decode_seq(s, 0, len))) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Steps back over at most three continuation bytes to the lead byte of the last character.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t len = valid_seq(s, start);
    // A length that does not reach exactly to the end means a broken tail, which stops the
    // trimming.
    if (len != s.size() - start || !is_white_space(decode_seq(s, start, len))) break;
    s.remove_suffix(len);
  }
  return s;
}

std::size_t utf8_valid_prefix(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // The fast scan may stop up to seven ASCII bytes short of a non-ASCII one or of the end; the
    // steps below take those singly.
    i += ascii_words(s.substr(i));
    if (i == s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t k = valid_seq(s, i);
    if (!k) return i;
    i += k;
  }
  return s.size();
}

bool is_valid_utf8(std::string_view s) { return utf8_valid_prefix(s) == s.size(); }

void append_utf8_sanitized(std::string& out, std::string_view in) {
  // `run` is where the valid bytes not yet copied begin, so clean stretches are appended whole.
  // For E2 82 41 the E2 fails, 82 is skipped with it, and the result is one U+FFFD followed by
  // "A".
  std::size_t run = 0, i = 0;
  while (i < in.size()) {
    if (static_cast<unsigned char>(in[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t k = valid_seq(in, i);
    if (k) {
      i += k;
      continue;
    }
    out.append(in.substr(run, i - run));
    out.append("\xEF\xBF\xBD");
    ++i;
    // Skip the continuation bytes of the broken sequence.
    while (i < in.size() && (static_cast<unsigned char>(in[i]) & 0xC0) == 0x80) ++i;
    run = i;
  }
  out.append(in.substr(run));
}

std::string sanitize_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  append_utf8_sanitized(out, in);
  return out;
}

void append_surrogate(std::string& out, char32_t unit) {
  out += static_cast<char>(0xED);
  // D83D becomes ED A0 BD: the fixed lead byte carries the top four bits, D, and the other two
  // carry six bits each.
  out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (unit & 0x3F));
}

namespace {

// The surrogate whose three bytes stand at s[i], or 0.
char32_t surrogate_at(std::string_view s, std::size_t i) {
  if (i + 3 > s.size() || static_cast<unsigned char>(s[i]) != 0xED) return 0;
  auto b1 = static_cast<unsigned char>(s[i + 1]), b2 = static_cast<unsigned char>(s[i + 2]);
  if (b1 < 0xA0 || b1 > 0xBF || (b2 & 0xC0) != 0x80) return 0;
  return 0xD000 | static_cast<char32_t>((b1 & 0x3F) << 6) | (b2 & 0x3F);
}

}  // namespace

std::string join_surrogate_halves(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t run = 0;
  // ED also begins the valid characters U+D000 to U+D7FF, so a hit that is no surrogate is passed
  // over and stays in the current run.
  for (std::size_t i = s.find('\xED'); i != std::string_view::npos; i = s.find('\xED', i)) {
    char32_t unit = surrogate_at(s, i);
    if (!unit) {
      ++i;
      continue;
    }
    append_utf8_sanitized(out, s.substr(run, i - run));
    // Only a high half looks for a partner, directly behind it. ED A0 BD ED B8 80 gives D83D and
    // DE00, thus 0x10000 + 0xF400 + 0x200 = U+1F600, and six bytes are consumed.
    char32_t low = unit < 0xDC00 ? surrogate_at(s, i + 3) : 0;
    if (low >= 0xDC00) {
      append_codepoint(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      i += 6;
    } else {
      out.append("\xEF\xBF\xBD");
      i += 3;
    }
    run = i;
  }
  append_utf8_sanitized(out, s.substr(run));
  return out;
}

bool ends_with_high_surrogate(std::string_view s) {
  if (s.size() < 3) return false;
  char32_t unit = surrogate_at(s, s.size() - 3);
  return unit && unit < 0xDC00;
}

void append_codepoint(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // A surrogate is no character, so it is replaced here to keep the output valid UTF-8.
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp <= 0x10FFFF) {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out.append("\xEF\xBF\xBD");
  }
}

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::size_t utf16_length(std::string_view s) {
  std::size_t n = 0;
  // Each lead byte counts one unit, and one of F0 or above counts a second, since characters past
  // U+FFFF take a surrogate pair.
  for (unsigned char c : s) n += ((c & 0xC0) != 0x80) + (c >= 0xF0);
  return n;
}

std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // `s[end]` is the first byte left out; while it is a continuation byte the cut lies inside a
  // character. For 61 E2 82 AC and a limit of 2 the cut moves back to 1.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string strip_nul(std::string s) {
  std::erase(s, '\0');
  return s;
}

std::string utf8_lower(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  // GLib expects valid UTF-8, so repair comes first; the string it returns is ours to release with
  // `g_free`.
  std::string valid = sanitize_utf8(s);
  gchar* low = g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size()));
  std::string out = low ? low : valid;
  g_free(low);
  return out;
}

}  // namespace vexa
