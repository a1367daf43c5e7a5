#pragma once
// Options of commonly allowed programs that make them start another program (or write a
// file the command names): `rg --pre`, `git grep -O`, `git diff --ext-diff` and the like.
// A prefix that allows the program does not allow these: they need the user's decision.
#include <string_view>

namespace vexa::assistant::tools {

// Whether the words of `segment` after `matched_prefix` (a prefix the segment equals or
// begins with followed by a space) could make the program start another one: a launching
// option, or an expansion whose result the text does not show (a variable, a glob, a
// brace list, ANSI-C quoting), which could spell such an option.
bool starts_another_program(std::string_view segment, std::string_view matched_prefix);

}  // namespace vexa::assistant::tools
