#pragma once
// String text read eight bytes at a time.
#include <cstdint>

namespace vexa::json {

// Whether any of the eight bytes of `w` is a control character, '"' or '\\' (never
// false when one is; a byte past 0x7f may give a true that the byte loop then rejects).
inline bool may_need_escape(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
  auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  return (((w - 0x20 * ones) & ~w & highs) | has_zero(w ^ (0x22 * ones)) | has_zero(w ^ (0x5c * ones))) != 0;
}

}  // namespace vexa::json
