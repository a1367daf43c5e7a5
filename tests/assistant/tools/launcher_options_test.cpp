// Options that make an allowed program run another one or write a file are never covered
// by the prefix that allows the program; a user-approved prefix that includes them is.
#include <gtest/gtest.h>

#include "assistant/tools/command_splitter.hpp"
#include "config/templates.hpp"

namespace vexa::assistant::tools {
namespace {

std::string verdict(const std::string& command, const config::ShellCapabilityConfig& shell) {
  auto check = split_command_segments(shell, command, {}, {});
  if (std::holds_alternative<CommandAllowed>(check)) return "runs";
  if (std::holds_alternative<CommandBlocked>(check)) return "blocked";
  return "asks";
}

TEST(LauncherOptions, WhatAPrefixDoesNotCover) {
  auto shell = config::default_execution_capabilities().shell;
  shell.mode = config::ShellMode::Restricted;
  shell.allowed_command_prefixes = {"find", "sort", "less", "sed", "printf", "tree", "git", "rg", "file", "date",
                                    "rg --pre ./x", "gh pr view", "gh pr diff", "ls", "grep"};
  const std::pair<const char*, const char*> cases[] = {
      {"rg foo src", "runs"},               {"rg -i -n foo", "runs"},             {"rg --pre ./y foo", "asks"},
      {"rg --pre=./y foo", "asks"},         {"rg --pre-glob '*.pdf' foo", "asks"}, {"rg -z foo", "asks"},
      {"rg -inz foo", "asks"},              {"rg --search-zip foo", "asks"},      {"rg '--pre' y foo", "asks"},
      {"rg --p\\re=y foo", "asks"},         {"rg -- --pre foo", "runs"},           {"rg '$HOME' foo", "runs"},
      {"rg $OPT foo", "asks"},              {"rg \"$OPT\" foo", "asks"},           {"rg foo *", "asks"},
      {"rg foo '*'", "runs"},               {"rg {--pre=y,} foo", "asks"},        {"rg $'\\x2d-pre' y foo", "asks"},
      {"rg --pre ./x foo", "runs"},         {"rg --pre ./x --pre ./y foo", "asks"},
      {"find . -name '*.c'", "runs"},       {"find . -exec rm {} ;", "asks"},     {"find . -execdir x ;", "asks"},
      {"find . -delete", "asks"},           {"find . -fprint f", "asks"},         {"find . -ok x ;", "asks"},
      {"find . -name x -fls f", "asks"},    {"find . -name *.c", "asks"},
      {"sort -u a", "runs"},                {"sort -o out a", "asks"},            {"sort --output=out a", "asks"},
      {"sort --o=out a", "asks"},           {"sort -bo out a", "asks"},           {"sort --compress-program=x a", "asks"},
      {"less -R f", "runs"},                {"less +!touch f", "asks"},           {"less -o log f", "asks"},
      {"less --log-file=x f", "asks"},      {"sed -n 1p f", "runs"},              {"sed -i s/a/b/ f", "asks"},
      {"printf '%s' x", "runs"},            {"printf -v x y", "asks"},            {"tree -o out", "asks"},
      {"file a.gz", "runs"},                {"file -z a.gz", "asks"},             {"file -C -m x", "asks"},
      {"date -u", "runs"},                  {"date -s now", "asks"},              {"date --se=now", "asks"},
      {"gh pr view 12", "runs"},            {"gh pr view --web", "asks"},         {"gh pr diff -w", "asks"},
      {"git grep -n foo", "runs"},          {"git grep -O foo", "asks"},          {"git grep -Ovim foo", "asks"},
      {"git grep -iO foo", "asks"},         {"git grep --open-files-in-pager=vim foo", "asks"},
      {"git grep --open-files foo", "asks"}, {"git diff --stat", "runs"},         {"git diff --ext-diff", "asks"},
      {"git log --output=/tmp/x", "asks"},  {"git log -p", "runs"},               {"git show --textconv HEAD:f", "asks"},
      {"git blame --textconv f", "asks"},   {"git status", "runs"},               {"git -c core.pager=x log", "asks"},
      {"git -p log", "asks"},               {"git commit -m x", "runs"},          {"git $SUB", "asks"},
      {"ls *", "runs"},                     {"grep -r foo $DIR", "asks"},         {"grep -r foo *", "runs"},
  };
  for (const auto& [command, expected] : cases) EXPECT_EQ(verdict(command, shell), expected) << command;
}

}  // namespace
}  // namespace vexa::assistant::tools
