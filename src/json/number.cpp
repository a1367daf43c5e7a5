#include "json/number.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace vexa::json {
namespace {

// The decimal exponent of a literal's leading significant digit, roughly (an exponent
// written with more digits saturates); a very negative one when every digit is zero.
long decimal_magnitude(std::string_view lit) {
  constexpr long kZero = -2'000'000;
  long exp = 0;
  auto e = lit.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::string_view ex = lit.substr(e + 1);
    bool eneg = !ex.empty() && ex[0] == '-';
    if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.remove_prefix(1);
    long v = 0;
    for (char c : ex) v = std::min<long>(v * 10 + (c - '0'), 1'000'000);
    exp = eneg ? -v : v;
    lit = lit.substr(0, e);
  }
  if (!lit.empty() && lit[0] == '-') lit.remove_prefix(1);
  auto dot = lit.find('.');
  std::string_view ip = lit.substr(0, dot);
  std::size_t nz = ip.find_first_not_of('0');
  if (nz != std::string_view::npos) return exp + static_cast<long>(ip.size() - nz);
  if (dot == std::string_view::npos) return kZero;
  std::string_view fp = lit.substr(dot + 1);
  std::size_t fz = fp.find_first_not_of('0');
  if (fz == std::string_view::npos) return kZero;
  return exp - static_cast<long>(fz);
}

}  // namespace

double number_value(std::string_view literal, bool& overflow) {
  overflow = false;
  double d = 0;
  auto r = std::from_chars(literal.data(), literal.data() + literal.size(), d);
  if (r.ec == std::errc() && std::isfinite(d)) return d;
  // Out of range either way (from_chars leaves the value alone then).
  const bool negative = !literal.empty() && literal[0] == '-';
  if (decimal_magnitude(literal) > 0) {
    overflow = true;
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  return negative ? -0.0 : 0.0;
}

}  // namespace vexa::json
