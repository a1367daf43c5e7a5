// What an approved command wrote that the user's review does not show, listed with its
// result: run in the real sandbox under the guard, over a repository laid out as projects
// are, the listing read back from what the guard told.
#include <gtest/gtest.h>

#include <fstream>

#include "assistant/sandbox/bwrap.hpp"
#include "assistant/sandbox/posix_shell.hpp"
#include "assistant/sandbox/runner.hpp"
#include "assistant/sandbox/test_support.hpp"
#include "assistant/tools/files/fs_policy.hpp"
#include "config/templates.hpp"
#include "platform/process.hpp"

namespace vexa::assistant::sandbox {
namespace review_watch_test {
namespace {

using namespace shell_test;

struct ApprovedWrites : ::testing::Test {
  rt::Runtime runtime{2, 2};
  TempDir dir;
  fs::path ws = dir.path / "ws";
  fs::path app = ws / "app";
  ScopedEnv home{"HOME", (dir.path / "home").string()}, nosystem{"GIT_CONFIG_NOSYSTEM", "1"},
      global{"GIT_CONFIG_GLOBAL", ""}, xdg{"XDG_CONFIG_HOME", (dir.path / "home" / ".config").string()};

  void SetUp() override {
    const auto& bwrap = bwrap_availability();
    if (!bwrap) GTEST_SKIP() << "bubblewrap cannot run here: " << bwrap.error();
    ASSERT_TRUE(guard_availability()) << guard_availability().error();
    fs::create_directories(dir.path / "home");
  }
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void git(std::vector<std::string> args) {
    platform::Command c;
    c.argv = {"git", "-c", "user.name=T", "-c", "user.email=t@example.invalid"};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.cwd = app;
    auto out = platform::run_to_completion(std::move(c), {.timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(out && out->status.success()) << (out ? out->stderr_bytes : out.error().text);
  }
  // The command as an approved bash_exec runs it.
  ShellRunResult run(const std::string& command) {
    tools::ToolContext c;
    c.agent_workspace_root = ws;
    c.shared = std::make_shared<RunSharedLists>();
    c.execution = config::default_execution_capabilities();
    c.execution.filesystem.extra_paths.clear();
    c.execution.sandbox.network = config::SandboxNetworkMode::Disabled;
    auto spec = tools::collect_shell_grant_paths(c, ws, {});
    EXPECT_TRUE(spec) << spec.error();
    auto argv = find_posix_shell(command);
    EXPECT_TRUE(argv) << argv.error();
    auto r = run_async(runtime, run_sandboxed_command(std::move(*argv), ws, std::move(*spec), 60000, 200000));
    EXPECT_TRUE(r) << r.error();
    return r ? *r : ShellRunResult{};
  }
};

// Folders the command made are counted, what it wrote in folders there before is named,
// what review shows is not listed at all; a rule file may hide only what the command made,
// and one hiding what was there before is put back as it was.
TEST_F(ApprovedWrites, WhatReviewDoesNotShowIsListedAndRuleFilesHideOnlyWhatTheCommandMade) {
  fs::create_directories(app);
  git({"init", "-q", "-b", "main"});
  write(app / ".gitignore", "node_modules/\n__pycache__/\n*.log\n");
  write(app / "src/util.py", "x = 1\n");
  write(app / "src/__pycache__/old.pyc", "old");
  write(app / "json/__init__.py", "");
  write(app / "notes.txt", "mine\n");
  git({"add", ".gitignore", "src/util.py"});
  git({"commit", "-qm", "c"});

  auto r = run(
      "cd app && mkdir -p node_modules/a/lib && for i in 1 2 3; do echo x > node_modules/a/lib/f$i.js; done && "
      "echo y > src/__pycache__/util.pyc && echo z >> src/util.py && echo log > build.log && "
      "mkdir -p .pytest_cache/v && printf '*\\n' > .pytest_cache/.gitignore && echo 1 > .pytest_cache/v/c && "
      "printf '*\\n' > json/.gitignore && printf 'node_modules/\\n__pycache__/\\n*.log\\nnotes.txt\\n' > .gitignore");
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  const std::string& said = r.stderr_text;
  EXPECT_NE(said.find("app/node_modules/ (3 files written, a folder it made)"), std::string::npos) << said;
  EXPECT_NE(said.find("app/src/__pycache__/util.pyc"), std::string::npos) << said;
  EXPECT_NE(said.find("app/build.log"), std::string::npos) << said;
  EXPECT_NE(said.find("app/.pytest_cache/ (2 files written, a folder it made)"), std::string::npos) << said;
  EXPECT_EQ(said.find("src/util.py,"), std::string::npos) << "a tracked file's change is review's: " << said;
  // The rule files that hid what was there before went back as they were.
  EXPECT_NE(said.find("Refused: the rule file app/json/.gitignore"), std::string::npos) << said;
  EXPECT_NE(said.find("Refused: the rule file app/.gitignore"), std::string::npos) << said;
  EXPECT_FALSE(fs::exists(app / "json/.gitignore"));
  EXPECT_EQ(read(app / ".gitignore"), "node_modules/\n__pycache__/\n*.log\n");
  EXPECT_TRUE(fs::exists(app / ".pytest_cache/.gitignore")) << "its own folder's rule file stays";
}

// A workspace that holds no repository lists nothing: VEXA's own list is its review.
TEST_F(ApprovedWrites, WithoutARepositoryNothingIsListed) {
  fs::create_directories(ws);
  auto r = run("mkdir -p node_modules/a && echo x > node_modules/a/f.js && printf '*\\n' > .gitignore");
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.stderr_text.find("review"), std::string::npos) << r.stderr_text;
  EXPECT_TRUE(fs::exists(ws / ".gitignore"));
}

}  // namespace
}  // namespace review_watch_test
}  // namespace vexa::assistant::sandbox
