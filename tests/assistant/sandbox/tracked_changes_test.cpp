// What a command changed of tracked files shows in `git status` however the user's git
// trusts times and sizes: a same-size change with its time set back has its entry's stat
// data cleared; what git itself recorded after a change, what lies outside the roots and an
// index another git holds locked are left as they are.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "assistant/sandbox/tracked_changes.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace vexa::assistant::sandbox {
namespace tracked_changes_test {
namespace {
namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

struct TrackedChangesTest : ::testing::Test {
  testing::TempDir dir;
  fs::path wt = fs::canonical(dir.path()) / "p";
  std::vector<std::string> init = {"init", "-q", "-b", "main"};
  timespec old_time{1'600'000'000, 123'456'789};

  std::string git(std::vector<std::string> args) {
    platform::Command c;
    c.argv = {"git", "-C", wt.string()};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env = {{"HOME", dir.path().string()}, {"PATH", "/usr/bin:/bin"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
    auto out = platform::run_to_completion(std::move(c), {.timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(out && out->status.success()) << (out ? out->stderr_bytes : out.error().text);
    return out ? out->stdout_bytes : std::string();
  }
  // The file's text changed, its size and times kept to the nanosecond.
  void hidden_edit(const fs::path& p, const std::string& text) {
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    ASSERT_EQ(text.size(), static_cast<std::size_t>(st.st_size));
    put(p, text);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  // Changes made from now on, by a command writing `roots`.
  TrackedChanges watching(std::vector<fs::path> roots) {
    tools::SandboxSpec spec;
    spec.guard.emplace();
    spec.guard->roots = roots;
    spec.guard->work_trees = roots;
    return watch_tracked_changes(spec);
  }

  void SetUp() override {
    fs::create_directories(wt);
    git(init);
    git({"config", "core.trustctime", "false"});
    git({"config", "core.checkStat", "minimal"});
    for (const char* f : {"src/auth.py", "src/util.py", "top.py"}) {
      put(wt / f, "ok = x == 1\n");
      const timespec times[2] = {old_time, old_time};
      ::utimensat(AT_FDCWD, (wt / f).c_str(), times, 0);
    }
    git({"add", "-A"});
    git({"-c", "user.name=U", "-c", "user.email=u@example.invalid", "commit", "-qm", "one"});
    git({"status", "--porcelain"});
  }
};

// A repository of SHA-256 object names, whose index ends with a checksum of that length.
struct Sha256Names : TrackedChangesTest {
  Sha256Names() { init.push_back("--object-format=sha256"); }
};

TEST_F(Sha256Names, AChangeThatKeptItsSizeAndTimeShowsInGitStatus) {
  const auto changes = watching({wt});
  hidden_edit(wt / "top.py", "ok = x != 1\n");
  ASSERT_EQ(git({"status", "--porcelain"}), "");
  EXPECT_EQ(mark_tracked_changes(changes), std::vector<std::string>{});
  EXPECT_EQ(git({"status", "--porcelain"}), " M top.py\n");
  git({"fsck", "--no-progress"});
}

TEST_F(TrackedChangesTest, AChangeThatKeptItsSizeAndTimeShowsInGitStatus) {
  // A root inside the work tree: the repository above it is found.
  const auto changes = watching({wt / "src"});
  hidden_edit(wt / "src" / "auth.py", "ok = x != 1\n");
  hidden_edit(wt / "top.py", "ok = x != 1\n");
  ASSERT_EQ(git({"status", "--porcelain"}), "") << "git sees the change without help";
  const std::string util_before = git({"ls-files", "--debug", "src/util.py"});

  EXPECT_EQ(mark_tracked_changes(changes), std::vector<std::string>{});
  // Only what lies in the root is marked: top.py is outside it.
  EXPECT_EQ(git({"status", "--porcelain"}), " M src/auth.py\n");
  EXPECT_EQ(git({"ls-files", "--debug", "src/util.py"}), util_before) << "an unchanged file's entry is kept";
  git({"fsck", "--no-progress"});
}

TEST_F(TrackedChangesTest, WhatGitRecordedAfterTheChangeIsKept) {
  git({"branch", "other"});
  git({"checkout", "-q", "other"});
  put(wt / "src" / "util.py", "ok = y == 2\n");
  git({"-c", "user.name=U", "-c", "user.email=u@example.invalid", "commit", "-qam", "other"});
  git({"checkout", "-q", "main"});
  const auto changes = watching({wt});
  // git writes the file and records what it wrote.
  git({"checkout", "-q", "other"});
  git({"status", "--porcelain"});
  const std::string recorded = git({"ls-files", "--debug", "src/util.py"});
  EXPECT_EQ(mark_tracked_changes(changes), std::vector<std::string>{});
  EXPECT_EQ(git({"ls-files", "--debug", "src/util.py"}), recorded);
  EXPECT_EQ(git({"status", "--porcelain"}), "");
}

TEST_F(TrackedChangesTest, AnIndexAnotherGitHoldsIsLeftAndTheResultSaysSo) {
  const auto changes = watching({wt});
  hidden_edit(wt / "src" / "auth.py", "ok = x != 1\n");
  put(wt / ".git" / "index.lock", "");
  const auto notices = mark_tracked_changes(changes);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "Note: git in " + wt.string() +
                            " may not show that this command changed src/auth.py (with the size and time it had "
                            "before): another git held its index.lock.");
  EXPECT_TRUE(fs::exists(wt / ".git" / "index.lock")) << "another git's lock is its own";
  fs::remove(wt / ".git" / "index.lock");
  EXPECT_EQ(git({"status", "--porcelain"}), "");
}

TEST_F(TrackedChangesTest, AnIndexNotReadWholeIsLeftAndTheResultSaysSo) {
  git({"update-index", "--split-index"});
  const auto changes = watching({wt});
  hidden_edit(wt / "top.py", "ok = x != 1\n");
  const auto notices = mark_tracked_changes(changes);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("a split index"), std::string::npos) << notices[0];
  EXPECT_NE(notices[0].find(wt.string()), std::string::npos) << notices[0];
}

}  // namespace
}  // namespace tracked_changes_test
}  // namespace vexa::assistant::sandbox
