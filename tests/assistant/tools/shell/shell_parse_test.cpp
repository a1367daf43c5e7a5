// What the one parse says about a word: the value the program gets, and which of bash's
// expansions could change it first (values as bash 5.2 passes them).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assistant/tools/shell/shell_parse.hpp"

namespace vexa::assistant::tools {
namespace shell_parse_test {
namespace {

std::string flags(unsigned x) {
  const std::pair<unsigned, const char*> names[] = {{kShellParameter, "param"},  {kShellCommandSubst, "command"},
                                                    {kShellArithmetic, "arith"}, {kShellProcessSubst, "process"},
                                                    {kShellAnsiCQuote, "ansi"},  {kShellLocaleQuote, "locale"},
                                                    {kShellGlob, "glob"},        {kShellBrace, "brace"},
                                                    {kShellTilde, "tilde"},      {kShellOperator, "operator"}};
  std::string out;
  for (auto [bit, name] : names)
    if (x & bit) out += std::string(out.empty() ? "" : ",") + name;
  return out.empty() ? "literal" : out;
}

// The words of a one-command text as "value" for literal words, "{flags}" otherwise.
std::vector<std::string> words_of(std::string_view text) {
  auto parse = parse_shell_command(text);
  std::vector<std::string> out;
  if (!parse.complete || parse.segments.size() != 1) return {"<not one command>"};
  const auto& s = parse.segments.front();
  for (const auto& w : s.assignments) out.push_back("=" + (w.literal() ? w.value : "{" + flags(w.expansions) + "}"));
  for (const auto& w : s.words) out.push_back(w.literal() ? w.value : "{" + flags(w.expansions) + "}");
  return out;
}

TEST(ShellParse, WordsReachTheProgramAsBashPassesThem) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      // Quote removal: literal.
      {"echo 'a b' \"c d\" e\\ f", {"echo", "a b", "c d", "e f"}},
      {"r\\m \"r\"\"m\" 'r'm", {"rm", "rm", "rm"}},
      {"echo \"a\\$b\\\"c\\\\d\\e\"", {"echo", "a$b\"c\\d\\e"}},
      {"echo 'a\\' b", {"echo", "a\\", "b"}},
      {"echo a#b $ a$ \"$\"", {"echo", "a#b", "$", "a$", "$"}},
      {"echo [ a] a[ ] { } {} a{b}c", {"echo", "[", "a]", "a[", "]", "{", "}", "{}", "a{b}c"}},
      {"l\\\ns -la", {"ls", "-la"}},
      {"echo a\\", {"echo", "a\\"}},
      {"echo 'a[$(touch x)]'", {"echo", "a[$(touch x)]"}},
      // Every expansion marks its word.
      {"echo $x ${y} $1 $@ $? \"$z\"", {"echo", "{param}", "{param}", "{param}", "{param}", "{param}", "{param}"}},
      {"echo $(id) `id` \"$(id)\"", {"echo", "{command}", "{command}", "{command}"}},
      {"echo $((1+2)) $[1+2] $((a) && (b))", {"echo", "{arith}", "{arith}", "{command}"}},
      {"echo <(ls) >(cat) a<(ls)", {"echo", "{process}", "{process}", "{process}"}},
      {"echo $'\\x72m' $\"hi\"", {"echo", "{ansi}", "{locale}"}},
      {"echo * a?b [ab] '*'", {"echo", "{glob}", "{glob}", "{glob}", "*"}},
      {"echo {a,b} x{1..3} {--pre=x,} '{a,b}'", {"echo", "{brace}", "{brace}", "{brace}", "{a,b}"}},
      {"echo ~ ~/x a=~/x a:~/x '~'", {"echo", "{tilde}", "{tilde}", "{tilde}", "{tilde}", "~"}},
      {"echo ${x@P} ${!x} ${a[$(id)]}", {"echo", "{param}", "{param}", "{param,command}"}},
      {"echo ${ id; } \"${|id;}\"", {"echo", "{param,command}", "{param,command}"}},
      // Assignments are told apart from words only before the command word.
      {"A=1 B+=2 c[$(id)]=3 ls D=4", {"=A=1", "=B+=2", "={command,glob}", "ls", "D=4"}},
      {"\"A\"=1 ls", {"A=1", "ls"}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(words_of(text), expected) << text;
}

TEST(ShellParse, RedirectionsAndHeredocsAreTheCommandsOwn) {
  auto parse = parse_shell_command("2>&1 make {fd}>log all &>>x <<< w");
  ASSERT_TRUE(parse.complete);
  ASSERT_EQ(parse.segments.size(), 1u);
  const auto& s = parse.segments[0];
  ASSERT_EQ(s.words.size(), 2u);
  EXPECT_EQ(s.words[1].value, "all");
  std::vector<std::string> redirections;
  for (const auto& r : s.redirections) redirections.push_back(r.text);
  EXPECT_EQ(redirections, (std::vector<std::string>{"2>&1", "{fd}>log", "&>>x", "<<< w"}));

  // A here-document's body is no command; the line after its delimiter is.
  parse = parse_shell_command("cat <<'E' | grep x\n$(touch y); rm z\nE\nls");
  ASSERT_EQ(parse.segments.size(), 2u);
  EXPECT_EQ(parse.segments[0].kind, ShellSegmentKind::Heredocs);
  EXPECT_EQ(parse.segments[1].text, "ls");
}

TEST(ShellParse, WhatBashRefusesIsOneUnparsedWhole) {
  const std::vector<std::string> texts = {
      "echo 'open", "echo \"a",     "echo $(ls",       "echo `ls",  "(ls",
      "ls )",       "if a; then b", "case x in a) ls", "a=(1 2)",   "ls; ; rm x",
      "ls |",       "ls &&\n",      "(ls || )",        "echo @(a)", "cat <<",
      "fi",         "} ls",         "[[ a ; ]]",       "f() ls",    std::string(200, '('),
  };
  for (const auto& text : texts) {
    auto parse = parse_shell_command(text);
    EXPECT_FALSE(parse.complete) << text;
    ASSERT_EQ(parse.segments.size(), 1u) << text;
    EXPECT_EQ(parse.segments[0].kind, ShellSegmentKind::Unparsed) << text;
  }
  // Deep nesting ends in a refusal, not in a crash.
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "$(";
  EXPECT_FALSE(parse_shell_command(deep).complete);
}

TEST(ShellParse, WordsOfAPrefixOrSegmentText) {
  std::vector<std::string> texts;
  for (const auto& w : parse_shell_words("git  status 'a b' x;y 'open")) texts.push_back(w.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"git", "status", "'a b'", "x", ";", "y", "'open"}));
  auto words = parse_shell_words("x;y");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_FALSE(words[1].literal());
}

}  // namespace
}  // namespace shell_parse_test
}  // namespace vexa::assistant::tools
