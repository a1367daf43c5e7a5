#include "mcp/views.hpp"

#include <algorithm>

namespace vexa::mcp {

namespace {
bool is_utf8_lead(unsigned char c) { return (c & 0xC0) != 0x80; }
}  // namespace

std::optional<std::string> secret_hint(const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  const std::string& s = *stored;
  if (std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }))
    return std::nullopt;
  // Count and cut by characters, not bytes, so a hint never splits a character.
  std::size_t chars = std::count_if(s.begin(), s.end(), [](unsigned char c) { return is_utf8_lead(c); });
  if (chars < 8) return std::nullopt;
  std::size_t start = s.size();
  for (int seen = 0; seen < 4 && start > 0;) {
    --start;
    if (is_utf8_lead(static_cast<unsigned char>(s[start]))) ++seen;
  }
  return s.substr(start);
}

}  // namespace vexa::mcp
