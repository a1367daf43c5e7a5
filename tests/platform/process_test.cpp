/*
 * Runs real child processes to check how commands are started, fed, timed out, killed and reaped.
 * Blocking tests hand a Command to run_to_completion or spawn and compare the result; coroutine
 * tests do the same through run_async on a Runtime. Many scripts print a line such as "ready" or a
 * background job's pid first, and the test reads it before acting, so it does not race the child's
 * start. What became of a process is then read from /proc, which ties these tests to Linux.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "platform/process.hpp"
#include "platform/process_fds.hpp"
#include "platform/process_io.hpp"
#include "support/proc_file.hpp"

namespace vexa::platform {
namespace process_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The script travels as a single argument, so its quotes and `$` signs reach the shell untouched.
Command sh(std::string script) { return Command{.argv = {"sh", "-c", std::move(script)}}; }

// Gone, or a zombie whose parent is no longer us (an orphan left to init).
bool process_gone(pid_t pid) {
  std::string stat = vexa::testing::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  // The program name in parentheses may itself hold spaces or parentheses, so the last ')' is the
  // one to trust. The state letter sits two characters on: in "42 (sleep) Z 1" the ')' is at 9 and
  // the Z at 11.
  auto close = stat.rfind(')');
  return close == std::string::npos || stat.size() < close + 3 || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

// Polls for up to 250 × 20 ms, about 5 seconds, since a killed process takes a moment to
// disappear. The last call decides the result, even when the loop ran out.
bool eventually_gone(pid_t pid) {
  for (int i = 0; i < 250 && !process_gone(pid); ++i) std::this_thread::sleep_for(20ms);
  return process_gone(pid);
}

// The process must still be alive, or the directory iterator throws; callers keep the child
// blocked on `read line` meanwhile.
std::set<std::string> open_fds(pid_t pid) {
  std::set<std::string> fds;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    fds.insert(e.path().filename().string());
  return fds;
}

// Reads one byte at a time so nothing after the newline is taken from the pipe. End of file or an
// error returns whatever has arrived, perhaps an empty string.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the final name over the X's, so it needs this writable string rather than a
    // temporary's constant buffer.
    std::string tmpl = (fs::temp_directory_path() / "vexa-process-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// Blocks the test thread on a future that carries the task's value or its exception. The 20 second
// limit turns a coroutine that hangs into an exception.
template <class T>
T run_async(rt::Runtime& runtime, rt::Task<T> task) {
  auto f = rt::asio::co_spawn(runtime.executor(), std::move(task), rt::asio::use_future);
  if (f.wait_for(20s) != std::future_status::ready) throw std::runtime_error("async test did not finish");
  return f.get();
}

TEST(ExitStatus, TextNamesTheCodeOrTheSignal) {
  struct Case {
    ExitStatus status;
    std::string text;
  } cases[] = {
      {{.code = 0}, "exit code: 0"},
      {{.code = 3}, "exit code: 3"},
      {{.signal = SIGKILL}, "signal: 9 (SIGKILL)"},
      {{.signal = SIGSEGV, .core_dumped = true}, "signal: 11 (SIGSEGV) (core dumped)"},
  };
  for (const auto& c : cases) EXPECT_EQ(exit_status_text(c.status), c.text);
}

// In the last case the shell kills itself, so there is a signal and no exit code.
TEST(RunToCompletion, ReportsExitCodesAndSignals) {
  struct Case {
    std::string script;
    std::optional<int> code;
    int signal;
  } cases[] = {{"exit 0", 0, 0}, {"exit 3", 3, 0}, {"exit 255", 255, 0}, {"kill -9 $$", std::nullopt, SIGKILL}};
  for (const auto& c : cases) {
    auto r = run_to_completion(sh(c.script));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->end, RunOutput::End::exited);
    EXPECT_EQ(r->status.code, c.code) << c.script;
    EXPECT_EQ(r->status.signal, c.signal) << c.script;
    // An empty optional never equals 0, so death by signal counts as a failure here.
    EXPECT_EQ(r->status.success(), c.code == 0);
  }
}

TEST(RunToCompletion, KeepsStreamsApartAndCutsEachAtItsLimit) {
  auto r = run_to_completion(sh("printf 0123456789; printf abcdef >&2"), {.max_stdout_bytes = 4});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_bytes, "0123");
  EXPECT_TRUE(r->stdout_truncated);
  EXPECT_EQ(r->stderr_bytes, "abcdef");
  EXPECT_FALSE(r->stderr_truncated);

  // Output far beyond the limit is drained, so the child is never stuck on a full pipe.
  auto big = run_to_completion(Command{.argv = {"head", "-c", "3000000", "/dev/zero"}},
                               {.max_stdout_bytes = 10, .max_stderr_bytes = 10});
  ASSERT_TRUE(big) << big.error();
  // head succeeds when it could write all 3,000,000 bytes, although just 10 of them are kept.
  EXPECT_TRUE(big->status.success());
  EXPECT_EQ(big->stdout_bytes.size(), 10u);
  EXPECT_TRUE(big->stdout_truncated);
}

TEST(RunToCompletion, SetsAndRemovesEnvironmentVariables) {
  ::setenv("VEXA_TEST_INHERITED", "inherited", 1);
  ::setenv("VEXA_TEST_REMOVED", "present", 1);
  // `${NAME-unset}` without a colon prints "unset" for a missing variable but not for an empty
  // one, so this tells removal from blanking.
  auto cmd = sh("printf '%s|%s|%s' \"$VEXA_TEST_INHERITED\" \"${VEXA_TEST_REMOVED-unset}\" \"$VEXA_TEST_SET\"");
  cmd.env_remove = {"VEXA_TEST_REMOVED"};
  // A name given twice takes its last value, and a value may hold spaces and '='.
  cmd.env = {{"VEXA_TEST_SET", "first"}, {"VEXA_TEST_SET", "a b=c"}};
  auto r = run_to_completion(cmd);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_bytes, "inherited|unset|a b=c");

  // With the environment cleared there is no PATH to rely on, hence the absolute program path. The
  // exact match shows that nothing is added to the one variable given.
  auto clean = run_to_completion(Command{.argv = {"/usr/bin/env"}, .clear_env = true, .env = {{"ONLY", "1"}}});
  ASSERT_TRUE(clean) << clean.error();
  EXPECT_EQ(clean->stdout_bytes, "ONLY=1\n");

  // A '=' inside the name would make the entry read as variable A with value "B=c", so the run is
  // refused and the error quotes the name.
  auto bad = run_to_completion(Command{.argv = {"true"}, .env = {{"A=B", "c"}}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text.find("A=B"), std::string::npos);
}

TEST(RunToCompletion, LooksProgramsUpOnTheChildsPath) {
  TempDir dir;
  auto tool = dir.path / "vexa-test-tool";
  std::ofstream(tool) << "#!/bin/sh\necho from-tool\n";
  fs::permissions(tool, fs::perms::owner_all);
  auto r =
      run_to_completion(Command{.argv = {"vexa-test-tool"}, .env = {{"PATH", dir.path.string() + ":/usr/bin:/bin"}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_bytes, "from-tool\n");

  // The same name without the changed PATH fails to start, which shows that the directory came
  // from the command's own environment. The failure is an error result, not an exit code such as a
  // shell's 127.
  auto missing = run_to_completion(Command{.argv = {"vexa-test-tool"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No such file or directory");
}

TEST(RunToCompletion, RunsInTheGivenWorkingDirectory) {
  TempDir dir;
  // `pwd -P` and fs::canonical both resolve symlinks, so the two agree even when the temp folder
  // is reached through one.
  auto r = run_to_completion(Command{.argv = {"pwd", "-P"}, .cwd = dir.path});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_bytes, fs::canonical(dir.path).string() + "\n");

  // A missing working directory fails the run instead of leaving the child in the parent's
  // directory.
  EXPECT_FALSE(run_to_completion(Command{.argv = {"pwd"}, .cwd = dir.path / "absent"}));
}

// The sleeps outlast the test's limit: a run that waited for them would never return.
TEST(RunToCompletion, TimeoutKillsTheWholeGroupPromptly) {
  // `$!` is the background sleep's pid. That sleep also holds the stdout pipe open, so killing the
  // shell alone would leave the reader waiting on it.
  auto r = run_to_completion(sh("sleep 3000 & echo $!; sleep 3000"), {.timeout = 1s});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->end, RunOutput::End::timed_out);
  EXPECT_EQ(r->status.signal, SIGTERM);
  ASSERT_FALSE(r->stdout_bytes.empty());
  // stoi stops at the newline after the pid. Output collected before the timeout is still
  // returned.
  pid_t grandchild = std::stoi(r->stdout_bytes);
  EXPECT_TRUE(eventually_gone(grandchild));
}

TEST(RunToCompletion, ChildIgnoringSigtermIsKilledAfterTheGrace) {
  // An ignored signal stays ignored across exec, so the inner sleeps disregard SIGTERM too. The
  // timeout comes at 1 s and SIGKILL follows 300 ms later; "ready" is printed after the trap is
  // set, so it proves the trap was in place.
  auto r = run_to_completion(sh("trap '' TERM; echo ready; while :; do sleep 0.05; done"),
                             {.timeout = 1s, .kill_grace = 300ms});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->end, RunOutput::End::timed_out);
  EXPECT_EQ(r->status.signal, SIGKILL);
  EXPECT_EQ(r->stdout_bytes, "ready\n");
}

TEST(RunToCompletion, CancelReturnsPromptly) {
  CancellationToken token;
  // The thread cancels its own copy of the token, so copies have to share one state for the run
  // below to notice.
  std::thread canceller([token] {
    std::this_thread::sleep_for(200ms);
    token.cancel();
  });
  // Outlasts the test's limit: only the cancel ends the run.
  auto r = run_to_completion(Command{.argv = {"sleep", "3000"}}, {}, token);
  canceller.join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->end, RunOutput::End::cancelled);

  // Already cancelled: nothing is started.
  auto never = run_to_completion(Command{.argv = {"sleep", "300"}}, {}, token);
  // Cancelling is an outcome, not an error: the result holds a value and its `end` tells what
  // happened.
  ASSERT_TRUE(never);
  EXPECT_EQ(never->end, RunOutput::End::cancelled);
}

TEST(Spawn, NoDescriptorLeaksIntoTheChild) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // Were 0, 1 or 2 free, the open could land there and be mistaken for a standard stream.
  ASSERT_GE(leaky, 3);
  // The shell answers once it runs its script: the loader has closed what it opened by then.
  auto child = spawn(
      Command{.argv = {"sh", "-c", "echo ready; read line"}, .stdin_mode = Stdio::piped, .stdout_mode = Stdio::piped});
  ::close(leaky);
  ASSERT_TRUE(child) << child.error();
  int out = child->take_stdout_fd();
  EXPECT_EQ(read_line(out), "ready");
  // The piped stdin is still open and unwritten, so the shell sits in `read line` and its
  // descriptors can be listed.
  EXPECT_EQ(open_fds(child->pid()), (std::set<std::string>{"0", "1", "2"}));
  ::close(out);
}

TEST(Spawn, PassedDescriptorsBecomeThreeFourAndNothingElseLeaks) {
  int a[2], b[2];
  ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  // Passed in the order b, a: the child's 3 is b's write end, its 4 a's write end.
  const int passed[] = {b[1], a[1]};
  auto child = spawn_passing(Command{.argv = {"sh", "-c", "echo to-b >&3; echo to-a >&4; echo ready; read line"},
                                     .stdin_mode = Stdio::piped,
                                     .stdout_mode = Stdio::piped},
                             passed);
  ::close(leaky);
  ASSERT_TRUE(child) << child.error();
  ::close(a[1]);
  ::close(b[1]);
  int out = child->take_stdout_fd();
  // The shell prints "ready" after both other echoes, so their lines are already in the pipes when
  // they are read below.
  EXPECT_EQ(read_line(out), "ready");
  EXPECT_EQ(read_line(b[0]), "to-b");
  EXPECT_EQ(read_line(a[0]), "to-a");
  EXPECT_EQ(open_fds(child->pid()), (std::set<std::string>{"0", "1", "2", "3", "4"}));
  for (int fd : {out, a[0], b[0]}) ::close(fd);
}

TEST(Spawn, ChildLeadsItsOwnGroupOrSession) {
  auto grouped = spawn(Command{.argv = {"sleep", "30"}});
  ASSERT_TRUE(grouped) << grouped.error();
  EXPECT_EQ(::getpgid(grouped->pid()), grouped->pid());
  // A plain spawn gives the child its own process group but leaves it in the session of this test.
  EXPECT_EQ(::getsid(grouped->pid()), ::getsid(0));

  auto session = spawn(Command{.argv = {"sleep", "30"}, .new_session = true});
  ASSERT_TRUE(session) << session.error();
  // A session leader's session id is its own pid, unlike the grouped child above.
  EXPECT_EQ(::getsid(session->pid()), session->pid());
}

TEST(Spawn, ReleasingARunningChildKillsItsGroupAndReapsIt) {
  pid_t child_pid, grandchild;
  {
    // `wait` keeps the shell running until its sleep ends, so try_wait finds no status and the end
    // of the scope has a live child to deal with.
    auto child = spawn(sh("sleep 300 & echo $!; wait"));
    ASSERT_TRUE(child) << child.error();
    child_pid = child->pid();
    int out = child->take_stdout_fd();
    grandchild = std::stoi(read_line(out));
    ::close(out);
    EXPECT_FALSE(child->try_wait());
  }
  EXPECT_TRUE(eventually_gone(grandchild));
  // Reaped: not even a zombie is left of our own child.
  for (int i = 0; i < 250 && fs::exists("/proc/" + std::to_string(child_pid)); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(child_pid)));
}

TEST(Spawn, DetachedChildRunsOnAndIsReapedLater) {
  auto child = spawn(Command{.argv = {"sleep", "1"}});
  ASSERT_TRUE(child) << child.error();
  pid_t pid = child->pid();
  child->detach();
  // Still running right after detach: giving the child up must not kill it.
  EXPECT_FALSE(process_gone(pid));
  // A zombie keeps its /proc entry, so the entry vanishing means the child was reaped, not merely
  // that it ended. The 5 second limit leaves ample room for a 1 second sleep.
  for (int i = 0; i < 250 && fs::exists("/proc/" + std::to_string(pid)); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}

TEST(Spawn, WaitBlockingGivesTheStatusAgainAndAgain) {
  auto child = spawn(sh("exit 7"));
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->wait_blocking().code, 7);
  // The system hands out an exit status once, so a repeated call has to answer from a remembered
  // one.
  EXPECT_EQ(child->wait_blocking().code, 7);
  EXPECT_EQ(child->try_wait()->code, 7);
}

TEST(ProcessIo, StdinRoundTripThroughCat) {
  rt::Runtime runtime(2, 2);
  auto result = run_async(runtime, []() -> rt::Task<std::string> {
    auto child = spawn(Command{.argv = {"cat"}, .stdin_mode = Stdio::piped});
    if (!child) co_return "spawn: " + child.error().text;
    auto ex = co_await rt::asio::this_coro::executor;
    auto in = take_stdin(*child, ex);
    auto out = take_stdout(*child, ex);
    // A stream can be taken once; a second take_stdout must give nothing.
    if (!in || !out || take_stdout(*child, ex)) co_return "pipes";
    std::string seen;
    std::array<char, 64> buf;
    for (std::string line : {"hello\n", "again\n"}) {
      // Each line comes back while cat still runs: output streams, it is not held to the end.
      if (!co_await write_all(*in, line)) co_return "write";
      std::string echoed;
      // A read may return part of a line, so pieces are gathered until the full length is back.
      while (echoed.size() < line.size()) {
        auto n = co_await read_some(*out, buf);
        if (!n || *n == 0) co_return "read";
        echoed.append(buf.data(), *n);
      }
      seen += echoed;
    }
    // Closing our end is what lets cat see end of input and exit. Waiting for it before this would
    // never finish.
    in->close();
    auto n = co_await read_some(*out, buf);
    if (!n || *n != 0) co_return "expected end of stream";
    auto status = co_await wait(*child);
    co_return seen + exit_status_text(status);
  }());
  EXPECT_EQ(result, "hello\nagain\nexit code: 0");
}

TEST(ProcessIo, WritingToAChildThatClosedItsInputIsAnError) {
  rt::Runtime runtime(2, 2);
  auto result = run_async(runtime, []() -> rt::Task<std::string> {
    auto child = spawn(Command{.argv = {"true"}, .stdin_mode = Stdio::piped});
    if (!child) co_return "spawn: " + child.error().text;
    auto in = take_stdin(*child, co_await rt::asio::this_coro::executor);
    // Once the child has ended, its read end of the pipe is gone, so the write below fails
    // whatever the timing.
    co_await wait(*child);
    auto written = co_await write_all(*in, std::string(1 << 20, 'x'));
    co_return written ? "written" : written.error().text;
  }());
  // The failure has to come back as an error result; a SIGPIPE with its default action would end
  // the whole test program.
  EXPECT_EQ(result, "Broken pipe");
}

TEST(ProcessIo, KillGroupEndsChildAndGrandchildren) {
  rt::Runtime runtime(2, 2);
  pid_t grandchild = -1;
  // The coroutine reaches its capture through this closure, a temporary that lasts until the
  // statement ends, so the task has to finish inside run_async.
  auto status = run_async(runtime, [&grandchild]() -> rt::Task<ExitStatus> {
    auto child = spawn(sh("sleep 300 & echo $!; sleep 300"));
    // The early returns give an empty status, which fails the SIGTERM check after the run, and
    // `grandchild` stays at -1.
    if (!child) co_return ExitStatus{};
    auto out = take_stdout(*child, co_await rt::asio::this_coro::executor);
    std::string text;
    std::array<char, 64> buf;
    // Waiting for the newline keeps a pid that arrives in pieces from being parsed too short.
    while (text.find('\n') == std::string::npos) {
      auto n = co_await read_some(*out, buf);
      if (!n || *n == 0) co_return ExitStatus{};
      text.append(buf.data(), *n);
    }
    grandchild = std::stoi(text);
    co_return co_await kill_group(*child, 2s);
  }());
  EXPECT_EQ(status.signal, SIGTERM);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(eventually_gone(grandchild));
}

// The blocking tests' checks on both streams and the exit code, with the collecting run awaited as
// a task instead.
TEST(ProcessIo, RunCollectFromACoroutine) {
  rt::Runtime runtime(2, 2);
  auto r = run_async(runtime, run_collect(sh("echo out; echo err >&2; exit 4")));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_bytes, "out\n");
  EXPECT_EQ(r->stderr_bytes, "err\n");
  EXPECT_EQ(r->status.code, 4);
}

TEST(FindProgram, SearchesPathAndChecksNamesWithSlashAsGiven) {
  TempDir dir;
  auto exe = dir.path / "tool";
  auto plain = dir.path / "data";
  std::ofstream(exe) << "#!/bin/sh\n";
  std::ofstream(plain) << "x";
  fs::permissions(exe, fs::perms::owner_all);
  fs::create_directory(dir.path / "sub");
  // The directory gets execute permission, so a test of the mode bits alone would accept it; it
  // has to be turned down for not being a file.
  fs::permissions(dir.path / "sub", fs::perms::owner_all);
  // The search list holds a missing directory, an empty entry and then the real one, so the lookup
  // must get past the first two.
  std::string path = (dir.path / "missing").string() + "::" + dir.path.string();

  EXPECT_EQ(find_program("tool", path), exe);
  EXPECT_EQ(find_program("data", path), std::nullopt);  // not executable
  EXPECT_EQ(find_program("sub", path), std::nullopt);   // a directory
  EXPECT_EQ(find_program("tool", ""), std::nullopt);
  EXPECT_EQ(find_program("", path), std::nullopt);
  // A name with a slash is checked as it stands, so the empty search path does not matter.
  EXPECT_EQ(find_program(exe.string(), ""), exe);
  EXPECT_EQ(find_program((dir.path / "sub").string(), ""), std::nullopt);
  EXPECT_TRUE(find_program("sh"));
}

TEST(FlatpakHostCommand, MovesDirectoryAndEnvironmentIntoOptions) {
  Command cmd{.argv = {"claude", "--print"},
              .cwd = fs::path("/home/u/project"),
              .env_remove = {"OLD"},
              .env = {{"ENABLE_TOOL_SEARCH", "false"}},
              .stdin_mode = Stdio::piped,
              .on_host = true};
  auto host = flatpak_host_command(cmd);
  // Options come before the program name, so `--print` stays an argument of claude and is not read
  // by flatpak-spawn.
  EXPECT_EQ(host.argv,
            (std::vector<std::string>{"flatpak-spawn", "--host", "--directory=/home/u/project", "--unset-env=OLD",
                                      "--env=ENABLE_TOOL_SEARCH=false", "claude", "--print"}));
  // These fields would now act on flatpak-spawn itself, inside the sandbox, so they are emptied
  // once they have become options.
  EXPECT_FALSE(host.cwd);
  EXPECT_TRUE(host.env.empty());
  EXPECT_TRUE(host.env_remove.empty());
  // Clearing the flag keeps the rewritten command from being wrapped a second time.
  EXPECT_FALSE(host.on_host);
  EXPECT_EQ(host.stdin_mode, Stdio::piped);

  // `$HOME` stays literal in its argument, to be expanded by the shell on the host.
  auto bare = flatpak_host_command(Command{.argv = {"sh", "-c", "echo $HOME"}, .clear_env = true});
  EXPECT_EQ(bare.argv, (std::vector<std::string>{"flatpak-spawn", "--host", "--clear-env", "sh", "-c", "echo $HOME"}));
  EXPECT_FALSE(bare.clear_env);
}

}  // namespace
}  // namespace process_test
}  // namespace vexa::platform
