// Options that make an allowed program start another one are never covered by the prefix
// that allows the program; a user-approved prefix that includes them is.
#include "assistant/tools/command_splitter.hpp"
#include "assistant/tools/launcher_options.hpp"
#include "config/templates.hpp"

namespace vexa::assistant::tools {
namespace {

TEST(LauncherOptions, WhatAPrefixDoesNotCover) {
  struct Case {
    const char* segment;
    const char* prefix;
    bool launches;
  } cases[] = {
      {"rg foo src", "rg", false},
      {"rg -i -n foo", "rg", false},
      {"rg --pre ./x foo", "rg", true},
      {"rg --pre=./x foo", "rg", true},
      {"rg --pre-glob '*.pdf' foo", "rg", true},
      {"rg -z foo", "rg", true},
      {"rg -inz foo", "rg", true},
      {"rg --search-zip foo", "rg", true},
      {"rg '--pre' x foo", "rg", true},
      {"rg --p\\re=x foo", "rg", true},
      {"rg -- --pre foo", "rg", false},  // after "--" it is a pattern
      {"rg '$HOME' foo", "rg", false},   // single quotes: no expansion
      {"rg $OPT foo", "rg", true},
      {"rg \"$OPT\" foo", "rg", true},
      {"rg foo *", "rg", true},
      {"rg foo '*'", "rg", false},
      {"rg {--pre=x,} foo", "rg", true},
      {"rg $'\\x2d-pre' x foo", "rg", true},
      {"rg --pre ./x foo", "rg --pre ./x", false},  // the user approved exactly that
      {"git grep -n foo", "git grep", false},
      {"git grep -O foo", "git grep", true},
      {"git grep -Ovim foo", "git grep", true},
      {"git grep -iO foo", "git grep", true},
      {"git grep --open-files-in-pager=vim foo", "git grep", true},
      {"git grep --open-files foo", "git grep", true},
      {"git diff --stat", "git diff", false},
      {"git diff --ext-diff", "git diff", true},
      {"git log --output=/tmp/x", "git log", true},
      {"git log -p", "git log", false},
      {"git show --textconv HEAD:f", "git show", true},
      {"git blame --textconv f", "git blame", true},
      {"git status", "git status", false},
      {"git -c core.pager=x log", "git", true},
      {"git -p log", "git", true},
      {"git log -p", "git", false},  // -p after the subcommand is the patch option
      {"git $SUB", "git", true},
      {"file -z a.gz", "file", true},
      {"file a.gz", "file", false},
      {"ls *", "ls", false},  // programs without launching options
      {"grep -r foo $DIR", "grep", false},
  };
  for (const auto& c : cases) EXPECT_EQ(starts_another_program(c.segment, c.prefix), c.launches) << c.segment;
}

TEST(LauncherOptions, AllowedPrefixesAskForThemAndExactApprovalsStayExact) {
  auto shell = config::default_execution_capabilities().shell;
  shell.mode = config::ShellMode::Restricted;
  auto verdict = [&](const char* command, std::vector<std::string> prefixes = {}, std::vector<std::string> once = {}) {
    return split_command_segments(shell, command, prefixes, {}, once).index();
  };
  constexpr std::size_t allowed = 0, asks = 2;
  EXPECT_EQ(verdict("rg foo src"), allowed);
  EXPECT_EQ(verdict("rg --pre ./x foo"), asks);
  EXPECT_EQ(verdict("git grep -O foo"), asks);
  EXPECT_EQ(verdict("git grep foo"), allowed);
  // Allowed once: that text and nothing longer.
  EXPECT_EQ(verdict("touch a.txt", {}, {"touch a.txt"}), allowed);
  EXPECT_EQ(verdict("touch a.txt ~ -rf", {}, {"touch a.txt"}), asks);
  // Allowed always: the prefix, as configured ones are.
  EXPECT_EQ(verdict("touch a.txt b.txt", {"touch"}), allowed);
}

}  // namespace
}  // namespace vexa::assistant::tools
