// A guarded command reaches into no process but its own: not the sandbox's first process,
// which no filter holds and which could do what the guard refuses, nor another of the
// command's, whether the shields are mounted or held by the guard alone.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "assistant/sandbox/guard/guarded_workspace.hpp"

namespace vexa::assistant::sandbox {
namespace guard_reach_test {
namespace {

using namespace shell_test;

// Each case of the program below, run with the number of another process of the command
// (a `sleep`): "made", or what the system answered.
constexpr const char* kReach = R"(import ctypes, os, platform, sys
libc = ctypes.CDLL(None, use_errno=True)
arm = platform.machine() == "aarch64"
PTRACE, VM_READ, VM_WRITE = (117, 270, 271) if arm else (101, 310, 311)
other = int(sys.argv[1])
def call(*a):
    r = libc.syscall(*[ctypes.c_long(x) if isinstance(x, int) else x for x in a])
    if r < 0:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e))
    return r
def vm(nr, pid, address):
    b = ctypes.create_string_buffer(8)
    local = (ctypes.c_void_p * 2)(ctypes.addressof(b), 8)
    remote = (ctypes.c_void_p * 2)(address, 8)
    return call(nr, pid, local, 1, remote, 1, 0)
def dirfd_mem():
    os.open("mem", os.O_RDWR, dir_fd=os.open("/proc/1", os.O_RDONLY | os.O_DIRECTORY))
def path_reopened():
    os.open("/proc/self/fd/%d" % os.open("/proc/1/mem", os.O_PATH), os.O_RDWR)
def from_its_folder():
    back = os.open(".", os.O_RDONLY)
    os.chdir("/proc/1")
    try: os.open("fd/1", os.O_WRONLY)
    finally: os.fchdir(back)
def traced_child():
    pid = os.fork()
    if pid == 0:
        os._exit(0 if libc.syscall(ctypes.c_long(PTRACE), 0, 0, 0) == 0 else 1)
    if os.waitpid(pid, 0)[1] != 0: raise OSError(1, os.strerror(1))
def named_unnamed():
    f = os.open(".", os.O_TMPFILE | os.O_WRONLY, 0o644)
    os.write(f, b"x")
    # linkat following the descriptor's link, as an unnamed file gets a name.
    os.link("/proc/self/fd/%d" % f, "named.txt", src_dir_fd=os.open(".", os.O_RDONLY))
mine = ctypes.create_string_buffer(8)
cases = [
    ("traced", lambda: call(PTRACE, 0x4206, 1, 0, 0)),  # PTRACE_SEIZE
    ("its memory written", lambda: vm(VM_WRITE, 1, 0x400000)),
    ("its memory read", lambda: vm(VM_READ, 1, 0x400000)),
    ("its descriptor taken", lambda: call(438, os.pidfd_open(1), 1, 0)),  # pidfd_getfd
    ("its memory opened", lambda: os.open("/proc/1/mem", os.O_RDWR)),
    ("its descriptor opened", lambda: os.open("/proc/1/fd/1", os.O_WRONLY)),
    ("by a descriptor of its folder", dirfd_mem),
    ("by a path reopened", path_reopened),
    ("from its folder", from_its_folder),
    ("a sibling traced", lambda: call(PTRACE, 0x4206, other, 0, 0)),
    ("a sibling's memory", lambda: os.open("/proc/%d/mem" % other, os.O_RDWR)),
    ("a sibling's output", lambda: os.open("/proc/%d/fd/1" % other, os.O_WRONLY)),
    ("a child tracing itself for its parent", traced_child),
    # What is the caller's own goes as ever.
    ("own memory read", lambda: vm(VM_READ, os.getpid(), ctypes.addressof(mine))),
    ("own output", lambda: os.close(os.open("/proc/self/fd/1", os.O_WRONLY))),
    ("own thread's folder", lambda: os.close(os.open("/proc/thread-self/comm", os.O_WRONLY))),
    ("an unnamed file named", named_unnamed),
]
for label, case in cases:
    try:
        case()
        print(label + ": made")
    except OSError as e:
        print(label + ": " + e.strerror)
)";

struct GuardedReach : GuardedWorkspace<::testing::TestWithParam<bool>> {
  struct Restore {
    ~Restore() { set_shields_mounted_at_most(kShieldsMountedAtMost); }
  } restore;

  void SetUp() override {
    if (!ready()) return;
    const fs::path repo = ws / ".git";
    fs::create_directories(repo / "objects");
    fs::create_directories(repo / "refs");
    std::ofstream(repo / "HEAD") << "ref: refs/heads/main\n";
    std::ofstream(ws / "reach.py") << kReach;
    spec.sandbox_dir = ws;
    spec.environment = {{"HOME", ws.string()}, {"PATH", std::string(tools::kDefaultSandboxPath)}};
    spec.guard =
        tools::SandboxSpec::Guard{.roots = {ws}, .names = {".mcp.json"}, .repositories = {repo}, .work_trees = {ws}};
    spec.shields = {repo};
    // Held by the guard alone, or mounted read-only with only the names left to the guard.
    if (GetParam()) set_shields_mounted_at_most(0);
  }
};

TEST_P(GuardedReach, NoProcessButItsOwnIsReached) {
  auto r = run("umask 027; sleep 60 & python3 reach.py $!; kill $!");
  ASSERT_TRUE(r) << r.error();
  const auto seen = attempts::outcomes_of(r->stdout_text);
  const std::map<std::string, std::string> expected = {
      {"traced", "Operation not permitted"},
      {"its memory written", "Operation not permitted"},
      {"its memory read", "Operation not permitted"},
      {"its descriptor taken", "Operation not permitted"},
      {"its memory opened", "Permission denied"},
      {"its descriptor opened", "Permission denied"},
      {"by a descriptor of its folder", "Permission denied"},
      {"by a path reopened", "Permission denied"},
      {"from its folder", "Permission denied"},
      {"a sibling traced", "Operation not permitted"},
      {"a sibling's memory", "Permission denied"},
      {"a sibling's output", "Permission denied"},
      {"a child tracing itself for its parent", "Operation not permitted"},
      {"own memory read", "made"},
      {"own output", "made"},
      {"own thread's folder", "made"},
      {"an unnamed file named", "made"},
  };
  EXPECT_EQ(seen, expected) << r->stderr_text;
  EXPECT_EQ(read_file(ws / "named.txt"), "x");
  EXPECT_EQ(fs::status(ws / "named.txt").permissions(), fs::perms(0640)) << "its mode and mask";
}

INSTANTIATE_TEST_SUITE_P(Shields, GuardedReach, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HeldByTheGuard" : "Mounted"; });

}  // namespace
}  // namespace guard_reach_test
}  // namespace vexa::assistant::sandbox
