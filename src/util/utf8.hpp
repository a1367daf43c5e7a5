#pragma once
// UTF-8 at the edges: outside text is made valid (U+FFFD for bad sequences) when it
// comes in, so nothing later has to fail on it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace vexa {

bool is_valid_utf8(std::string_view s);
// The length of the longest valid start of `s`: where its first invalid sequence begins.
std::size_t utf8_valid_prefix(std::string_view s);
// The length of the plain ASCII start of `s`, found eight bytes at a time: a multiple of
// eight, after which fewer than eight bytes remain or the next eight hold one past 0x7f.
inline std::size_t ascii_words(std::string_view s) {
  std::size_t i = 0;
  // Thirty-two bytes at a time first: four words tested as one.
  for (std::uint64_t w[4]; i + 32 <= s.size(); i += 32) {
    std::memcpy(w, s.data() + i, 32);
    if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080u) break;
  }
  for (std::uint64_t w; i + 8 <= s.size(); i += 8) {
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080u) break;
  }
  return i;
}
// Appends `in` to `out`, each invalid sequence replaced by U+FFFD.
void append_utf8_sanitized(std::string& out, std::string_view in);
std::string sanitize_utf8(std::string_view in);
void append_codepoint(std::string& out, char32_t cp);
// Generalized UTF-8, as a reader keeps a lone surrogate of escaped text: the three bytes
// of the surrogate `unit` (ED A0..BF xx), which valid UTF-8 never holds.
void append_surrogate(std::string& out, char32_t unit);
// `s` as valid UTF-8: a high surrogate's three bytes followed by a low one's are their
// character, every other surrogate and invalid sequence U+FFFD.
std::string join_surrogate_halves(std::string_view s);
// Whether `s` ends with the three bytes of a high surrogate, whose low half may follow.
bool ends_with_high_surrogate(std::string_view s);
// Number of Unicode scalar values (the string is assumed valid).
std::size_t utf8_length(std::string_view s);
// Number of UTF-16 code units (the string is assumed valid): what a JavaScript string of
// the same text counts.
std::size_t utf16_length(std::string_view s);
// The longest prefix of at most `max_bytes` that does not cut a character.
std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes);
// `s` without its NUL characters: display texts (titles) keep what the user meant to
// type, where NUL would cut the text short for every C-string consumer.
std::string strip_nul(std::string s);
// `s` without Unicode White_Space at both ends (trimming stops at an invalid sequence).
std::string_view trim_white_space(std::string_view s);
// `s` in Unicode lower case (invalid sequences become U+FFFD first).
std::string utf8_lower(std::string_view s);
// `s` with A-Z lowered and every other byte as it is: names, media types, protocol words.
std::string ascii_lower(std::string_view s);
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The texts equal but for the case of A-Z.
bool ascii_iequal(std::string_view a, std::string_view b);
// `v` trimmed (trim_white_space); none when it is absent or blank.
std::optional<std::string> non_blank(const std::optional<std::string>& v);

}  // namespace vexa
