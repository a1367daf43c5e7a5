#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "assistant/tools/shell/prefix_detector.hpp"

namespace vexa::assistant::tools {
namespace prefix_detector_test {
namespace {

struct PrefixCase {
  std::string segment;
  std::string expected;
};

TEST(CommandPrefixDetector, SuggestsTheCommandAndItsSubCommand) {
  const PrefixCase cases[] = {
      {"", ""},
      {" \t ", ""},
      {"FOO=1 BAR=2", "FOO=1 BAR=2"},
      {"  FOO=1  ", "FOO=1"},
      // Path-like command words are the whole suggestion.
      {"./build.sh --release all", "./build.sh"},
      {"/usr/bin/git status", "/usr/bin/git"},
      {"~/bin/tool run now", "~/bin/tool"},
      {"CC=clang ./configure --prefix=/x", "./configure"},
      {"$HOME/bin/x run", "$HOME/bin/x"},
      // Command words that start with something other than a letter, digit or "_".
      {"\"git\" status", ""},
      {"'ls' -la", ""},
      {"$EDITOR notes.txt", ""},
      {"(ls)", ""},
      {"-v run", ""},
      // Single-word commands.
      {"ls -la /tmp", "ls"},
      {"grep -rn needle src", "grep"},
      {"echo hello world", "echo"},
      // Sub-command tools: the sub-command is taken as found.
      {"git status", "git status"},
      {"git commit -m 'message here'", "git commit"},
      {"git --no-pager log -5", "git log"},
      {"git -C repo status", "git repo"},
      {"git \"status\"", "git \"status\""},
      {"git", "git"},
      {"git --version", "git"},
      {"git -- status", "git --"},
      {"git - x", "git -"},
      {"FOO=1 npm test", "npm test"},
      {"apt-get install -y curl", "apt-get install"},
      {"cargo Build", "cargo Build"},
      // Cloud and forge tools take a third plain word.
      {"aws s3 ls s3://bucket", "aws s3 ls"},
      {"gcloud compute instances list", "gcloud compute instances"},
      {"aws s3 Ls", "aws s3"},
      {"aws s3 cp.x", "aws s3"},
      {"aws s3 abcdefghijklmnopqrstuvwxy", "aws s3 abcdefghijklmnopqrstuvwxy"},
      {"aws s3 abcdefghijklmnopqrstuvwxyz", "aws s3"},
      {"aws s3 --recursive", "aws s3"},
      {"aws s3", "aws s3"},
      {"gh repo my-repo", "gh repo my-repo"},
      {"kubectl get pods", "kubectl get pods"},
      {"kubectl get my-pod", "kubectl get"},
      {"kubectl --context prod get pods", "kubectl prod get"},
      // Other commands: a second word only when it is a plain lowercase word.
      {"python3 -m pytest", "python3 pytest"},
      {"node script.js", "node"},
      {"mytool Build", "mytool"},
      {"rm -rf /tmp/x", "rm"},
      {"rm file", "rm file"},
      {"_tool run", "_tool run"},
      {"7z x archive.7z", "7z x"},
      {"Git status", "Git status"},
      // Only spaces and tabs separate words, as for the shell; other characters pass through.
      {"git\u3000status", "git\u3000status"},
      {"ls\u00a0-la", "ls\u00a0-la"},
      {"git\tstatus", "git status"},
      {"café latte", "café latte"},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_command_prefix(c.segment), c.expected) << c.segment;
}

TEST(CommandPrefixDetector, MatchFormDropsLeadingAssignmentsAndGlobalFlags) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", std::nullopt},
      {"A=1 B=2", std::nullopt},
      {"git status", std::nullopt},
      {"git", std::nullopt},
      {"git -- push", std::nullopt},
      {"FOO=1 git status", "git status"},
      {"A=1 B=2 npm test", "npm test"},
      {"git --no-pager push origin", "git push origin"},
      {"git --no-pager -q push", "git push"},
      {"A=1 git --x status", "git status"},
      {"git --version", "git"},
      {"X=\"a b\" git  commit   -m \"m  x\"", "git commit -m \"m  x\""},
      // Single-word and path-like commands keep their flags and need an assignment.
      {"ls -la", std::nullopt},
      {"A=1 ls -la", "ls -la"},
      {"./run.sh --fast", std::nullopt},
      {"A=1 ./run.sh   --fast", "./run.sh --fast"},
  };
  for (const auto& [segment, expected] : cases) EXPECT_EQ(command_match_form(segment), expected) << segment;
}

TEST(CommandPrefixDetector, WordsKeepQuotesAndEscapes) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}},
      {"  \t\n ", {}},
      {"echo \"a b\" 'c d'", {"echo", "\"a b\"", "'c d'"}},
      {"a\\ b c", {"a\\ b", "c"}},
      {"\"x\\\" y\" z", {"\"x\\\" y\"", "z"}},
      {"'a\\' b", {"'a\\'", "b"}},
      {"a\"\"b", {"a\"\"b"}},
      {"x\\", {"x\\"}},
      {"ls\u2003-l\u00a0x", {"ls\u2003-l\u00a0x"}},
      {"a\tb\\\nc", {"a", "bc"}},
      {"'open", {"'open"}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(tokenize_shell_words(text), expected) << text;
}

TEST(CommandPrefixDetector, WordPredicates) {
  EXPECT_TRUE(is_plain_word("a"));
  EXPECT_TRUE(is_plain_word("get-pods_2"));
  EXPECT_TRUE(is_plain_word(std::string(25, 'a')));
  EXPECT_FALSE(is_plain_word(std::string(26, 'a')));
  EXPECT_FALSE(is_plain_word(""));
  EXPECT_FALSE(is_plain_word("2fa"));
  EXPECT_FALSE(is_plain_word("-x"));
  EXPECT_FALSE(is_plain_word("aB"));
  EXPECT_FALSE(is_plain_word("a.b"));

  EXPECT_TRUE(is_flag_word("-x"));
  EXPECT_TRUE(is_flag_word("--long=1"));
  EXPECT_FALSE(is_flag_word("-"));
  EXPECT_FALSE(is_flag_word("--"));
  EXPECT_FALSE(is_flag_word("x-"));

  EXPECT_TRUE(is_env_assignment("A=1"));
  EXPECT_TRUE(is_env_assignment("_x9="));
  EXPECT_TRUE(is_env_assignment("A=b=c"));
  EXPECT_TRUE(is_env_assignment("A=$(x)"));
  EXPECT_FALSE(is_env_assignment("=1"));
  EXPECT_FALSE(is_env_assignment("9A=1"));
  EXPECT_FALSE(is_env_assignment("A-B=1"));
  EXPECT_FALSE(is_env_assignment("a[1]=2"));
  EXPECT_FALSE(is_env_assignment("plain"));
  EXPECT_FALSE(is_env_assignment("é=1"));
}

}  // namespace
}  // namespace prefix_detector_test
}  // namespace vexa::assistant::tools
