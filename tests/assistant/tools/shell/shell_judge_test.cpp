// The read-only judgement with a new agent's rules: what runs without asking, what asks,
// and, for the payloads that bash evaluates out of plain-looking words, proof from the
// real bash that they do run something when nobody asks.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "assistant/tools/shell/command_splitter.hpp"
#include "config/templates.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace vexa::assistant::tools {
namespace shell_judge_test {
namespace {

namespace fs = std::filesystem;

config::ShellCapabilityConfig default_rules() {
  auto shell = config::default_execution_capabilities().shell;
  shell.mode = config::ShellMode::Restricted;
  return shell;
}

std::string verdict(const std::string& command, const config::ShellCapabilityConfig& shell = default_rules()) {
  auto check = split_command_segments(shell, command, {}, {});
  if (std::holds_alternative<CommandAllowed>(check)) return "runs";
  if (std::holds_alternative<CommandBlocked>(check)) return "blocked";
  return "asks";
}

TEST(ReadOnlyJudgement, TheDefaultPrefixesRunTheirReadOnlyForms) {
  for (const char* command : {
           "ls -la",
           "ls *.txt ~ {a,b}",
           "head -n 3 f",
           "tail -n 5 log.txt",
           "wc -l *.c",
           "rg x",
           "rg -n -i TODO src",
           "rg -- --pre .",
           "grep -rn foo .",
           "pwd",
           "cd sub",
           "cd -P ../x && ls",
           "stat f",
           "du -sh .",
           "df -h",
           "date +%s",
           "whoami",
           "uname -a",
           "which git",
           "file a.txt",
           "git status",
           "git status --short",
           "git -C sub status",
           "git --no-pager log --oneline",
           "git log --oneline -5",
           "git log -- src/*.c",
           "git log -p -- src/a.c",
           "git diff",
           "git diff HEAD~1 --stat",
           "git show HEAD:f",
           "git grep -n x",
           "git blame f",
           "git rev-parse HEAD",
           "git ls-files",
           "git remote -v",
           "git branch --show-current",
           "git -C sub remote -v",
           "\"git\" 'status'",
           "test -f x",
           "[ -d y ] && ls",
           "ls | wc -l",
           "ls && git status; pwd",
       })
    EXPECT_EQ(verdict(command), "runs") << command;
}

TEST(ReadOnlyJudgement, WhatCouldRunOrWriteSomethingElseAsks) {
  for (const char* command : {
           // Words bash evaluates: subscripts, arithmetic, tests on variables, prompt expansion.
           "test -v 'a[$''(touch x)]'",
           "[ -v 'a[$(touch x)]' ]",
           "test -R x",
           "[[ -v a\\[\\$\\(touch x\\)\\] ]]",
           "[[ -n x ]]",
           "[[ 'a[$(touch x)]' -eq 1 ]]",
           "(( x ))",
           "((a[$(touch x)]))",
           "let x=1",
           "x='a[$(touch p)]'; ls $((x))",
           "v='$(touch p)'; ls ${v@P}",
           "ls $((1+1))",
           "ls $[1]",
           "ls ${HOME}",
           "read 'a[$(touch x)]'",
           "printf -v 'a[$(touch x)]' y",
           "declare -n r=x",
           "unset 'a[$(touch x)]'",
           "mapfile -C touch a",
           "ls `id`",
           "ls \"$(id)\"",
           "ls <(id)",
           "ls $'\\x2d'",
           "ls $\"x\"",
           // Assignments, bare or before a command, and builtins that set or run things.
           "HOME=x git status",
           "HOME=x; git status",
           "a=1",
           "export HOME=x; git status",
           "XDG_CONFIG_HOME=x git log",
           "GIT_CONFIG_GLOBAL=x git status",
           "GIT_DIR=x git log",
           "set -o posix",
           "shopt -s extglob",
           "alias ls=touch",
           "source x",
           ". x",
           "eval ls",
           "exec ls",
           "command ls",
           "builtin cd x",
           "pushd x",
           "trap 'touch x' EXIT",
           "enable -f x.so y",
           "hash -p ./x ls",
           // Prefix words are whole words, and a subcommand's actions are not its listing.
           "git statusx",
           "lsx",
           "git remote -v add x y",
           "git remote -v set-url origin u",
           "git remote -v rename a b",
           "git remote -v remove a",
           "git remote -v update",
           "git remote add x y",
           "git remote -v show origin",
           "git branch --show-current -D main",
           "git branch -D main",
           "git -C sub remote -v add x y",
           "ls\u00a0-la",
           "ls\r",
           "git\tstatusx",
           // git options before the subcommand that change what it reads or runs.
           "git -c core.fsmonitor=x status",
           "git --config-env=core.pager=X log",
           "git --git-dir=d status",
           "git --git-dir d status",
           "git --work-tree=w status",
           "git --bare status",
           "git --exec-path=. status",
           "git -p log",
           "git --paginate log",
           "git --namespace=x log",
           "git -C",
           "git -C sub -c x=y status",
           // Options that run or write.
           "git log --output=x",
           "git log --out=x",
           "git diff --ext-diff",
           "git diff --ex",
           "git show --textconv",
           "git log --help",
           "git status --help",
           "git grep -O x",
           "git grep -Ovim x",
           "git grep --open-files x",
           "git status --ignore-submodules=none",
           "git diff --submodule=diff",
           "git ls-files --recurse-submodules",
           "git grep --recurse-submodules x",
           "rg --pre x y",
           "rg --pre=x y",
           "rg -z y",
           "rg -iz y",
           "rg --hostname-bin=x y",
           "git log -p --ext-diff",
           "git show --ext-diff",
           "git grep --textconv x",
           "git log -p --textconv",
           "git diff --output=x",
           "git format-patch -1",
           // "--" taken as an option's value ends nothing: the words after it are options.
           "rg -e -- --pre=./x y",
           "rg -e -- *",
           "git grep -e -- -O./x -e y",
           "git log -L -- --output=x",
           "git show --decorate-refs -- --output=x",
           "git log -p -- src/*.c",
           "file -z a.gz",
           "file -C -m x",
           "file --uncompress a",
           "date -s now",
           "date --set=now",
           "date --se=now",
           // Words the text does not show, where they could be options.
           "rg foo *",
           "rg {--pre=x,} foo",
           "rg foo ~",
           "git log *",
           "git {status,push}",
           "cd *",
           "cd ~",
           // Redirections, substitutions, compounds, and what bash would refuse.
           "ls > out",
           "git status 2>/dev/null",
           "head -n 3 f >> x",
           "cat <<EOF\nx\nEOF",
           "ls <<< x",
           "(ls)",
           "{ ls; }",
           "if true; then ls; fi",
           "for f in a; do ls; done",
           "f() { ls; }",
           "ls; ; ls",
           "echo 'open",
           "ls $(",
           "git status\nfi",
           // Commands outside the prefixes.
           "touch x",
           "bash build.sh",
           "sh -c ls",
           "env ls",
           "xargs ls",
           "find . -exec touch x ;",
       })
    EXPECT_EQ(verdict(command), "asks") << command;
}

// The payloads of the attack, under real bash: each runs its command when nobody asks.
TEST(ReadOnlyJudgement, EvaluationPayloadsRunUnderRealBashAndAsk) {
  const char* payloads[] = {
      "test -v 'a[$''(touch marker)]'",
      "[ -v 'a[$(touch marker)]' ]",
      "[[ -v 'a[$(touch marker)]' ]]",
      "[[ 'a[$(touch marker)]' -eq 1 ]]",
      "x='a[$(touch marker)]'; echo $((x))",
      "x='a[$(touch marker)]'; (( x ))",
      "x='a[$(touch marker)]'; let x",
      "v='$(touch marker)'; echo ${v@P}",
      "read 'a[$(touch marker)]' < /dev/null",
      "printf -v 'a[$(touch marker)]' x",
      "declare -a a; unset 'a[$(touch marker)]'",
  };
  auto bash = platform::find_program("bash");
  if (!bash) GTEST_SKIP() << "bash is not installed";
  for (const char* payload : payloads) {
    vexa::testing::TempDir dir;
    platform::Command c;
    c.argv = {bash->string(), "-c", payload};
    c.cwd = dir.path();
    auto out = platform::run_to_completion(std::move(c), {.timeout = std::chrono::seconds(30)});
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(fs::exists(dir / "marker")) << "bash did not run it: " << payload;
    EXPECT_EQ(verdict(payload), "asks") << payload;
  }
}

TEST(ReadOnlyJudgement, GitStartsWhereTheCommandLeavesIt) {
  auto check = split_command_segments(default_rules(), "git status; cd sub && git -C a log; cd /abs; git diff", {}, {});
  ASSERT_TRUE(std::holds_alternative<CommandAllowed>(check));
  const auto& git = std::get<CommandAllowed>(check).git;
  ASSERT_EQ(git.size(), 3u);
  EXPECT_EQ(git[0].start_dirs, std::vector<std::string>{"."});
  EXPECT_EQ(git[1].segment.text, "git -C a log");
  // A `cd` may fail: both folders are possible.
  EXPECT_EQ(git[1].start_dirs, (std::vector<std::string>{"a", "sub/a"}));
  EXPECT_EQ(git[2].start_dirs, (std::vector<std::string>{".", "/abs", "sub"}));
  // Git after a `cd` whose folder the text does not show asks.
  EXPECT_EQ(verdict("cd \"$X\"; git status"), "asks");
  EXPECT_EQ(verdict("cd -; git status"), "asks");
  // `cd` as bash reads its options: letter clusters up to "--", then one folder; without
  // a folder it goes home, which the text does not show.
  for (const char* command : {"cd -Pe; git status", "cd -L && git status", "cd -P; git status", "cd --; git status",
                              "cd -Px sub; git status", "cd a b; git status", "cd -e -- ; git status"})
    EXPECT_EQ(verdict(command), "asks") << command;
  const std::pair<const char*, std::vector<std::string>> tracked[] = {
      {"cd -Pe sub && git status", {".", "sub"}},
      {"cd -LP -- -Pe && git status", {"-Pe", "."}},
      {"cd -- sub; git status", {".", "sub"}},
      {"cd -e -L sub; git status", {".", "sub"}},
  };
  for (const auto& [command, starts] : tracked) {
    auto judged = split_command_segments(default_rules(), command, {}, {});
    ASSERT_TRUE(std::holds_alternative<CommandAllowed>(judged)) << command;
    auto dirs = std::get<CommandAllowed>(judged).git.at(0).start_dirs;
    std::sort(dirs.begin(), dirs.end());
    auto expected = starts;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dirs, expected) << command;
  }
  // Full mode judges nothing and fixes nothing for git.
  auto full = default_rules();
  full.mode = config::ShellMode::Full;
  auto ran = split_command_segments(full, "git status", {}, {});
  ASSERT_TRUE(std::holds_alternative<CommandAllowed>(ran));
  EXPECT_TRUE(std::get<CommandAllowed>(ran).git.empty());
}

// Git run without a decision is pinned whatever its words, and whatever the command's
// other segments: a command the user approves runs without the fixed settings, so the
// card shows its git too.
TEST(ReadOnlyJudgement, EveryGitRunWithoutADecisionIsPinnedOrShown) {
  auto shell = default_rules();
  shell.allowed_command_prefixes.push_back("git cat-file");
  shell.allowed_command_prefixes.push_back("git commit");
  auto pinned = [&](const std::string& command) {
    auto check = split_command_segments(shell, command, {}, {});
    std::vector<std::string> out;
    if (auto* allowed = std::get_if<CommandAllowed>(&check))
      for (const auto& g : allowed->git) out.push_back(g.segment.text);
    else out.push_back("asks");
    return out;
  };
  using V = std::vector<std::string>;
  const std::pair<std::string, V> cases[] = {
      {"git -C lazy log -- *", {"git -C lazy log -- *"}},
      {"git -C lazy log -- {a,b}", {"git -C lazy log -- {a,b}"}},
      {"cd lazy && git log -- *", {"git log -- *"}},
      {"git -C mon status -- ~", {"git -C mon status -- ~"}},
      {"git cat-file -p HEAD", {"git cat-file -p HEAD"}},
      {"ls && git show HEAD && git log -1", {"git show HEAD", "git log -1"}},
      {"git status; git status", {"git status", "git status"}},
      {"/usr/bin/git status", {"asks"}},  // no prefix names it
      {"git commit -qm x", {}},           // approved: runs as the user's
      {"git status; git commit -qm x", {"asks"}},
  };
  for (const auto& [command, expected] : cases) EXPECT_EQ(pinned(command), expected) << command;

  auto asked = [&](const std::string& command) {
    auto check = split_command_segments(shell, command, {}, {});
    std::vector<std::string> out;
    if (auto* ask = std::get_if<CommandNeedsApproval>(&check))
      for (const auto& s : ask->segments) out.push_back(s.text);
    return out;
  };
  const std::pair<std::string, V> shown[] = {
      {"git -C lazy log -1; echo done", {"git -C lazy log -1", "echo done"}},
      {"echo a; git -C lazy log -- *; touch m", {"echo a", "git -C lazy log -- *", "touch m"}},
      {"ls; git status; git commit -qm x", {"git status"}},
      // Where git starts cannot be told: it asks on its own.
      {"git -C \"$D\" log", {"git -C \"$D\" log"}},
      {"cd -Pe; git log; ls", {"git log"}},
  };
  for (const auto& [command, expected] : shown) EXPECT_EQ(asked(command), expected) << command;
}

// With a prefix the user approved, a word that a glob, a brace or "~" makes is judged as
// bash expands it: where the program's operands can run or write, it asks.
TEST(ReadOnlyJudgement, ExpandedWordsAskWhereOperandsMatter) {
  auto shell = default_rules();
  for (const char* p : {"uniq", "xxd", "awk", "sed", "find", "cat", "rg"}) shell.allowed_command_prefixes.push_back(p);
  for (const char* command : {
           "uniq -- {evil.cfg,.git/config}",
           "uniq -- *",
           "uniq {a,b}",
           "xxd -r -p -c 60 -- {evil.hex,.git/config}",
           "xxd -- *",
           "awk -- B*",
           "awk -- '{print}' *",
           "sed -- s{'/.*/touch x/e',x'{'y'{'}",
           "sed -n -- p *",
           "find -- *",
           "find . -- ~",
       })
    EXPECT_EQ(verdict(command, shell), "asks") << command;
  for (const char* command : {"uniq f.txt", "awk -- '{print}' f.txt", "sed -n -- p f.txt", "cat -- *", "cat {a,b} ~",
                              "rg foo -- *", "git log -- *", "git show HEAD -- {a,b}"})
    EXPECT_EQ(verdict(command, shell), "runs") << command;
}

}  // namespace
}  // namespace shell_judge_test
}  // namespace vexa::assistant::tools
