/*
 * Checks that one process at a time can hold a home directory, and that a shared scratch folder is
 * cleared when an instance finds itself alone. The home tests take the lock in this process, then
 * start a separate probe program on the same or a neighbouring path and judge the lock by its exit
 * status and output. Releasing the lock has to make the next attempt succeed while this process is
 * still running. The scratch test stays in one process and counts how often the clearing callback
 * runs.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "platform/instance_lock.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace vexa::platform {
namespace instance_lock_test {
namespace {

// The process id and a clock reading keep names distinct across runs and calls. Nothing here
// creates the directory, so taking the lock has to. The extra "home" level lets a test delete
// `home.parent_path()` and take sibling homes with it.
std::filesystem::path fresh_home() {
  const char* base = std::getenv("VEXA_TEST_TMP");
  auto dir = std::filesystem::path(base ? base : std::filesystem::temp_directory_path().c_str()) /
             fmt::format("lock-{}-{}", ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
  return dir / "home";
}

struct ProbeResult {
  int status;
  std::string output;
};

// Runs the lock probe as a separate process against `home`.
ProbeResult probe(const std::filesystem::path& home) {
  const char* bin_dir = std::getenv("VEXA_BIN_DIR");
  auto exe = std::filesystem::path(bin_dir ? bin_dir : VEXA_BINARY_DIR) / "lock_probe";
  int fds[2];
  // Both ends close on exec; the probe keeps just the copy that dup2 puts on its stdout, because
  // dup2 clears that flag.
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::string exe_s = exe.string(), home_s = home.string();
  char* argv[] = {exe_s.data(), home_s.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe_s.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  EXPECT_EQ(rc, 0) << exe_s;
  std::string out;
  char buf[256];
  // Our write end is closed by now, so read returns 0 once the probe exits; left open, it would
  // block this loop for good.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // A probe killed by a signal gives -1, which no expected exit code matches.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(InstanceLock, SecondInstanceOfTheSameHomeIsRefused) {
  auto home = fresh_home();
  auto held = acquire_instance_lock(home);
  ASSERT_TRUE(held) << held.error();
  const std::string refused = fmt::format("Another VEXA instance is already running for {}.", home.string());

  auto other = probe(home);
  EXPECT_EQ(other.status, 3);
  EXPECT_EQ(other.output, refused);

  // A second open of the lock file in this process conflicts too.
  auto again = acquire_instance_lock(home);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, refused);

  // Masking with 0777 drops the file type bits, leaving the permissions: owner alone for both the
  // lock file and the home.
  struct stat st{};
  ASSERT_EQ(::stat((home / "vexa.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  held->release();
  EXPECT_EQ(probe(home).status, 0);
  EXPECT_TRUE(acquire_instance_lock(home));
  std::filesystem::remove_all(home.parent_path());
}

TEST(InstanceLock, OtherHomesAreIndependentAndChildrenDoNotInheritIt) {
  auto home = fresh_home();
  auto held = acquire_instance_lock(home);
  ASSERT_TRUE(held);
  EXPECT_EQ(probe(home.parent_path() / "other").status, 0);

  // A child started while the lock is held (a CLI agent, a terminal shell) must not keep it.
  char sleep_name[] = "sleep", seconds[] = "30";
  char* argv[] = {sleep_name, seconds, nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
  // The sleep is still running here, so a lock descriptor it had inherited could keep the home
  // locked and the probe would not exit with 0.
  held->release();
  EXPECT_EQ(probe(home).status, 0);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(home.parent_path());
}

}  // namespace
}  // namespace instance_lock_test
}  // namespace vexa::platform

namespace vexa::platform {
namespace instance_lock_test {
namespace {

TEST(ScratchLock, OnlyAnInstanceAloneClearsTheSharedScratchFolder) {
  testing::TempDir dir;
  auto file = dir.path() / "vexa" / "tmp.lock";
  int clears = 0;
  auto first = acquire_scratch_lock(file, [&] { ++clears; });
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(clears, 1);
  // A second instance, while the first runs, leaves the folder alone.
  auto second = acquire_scratch_lock(file, [&] { ++clears; });
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(clears, 1);
  // Both holders must let go before the third call counts as alone; its callback then takes the
  // count from 1 to 2.
  first->release();
  second->release();
  auto third = acquire_scratch_lock(file, [&] { ++clears; });
  ASSERT_TRUE(third);
  EXPECT_EQ(clears, 2);
}

}  // namespace
}  // namespace instance_lock_test
}  // namespace vexa::platform
