// The embedded terminal as the page uses it: the real `vexa --headless`, commands over its
// bridge and the output on the page's own event socket.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "support/proc_file.hpp"
#include "support/terminal_page.hpp"
#include "support/vexa_process.hpp"

namespace vexa {
namespace terminal_bridge_test {
namespace {
using nlohmann::json;
using namespace std::chrono_literals;
using testing::TerminalPage;
using testing::VexaProcess;

// Live processes of process group `pgid`.
std::size_t group_members(long pgid) {
  // Walks /proc, where a process is a folder named by its number, and compares the process group
  // found in its stat file. Processes can come and go during the walk, so the count is a snapshot
  // and callers poll it.
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    // The cast is needed because isdigit is undefined for a negative char.
    if (!std::isdigit(static_cast<unsigned char>(entry.path().filename().string()[0]))) continue;
    std::string text = vexa::testing::read_proc_file(entry.path() / "stat");
    // The program name stands in parentheses and may itself hold blanks and parentheses, so the
    // fields are read after the last one: from "12 (a) b) S 1 12" this leaves " S 1 12", which is
    // the state, the parent and the group.
    auto paren = text.rfind(')');
    char state = 0;
    long ppid = 0, pgrp = 0;
    // A killed process keeps its entry as a zombie (Z) until its parent collects it, and is not
    // counted as alive.
    if (paren != std::string::npos && std::sscanf(text.c_str() + paren + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3 &&
        pgrp == pgid && state != 'Z')
      ++n;
  }
  return n;
}

// The process group of the live process whose command line is exactly `argv`.
std::optional<long> group_of(const std::vector<std::string>& argv) {
  std::string want;
  // The kernel ends each argument with a zero byte, so {"sleep", "600.25"} becomes "sleep", a
  // zero, "600.25", a zero. Matching all of it passes over a shell that merely mentions the
  // command.
  for (const auto& a : argv) want += a + '\0';
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    if (!std::isdigit(static_cast<unsigned char>(entry.path().filename().string()[0]))) continue;
    std::string text = vexa::testing::read_proc_file(entry.path() / "cmdline");
    if (text != want) continue;
    std::string s = vexa::testing::read_proc_file(entry.path() / "stat");
    auto paren = s.rfind(')');
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (paren != std::string::npos && std::sscanf(s.c_str() + paren + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3)
      return pgrp;
  }
  return std::nullopt;
}

class TerminalBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // bash without bracketed paste, so its output is plain.
    std::ofstream(dir_ / "inputrc") << "set enable-bracketed-paste off\n";
    // SHELL and INPUTRC are fixed here, so the shell and its line editing do not depend on the
    // user running the tests.
    auto started =
        VexaProcess::start(dir_ / "home", {{"SHELL", "/bin/bash"}, {"INPUTRC", (dir_ / "inputrc").string()}});
    ASSERT_TRUE(started) << started.error();
    vexa_ = std::move(*started);
    page_ = std::make_unique<TerminalPage>(*vexa_, "journey-page");
  }
  void TearDown() override {
    // The page was built on the process behind vexa_, so it goes before that process is stopped.
    // If the start failed, vexa_ is empty and there is nothing to stop.
    page_.reset();
    if (vexa_) vexa_->stop();
  }

  json call(const std::string& command, const json& body) {
    auto reply = vexa_->call(command, body.dump());
    EXPECT_EQ(reply.status, 200) << command << ": " << reply.body;
    return reply.json();
  }
  // Opens a terminal in the test's folder, which lets commands name files there without a path.
  // The channel tells vexa where to send this terminal's events, and the returned session id is
  // what the other commands take.
  std::string open(const std::string& channel, int rows = 24, int cols = 80) {
    return call("terminal_open", {{"workspaceId", nullptr},
                                  {"cwd", dir_.path().string()},
                                  {"cols", cols},
                                  {"rows", rows},
                                  {"onEvent", {{"__channel", channel}}}});
  }
  // The data is typed as keys, so a command needs a closing \r, the Enter key, to run.
  void write(const std::string& id, const std::string& data) {
    call("terminal_write", {{"sessionId", id}, {"data", data}});
  }

