/*
 * Makes random UUIDs and brings accepted spellings to one canonical text. `parse_uuid` checks the
 * form and the hex digits but not the version or variant bits, so UUIDs of other versions pass
 * too.
 */
#include "util/uuid.hpp"

#include <cctype>
#include <random>

#include "util/random.hpp"

namespace vexa {

std::string new_uuid() {
  unsigned char b[16];
  if (!fill_random(b, sizeof b)) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 become the
  // variant, binary 10; the other 122 bits stay random.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Two digits per byte put these hyphens at text positions 8, 13, 18 and 23, where `parse_uuid`
    // expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 15];
  }
  return s;
}

std::optional<std::string> parse_uuid(std::string_view t) {
  if (t.starts_with("urn:uuid:")) t.remove_prefix(9);
  else if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  std::string digits;
  if (t.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      bool hyphen_pos = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen_pos) {
        if (t[i] != '-') return std::nullopt;
      } else {
        if (!std::isxdigit(static_cast<unsigned char>(t[i]))) return std::nullopt;
        digits += static_cast<char>(std::tolower(static_cast<unsigned char>(t[i])));
      }
    }
  } else if (t.size() == 32) {
    for (char c : t) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
      digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  } else {
    return std::nullopt;
  }
  // Both accepted forms leave exactly 32 digits here.
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
         "-" + digits.substr(20);
}

}  // namespace vexa
