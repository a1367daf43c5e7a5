#include "assistant/tools/shell/shell_judge.hpp"

#include <algorithm>
#include <array>

#include "assistant/tools/shell/launcher_options.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::tools {
namespace {

// Builtins that assign or evaluate names (a subscript in a name is arithmetic, which runs
// command substitutions), run their arguments, or change how later commands are read or
// where they run. No prefix vouches for them.
constexpr std::array<std::string_view, 33> kAlwaysAsk = {
    "export",  "declare",  "typeset", "local",   "readonly", "unset",   "read",   "mapfile", "readarray",
    "getopts", "let",      "set",     "shopt",   "alias",    "unalias", "enable", "trap",    "hash",
    "bind",    "complete", "compgen", "compopt", "fc",       "source",  ".",      "eval",    "exec",
    "command", "builtin",  "pushd",   "popd",    "coproc",   "wait",
};

// git's own options before the subcommand that change nothing it reads or runs. Any
// other (`-c`, `--config-env`, `--exec-path`, `-p`, `--git-dir`, `--work-tree`, `--bare`,
// `--namespace`, …) needs a decision.
constexpr std::array<std::string_view, 8> kGitQuietOptions = {
    "--no-pager",          "-P",
    "--no-optional-locks", "--literal-pathspecs",
    "--glob-pathspecs",    "--noglob-pathspecs",
    "--icase-pathspecs",   "--no-replace-objects",
};
// git's own options that take the next word as their value.
constexpr std::array<std::string_view, 7> kGitValueOptions = {
    "-C", "-c", "--git-dir", "--work-tree", "--namespace", "--super-prefix", "--config-env",
};

// git subcommands that need the user's own settings to do their work: an identity, hooks,
// transports, editors, the global configuration. Allowed by a prefix the user approved,
// they run as the user's; every other git run without a decision gets the fixed settings.
constexpr std::array<std::string_view, 30> kGitAsTheUser = {
    "am",         "bisect",   "checkout", "cherry-pick", "clone",         "commit",       "commit-tree", "config",
    "credential", "difftool", "fetch",    "gc",          "lfs",           "ls-remote",    "maintenance", "merge",
    "mergetool",  "notes",    "pull",     "push",        "rebase",        "revert",       "send-email",  "stash",
    "submodule",  "switch",   "tag",      "worktree",    "filter-branch", "request-pull",
};

// Prefixes whose subcommand takes actions after them: only that exact command reads.
constexpr std::array<std::string_view, 2> kExactForms = {"git remote -v", "git branch --show-current"};

// A prefix as words, when it is all literal words.
std::optional<std::vector<std::string>> prefix_words(std::string_view prefix) {
  std::vector<std::string> out;
  for (auto& w : parse_shell_words(prefix)) {
    if (!w.literal()) return std::nullopt;
    out.push_back(std::move(w.value));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// The command as the judgement reads it: the words, and for git where its options end.
struct Command {
  std::vector<const ShellWord*> words;
  bool git = false;
  std::size_t sub = 0;                  // git: index of the subcommand (words.size() when none)
  std::vector<std::size_t> loud;        // git: indices of its options that are not quiet ones
  std::vector<std::size_t> normalized;  // git: indices of "git", the subcommand and what follows
  std::vector<std::string> git_dirs;    // git: its -C folders, in order
};

bool is_git_program(std::string_view word) { return word == "git" || word.ends_with("/git"); }

Command read_command(const ShellSegment& segment) {
  Command c;
  c.words.reserve(segment.words.size());
  for (const auto& w : segment.words) c.words.push_back(&w);
  c.git = is_git_program(c.words[0]->value);
  if (!c.git) return c;
  std::size_t k = 1;
  while (k < c.words.size() && c.words[k]->value.starts_with('-')) {
    const std::string& v = c.words[k]->value;
    if (v == "-C" && k + 1 < c.words.size()) {
      c.git_dirs.push_back(c.words[k + 1]->value);
      k += 2;
      continue;
    }
    if (!listed(kGitQuietOptions, v)) c.loud.push_back(k);
    k += listed(kGitValueOptions, v) ? 2 : 1;
  }
  c.sub = std::min(k, c.words.size());
  c.normalized.push_back(0);
  for (std::size_t j = c.sub; j < c.words.size(); ++j) c.normalized.push_back(j);
  return c;
}

// The program as the option table knows it, and how many words name it: "git <sub>",
// the longest listed form ("gh pr view" has options of its own), or the command word.
std::pair<std::string, std::size_t> listed_program(const Command& c) {
  if (c.git) {
    if (c.sub < c.words.size()) return {"git " + c.words[c.sub]->value, c.sub + 1};
    return {"git", c.words.size()};
  }
  std::string program = c.words[0]->value;
  std::size_t program_words = 1;
  std::string longer = program;
  for (std::size_t k = 1; k < std::min<std::size_t>(c.words.size(), 3); ++k) {
    longer += ' ' + c.words[k]->value;
    if (has_launcher_options(longer)) {
      program = longer;
      program_words = k + 1;
    }
  }
  return {program, program_words};
}

// Whether the words from `first` on cannot differ from what the text shows where it
// matters: literal, or made by globs, braces and "~" where the program takes anything, or
// after "--" ends the options of a program whose operands cannot run or write. Where
// operands matter (sed's script, awk's program, a second operand that is written) or
// "--" ends nothing, the words bash makes are not in the text: they ask.
bool words_as_written(const Command& c, std::size_t first) {
  std::string_view command_word = c.words[0]->value;
  std::optional<std::string> program;
  bool ended = false;
  for (std::size_t k = 0; k < c.words.size(); ++k) {
    const ShellWord& w = *c.words[k];
    if (w.literal()) {
      if (k >= first && k > 0 && ends_options(c.words[k - 1]->value, w.value)) ended = true;
      continue;
    }
    bool only_names = (w.expansions & ~kShellWordMaking) == 0;
    if (!only_names || k == 0 || k < first) return false;
    if (takes_any_arguments(command_word)) continue;
    if (!program) program = listed_program(c).first;
    if (!ended || judges_operands(*program)) return false;
  }
  return true;
}

// The segment's words matched against a prefix's: the number of words covered (in the
// words themselves or in git's normalized form), or none.
struct Match {
  bool normalized = false;
  std::size_t covered = 0;  // words of the matched form the prefix covers
  std::size_t form_size = 0;
};

std::optional<Match> match_words(const Command& c, const std::vector<std::string>& prefix) {
  auto starts_with = [&](auto value_at, std::size_t size) {
    if (prefix.size() > size) return false;
    for (std::size_t k = 0; k < prefix.size(); ++k) {
      const ShellWord& w = *value_at(k);
      if (!w.literal() || w.value != prefix[k]) return false;
    }
    return true;
  };
  if (starts_with([&](std::size_t k) { return c.words[k]; }, c.words.size()))
    return Match{false, prefix.size(), c.words.size()};
  if (c.git && c.loud.empty() && c.sub > 1 &&
      starts_with([&](std::size_t k) { return c.words[c.normalized[k]]; }, c.normalized.size()))
    return Match{true, prefix.size(), c.normalized.size()};
  return std::nullopt;
}

// After a prefix matched: whether the rest cannot turn the command into one that runs or
// writes something else.
bool rest_reads_only(const Command& c, const Match& m, const std::vector<std::string>& prefix) {
  if (listed(kExactForms, joined(prefix)) && m.covered != m.form_size) return false;
  // The word index in the segment where the uncovered words begin.
  std::size_t first =
      m.normalized ? (m.covered < c.normalized.size() ? c.normalized[m.covered] : c.words.size()) : m.covered;
  if (!words_as_written(c, first)) return false;
  // The program's words from `k` on, and how many of them the prefix covers.
  std::vector<ShellWord> rest;
  auto from = [&](std::size_t k) {
    rest.clear();
    for (std::size_t j = k; j < c.words.size(); ++j) rest.push_back(*c.words[j]);
    return std::span<const ShellWord>(rest);
  };
  auto covered_from = [&](std::size_t k) { return first > k ? first - k : 0; };
  if (!c.git) {
    auto [program, program_words] = listed_program(c);
    return !runs_or_writes(program, from(program_words), covered_from(program_words));
  }
  // Options before the subcommand that the prefix does not cover must be quiet ones.
  if (std::any_of(c.loud.begin(), c.loud.end(), [&](std::size_t k) { return k >= first; })) return false;
  if (c.sub >= c.words.size()) return true;
  return !runs_or_writes("git " + c.words[c.sub]->value, from(c.sub + 1), covered_from(c.sub + 1));
}

// `cd` read as bash's builtin reads it: clusters of its option letters up to "--" or the
// first other word, then one folder. None when the text does not show where it goes
// (no folder: home; "-": the previous one; an unknown option or more folders: bash
// refuses, which is not followed here either).
std::optional<std::string> cd_target(const ShellSegment& segment) {
  std::size_t k = 1;
  for (; k < segment.words.size(); ++k) {
    const ShellWord& w = segment.words[k];
    if (!w.literal()) return std::nullopt;
    if (w.value == "--") {
      ++k;
      break;
    }
    if (w.value.size() < 2 || w.value[0] != '-') break;
    if (w.value.find_first_not_of("LPe@", 1) != std::string::npos) return std::nullopt;
  }
  if (k + 1 != segment.words.size()) return std::nullopt;
  const ShellWord& folder = segment.words[k];
  if (!folder.literal() || folder.value == "-" || folder.value.empty()) return std::nullopt;
  return folder.value;
}

// How git that runs without a decision runs (the segment is simple, its command word
// literal git).
GitUse git_use(const ShellSegment& segment, std::vector<std::string>& dirs) {
  bool plain = segment.assignments.empty() && segment.redirections.empty();
  Command c = read_command(segment);
  if (c.sub < c.words.size() && c.words[c.sub]->literal() && listed(kGitAsTheUser, c.words[c.sub]->value))
    return GitUse::Users;
  if (!plain || !c.loud.empty()) return GitUse::Unclear;
  // Its -C folders, as written.
  for (std::size_t k = 1; k < c.sub; ++k) {
    if (c.words[k]->value != "-C") continue;
    if (k + 1 >= c.sub || !c.words[k + 1]->literal()) return GitUse::Unclear;
    ++k;
  }
  dirs = c.git_dirs;
  return GitUse::Pinned;
}

}  // namespace

bool is_plain_condition(const ShellSegment& segment) {
  if (segment.kind != ShellSegmentKind::Simple || !segment.assignments.empty() || !segment.redirections.empty() ||
      segment.words.empty())
    return false;
  const std::string& program = segment.words[0].value;
  if (program != "test" && program != "[") return false;
  // `-v` and `-R` take a variable name, whose subscript bash evaluates.
  return std::all_of(segment.words.begin(), segment.words.end(),
                     [](const ShellWord& w) { return w.literal() && w.value != "-v" && w.value != "-R"; });
}

std::vector<AllowingPrefix> read_allowing_prefixes(std::span<const std::string> stored) {
  std::vector<AllowingPrefix> out;
  for (const auto& p : stored) {
    auto trimmed = trim_white_space(p);
    if (trimmed.empty()) continue;
    out.push_back({std::string(trimmed), prefix_words(trimmed)});
  }
  return out;
}

ReadOnlyJudgement judge_read_only(const ShellSegment& segment, std::span<const AllowingPrefix> prefixes) {
  ReadOnlyJudgement out;
  bool simple = segment.kind == ShellSegmentKind::Simple && !segment.words.empty();
  bool plain = simple && segment.assignments.empty() && segment.redirections.empty();
  if (simple && segment.words[0].literal() && segment.words[0].value == "cd") {
    out.cd_to = cd_target(segment);
    out.changes_folder = !out.cd_to;
  }

  out.runs =
      std::any_of(prefixes.begin(), prefixes.end(), [&](const AllowingPrefix& p) { return segment.source == p.text; });
  if (!out.runs && plain && segment.words[0].literal() && !listed(kAlwaysAsk, segment.words[0].value)) {
    Command command = read_command(segment);
    for (const auto& prefix : prefixes) {
      if (!prefix.words) continue;
      auto m = match_words(command, *prefix.words);
      if (m && rest_reads_only(command, *m, *prefix.words)) {
        out.runs = true;
        break;
      }
    }
  }
  if (!out.runs) return out;
  // Allowed as written: unless it is a plain command, it may move the shell anywhere.
  if (!simple || !segment.words[0].literal() ||
      (segment.words[0].value != "cd" && listed(kAlwaysAsk, segment.words[0].value)))
    out.changes_folder = out.changes_folder || !out.cd_to;

  // Every git run without a decision, whatever its other words.
  if (simple && segment.words[0].literal() && is_git_program(segment.words[0].value))
    out.git = git_use(segment, out.git_dirs);
  return out;
}

}  // namespace vexa::assistant::tools
