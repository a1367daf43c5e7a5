#pragma once
// The glob matcher of the file tools. "?" is one character, "*" a run of characters,
// "[...]" one character of a set ("[!...]" one not in it), "**" as a whole segment any
// number of folders. ASCII letters match either case; only "**" crosses "/"; a leading
// "." needs no literal match and "{" is an ordinary character.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace vexa::assistant::tools {

struct GlobElement {
  enum class Kind { Literal, AnyChar, Set, Star, AnyPath, Fork };
  Kind kind = Kind::Literal;
  char32_t ch = 0;                                    // Literal
  bool negated = false;                               // Set
  std::vector<std::pair<char32_t, char32_t>> ranges;  // Set: inclusive ranges, single characters as [c, c]
  int skip_to = -1;                                   // Fork: consumes nothing, goes on at the next or here
};

struct GlobPattern {
  std::vector<GlobElement> elements;
};

// Fails with "Pattern syntax error near position {n}: {reason}", n counting characters from 0.
Result<GlobPattern> compile_glob(std::string_view pattern);
bool glob_matches(const GlobPattern& glob, std::string_view text);

// Whether `segment` uses any of "*", "?", "[" or "{" (the end of a literal base).
bool has_glob_meta(std::string_view segment);

}  // namespace vexa::assistant::tools
