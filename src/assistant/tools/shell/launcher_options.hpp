#pragma once
// Options that make a program run another one or write a file the command names:
// `find -exec`, `rg --pre`, `sort -o`, `git diff --output`, `less +!cmd` and the like. A
// prefix that allows the program does not allow these: they need the user's decision.
#include <span>
#include <string_view>

#include "assistant/tools/syntax/shell_parse.hpp"

namespace vexa::assistant::tools {

// Whether `args` make `program` run or write: the command word, or "git <sub>" for a git
// subcommand's own options. `args` are all the program's words, the first `covered` of
// them covered by the allowing prefix (read for what they mean to the rest, never refused
// themselves); the others are literal. Options end at "--" where the program ends them
// there.
bool runs_or_writes(std::string_view program, std::span<const ShellWord> args, std::size_t covered = 0);
// Whether `word` ends the options: "--" where the word before it is no option that could
// take it as its value ("rg -e -- --pre=x" searches for "--" and runs x).
bool ends_options(std::string_view previous, std::string_view word);
// Whether the table lists `program` ("gh pr view" for a subcommand's own options).
bool has_launcher_options(std::string_view program);

// Whether words bash makes (globs, brace lists, "~") matter to the program even after
// "--": its operands are checked (a script, a program text, an output file), or "--" does
// not end its options.
bool judges_operands(std::string_view program);

// Whether no argument can make the program run or write anything: the words that globs,
// brace lists and "~" make cannot matter to it.
bool takes_any_arguments(std::string_view program);

}  // namespace vexa::assistant::tools
