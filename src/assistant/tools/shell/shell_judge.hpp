#pragma once
// The read-only judgement: whether one segment may run without the user's decision. A
// prefix vouches only for what it can see: a simple command whose every word reaches the
// program as written, with no assignment and no redirection, matched by the prefix on
// whole words (git's own options before its subcommand understood), with no option that
// runs or writes among the words the prefix does not cover. A stored prefix that equals
// the segment's whole text allows it as it stands.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "assistant/tools/syntax/shell_parse.hpp"

namespace vexa::assistant::tools {

// What git a segment allowed without asking runs, and how.
enum class GitUse : std::uint8_t {
  None,
  // Under the fixed settings, after the repositories it starts in were inspected: git
  // then starts in the working folder changed by `git_dirs` (its -C folders, in order).
  Pinned,
  // A subcommand that needs the user's own settings (identity, hooks, transports): a
  // prefix the user approved runs it as the user's.
  Users,
  // Where it starts or what it reads cannot be told from the text: it asks.
  Unclear,
};

struct ReadOnlyJudgement {
  bool runs = false;  // may run without asking
  GitUse git = GitUse::None;
  std::vector<std::string> git_dirs;
  // `cd` with a folder the text names: where later segments run.
  std::optional<std::string> cd_to;
  bool changes_folder = false;  // a `cd` whose target the text does not show
};

// A stored prefix as the judgement reads it: its trimmed text, and its words when they
// are all literal.
struct AllowingPrefix {
  std::string text;
  std::optional<std::vector<std::string>> words;
};
std::vector<AllowingPrefix> read_allowing_prefixes(std::span<const std::string> stored);

ReadOnlyJudgement judge_read_only(const ShellSegment& segment, std::span<const AllowingPrefix> prefixes);

// A test the restricted mode runs without a prefix: `test` or `[` with literal words and
// no operand bash evaluates.
bool is_plain_condition(const ShellSegment& segment);

}  // namespace vexa::assistant::tools
