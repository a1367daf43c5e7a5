// Terminal sessions on real ptys with a real bash: output, exit codes, sizes, closing,
// and what happens to output nobody takes.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/terminal_session.hpp"
#include "support/proc_file.hpp"
#include "support/temp_dir.hpp"

namespace vexa::platform {
namespace terminal_session_test {
namespace {

using namespace std::chrono_literals;

// Collects what a session hands on; can play a page that went away or reads slowly.
class Collector : public TerminalOutput {
 public:
  bool output(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    if (gone_) return false;
    bytes_.append(bytes);
    batches_.push_back(bytes.size());
    changed_.notify_all();
    return true;
  }
  void exit(std::optional<std::uint32_t> code) override {
    std::lock_guard lock(mutex_);
    exits_.push_back(code);
    exit_after_bytes_ = bytes_.size();
    changed_.notify_all();
  }
  std::size_t backlog() const override { return backlog_; }
  // Out of reach for the first `out_of_reach_looks` looks, or for ever when negative.
  bool reachable() const override {
    int n = ++looks;
    return out_of_reach_looks >= 0 && n > out_of_reach_looks;
  }
  void abandoned() override { abandoned_ = true; }

  // Waits (generously) until `done` holds for the collected state.
  template <class Pred>
  bool wait(Pred done, std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(*this); });
  }
  bool wait_text(const std::string& text) {
    return wait([&](const Collector& c) { return c.bytes_.find(text) != std::string::npos; });
  }
  bool wait_exit() {
    return wait([](const Collector& c) { return !c.exits_.empty(); });
  }
  void go_away() {
    std::lock_guard lock(mutex_);
    gone_ = true;
  }

  std::string bytes_;
  std::vector<std::size_t> batches_;
  std::vector<std::optional<std::uint32_t>> exits_;
  std::size_t exit_after_bytes_ = 0;
  std::atomic<std::size_t> backlog_{0};
  int out_of_reach_looks = 0;
  mutable std::atomic<int> looks{0};
  std::atomic<bool> abandoned_{false};

 private:
  bool gone_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
};

std::string snapshot(Collector& c) {
  std::string out;
  c.wait([&](const Collector& k) {
    out = k.bytes_;
    return true;
  });
  return out;
}

// An interactive bash without start-up files or bracketed paste, so output is plain.
TerminalLaunch bash_in(const std::filesystem::path& dir) {
  std::ofstream(dir / "inputrc") << "set enable-bracketed-paste off\n";
  TerminalLaunch launch;
  launch.command.argv = {"/bin/bash", "--norc", "--noprofile"};
  launch.command.cwd = dir;
  launch.command.env = {
      {"PS1", "$ "}, {"HOME", dir.string()}, {"INPUTRC", (dir / "inputrc").string()}, {"TERM", "xterm-256color"}};
  return launch;
}

// Processes whose session is `sid` (the shell leads its own).
std::vector<pid_t> session_members(pid_t sid) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    if (!std::isdigit(static_cast<unsigned char>(entry.path().filename().string()[0]))) continue;
    std::string text = testing::read_proc_file(entry.path() / "stat");
    auto paren = text.rfind(')');
    if (paren == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0, session = 0;
    if (std::sscanf(text.c_str() + paren + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) != 4) continue;
    if (session == sid && state != 'Z') out.push_back(static_cast<pid_t>(std::stol(entry.path().filename())));
  }
  return out;
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class TerminalSessionTest : public ::testing::Test {
 protected:
  // Every shell a test opened has ended before its folder (its home) goes: a shell still
  // ending would write its history there.
  void TearDown() override {
    for (const auto& s : opened_) {
      s->close();
      EXPECT_TRUE(s->wait_finished(std::chrono::steady_clock::now() + 60s));
    }
  }
  std::shared_ptr<TerminalSession> open(PtySize size = {24, 80}, TerminalLimits limits = {}) {
    auto s = open_terminal_session(bash_in(dir_.path()), size, out_, limits);
    EXPECT_TRUE(s) << s.error();
    if (s) opened_.push_back(*s);
    return s ? *s : nullptr;
  }
  testing::TempDir dir_;
  std::vector<std::shared_ptr<TerminalSession>> opened_;
  std::shared_ptr<Collector> out_ = std::make_shared<Collector>();
};

TEST_F(TerminalSessionTest, ShellThatEndsGivesItsOutputThenOneExitWithItsCode) {
  struct Case {
    std::string line;
    std::optional<std::uint32_t> code;
  };
  for (const Case& c : {Case{"echo hi; exit 3", 3}, Case{"echo hi; exit", 0}, Case{"echo hi; kill -9 $$", 137}}) {
    SCOPED_TRACE(c.line);
    out_ = std::make_shared<Collector>();
    auto session = open();
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->write(c.line + "\r"));
    ASSERT_TRUE(out_->wait_exit());
    // Exactly one exit, after every byte of output.
    EXPECT_TRUE(out_->wait([&](const Collector& k) {
      return k.exits_.size() == 1 && k.exits_[0] == c.code && k.exit_after_bytes_ == k.bytes_.size() &&
             k.bytes_.find("hi\r\n") != std::string::npos;
    })) << snapshot(*out_);
    // The session still takes writes and sizes until it is closed.
    EXPECT_TRUE(session->write("ignored\r")) << session->write("x").error();
    EXPECT_TRUE(session->resize({30, 90}));
    session->close();
  }
}

