#include "assistant/tools/shell/launcher_options.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <vector>

namespace vexa::assistant::tools {
namespace {

// What a program's other words do that no option shows: sed's scripts, an output file
// named by a second operand. True when they run or write.
using OperandCheck = bool (*)(std::span<const ShellWord> args, std::size_t covered);

struct LauncherOptions {
  std::string_view program;  // the command word, or "git <subcommand>"
  std::initializer_list<std::string_view> long_options;
  std::string_view short_letters;  // single-letter options, also inside a cluster ("-iO")
  bool abbreviations = false;      // a unique start of a long option stands for it (getopt_long, git)
  bool single_dash_long = false;   // options are whole words after one dash (find's "-exec")
  bool plus_commands = false;      // a "+…" word is a command the program runs at start (less)
  bool options_end_at_double_dash = true;
  bool letters_first = false;  // a first word without a dash is a cluster of letters (tar's "tIf")
  OperandCheck operands = nullptr;
};

bool looks_like_option(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

// Whether `args[k]` ends the options, read after the word before it.
bool ends_options_at(std::span<const ShellWord> args, std::size_t k) {
  return ends_options(k ? std::string_view(args[k - 1].value) : std::string_view(), args[k].value);
}

// --- sed ------------------------------------------------------------------------------

// Whether a sed script has a command that runs or writes: `e`, `w`, `W`, or an `s` with
// the `e` or `w` flag. Anything it cannot follow counts too, and so does a bracket in a
// regular expression (it hides the delimiter from sed). Texts (labels, a/i/c text, file
// names, comments) end where sed could end them at the earliest, so that what follows is
// read as commands.
bool sed_script_runs_or_writes(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto blanks = [&] {
    while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  auto digits = [&] {
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
  };
  auto text = [&](bool label) {
    while (i < n && s[i] != ';' && s[i] != '\n' && s[i] != '}' && !(label && (s[i] == ' ' || s[i] == '\t'))) ++i;
  };
  // From after the opening delimiter past the closing one; false when it cannot be followed.
  auto part = [&](char delim, bool regex) {
    while (i < n) {
      char c = s[i];
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == delim) {
        ++i;
        return true;
      }
      if (c == '\n' || (regex && c == '[')) return false;
      ++i;
    }
    return false;
  };
  // An address, when one stands here; false when it cannot be followed.
  auto address = [&](bool second) {
    if (i >= n) return true;
    char c = s[i];
    if ((c >= '0' && c <= '9') || (second && (c == '+' || c == '~'))) {
      ++i;
      digits();
      if (i < n && s[i] == '~') {
        ++i;
        digits();
      }
    } else if (c == '$') {
      ++i;
    } else if (c == '/' || c == '\\') {
      char delim = '/';
      if (c == '\\') {
        if (i + 1 >= n || s[i + 1] == '\n' || s[i + 1] == '\\') return false;
        delim = s[++i];
      }
      ++i;
      if (!part(delim, true)) return false;
      while (i < n && (s[i] == 'I' || s[i] == 'M')) ++i;
    }
    return true;
  };
  while (true) {
    while (i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == ';' || s[i] == '}')) ++i;
    if (i >= n) return false;
    if (s[i] == '#') {
      text(false);
      continue;
    }
    if (!address(false)) return true;
    blanks();
    if (i < n && s[i] == ',') {
      ++i;
      blanks();
      if (!address(true)) return true;
    }
    blanks();
    while (i < n && (s[i] == '!' || s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= n) return true;
    char command = s[i++];
    switch (command) {
      case '{':
      case '=':
      case 'd':
      case 'D':
      case 'g':
      case 'G':
      case 'h':
      case 'H':
      case 'n':
      case 'N':
      case 'p':
      case 'P':
      case 'x':
      case 'z':
      case 'F': break;
      case 'l':
      case 'q':
      case 'Q':
        blanks();
        digits();
        break;
      case ':':
      case 'b':
      case 't':
      case 'T':
        blanks();
        text(true);
        break;
      case 'a':
      case 'i':
      case 'c':
      case 'r':
      case 'R':
      case 'v': text(false); break;
      case 's':
      case 'y': {
        if (i >= n || s[i] == '\n' || s[i] == '\\') return true;
        char delim = s[i++];
        if (!part(delim, command == 's') || !part(delim, false)) return true;
        if (command == 'y') break;
        while (i < n &&
               (std::string_view("gpiImM").find(s[i]) != std::string_view::npos || (s[i] >= '0' && s[i] <= '9')))
          ++i;
        if (i < n && (s[i] == 'e' || s[i] == 'w')) return true;
        break;
      }
      default: return true;  // e, w, W, and what sed would refuse
    }
  }
}

// The scripts sed runs: the values of -e and --expression, else its first operand. Only
// the ones the prefix does not cover are looked at.
bool sed_scripts_run_or_write(std::span<const ShellWord> args, std::size_t covered) {
  std::vector<std::pair<std::size_t, std::string_view>> scripts;
  bool given = false;
  std::optional<std::size_t> first_operand;
  bool options = true;
  for (std::size_t k = 0; k < args.size(); ++k) {
    std::string_view w = args[k].value;
    if (options && ends_options_at(args, k)) {
      options = false;
      continue;
    }
    if (options && w.starts_with("--")) {
      auto eq = w.find('=');
      std::string_view name = w.substr(0, eq);
      bool expression = name.size() > 2 && std::string_view("--expression").starts_with(name);
      bool takes_value = expression || (name.size() > 2 && std::string_view("--line-length").starts_with(name));
      if (expression) given = true;
      if (eq != std::string_view::npos) {
        if (expression) scripts.emplace_back(k, w.substr(eq + 1));
      } else if (takes_value && k + 1 < args.size()) {
        ++k;
        if (expression) scripts.emplace_back(k, args[k].value);
      }
      continue;
    }
    if (options && looks_like_option(w)) {
      for (std::size_t j = 1; j < w.size(); ++j) {
        if (w[j] != 'e' && w[j] != 'l') continue;
        std::size_t at = k;
        std::string_view value;
        if (j + 1 < w.size()) value = w.substr(j + 1);
        else if (k + 1 < args.size()) value = args[at = ++k].value;
        if (w[j] == 'e') {
          given = true;
          scripts.emplace_back(at, value);
        }
        break;
      }
      continue;
    }
    if (!first_operand) first_operand = k;
  }
  if (!given && first_operand) scripts.emplace_back(*first_operand, args[*first_operand].value);
  return std::any_of(scripts.begin(), scripts.end(),
                     [&](const auto& s) { return s.first >= covered && sed_script_runs_or_writes(s.second); });
}

// --- awk ------------------------------------------------------------------------------

// An awk program runs commands only through `system`, a pipe or a gawk `@` call, and writes
// only through a redirection. Every word but the field separator's and the assignments'
// values may be the program; each is looked at for these.
bool awk_program_runs_or_writes(std::span<const ShellWord> args, std::size_t covered) {
  bool options = true;
  for (std::size_t k = 0; k < args.size(); ++k) {
    std::string_view w = args[k].value;
    if (options && ends_options_at(args, k)) {
      options = false;
      continue;
    }
    if (options && (w == "-F" || w == "-v" || w == "--field-separator" || w == "--assign")) {
      ++k;
      continue;
    }
    if (options && (w.starts_with("-F") || w.starts_with("-v") || w.starts_with("--field-separator=") ||
                    w.starts_with("--assign=")))
      continue;
    if (k < covered) continue;
    if (w.find("system") != std::string_view::npos || w.find_first_of("|>@") != std::string_view::npos) return true;
  }
  return false;
}

// --- a second operand that is the output file --------------------------------------------

// uniq [OPTION]… [INPUT [OUTPUT]]: getopt's options anywhere, these taking a value.
bool uniq_writes(std::span<const ShellWord> args, std::size_t) {
  constexpr std::string_view kValueLetters = "fsw";
  constexpr std::array<std::string_view, 3> kValueNames = {"--skip-fields", "--skip-chars", "--check-chars"};
  std::size_t operands = 0;
  bool options = true;
  for (std::size_t k = 0; k < args.size(); ++k) {
    std::string_view w = args[k].value;
    if (options && ends_options_at(args, k)) {
      options = false;
    } else if (options && w.starts_with("--")) {
      std::string_view name = w.substr(0, w.find('='));
      if (name.size() == w.size() && name.size() > 2 &&
          std::any_of(kValueNames.begin(), kValueNames.end(), [&](std::string_view v) { return v.starts_with(name); }))
        ++k;
    } else if (options && looks_like_option(w)) {
      auto at = w.find_first_of(kValueLetters, 1);
      if (at == w.size() - 1) ++k;
    } else {
      ++operands;
    }
  }
  return operands > 1;
}

// xxd [options] [infile [outfile]]: options end at the first operand; these whole words
// take the next one as their value.
bool xxd_writes(std::span<const ShellWord> args, std::size_t) {
  constexpr std::array<std::string_view, 12> kValueWords = {"-c", "-cols",   "-g", "-groupsize", "-l", "-len",
                                                            "-o", "-offset", "-s", "-seek",      "-n", "-name"};
  std::size_t k = 0;
  for (; k < args.size(); ++k) {
    std::string_view w = args[k].value;
    if (w == "--") {
      ++k;
      break;
    }
    if (!looks_like_option(w)) break;
    if (std::find(kValueWords.begin(), kValueWords.end(), w) != kValueWords.end()) ++k;
  }
  return k < args.size() && args.size() - k > 1;
}

// git's diff family: an external diff or text conversion runs a configured program, and
// submodule diffs start git in folders whose configuration nothing checked.
#define VEXA_GIT_DIFF_OPTIONS "--output", "--ext-diff", "--textconv", "--submodule", "--ignore-submodules", "--help"

const LauncherOptions kTable[] = {
    {"rg", {"--pre", "--pre-glob", "--search-zip", "--hostname-bin"}, "z"},
    {"file", {"--uncompress", "--uncompress-noreport", "--compile"}, "zZC", true},
    {"find",
     {"-exec", "-execdir", "-ok", "-okdir", "-delete", "-fprint", "-fprint0", "-fprintf", "-fls"},
     "",
     false,
     true,
     false,
     false},
    {"sort", {"--output", "--compress-program"}, "o", true},
    // A lesskey file can set LESSOPEN, a command less runs on every file.
    {"less",
     {"--log-file", "--LOG-FILE", "--lesskey-src", "--lesskey-file", "--lesskey-content"},
     "oOk",
     true,
     false,
     true},
    {"fd", {"--exec", "--exec-batch"}, "xX", true},
    {"nc", {"--exec", "--sh-exec", "--lua-exec"}, "ec"},
    // A configuration named on the command line can name programs that supply credentials.
    {"kubectl", {"--kubeconfig", "--cache-dir"}, ""},
    {"helm", {"--kubeconfig", "--post-renderer"}, ""},
#define VEXA_AWK_OPTIONS                                                                                            \
  {"--file", "--include", "--load", "--exec", "--pretty-print", "--profile", "--dump-variables"}, "filEopdW", true, \
      false, false, true, false, awk_program_runs_or_writes
    {"awk", VEXA_AWK_OPTIONS},
    {"gawk", VEXA_AWK_OPTIONS},
    {"mawk", VEXA_AWK_OPTIONS},
    {"nawk", VEXA_AWK_OPTIONS},
#undef VEXA_AWK_OPTIONS
    {"tar",
     {"--to-command", "--use-compress-program", "--checkpoint-action", "--info-script", "--new-volume-script",
      "--rsh-command", "--rmt-command", "--index-file", "--volno-file"},
     "IF",
     true,
     false,
     false,
     true,
     true},
    {"zip", {"--unzip-command"}, "T", true},
    {"uniq", {}, "", false, false, false, true, false, uniq_writes},
    {"xxd", {}, "", false, false, false, true, false, xxd_writes},
    {"curl",
     {"--output", "--remote-name", "--remote-name-all", "--output-dir", "--dump-header", "--cookie-jar", "--trace",
      "--trace-ascii", "--libcurl", "--etag-save", "--hsts", "--alt-svc", "--stderr", "--write-out", "--config"},
     "oODcKw",
     true},
    {"wget",
     {"--use-askpass", "--execute", "--config", "--output-document", "--output-file", "--append-output",
      "--directory-prefix", "--save-cookies", "--warc-file", "--rejected-log"},
     "eOoaP",
     true},
    {"date", {"--set"}, "s", true},
    {"tree", {"--output"}, "oR"},  // -R writes a listing into every folder
    {"sed", {"--in-place", "--file"}, "if", true, false, false, true, false, sed_scripts_run_or_write},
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
    // Transports start the program they are given on the other side, a local one too.
    {"git fetch", {"--upload-pack"}, "", true},
    {"git pull", {"--upload-pack"}, "", true},
    {"git ls-remote", {"--upload-pack"}, "", true},
    {"git clone", {"--upload-pack", "--template", "--config"}, "uc", true},
    {"git push", {"--receive-pack", "--exec"}, "", true},
    {"git archive", {"--exec", "--output"}, "o", true},
    {"git rebase", {"--exec"}, "x", true},
    {"git difftool", {"--extcmd"}, "x", true},
};

#undef VEXA_GIT_DIFF_OPTIONS

constexpr std::array<std::string_view, 17> kAnyArguments = {
    "ls",     "cat",   "head",  "tail", "wc",    "stat",  "du",   "df",   "pwd",
    "whoami", "uname", "which", "grep", "egrep", "fgrep", "echo", "true",
};

const LauncherOptions* find_table(std::string_view program) {
  for (const auto& t : kTable)
    if (t.program == program) return &t;
  return nullptr;
}

bool launches(const LauncherOptions& table, std::string_view word, bool first) {
  if (table.plus_commands && word.starts_with('+')) return true;
  if (table.letters_first && first && !word.starts_with('-'))
    return word.find_first_of(table.short_letters) != std::string_view::npos;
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

bool ends_options(std::string_view previous, std::string_view word) {
  return word == "--" && !looks_like_option(previous);
}

bool runs_or_writes(std::string_view program, std::span<const ShellWord> args, std::size_t covered) {
  const LauncherOptions* table = find_table(program);
  if (!table) return false;
  if (table->operands && table->operands(args, covered)) return true;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string& word = args[k].value;
    if (table->options_end_at_double_dash && ends_options_at(args, k)) return false;
    if (k >= covered && launches(*table, word, k == 0)) return true;
  }
  return false;
}

bool has_launcher_options(std::string_view program) { return find_table(program) != nullptr; }

bool judges_operands(std::string_view program) {
  const LauncherOptions* table = find_table(program);
  return table && (table->operands || !table->options_end_at_double_dash);
}

bool takes_any_arguments(std::string_view program) {
  return std::find(kAnyArguments.begin(), kAnyArguments.end(), program) != kAnyArguments.end();
}

}  // namespace vexa::assistant::tools
