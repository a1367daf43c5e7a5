#pragma once
// The prefix offered for an "always" decision on a shell command segment, and the
// segment's match form (the command without leading assignments and global flags). Both
// read the words of the one parse.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/tools/syntax/shell_parse.hpp"

namespace vexa::assistant::tools {

// Words of a text as written: quotes and backslashes stay in the word text. Never empty
// words.
std::vector<std::string> tokenize_shell_words(std::string_view text);

// 1 to 25 characters: a lowercase ASCII letter, then lowercase letters, digits, "_" or "-".
bool is_plain_word(std::string_view word);
// Starts with "-" and is longer than one character; "-" and "--" are not flags.
bool is_flag_word(std::string_view word);
// NAME=value, NAME being an ASCII letter or "_" followed by letters, digits or "_".
bool is_env_assignment(std::string_view word);

std::string detect_command_prefix(std::string_view segment);
std::string detect_command_prefix(const ShellSegment& segment);
// None when the form would not differ from what the plain prefix tests already see.
std::optional<std::string> command_match_form(std::string_view segment);
// The same for words already read, the first `assignments` of them leading assignments.
std::optional<std::string> command_match_form(std::span<const std::string_view> words, std::size_t assignments);

}  // namespace vexa::assistant::tools