TEST_F(TerminalSessionTest, TheShellSeesEverySize) {
  // A size of 0 opens a terminal of one row and one column.
  auto session = open({0, 0});
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->write("stty size\r"));
  EXPECT_TRUE(out_->wait_text("\r\n1 1\r\n")) << snapshot(*out_);
  for (PtySize size : {PtySize{40, 100}, PtySize{0, 7}, PtySize{500, 1}}) {
    ASSERT_TRUE(session->resize(size));
    ASSERT_TRUE(session->write("stty size\r"));
    std::string want = fmt::format("\r\n{} {}\r\n", std::max<int>(size.rows, 1), std::max<int>(size.cols, 1));
    EXPECT_TRUE(out_->wait_text(want)) << want << " in " << snapshot(*out_);
  }
  session->close();
}

TEST_F(TerminalSessionTest, ClosingEndsEveryJobOfTheTerminalAndSendsNothingMore) {
  auto session = open();
  ASSERT_TRUE(session);
  const pid_t shell = session->shell_pid();
  // A background job, one that ignores SIGHUP in its own process group, and a
  // foreground one.
  ASSERT_TRUE(session->write("sleep 600 & (trap '' HUP; exec sleep 601) & sleep 602\r"));
  ASSERT_TRUE(wait_until([&] { return session_members(shell).size() >= 4; })) << snapshot(*out_);
  session->close();
  EXPECT_TRUE(session->wait_finished(std::chrono::steady_clock::now() + 60s));
  EXPECT_TRUE(wait_until([&] { return session_members(shell).empty(); }));
  EXPECT_TRUE(out_->wait([](const Collector& c) { return c.exits_.empty(); }));
  // Closing twice does nothing.
  session->close();
}

TEST_F(TerminalSessionTest, LargeOutputArrivesWholeAndInOrder) {
  // Numbered lines, so a lost, doubled or swapped piece shows.
  std::string expected;
  {
    std::ofstream file(dir_.path() / "big.txt", std::ios::binary);
    for (int i = 0; i < 400000; ++i) {
      std::string line = fmt::format("line {:07d} of the numbered output\n", i);
      file << line;
      expected += line;
    }
  }
  TerminalLimits limits;
  limits.pending_cap = 1 << 20;  // far less than the file: the reader has to wait for room
  auto session = open({24, 80}, limits);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->write("stty -onlcr; echo BEGIN; cat big.txt; echo END\r"));
  ASSERT_TRUE(out_->wait_text("BEGIN\n"));
  ASSERT_TRUE(out_->wait_text("\nEND\n"));
  std::string got = snapshot(*out_);
  auto begin = got.rfind("BEGIN\n") + 6;
  auto end = got.rfind("END\n");
  EXPECT_TRUE(got.compare(begin, end - begin, expected) == 0) << "the output differs from the file";
  session->close();
}

TEST_F(TerminalSessionTest, OutputAfterAQuietSpellGoesAtOnce) {
  TerminalLimits limits;
  limits.flush_interval = std::chrono::hours(1);
  auto session = open({24, 80}, limits);
  ASSERT_TRUE(session);
  // The prompt is the first output: it does not wait out the interval.
  EXPECT_TRUE(out_->wait_text("$ "));
  session->close();
}

TEST_F(TerminalSessionTest, OutputOfOneCycleIsOneMessage) {
  TerminalLimits limits;
  limits.flush_interval = 1500ms;  // the whole print fits in one cycle, even on a busy machine
  auto session = open({24, 80}, limits);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->write("head -c 300000 /dev/zero | tr '\\0' x; echo; echo DONE\r"));
  ASSERT_TRUE(out_->wait_text("\r\nDONE\r\n"));  // the output's, not the echoed command's
  bool large = false;
  out_->wait([&](const Collector& c) {
    for (auto n : c.batches_) large = large || n > 64 * 1024;
    return true;
  });
  EXPECT_TRUE(large) << "no batch above 64 KiB";
  session->close();
}

