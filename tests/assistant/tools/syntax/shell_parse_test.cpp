// What the one parse says about a word: the value the program gets, and which of bash's
// expansions could change it first (values as bash 5.2 passes them).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assistant/tools/syntax/shell_parse.hpp"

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

// A script's words with their parts, "L:" literal, "q:" quoted literal, "$name" a parameter
// ("$name|word" with the word it may stand for), "()" a command's output, "?" the rest.
std::vector<std::string> script_parts(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& w : parse_shell_script(text).words) {
    std::string line;
    for (const auto& p : w.parts) {
      if (!line.empty()) line += ' ';
      switch (p.kind) {
        case ShellWordPart::Kind::Literal: line += (p.quoted ? "q:" : "L:") + p.text; break;
        case ShellWordPart::Kind::Parameter: line += "$" + p.text + (p.alternative ? "|" + *p.alternative : ""); break;
        case ShellWordPart::Kind::Output: line += "()"; break;
        case ShellWordPart::Kind::Other: line += "?"; break;
      }
    }
    out.push_back(line);
  }
  return out;
}

TEST(ShellParse, EveryWordOfAScriptWithWhatItIsMadeOf) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      // A default, an alternate, an assigned default; forms that stand for no word of the text.
      {"PY=\"${PY:-.venv/bin/python}\"; \"$PY\" -m x", {"L:PY= $PY|.venv/bin/python", "$PY", "L:-m", "L:x"}},
      {"a ${V-b c} ${V:=d} ${V+e} ${V:?f} ${#V} ${!V-g} ${V%/*}",
       {"L:a", "$V|b c", "$V|d", "$V|e", "$V", "$V", "$V", "$V"}},
      // A command's output, its own words read first; backquotes too.
      {". \"$(dirname \"$0\")/_/h.sh\"", {"L:.", "L:dirname", "$0", "() q:/_/h.sh"}},
      {"sh `echo \\`ls\\` tools/x.sh`", {"L:sh", "L:echo", "L:ls", "()", "L:tools/x.sh", "()"}},
      // Compound commands are words too; comments are not, an apostrophe in one neither.
      {"# don't\nfor f in s/*.sh; do sh \"$f\"; done # it's",
       {"L:for", "L:f", "L:in", "L:s/*.sh", "L:do", "L:sh", "$f", "L:done"}},
      // What bash would refuse is the rest of its line, as it stands; the next line is read.
      {"echo it's\nsh tools/y.sh", {"L:echo", "q:it's", "L:sh", "L:tools/y.sh"}},
      {"a $'x' $((1)) 'q'r", {"L:a", "?", "?", "q:q L:r"}},
  };
  for (const auto& [text, parts] : cases) EXPECT_EQ(script_parts(text), parts) << text;
  EXPECT_FALSE(parse_shell_script("echo it's").whole);
  EXPECT_TRUE(parse_shell_script("echo 'it s'").whole);
  EXPECT_EQ(parse_shell_script("a b c d", 2).words.size(), 2u);
}

}  // namespace
}  // namespace shell_parse_test
}  // namespace vexa::assistant::tools