  testing::TempDir dir_;
  std::unique_ptr<VexaProcess> vexa_;
  std::unique_ptr<TerminalPage> page_;
};

TEST_F(TerminalBridge, OutputThenTheExitCode) {
  auto ch = page_->channel(1);
  auto id = open(ch);
  write(id, "echo hi; exit 3\r");
  ASSERT_TRUE(page_->wait(ch, [](const auto& s) { return s.exit.has_value(); }));
  auto s = page_->stream(ch);
  // The shell also echoes the typed line, where "hi" is followed by a semicolon; the line breaks
  // on both sides match the real output alone.
  EXPECT_NE(s.bytes.find("\r\nhi\r\n"), std::string::npos) << s.bytes;
  EXPECT_EQ(*s.exit, 3u);
  EXPECT_EQ(s.exits, 1);
  EXPECT_FALSE(s.out_of_order);
  call("terminal_close", {{"sessionId", id}});
}

TEST_F(TerminalBridge, AResizeReachesTheShell) {
  auto ch = page_->channel(2);
  auto id = open(ch, 24, 80);
  call("terminal_resize", {{"sessionId", id}, {"cols", 101}, {"rows", 33}});
  write(id, "stty size\r");
  // stty prints the rows before the columns, the reverse of the order in the request above.
  EXPECT_TRUE(page_->wait_text(ch, "\r\n33 101\r\n")) << page_->stream(ch).bytes;
  call("terminal_close", {{"sessionId", id}});
}

TEST_F(TerminalBridge, ClosingKillsWhatRunsInTheTerminal) {
  auto ch = page_->channel(3);
  auto id = open(ch);
  // A number no other test uses, to find this very process.
  write(id, "sleep 600.25\r");
  std::optional<long> group;
  for (int i = 0; i < 3000 && !group; ++i) {
    // An interactive bash puts a foreground job in a process group of its own, so closing has to
    // reach more than the shell's group.
    group = group_of({"sleep", "600.25"});
    if (!group) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(group);
  // Proves that the count sees the running process, without which the zero awaited below would
  // mean nothing.
  EXPECT_GE(group_members(*group), 1u);
  call("terminal_close", {{"sessionId", id}});
  bool gone = false;
  for (int i = 0; i < 3000 && !gone; ++i) {
    gone = group_members(*group) == 0;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "the sleep outlived its terminal";
  // Closing a terminal is not reported to its page as an exit.
  EXPECT_EQ(page_->stream(ch).exits, 0);
}

TEST_F(TerminalBridge, FiftyMegabytesArriveWholeAndInOrder) {
  std::string expected;
  // Room for 52 MiB is set aside, as the loop runs until the text has reached 50 MiB and the last
  // line may go past that.
  expected.reserve(52u << 20);
  {
    std::ofstream file(dir_ / "big.txt", std::ios::binary);
    for (int i = 0; expected.size() < (50u << 20); ++i) {
      // The running number makes every line different, so a lost, repeated or swapped piece cannot
      // go unnoticed.
      std::string line = fmt::format("{:08d} the quick brown fox jumps over the lazy dog\n", i);
      file << line;
      expected += line;
    }
  }
  auto ch = page_->channel(4);
  auto id = open(ch);
  // Without -onlcr the terminal would turn each \n into \r\n, and the output would be longer than
  // the file.
  write(id, "stty -onlcr; echo BEGIN; cat big.txt; echo END\r");
  ASSERT_TRUE(page_->wait_text(ch, "\nBEGIN\n"));
  ASSERT_TRUE(page_->wait_text(ch, "\nEND\n", expected.size()));
  auto s = page_->stream(ch);
  // Seven characters are skipped, the marker's five letters and the line breaks around it, which
  // leads to the first byte of the file. The file ends with a line break, so END follows its last
  // byte directly.
  auto begin = s.bytes.find("\nBEGIN\n") + 7;
  auto end = s.bytes.rfind("END\n");
  EXPECT_FALSE(s.out_of_order);
  ASSERT_EQ(end - begin, expected.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print both texts of 50 MiB.
  EXPECT_TRUE(s.bytes.compare(begin, end - begin, expected) == 0);
  call("terminal_close", {{"sessionId", id}});
}

TEST_F(TerminalBridge, ChannelsGoToTheirOwnPageOnly) {
  TerminalPage other(*vexa_, "other-page");
  auto mine = page_->channel(5);
  auto id = open(mine);
  write(id, "echo for-me-only\r");
  ASSERT_TRUE(page_->wait_text(mine, "\r\nfor-me-only\r\n"));
  EXPECT_TRUE(other.stream(mine).bytes.empty());
  // The page goes; its terminal stays registered and keeps answering.
  page_->leave();
  // Twenty million bytes are written with no page to take them, and the resize and the close must
  // still be answered with status 200.
  write(id, "yes | head -c 20000000 >/dev/tty; echo\r");
  call("terminal_resize", {{"sessionId", id}, {"cols", 90}, {"rows", 30}});
  call("terminal_close", {{"sessionId", id}});
  // The output of a page that has left must not be passed on to the one that remains.
  EXPECT_TRUE(other.stream(mine).bytes.empty());
}

}  // namespace
}  // namespace terminal_bridge_test
}  // namespace vexa