TEST_F(TerminalSessionTest, OutputNobodyTakesIsDroppedAndTheShellGoesOn) {
  TerminalLimits limits;
  limits.pending_cap = 1 << 20;
  auto session = open({24, 80}, limits);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->write("echo READY\r"));
  ASSERT_TRUE(out_->wait_text("READY\r\n"));
  out_->go_away();
  // Far more than the cap; the shell finishing shows it was never held back.
  ASSERT_TRUE(session->write("head -c 33554432 /dev/zero; echo finished > done.txt\r"));
  EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(dir_.path() / "done.txt"); }));
  EXPECT_EQ(session->pending_bytes(), 0u);
  session->close();
}

// A receiver out of reach for the whole grace gives the session up (the page that opened
// it has gone for good); one that comes back in time keeps it.
TEST_F(TerminalSessionTest, AReceiverOutOfReachForTheWholeGraceGivesTheSessionUp) {
  struct Case {
    const char* name;
    int out_of_reach_looks;
    std::chrono::milliseconds grace;
    bool given_up;
  };
  const Case cases[] = {
      {"gone for good", -1, 100ms, true},
      {"back after two looks", 2, 30s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out_ = std::make_shared<Collector>();
    out_->out_of_reach_looks = c.out_of_reach_looks;
    TerminalLimits limits;
    limits.unreachable_grace = c.grace;
    limits.reach_check_interval = 10ms;
    auto session = open({24, 80}, limits);
    ASSERT_TRUE(session);
    if (c.given_up) {
      EXPECT_TRUE(wait_until([&] { return out_->abandoned_.load(); }));
    } else {
      EXPECT_TRUE(wait_until([&] { return out_->looks.load() > 10; }));
      EXPECT_FALSE(out_->abandoned_);
      ASSERT_TRUE(session->write("echo STILL-HERE\r"));
      EXPECT_TRUE(out_->wait_text("STILL-HERE\r\n"));
    }
    session->close();
  }
}

TEST_F(TerminalSessionTest, AReceiverThatFallsBehindHoldsTheShellBackAndLosesNothing) {
  TerminalLimits limits;
  limits.pending_cap = 1 << 20;
  limits.backlog_limit = 1 << 20;
  out_->backlog_ = std::size_t{64} << 20;  // the page has a lot left to read
  auto session = open({24, 200}, limits);
  ASSERT_TRUE(session);
  // '\121' is Q: the command line itself holds none.
  ASSERT_TRUE(session->write("head -c 8388608 /dev/zero | tr '\\0' '\\121'; echo; echo finished > done.txt\r"));
  // The reader stops at its cap instead of holding everything.
  ASSERT_TRUE(wait_until([&] { return session->pending_bytes() >= limits.pending_cap; }));
  EXPECT_LE(session->pending_bytes(), limits.pending_cap + 64 * 1024);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "done.txt"));
  out_->backlog_ = 0;
  EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(dir_.path() / "done.txt"); }));
  EXPECT_TRUE(
      out_->wait([](const Collector& c) { return std::count(c.bytes_.begin(), c.bytes_.end(), 'Q') == 8388608; }));
  session->close();
}

TEST_F(TerminalSessionTest, AShellThatCannotStartIsReported) {
  struct Case {
    std::vector<std::string> argv;
    std::filesystem::path cwd;
  };
  for (const Case& c : {Case{{"/no/such/shell"}, dir_.path()}, Case{{"/bin/bash"}, dir_.path() / "missing"}}) {
    TerminalLaunch launch;
    launch.command.argv = c.argv;
    launch.command.cwd = c.cwd;
    auto s = open_terminal_session(launch, {24, 80}, out_);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text, "Failed to spawn shell: No such file or directory");
  }
}

TEST_F(TerminalSessionTest, RegistryHandsOutAndRemovesSessions) {
  TerminalRegistry registry;
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a && b);
  register_terminal_session(registry, "a", a);
  register_terminal_session(registry, "b", b);
  EXPECT_EQ(find_terminal_session(registry, "a"), a);
  EXPECT_EQ(remove_terminal_session(registry, "a"), a);
  EXPECT_EQ(find_terminal_session(registry, "a"), nullptr);
  EXPECT_EQ(remove_terminal_session(registry, "a"), nullptr);
  const pid_t shell = b->shell_pid();
  close_all_terminals(registry);
  EXPECT_TRUE(registry.sessions.empty());
  // Waited for: nothing of b's terminal is left once it returns.
  EXPECT_TRUE(session_members(shell).empty());
  a->close();
}

}  // namespace
}  // namespace terminal_session_test
}  // namespace vexa::platform
