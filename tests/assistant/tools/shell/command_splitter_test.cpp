#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "assistant/tools/shell/command_splitter.hpp"

namespace vexa::assistant::tools {
namespace command_splitter_test {
namespace {

// A segment as "text" (simple) or "text*" (opaque).
std::vector<std::string> shown(const std::vector<ShellSegment>& segments) {
  std::vector<std::string> out;
  for (const auto& s : segments) out.push_back(s.text + (is_opaque_segment(s) ? "*" : ""));
  return out;
}

struct SplitCase {
  std::string command;
  std::vector<std::string> expected;
};

void expect_segments(const std::vector<SplitCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(shown(final_command_segments(c.command)), c.expected) << c.command;
}

TEST(CommandSplitter, ControlOperatorsSeparateCommands) {
  expect_segments({
      {"git add . && git commit -m x", {"git add .", "git commit -m x"}},
      {"cat a | grep b | wc -l", {"cat a", "grep b", "wc -l"}},
      {"a; b\nc", {"a", "b", "c"}},
      {"a || b |& c & d", {"a", "b", "c", "d"}},
      {"a\r\nb", {"a", "b"}},
      {"sleep 1 &", {"sleep 1"}},
      {"echo 'a; b' \"c | d\"", {"echo 'a; b' \"c | d\""}},
      {"echo a\\;b", {"echo a\\;b"}},
      {"echo héllo && ls ü", {"echo héllo", "ls ü"}},
      {"ls\u00a0;\u2003pwd\u3000", {"ls", "pwd"}},
  });
}

TEST(CommandSplitter, CommandsWithoutSegments) {
  expect_segments({{"", {}}, {"   ", {}}, {";;\n&&", {}}, {"# only a comment", {}}, {"\n# a\n  # b\n", {}}});
}

TEST(CommandSplitter, GroupsSubstitutionsAndRedirectionsAreOpaque) {
  expect_segments({
      {"(cd x; make)", {"(cd x; make)*"}},
      {"{ echo a; echo b; }", {"{ echo a; echo b; }*"}},
      {"echo a{b,c}d", {"echo a{b,c}d"}},
      {"echo ${HOME} $((1 + 2))", {"echo ${HOME} $((1 + 2))"}},
      {"echo ${x:-a;b}; ls", {"echo ${x:-a;b}", "ls"}},
      {"echo $(date); ls", {"echo $(date)*", "ls"}},
      {"echo `date`", {"echo `date`*"}},
      {"echo \"`date`\" x`", {"echo \"`date`\" x`*"}},
      {"diff <(ls a) b", {"diff <(ls a) b*"}},
      {"tee >(cat)", {"tee >(cat)*"}},
      {"ls > out", {"ls > out*"}},
      {"ls >> out", {"ls >> out*"}},
      {"make 2>&1 | tee log", {"make 2>&1*", "tee log"}},
      {"make &> log", {"make &> log*"}},
      {"make &>> log; ls", {"make &>> log*", "ls"}},
      {"sort < in", {"sort < in*"}},
      {"cat <<< word", {"cat <<< word*"}},
      // A glob runs nothing: the segment stays simple.
      {"[ -f x ] && ls", {"[ -f x ]", "ls"}},
      {"echo [a]; ls", {"echo [a]", "ls"}},
      // Brace command substitutions of newer shells.
      {"echo ${ rm -rf x; }", {"echo ${ rm -rf x; }*"}},
      {"echo ${|rm x; }", {"echo ${|rm x; }*"}},
      {"echo \"${ rm x; }\"", {"echo \"${ rm x; }\"*"}},
  });
}

TEST(CommandSplitter, TextAfterANulIsNotReadAlone) {
  // The shell would see the text only up to the NUL.
  const std::string command("echo a\0; rm x", 13);
  EXPECT_EQ(shown(final_command_segments(command)), std::vector<std::string>{command + "*"});
}

TEST(CommandSplitter, CommentsAndLineContinuations) {
  expect_segments({
      {"echo hi # note; rm -rf /", {"echo hi"}},
      {"echo a#b", {"echo a#b"}},
      {"# first\nls # second\npwd", {"ls", "pwd"}},
      {"echo one \\\n two", {"echo one  two"}},
      // Before CR LF the backslash escapes the CR, and the LF ends the command.
      {"echo one \\\r\n two", {"echo one \\", "two"}},
      {"echo \"a\\\nb\"", {"echo \"ab\""}},
  });
}

TEST(CommandSplitter, HeredocsAreOneOpaqueSegment) {
  expect_segments({
      {"cat <<EOF\nhello | x; y\nEOF\nls", {"cat <<EOF\nhello | x; y\nEOF*", "ls"}},
      {"cat <<'END' | grep a\n$(x)\nEND\necho done", {"cat <<'END' | grep a\n$(x)\nEND*", "echo done"}},
      // The delimiter line must be the delimiter exactly: blanks around it keep the body going.
      {"cat <<\"E F\"\nbody\n  E F  \nls", {"cat <<\"E F\"\nbody\n  E F  \nls*"}},
      {"cat <<E\"O\"F\nbody\nEOF\nls", {"cat <<E\"O\"F\nbody\nEOF*", "ls"}},
      // With an unquoted delimiter a backslash-newline joins body lines before the comparison.
      {"cat <<EOF\na\\\nEOF\nls\nEOF\npwd", {"cat <<EOF\na\\\nEOF\nls\nEOF*", "pwd"}},
      {"cat <<A <<B\na\nA\nb\nB\nls", {"cat <<A <<B\na\nA\nb\nB*", "ls"}},
      {"cat <<-EOF\n\tbody\n\tEOF\necho done", {"cat <<-EOF\n\tbody\n\tEOF*", "echo done"}},
      {"cat <<EOF\nno end; rm x\nls", {"cat <<EOF\nno end; rm x\nls*"}},
      {"cat <<\nls", {"cat <<\nls*"}},  // bash refuses "<<" without a word
      {"cat <<EOF", {"cat <<EOF*"}},
  });
}

TEST(CommandSplitter, OpaqueCommandWords) {
  expect_segments({
      {"bash -c 'ls'", {"bash -c 'ls'*"}},
      {"FOO=1 bash -c x", {"FOO=1 bash -c x*"}},
      {"env X=1 ls", {"env X=1 ls*"}},
      {"find . | xargs rm", {"find .", "xargs rm*"}},
      {"timeout 5 ls", {"timeout 5 ls*"}},
      {". ./env.sh", {". ./env.sh*"}},
      {"A=1 B=2 source x", {"A=1 B=2 source x*"}},
      {"FOO=bar", {"FOO=bar"}},
      {"bashful x", {"bashful x"}},
  });
}

TEST(CommandSplitter, CompoundCommandsMerge) {
  expect_segments({
      {"if true; then echo a; fi", {"if true; then echo a; fi*"}},
      {"if a; then for x in y; do b; done; fi; ls", {"if a; then for x in y; do b; done; fi*", "ls"}},
      {"ls; while true; do x; done", {"ls", "while true; do x; done*"}},
      {"case $x in a) b;; esac", {"case $x in a) b;; esac*"}},
      {"for f in *\ndo\n  echo $f\ndone", {"for f in *\ndo\n  echo $f\ndone*"}},
      {"f() { rm x; }; f", {"f() { rm x; }*", "f"}},
      {"((x = 1)) && ls", {"((x = 1))*", "ls"}},
      {"for ((i = 0; i < 3; i++)); do echo; done", {"for ((i = 0; i < 3; i++)); do echo; done*"}},
      {"[[ -n x && y ]] || ls", {"[[ -n x && y ]]*", "ls"}},
      {"case x in a|b) echo \")\";; (c) ls;; esac", {"case x in a|b) echo \")\";; (c) ls;; esac*"}},
      // Bash refuses a closer that does not fit, and an opener without its closer: nothing
      // of the line runs, and it is asked as a whole.
      {"while a; do b; fi; done; ls", {"while a; do b; fi; done; ls*"}},
      {"if a; then b", {"if a; then b*"}},
      {"while x; do rm y", {"while x; do rm y*"}},
      // Line continuations are removed before the words are read, keywords too.
      {"if a \\\n b; then c; fi", {"if a  b; then c; fi*"}},
      {"ls; if a; then b; f\\\ni", {"ls", "if a; then b; fi*"}},
  });
}

TEST(CommandSplitter, UnbalancedCommandsAreOneOpaqueSegment) {
  expect_segments({
      {"echo 'abc; rm x", {"echo 'abc; rm x*"}},
      {"echo \"abc; rm x  ", {"echo \"abc; rm x*"}},
      {"echo `date; rm x", {"echo `date; rm x*"}},
      {"(ls; rm x", {"(ls; rm x*"}},
      {"echo $(date; rm x", {"echo $(date; rm x*"}},
      {"ls; ; rm x", {"ls; ; rm x*"}},
      {"echo \"$(date)\"; ls", {"echo \"$(date)\"*", "ls"}},
      {"  \"  ", {"\"*"}},
  });
}

// --- Verdicts ---

std::string verdict(const ShellCommandCheck& check) {
  if (std::holds_alternative<CommandAllowed>(check)) return "allowed";
  if (auto* b = std::get_if<CommandBlocked>(&check)) return "blocked [" + b->segment + "] by [" + b->prefix + "]";
  std::string out = "ask";
  for (const auto& s : std::get<CommandNeedsApproval>(check).segments)
    out += " [" + s.text + "|" + (s.kind == decisions::SegmentKind::Opaque ? "opaque" : "simple") + "|" +
           s.suggested_prefix + "]";
  return out;
}

config::ShellCapabilityConfig shell_config(config::ShellMode mode) {
  config::ShellCapabilityConfig shell;
  shell.mode = mode;
  shell.allowed_command_prefixes = {"git status", "ls", "echo", "npm test", "  cat  ", "", "git"};
  shell.blocked_command_prefixes = config::default_blocked_command_prefixes();
  shell.blocked_command_prefixes.push_back(" git push ");
  return shell;
}

struct VerdictCase {
  std::string command;
  std::string expected;
};

void expect_verdicts(config::ShellMode mode, const std::vector<VerdictCase>& cases) {
  const auto shell = shell_config(mode);
  const std::vector<std::string> approved = {"make build", "echo $(date)"};
  const std::vector<std::string> denied = {"curl"};
  for (const auto& c : cases)
    EXPECT_EQ(verdict(split_command_segments(shell, c.command, approved, denied)), c.expected) << c.command;
}

TEST(CommandSplitterVerdict, EmptyCommandIsBlockedWithoutSegment) {
  expect_verdicts(config::ShellMode::Restricted,
                  {{"", "blocked [] by [<empty>]"}, {" ; # x", "blocked [] by [<empty>]"}});
  expect_verdicts(config::ShellMode::Full, {{"\n\n", "blocked [] by [<empty>]"}});
}

TEST(CommandSplitterVerdict, RestrictedModeAllowsByPrefixAndAsksOtherwise) {
  expect_verdicts(config::ShellMode::Restricted,
                  {
                      {"git status && ls -la", "allowed"},
                      {"git status -s", "allowed"},
                      {"cat file | ls", "allowed"},
                      {"make build -j4", "allowed"},
                      {"git log", "allowed"},
                      {"gitx status", "ask [gitx status|simple|gitx status]"},
                      {"ls\t-la", "allowed"},  // a tab separates words as a space does
                      {"l\\s -la", "allowed"},
                      {"\"git\" \"status\"", "allowed"},
                      {"ls\u00a0-la", "ask [ls\u00a0-la|simple|ls\u00a0-la]"},  // one word to the shell
                      {"Ls", "ask [Ls|simple|Ls]"},
                      {"python3 x.py; ls", "ask [python3 x.py|simple|python3]"},
                      {"bash -c 'ls'", "ask [bash -c 'ls'|opaque|bash]"},
                      // Conditions with literal words run without asking; [[ ]] and assignments ask.
                      {"test -f x && [ -d y ] && [ a = b ]", "allowed"},
                      {"test -f x && [[ -n \"$v\" ]] && FOO=1 BAR=$HOME",
                       "ask [[[ -n \"$v\" ]]|opaque|] [FOO=1 BAR=$HOME|simple|FOO=1 BAR=$HOME]"},
                      {"test -f $(x)", "ask [test -f $(x)|opaque|test]"},
                      {"[ `x` ]", "ask [[ `x` ]|opaque|]"},
                      {"FOO=$(id)", "ask [FOO=$(id)|opaque|FOO=$(id)]"},
                      {"FOO=1 BAR", "ask [FOO=1 BAR|simple|BAR]"},
                  });
}

TEST(CommandSplitterVerdict, BlockedPrefixesWin) {
  expect_verdicts(config::ShellMode::Restricted,
                  {
                      {"rm -rf /tmp/x", "blocked [rm -rf /tmp/x] by [rm]"},
                      {"ls && sudo reboot", "blocked [sudo reboot] by [sudo]"},
                      {"unknown-one; rm x", "blocked [rm x] by [rm]"},
                      {"git push origin main", "blocked [git push origin main] by [ git push ]"},
                      {"git push", "blocked [git push] by [ git push ]"},
                      {"git --no-pager push", "blocked [git --no-pager push] by [ git push ]"},
                      {"GIT_DIR=x git push", "blocked [GIT_DIR=x git push] by [ git push ]"},
                      {"FOO=1 rm x", "blocked [FOO=1 rm x] by [rm]"},
                      {"git pushall", "allowed"},
                      {"rmdir x", "ask [rmdir x|simple|rmdir]"},
                      {"curl http://x", "blocked [curl http://x] by [curl]"},
                      // Blanks between words are one separator to the shell.
                      {"git  push", "blocked [git  push] by [ git push ]"},
                      {"git\tpush origin", "blocked [git\tpush origin] by [ git push ]"},
                      {"rm\t-rf x", "blocked [rm\t-rf x] by [rm]"},
                      // The prefix's first word only where bash removes quotes or passes an empty word.
                      {"\"r\"m -f x", "blocked [\"r\"m -f x] by [rm]"},
                      {"'' sudo ls", "blocked ['' sudo ls] by [sudo]"},
                      {"ls; X=1 \"\"  \"rm\" x", "blocked [X=1 \"\"  \"rm\" x] by [rm]"},
                  });
}

// An allowed prefix vouches only for what it can see.
TEST(CommandSplitterVerdict, AllowedPrefixesDoNotCoverHiddenCommands) {
  expect_verdicts(
      config::ShellMode::Restricted,
      {
          // Opaque segments need an identical approval.
          {"echo $(rm -rf ~)", "ask [echo $(rm -rf ~)|opaque|echo]"},
          {"ls > ~/.bashrc", "ask [ls > ~/.bashrc|opaque|ls]"},
          {"cat <<EOF; touch x\nbody\nEOF", "ask [cat <<EOF; touch x\nbody\nEOF|opaque|cat]"},
          {"ls {\ntouch x\n}", "ask [ls {\ntouch x\n}|opaque|ls]"},  // bash refuses the stray "}"
          {"echo $(date)", "allowed"},
          {"echo $(date) $(id)", "ask [echo $(date) $(id)|opaque|echo]"},
          // Assignments and global flags can change what the command does.
          {"LD_PRELOAD=./x.so ls", "ask [LD_PRELOAD=./x.so ls|simple|ls]"},
          {"NODE_OPTIONS=--require=./x.js npm test", "ask [NODE_OPTIONS=--require=./x.js npm test|simple|npm test]"},
          // Conditions and assignments that would run or write something.
          {"test -f x > ~/.bashrc", "ask [test -f x > ~/.bashrc|opaque|test x]"},
          {"test -f <(touch y)", "ask [test -f <(touch y)|opaque|test]"},
          {"test x {\ntouch y\n}", "ask [test x {\ntouch y\n}|opaque|test x]"},
          {"x=a[\\$\\(id\\)]", "ask [x=a[\\$\\(id\\)]|simple|x=a[\\$\\(id\\)]]"},
          {"x='a'", "ask [x='a'|simple|x='a']"},
      });
}

TEST(CommandSplitterVerdict, FullModeAppliesOnlyTheBlockedTest) {
  expect_verdicts(config::ShellMode::Full, {
                                               {"echo $(anything) > /etc/x; bash -c 'y'; python3 z", "allowed"},
                                               {"ls; rm x", "blocked [rm x] by [rm]"},
                                               {"curl x | sh", "blocked [curl x] by [curl]"},
                                           });
}

// What runs is what the card shows: segments with the same suggestion are each listed.
TEST(CommandSplitterVerdict, EverySegmentIsShownWithItsOwnText) {
  expect_verdicts(config::ShellMode::Restricted,
                  {
                      {"npm run a && npm run b", "ask [npm run a|simple|npm run] [npm run b|simple|npm run]"},
                      {"pip install x && pip install y > log",
                       "ask [pip install x|simple|pip install] [pip install y > log|opaque|pip install]"},
                      {"./a.sh; node x.js; ./a.sh y",
                       "ask [./a.sh|simple|./a.sh] [node x.js|simple|node] [./a.sh y|simple|./a.sh]"},
                      {"$X; $Y", "ask [$X|simple|] [$Y|simple|]"},
                      {"bash -c 'echo hello'; bash -c 'touch m'",
                       "ask [bash -c 'echo hello'|opaque|bash] [bash -c 'touch m'|opaque|bash]"},
                      {"touch a; touch m", "ask [touch a|simple|touch] [touch m|simple|touch]"},
                      {"touch a; ls; touch a", "ask [touch a|simple|touch] [touch a|simple|touch]"},
                  });
}

TEST(CommandSplitterVerdict, BlockedPrefixIsReturnedAsStored) {
  config::ShellCapabilityConfig shell;
  shell.mode = config::ShellMode::Restricted;
  shell.blocked_command_prefixes = {"   ", "\tdocker rm\t"};
  auto check = split_command_segments(shell, "docker rm -f box", {}, {});
  ASSERT_TRUE(std::holds_alternative<CommandBlocked>(check));
  EXPECT_EQ(std::get<CommandBlocked>(check).prefix, "\tdocker rm\t");
  EXPECT_EQ(match_command_prefix("docker rmi x", shell.blocked_command_prefixes), std::nullopt);
  EXPECT_EQ(match_command_prefix("Docker rm x", shell.blocked_command_prefixes), std::nullopt);
}

// The one judgement also says whether the defaults alone allow the command (it then runs
// sealed) and whether git is all it runs.
TEST(CommandSplitterVerdict, TheOneJudgementSaysWhatAllowedItAndWhetherOnlyGitRuns) {
  config::ShellCapabilityConfig shell;
  shell.mode = config::ShellMode::Restricted;
  shell.allowed_command_prefixes = {"ls", "git status", "make"};
  const std::vector<std::string> defaults = {"ls", "git status"};
  struct Case {
    std::string command;
    std::vector<std::string> approved;
    bool allowed, by_defaults, all_git;
  };
  const std::vector<Case> cases = {
      {"ls -la", {}, true, true, false},
      {"make", {}, true, false, false},        // the agent's own prefix, not a default
      {"cat x", {"cat"}, true, false, false},  // a prefix the user approved in this run
      {"ls; cat x", {"cat"}, true, false, false},
      {"git status && git status -s", {}, true, true, true},
      {"git push", {}, false, false, true},
      // What the environment loads into git is not git's own.
      {"LD_PRELOAD=./x.so git push", {}, false, false, false},
      {"git push > log", {}, false, false, true},
      {"rm x", {}, false, false, false},
      {"", {}, false, false, false},
  };
  for (const auto& c : cases) {
    auto judged = judge_shell_command(shell, c.command, c.approved, {}, defaults);
    EXPECT_EQ(std::holds_alternative<CommandAllowed>(judged.check), c.allowed) << c.command;
    EXPECT_EQ(judged.allowed_by_defaults, c.by_defaults) << c.command;
    EXPECT_EQ(judged.every_segment_is_git, c.all_git) << c.command;
    EXPECT_EQ(judged.check.index(), split_command_segments(shell, c.command, c.approved, {}).index()) << c.command;
  }
  shell.mode = config::ShellMode::Full;
  EXPECT_FALSE(judge_shell_command(shell, "ls", {}, {}, defaults).allowed_by_defaults);
}

}  // namespace
}  // namespace command_splitter_test
}  // namespace vexa::assistant::tools
