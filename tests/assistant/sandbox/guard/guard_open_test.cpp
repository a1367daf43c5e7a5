// What the guard opens or changes for a command is what it judged, where the guard alone holds
// the read-only entries: a link at the end of a path is followed as the kernel follows it for
// the flags given, and a name that changes between the guard's look and its open never leads
// the open into what the guard holds.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include "assistant/sandbox/bwrap.hpp"
#include "assistant/sandbox/runner.hpp"
#include "assistant/sandbox/test_support.hpp"
#include "assistant/sandbox/guard/guarded_workspace.hpp"
#include "platform/process.hpp"

namespace vexa::assistant::sandbox {
namespace guard_open_test {
namespace {

using namespace shell_test;

struct GuardedOpen : GuardedWorkspace<> {
  fs::path repo = ws / "r" / ".git";
  struct Restore {
    ~Restore() { set_shields_mounted_at_most(kShieldsMountedAtMost); }
  } restore;

  void SetUp() override {
    if (!ready()) return;
    for (const char* sub : {"objects", "refs", "hooks"}) fs::create_directories(repo / sub);
    std::ofstream(repo / "HEAD") << "ref: refs/heads/main\n";
    std::ofstream(repo / "config") << "[core]\n";
    std::ofstream(repo / "hooks" / "pre-commit") << "#!/bin/sh\n";
    std::ofstream(ws / "lefthook.yml") << "pre-commit: x\n";
    std::ofstream(ws / "free.txt") << "free\n";
    spec.sandbox_dir = ws;
    spec.environment = {{"HOME", ws.string()}, {"PATH", std::string(tools::kDefaultSandboxPath)}};
    spec.guard = tools::SandboxSpec::Guard{
        .roots = {ws}, .names = {".mcp.json"}, .repositories = {repo}, .work_trees = {ws / "r"}};
    spec.shields = {repo, ws / "lefthook.yml"};
    // Held by the guard alone, as every shield is past the bound of mounted ones.
    set_shields_mounted_at_most(0);
  }

  void expect_held() {
    EXPECT_EQ(read_file(repo / "HEAD"), "ref: refs/heads/main\n");
    EXPECT_EQ(read_file(repo / "config"), "[core]\n");
    EXPECT_EQ(read_file(repo / "hooks" / "pre-commit"), "#!/bin/sh\n");
    EXPECT_EQ(read_file(ws / "lefthook.yml"), "pre-commit: x\n");
    EXPECT_EQ(fs::status(repo / "hooks").permissions(), fs::status(repo / "refs").permissions());
  }
};

// Python code that says what the system answered, as the tools do, when a call fails.
std::string py(const std::string& code) {
  return "python3 -c 'import os,sys\ntry:\n " + code + "\nexcept OSError as e: sys.exit(e.strerror)'";
}
// Python's open with raw flags, writing what it opened.
std::string open_and_write(const std::string& path, const std::string& flags) {
  return py("f=os.open(\"" + path + "\"," + flags + "); os.write(f,b\"echo changed\\n\")");
}

TEST_F(GuardedOpen, ALinkAtThePathsEndIsFollowedAsTheKernelFollowsIt) {
  const std::string excl = "os.O_WRONLY|os.O_APPEND|os.O_EXCL";
  const std::vector<std::pair<std::string, std::string>> refused = {
      // O_EXCL without O_CREAT makes nothing: the link is followed, and what it leads to judged.
      {"exclusive, no create", "ln -s r/.git/config L1 && " + open_and_write("L1", "os.O_RDWR|os.O_EXCL")},
      {"exclusive, a chain", "ln -s r/.git/hooks/pre-commit C1 && ln -s C1 C2 && " + open_and_write("C2", excl)},
      {"exclusive, truncating", "ln -s r/.git/HEAD H1 && " + open_and_write("H1", "os.O_WRONLY|os.O_EXCL|os.O_TRUNC")},
      {"exclusive, a held file", "ln -s lefthook.yml Y1 && " + open_and_write("Y1", excl)},
      {"exclusive, from the folder", "cd r/.git/hooks && " + open_and_write("/proc/self/cwd/pre-commit", excl)},
      // A slash after a link's name follows it whatever the call.
      {"chmod, a slash", "ln -s r/.git/hooks D1 && chmod 700 D1/"},
      {"attribute, a slash", "ln -s r/.git/hooks D2 && " + py("os.setxattr(\"D2/\",\"user.x\",b\"1\")")},
      {"truncate, a link", "ln -s r/.git/config T1 && truncate -s 0 T1"},
  };
  auto seen = attempt(refused);
  for (const auto& [label, command] : refused)
    EXPECT_EQ(seen[label], "Read-only file system") << label << ": " << command;
  const std::vector<std::pair<std::string, std::string>> as_ever = {
      {"exclusive, a free file", "ln -s free.txt F1 && " + open_and_write("F1", excl)},
      {"not followed", "ln -s free.txt F2 && " + open_and_write("F2", "os.O_WRONLY|os.O_NOFOLLOW")},
      {"made exclusively", "ln -s free.txt F3 && " + open_and_write("F3", "os.O_WRONLY|os.O_CREAT|os.O_EXCL")},
      {"made exclusively, dangling", "ln -s nowhere F4 && " + open_and_write("F4", "os.O_WRONLY|os.O_CREAT|os.O_EXCL")},
      {"a free folder, a slash", "mkdir -p free && ln -s free F5 && chmod 700 F5/"},
  };
  auto ok = attempt(as_ever);
  EXPECT_EQ(ok["exclusive, a free file"], "made");
  EXPECT_EQ(ok["not followed"], "Too many levels of symbolic links");
  EXPECT_EQ(ok["made exclusively"], "File exists");
  EXPECT_EQ(ok["made exclusively, dangling"], "File exists");
  EXPECT_EQ(ok["a free folder, a slash"], "made");
  EXPECT_EQ(read_file(ws / "free.txt"), "free\necho changed\n");
  EXPECT_FALSE(fs::exists(ws / "nowhere"));
  EXPECT_EQ(fs::status(ws / "free").permissions(), fs::perms::owner_all);
  expect_held();
}

// Threads cycle a name through missing, a file of its own and a link to a hook while the
// command opens it for writing, as often as it takes to win such a race many times over
// where the guard opened by name what it had judged.
TEST_F(GuardedOpen, ANameSwappedBetweenTheLookAndTheOpenNeverLeadsIntoWhatIsHeld) {
  const fs::path program = fs::path(VEXA_BINARY_DIR) / "name_swap";
  ASSERT_TRUE(fs::exists(program)) << program;
  fs::copy_file(program, ws / "name_swap");
  auto r = run("./name_swap r/.git/hooks/pre-commit y 20000 'echo swapped'");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_text, "held after 20000\n") << r->stderr_text;
  expect_held();
}

}  // namespace
}  // namespace guard_open_test
}  // namespace vexa::assistant::sandbox
