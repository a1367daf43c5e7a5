#include "assistant/tools/launcher_options.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "assistant/tools/prefix_detector.hpp"

namespace vexa::assistant::tools {
namespace {

struct LauncherOptions {
  std::string_view program;     // the command word, or "git <subcommand>"
  std::initializer_list<std::string_view> long_options;
  std::string_view short_letters;  // single-letter options, also inside a cluster ("-iO")
  bool abbreviations = false;   // long options may be shortened to any unique start (git)
};

constexpr std::string_view kGitHistoryOptions[] = {"--ext-diff", "--textconv", "--output"};

const LauncherOptions kTable[] = {
    {"rg", {"--pre", "--pre-glob", "--search-zip", "--hostname-bin"}, "z"},
    {"file", {"--uncompress", "--uncompress-noreport"}, "zZ"},
    {"git grep", {"--open-files-in-pager"}, "O", true},
    {"git diff", {kGitHistoryOptions[0], kGitHistoryOptions[1], kGitHistoryOptions[2]}, "", true},
    {"git log", {kGitHistoryOptions[0], kGitHistoryOptions[1], kGitHistoryOptions[2]}, "", true},
    {"git show", {kGitHistoryOptions[0], kGitHistoryOptions[1], kGitHistoryOptions[2]}, "", true},
    {"git blame", {"--textconv"}, "", true},
    // Before the subcommand: configuration (a pager, hooks, drivers) and a forced pager.
    {"git", {"--config-env", "--exec-path", "--paginate"}, "cp", true},
};

// The word as the shell passes it on, for the plain cases: quotes and backslashes gone.
std::string dequoted(std::string_view word) {
  std::string out;
  bool in_single = false, in_double = false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (in_single) {
      if (c == '\'') in_single = false;
      else out += c;
    } else if (c == '\'' && !in_double) {
      in_single = true;
    } else if (c == '"') {
      in_double = !in_double;
    } else if (c == '\\' && i + 1 < word.size()) {
      out += word[++i];
    } else {
      out += c;
    }
  }
  return out;
}

// An expansion the text does not show: `$` outside single quotes (variables, `$'\x2d'`),
// or an unquoted glob or brace character.
bool expands(std::string_view word) {
  bool in_single = false, in_double = false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (in_single) {
      if (c == '\'') in_single = false;
      continue;
    }
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '$') return true;
    if (c == '"') in_double = !in_double;
    else if (c == '\'' && !in_double) in_single = true;
    else if (!in_double && (c == '*' || c == '?' || c == '[' || c == '{')) return true;
  }
  return false;
}

bool launches(const LauncherOptions& table, std::string_view word) {
  if (word.starts_with("--")) {
    std::string_view name = word.substr(0, word.find('='));
    for (auto option : table.long_options) {
      if (name == option) return true;
      // git takes any unambiguous start of a long option ("--open" for --open-files-in-pager).
      if (table.abbreviations && name.size() > 3 && option.starts_with(name)) return true;
    }
    return false;
  }
  if (word.size() < 2 || word[0] != '-') return false;
  return word.substr(1).find_first_of(table.short_letters) != std::string_view::npos;
}

const LauncherOptions* find_table(std::string_view program) {
  for (const auto& t : kTable)
    if (t.program == program) return &t;
  return nullptr;
}

// Whether any of `words[from..to)` launches by `table` or expands; options end at "--".
bool any_launching(const std::vector<std::string>& words, std::size_t from, std::size_t to,
                   const LauncherOptions* table) {
  for (std::size_t k = from; k < to; ++k) {
    if (expands(words[k])) return true;
    std::string word = dequoted(words[k]);
    if (word == "--") return false;
    if (table && launches(*table, word)) return true;
  }
  return false;
}

}  // namespace

bool starts_another_program(std::string_view segment, std::string_view matched_prefix) {
  std::vector<std::string> words = tokenize_shell_words(segment);
  if (words.empty()) return false;
  // Where the words after the prefix begin: the prefix ends on a word boundary.
  std::size_t rest = tokenize_shell_words(matched_prefix).size();
  if (rest > words.size()) return false;

  std::string program = dequoted(words[0]);
  if (program != "git") {
    const LauncherOptions* table = find_table(program);
    return table && any_launching(words, rest, words.size(), table);
  }
  // git: its own options up to the subcommand, then the subcommand's.
  std::size_t sub = 1;
  while (sub < words.size()) {
    std::string w = dequoted(words[sub]);
    if (!w.starts_with('-')) break;
    // Options whose value is the next word.
    if (w == "-C" || w == "-c" || w == "--git-dir" || w == "--work-tree" || w == "--namespace") ++sub;
    ++sub;
  }
  if (any_launching(words, std::max<std::size_t>(rest, 1), std::min(sub, words.size()), find_table("git"))) return true;
  if (sub >= words.size()) return false;
  // A subcommand word that expands could hold global options as well.
  if (sub >= rest && expands(words[sub])) return true;
  const LauncherOptions* table = find_table("git " + dequoted(words[sub]));
  return table && any_launching(words, std::max(rest, sub + 1), words.size(), table);
}

}  // namespace vexa::assistant::tools
