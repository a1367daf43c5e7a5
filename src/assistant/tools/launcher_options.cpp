#include "assistant/tools/launcher_options.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

namespace vexa::assistant::tools {
namespace {

struct LauncherOptions {
  std::string_view program;  // the command word, or "git <subcommand>"
  std::initializer_list<std::string_view> long_options;
  std::string_view short_letters;  // single-letter options, also inside a cluster ("-iO")
  bool abbreviations = false;      // a unique start of a long option stands for it (getopt_long, git)
  bool single_dash_long = false;   // options are whole words after one dash (find's "-exec")
  bool plus_commands = false;      // a "+…" word is a command the program runs at start (less)
  bool options_end_at_double_dash = true;
};

// git's diff family: an external diff or text conversion runs a configured program, and
// submodule diffs start git in folders whose configuration nothing checked.
#define VEXA_GIT_DIFF_OPTIONS "--output", "--ext-diff", "--textconv", "--submodule", "--ignore-submodules", "--help"

const LauncherOptions kTable[] = {
    {"rg", {"--pre", "--pre-glob", "--search-zip", "--hostname-bin"}, "z"},
    {"file", {"--uncompress", "--uncompress-noreport", "--compile"}, "zZC", true},
    {"find", {"-exec", "-execdir", "-ok", "-okdir", "-delete", "-fprint", "-fprint0", "-fprintf", "-fls"}, "", false,
     true, false, false},
    {"sort", {"--output", "--compress-program"}, "o", true},
    {"less", {"--log-file", "--LOG-FILE", "--lesskey-src"}, "oO", true, false, true},
    {"date", {"--set"}, "s", true},
    {"tree", {"--output"}, "o"},
    {"sed", {"--in-place"}, "i", true},
    {"printf", {}, "v"},
    {"gh pr view", {"--web"}, "w", true},
    {"gh pr diff", {"--web"}, "w", true},
    {"git status", {"--ignore-submodules", "--help"}, "", true},
    {"git diff", {VEXA_GIT_DIFF_OPTIONS}, "", true},
    {"git log", {VEXA_GIT_DIFF_OPTIONS}, "", true},
    {"git show", {VEXA_GIT_DIFF_OPTIONS}, "", true},
    {"git blame", {"--textconv", "--help"}, "", true},
    {"git grep", {"--open-files-in-pager", "--textconv", "--recurse-submodules", "--help"}, "O", true},
    {"git ls-files", {"--recurse-submodules", "--help"}, "", true},
    {"git rev-parse", {"--help"}, "", true},
    {"git branch", {"--help"}, "", true},
    {"git remote", {"--help"}, "", true},
};

#undef VEXA_GIT_DIFF_OPTIONS

constexpr std::array<std::string_view, 17> kAnyArguments = {
    "ls", "cat", "head", "tail", "wc", "stat", "du", "df", "pwd", "whoami", "uname", "which",
    "grep", "egrep", "fgrep", "echo", "true",
};

const LauncherOptions* find_table(std::string_view program) {
  for (const auto& t : kTable)
    if (t.program == program) return &t;
  return nullptr;
}

bool launches(const LauncherOptions& table, std::string_view word) {
  if (table.plus_commands && word.starts_with('+')) return true;
  if (table.single_dash_long) {
    return std::find(table.long_options.begin(), table.long_options.end(), word) != table.long_options.end();
  }
  if (word.starts_with("--")) {
    std::string_view name = word.substr(0, word.find('='));
    for (auto option : table.long_options) {
      if (name == option) return true;
      if (table.abbreviations && name.size() > 2 && option.starts_with(name)) return true;
    }
    return false;
  }
  if (word.size() < 2 || word[0] != '-') return false;
  return word.substr(1).find_first_of(table.short_letters) != std::string_view::npos;
}

}  // namespace

bool runs_or_writes(std::string_view program, std::span<const ShellWord> args) {
  const LauncherOptions* table = find_table(program);
  if (!table) return false;
  for (const auto& arg : args) {
    if (table->options_end_at_double_dash && arg.value == "--") return false;
    if (launches(*table, arg.value)) return true;
  }
  return false;
}

bool has_launcher_options(std::string_view program) { return find_table(program) != nullptr; }

bool takes_any_arguments(std::string_view program) {
  return std::find(kAnyArguments.begin(), kAnyArguments.end(), program) != kAnyArguments.end();
}

}  // namespace vexa::assistant::tools
