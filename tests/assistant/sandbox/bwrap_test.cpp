/*
 * Checks how a sandbox spec turns into a bubblewrap command line, and then what commands can
 * really do inside the sandbox. Most tests fill in a `SandboxSpec`, pass it to
 * `build_bwrap_command` with a made-up system layout, and look for runs of arguments with
 * `find_seq`, comparing their positions where order matters. Position matters because bwrap
 * carries out its mount options in the order given, so a later mount covers an earlier one at or
 * above the same path. The tests built on `SandboxedRun`, and the one on folded mounts, start
 * bwrap for real and skip themselves where the machine does not allow it. Limits set through
 * `set_shields_mounted_at_most` are not tied to an object, so a test that changes them has to put
 * them back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "assistant/sandbox/bwrap.hpp"
#include "assistant/sandbox/runner.hpp"
#include "test_support.hpp"

namespace vexa::assistant::sandbox {
namespace bwrap_test {
namespace {

using namespace shell_test;
using config::FilesystemPathAccess;
using Argv = std::vector<std::string>;

// Where `seq` starts inside `argv`, or npos.
std::size_t find_seq(const Argv& argv, const Argv& seq) {
  // Elements are compared whole and must be adjacent: {"--bind", "/data"} does not match
  // "--bind-try" followed by "/data". The exact option name in an expectation therefore matters.
  auto it = std::search(argv.begin(), argv.end(), seq.begin(), seq.end());
  // npos is the largest size_t, so a missing sequence compares as coming after everything. Check
  // that a position was found before using it on the right of a "less than".
  return it == argv.end() ? std::string::npos : static_cast<std::size_t>(it - argv.begin());
}

// Leaves `guard` unset and `read_only` untouched, which is why roots granted ReadWrite come out as
// --bind-try in the tests that use it unchanged. The paths are plain strings that need not exist
// on the machine.
tools::SandboxSpec spec_with(std::vector<tools::GrantRoot> extra) {
  tools::SandboxSpec spec;
  spec.sandbox_dir = "/home/u/w/ws1";
  spec.extra_roots = std::move(extra);
  spec.environment = {{"HOME", "/home/u"}, {"PATH", "/usr/bin:/bin"}};
  return spec;
}

// A fixed layout keeps the expected arguments the same on every machine. An entry without a second
// value becomes a read-only bind of the path onto itself; one with a value becomes a link, so
// {"/bin", "usr/bin"} gives --symlink usr/bin /bin.
const std::vector<SystemEntry> kSystem = {{"/usr", std::nullopt}, {"/bin", "usr/bin"}, {"/etc", std::nullopt}};
// The last element holds spaces, quotes and a redirection on purpose: it has to reach the end of
// the argument list as one unchanged element, with no extra quoting.
const Argv kShell = {"bash", "-lc", "echo 'hi there' > out.txt"};

// Passes no attachments, so the result has no outside network, bus filter or guard program.
Argv argv_for(const tools::SandboxSpec& spec) {
  return build_bwrap_command("/usr/bin/bwrap", kShell, "/home/u/w/ws1/src", spec, kSystem).argv;
}

TEST(BwrapCommand, AppliesTheSandboxSpec) {
  auto with_net = spec_with({});
  with_net.network_allowed = true;
  auto with_bus = spec_with({});
  with_bus.session_bus_allowed = true;
  // This address is what the command sees, so its path is where the filter's socket has to be
  // mounted inside. The host's address below adds a guid, and the mount target expected in the
  // table is the bare path /run/user/1000/bus.
  with_bus.environment["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/run/user/1000/bus";
  with_bus.host_session_bus = "unix:path=/run/user/1000/bus,guid=abc";

  // `present` and `absent` hold sequences for `find_seq`. None may be empty, since the failure
  // messages print the first element of each.
  struct Case {
    const char* what;
    tools::SandboxSpec spec;
    SandboxAttachments attachments;
    std::vector<Argv> present;
    std::vector<Argv> absent;
  } cases[] = {
      {"defaults: everything unshared, no capabilities, system read-only, workspace writable",
       spec_with({}),
       {},
       {{"/usr/bin/bwrap", "--unshare-all"},
        {"--die-with-parent"},
        {"--new-session"},
        {"--cap-drop", "ALL"},
        {"--ro-bind", "/usr", "/usr"},
        {"--symlink", "usr/bin", "/bin"},
        {"--ro-bind", "/etc", "/etc"},
        {"--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp"},
        {"--bind-try", "/home/u/w/ws1", "/home/u/w/ws1"}},
       {{"--share-net"}, {"--info-fd"}, {"--ro-bind", "/", "/"}, {"--bind", "/", "/"}}},
      // The host's network namespace is never shared: the network is attached from outside.
      {"network allowed", with_net, {.user_network = true}, {{"--info-fd", "3", "--block-fd", "4"}}, {{"--share-net"}}},
      {"resolver file",
       with_net,
       {.user_network = true, .resolv_conf = std::pair<fs::path, fs::path>{"/x/resolv.conf", "/run/r.conf"}},
       {{"--ro-bind", "/x/resolv.conf", "/run/r.conf"}},
       {}},
      {"session bus through the filter",
       with_bus,
       {.bus_proxy_socket = fs::path("/run/user/1000/vexa-sandbox-1/bus")},
       {{"--bind", "/run/user/1000/vexa-sandbox-1/bus", "/run/user/1000/bus"}},
       {{"--bind-try", "/run/user/1000/bus", "/run/user/1000/bus"}}},
      {"no filter, no bus", with_bus, {}, {}, {{"/run/user/1000/bus"}}},
      {"extra roots by their access",
       spec_with({{"/data", FilesystemPathAccess::ReadOnly}, {"/srv/out", FilesystemPathAccess::ReadWrite}}),
       {},
       {{"--ro-bind-try", "/data", "/data"}, {"--bind-try", "/srv/out", "/srv/out"}},
       {{"--bind-try", "/data", "/data"}}},
  };
  for (const auto& c : cases) {
    auto argv = build_bwrap_command("/usr/bin/bwrap", kShell, "/home/u/w/ws1/src", c.spec, kSystem, c.attachments).argv;
    // The sequences are looked for independently, so this table shows which mounts and options
    // exist but not their order. The order of mounts has tests of its own below.
    for (const auto& seq : c.present) EXPECT_NE(find_seq(argv, seq), std::string::npos) << c.what << ": " << seq[0];
    for (const auto& seq : c.absent) EXPECT_EQ(find_seq(argv, seq), std::string::npos) << c.what << ": " << seq[0];
    // The command comes last, after the working folder, as one argument per element.
    Argv tail = {"--chdir", "/home/u/w/ws1/src", "--", "bash", "-lc", "echo 'hi there' > out.txt"};
    // Must stop the test on failure: with fewer arguments than `tail`, the iterator computed on
    // the next line would point before the start of the list.
    ASSERT_GE(argv.size(), tail.size());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), argv.end() - tail.size())) << c.what;
  }
}

// The grants are listed out of order, and /data twice, so the builder has to sort them itself.
// Expected is /data read-only, /data writable, then /data/x. Were /data mounted after /data/x, it
// would cover the deeper mount, and the read-only /data mounted last would take away the write
// access.
TEST(BwrapCommand, MountsTheMostSpecificRootLast) {
  auto spec = spec_with({{"/home/u/w/ws1/docs", FilesystemPathAccess::ReadOnly},
                         {"/data/x", FilesystemPathAccess::ReadWrite},
                         {"/data", FilesystemPathAccess::ReadWrite},
                         {"/data", FilesystemPathAccess::ReadOnly}});
  auto argv = argv_for(spec);
  // Reports a missing sequence but lets the test go on, so one run shows all the missing mounts.
  // The message prints the second element, so pass at least two.
  auto at = [&](const Argv& seq) {
    auto i = find_seq(argv, seq);
    EXPECT_NE(i, std::string::npos) << seq[1];
    return i;
  };
  // /tmp has to be mounted before the roots: an empty tmpfs placed later would cover a root that
  // lies below /tmp.
  auto tmp = at({"--tmpfs", "/tmp"});
  auto data_ro = at({"--ro-bind-try", "/data", "/data"});
  auto data_rw = at({"--bind-try", "/data", "/data"});
  auto data_x = at({"--bind-try", "/data/x", "/data/x"});
  auto ws = at({"--bind-try", "/home/u/w/ws1", "/home/u/w/ws1"});
  auto docs = at({"--ro-bind-try", "/home/u/w/ws1/docs", "/home/u/w/ws1/docs"});
  EXPECT_LT(tmp, data_ro);
  EXPECT_LT(data_ro, data_rw);  // the same path granted both ways stays writable
  EXPECT_LT(data_rw, data_x);
  EXPECT_LT(ws, docs);  // a read-only grant inside the workspace stays read-only
}

// Arguments of a process can normally be read by other users through /proc, while its environment
// is restricted. The variables therefore travel in `command.env`, and `clear_env` keeps the
// caller's own variables from being added to them.
TEST(BwrapCommand, EnvironmentIsTheSpecsAndStaysOffTheCommandLine) {
  auto spec = spec_with({});
  spec.environment["LANG"] = "C.UTF-8";
  auto command = build_bwrap_command("/usr/bin/bwrap", kShell, "/home/u/w/ws1", spec, kSystem);
  EXPECT_TRUE(command.clear_env);
  // The pairs are expected in name order, so LANG stands between HOME and PATH although it was
  // added last.
  EXPECT_EQ(command.env, (std::vector<std::pair<std::string, std::string>>{
                             {"HOME", "/home/u"}, {"LANG", "C.UTF-8"}, {"PATH", "/usr/bin:/bin"}}));
  EXPECT_EQ(find_seq(command.argv, {"C.UTF-8"}), std::string::npos);
  // bwrap takes --setenv, the name and the value as three separate arguments, so looking for whole
  // elements finds either form of a leaked variable.
  EXPECT_EQ(find_seq(command.argv, {"--setenv"}), std::string::npos);
}

// The folders the policy hides and the fixed access of .vexa, on real folders: the order
// of the mounts is what decides what the command sees.
TEST(BwrapCommand, HidesFoldersAboveTheRootsAndFixesTheWorkspacesOwnFolder) {
  TempDir dir;
  // The folders nest as home/.vexa/workspaces/ws1/.vexa/memory. The workspace thus lies inside
  // both hidden folders, while its own .vexa lies inside the workspace, so hiding, showing and
  // fixing access all meet on one path.
  const fs::path home = dir.path / "home", apps = home / ".vexa", shielded = apps / "workspaces", ws = shielded / "ws1",
                 state = ws / ".vexa", memory = state / "memory";
  fs::create_directories(memory);
  fs::create_directories(shielded / "ws2");
  fs::create_directories(ws / "linked");
  // Points at a neighbouring workspace, which stands in a hidden folder. The last check of this
  // test uses it as a fixed entry.
  fs::create_symlink(shielded / "ws2", ws / "linked" / "state");

  auto spec_for = [&](std::vector<tools::GrantRoot> extra) {
    tools::SandboxSpec spec;
    spec.sandbox_dir = ws;
    spec.extra_roots = std::move(extra);
    // The inner folder is listed before the outer one, although the mounts are expected the other
    // way round. The builder must not rely on the order of this list: emptying .vexa after
    // workspaces would cover what was already placed below it.
    spec.hidden_dirs = {shielded, apps};
    spec.fixed_access = {{state, FilesystemPathAccess::ReadOnly}, {memory, FilesystemPathAccess::ReadWrite}};
    return spec;
  };
  auto argv_of = [&](const tools::SandboxSpec& spec) {
    return build_bwrap_command("/usr/bin/bwrap", kShell, ws, spec, kSystem).argv;
  };
  auto at = [](const Argv& argv, const Argv& seq) { return find_seq(argv, seq); };
  const auto npos = std::string::npos;

  // A read-only home grant: both folders emptied after it, the workspace and the fixed
  // access after them, the emptied folders read-only once all is mounted.
  auto broad = argv_of(spec_for({{home, FilesystemPathAccess::ReadOnly}}));
  // Granted roots use the "-try" options, which bwrap skips when the source is missing, while
  // fixed access uses plain --ro-bind and --bind. That difference lets the checks tell a grant on
  // a folder from the fixed access to the same folder.
  auto home_at = at(broad, {"--ro-bind-try", home.string(), home.string()});
  // The emptied folders are fresh tmpfs mounts that must stay writable for a while: bwrap has to
  // create the mount point of the workspace inside them. Making them read-only any earlier would
  // make that step fail.
  auto apps_at = at(broad, {"--tmpfs", apps.string()});
  auto shielded_at = at(broad, {"--tmpfs", shielded.string()});
  auto ws_at = at(broad, {"--bind-try", ws.string(), ws.string()});
  auto state_at = at(broad, {"--ro-bind", state.string(), state.string()});
  auto memory_at = at(broad, {"--bind", memory.string(), memory.string()});
  // Stops here if a mount is missing, because the order checks that follow mean nothing with npos
  // among the positions.
  for (auto i : {home_at, apps_at, shielded_at, ws_at, state_at, memory_at}) ASSERT_NE(i, npos);
  EXPECT_LT(home_at, apps_at);
  EXPECT_LT(apps_at, shielded_at);
  EXPECT_LT(shielded_at, ws_at);
  EXPECT_LT(ws_at, state_at);
  // `memory` lies inside `state`, so its writable mount has to come after the read-only one, which
  // would otherwise cover it.
  EXPECT_LT(state_at, memory_at);
  EXPECT_GT(at(broad, {"--remount-ro", shielded.string()}), memory_at);
  EXPECT_GT(at(broad, {"--remount-ro", apps.string()}), memory_at);

  // The first case grants only the workspace itself. Neither hidden folder is then reachable
  // through a mounted root, so no tmpfs is needed for them. The other two check that a grant and
  // the mount that answers it are both there.
  struct Case {
    const char* what;
    std::vector<tools::GrantRoot> extra;
    std::vector<Argv> present;
    std::vector<Argv> absent;
  } cases[] = {
      {"no root above: nothing to hide", {}, {}, {{"--tmpfs", shielded.string()}, {"--tmpfs", apps.string()}}},
      {"a grant on the folder of the workspaces itself shows it again",
       {{home, FilesystemPathAccess::ReadOnly}, {shielded, FilesystemPathAccess::ReadOnly}},
       {{"--tmpfs", shielded.string()}, {"--ro-bind-try", shielded.string(), shielded.string()}},
       {}},
      {"a writable grant on .vexa stays read-only",
       {{state, FilesystemPathAccess::ReadWrite}},
       {{"--bind-try", state.string(), state.string()}, {"--ro-bind", state.string(), state.string()}},
       {}},
  };
  for (const auto& c : cases) {
    auto argv = argv_of(spec_for(c.extra));
    for (const auto& seq : c.present) EXPECT_NE(at(argv, seq), npos) << c.what << ": " << seq[0] << " " << seq[1];
    for (const auto& seq : c.absent) EXPECT_EQ(at(argv, seq), npos) << c.what << ": " << seq[0] << " " << seq[1];
  }
  // The table has already shown that both mounts exist for these same roots. What is left is the
  // order: the grant must come after the tmpfs, or the empty folder would cover it.
  auto granted =
      argv_of(spec_for({{home, FilesystemPathAccess::ReadOnly}, {shielded, FilesystemPathAccess::ReadOnly}}));
  EXPECT_LT(at(granted, {"--tmpfs", shielded.string()}),
            at(granted, {"--ro-bind-try", shielded.string(), shielded.string()}));
  // The grant and the fixed access name the same folder, and the one mounted last wins. The
  // read-only mount therefore has to follow the writable grant.
  auto fixed = argv_of(spec_for({{state, FilesystemPathAccess::ReadWrite}}));
  EXPECT_LT(at(fixed, {"--bind-try", state.string(), state.string()}),
            at(fixed, {"--ro-bind", state.string(), state.string()}));

  // A fixed entry that is a link is never mounted (it would mount where the link points).
  auto linked = spec_for({});
  // Only the option and the source are searched for, so a mount is found whatever target it was
  // given.
  linked.fixed_access = {{ws / "linked" / "state", FilesystemPathAccess::ReadWrite}};
  EXPECT_EQ(at(argv_of(linked), {"--bind", (ws / "linked" / "state").string()}), npos);
}

// Without the user's decision: every root and fixed folder read-only, the scratch folders,
// /proc and the root remounted read-only once all is mounted, and no helper attached.
TEST(BwrapCommand, AReadOnlySandboxMountsNothingWritable) {
  auto spec = spec_with({{"/data", FilesystemPathAccess::ReadWrite}, {"/docs", FilesystemPathAccess::ReadOnly}});
  spec.read_only = true;
  spec.environment["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/run/user/1000/bus";
  // Both helpers are offered although the spec is read-only. Elsewhere a bus socket brings a
  // --bind and the user network brings --info-fd and --block-fd; here `read_only` has to win over
  // both.
  SandboxAttachments helpers{.bus_proxy_socket = fs::path("/run/user/1000/x/bus"), .user_network = true};
  auto argv = build_bwrap_command("/usr/bin/bwrap", kShell, "/home/u/w/ws1", spec, kSystem, helpers).argv;
  // Whole elements are compared, so the --ro-bind and --ro-bind-try mounts, which must be there,
  // do not trip this check.
  for (const auto& writable : {"--bind", "--bind-try", "--info-fd", "--block-fd"})
    EXPECT_EQ(std::find(argv.begin(), argv.end(), writable), argv.end()) << writable;
  auto last_root = find_seq(argv, {"--ro-bind-try", "/home/u/w/ws1", "/home/u/w/ws1"});
  ASSERT_NE(last_root, std::string::npos);
  EXPECT_NE(find_seq(argv, {"--ro-bind-try", "/data", "/data"}), std::string::npos);
  // bwrap's --remount-ro changes only the mount named, not those below it, so /tmp, /dev and /proc
  // each need their own besides the root. The four are expected side by side, after the workspace,
  // since mount points could not be created on a root that is already read-only.
  auto remounts =
      find_seq(argv, {"--remount-ro", "/tmp", "--remount-ro", "/dev", "--remount-ro", "/proc", "--remount-ro", "/"});
  ASSERT_NE(remounts, std::string::npos);
  EXPECT_GT(remounts, last_root);
}

// Shields in a writable root: what exists mounted read-only over itself while there are few,
// past that held read-only by the guard, no mount for any (nothing made on the host either);
// what no read-only mount would hold (what is missing, below a read-only root, a link, inside
// a hidden folder) only kept in place. Without a guard in the spec, what exists is mounted.
TEST(BwrapCommand, ShieldsHoldWhatExistsAndMakeNothing) {
  TempDir dir;
  const fs::path ws = dir.path / "ws", ro = dir.path / "ro";
  fs::create_directories(ws / ".git" / "info");
  fs::create_directories(ws / "hidden" / ".git" / "info");
  fs::create_directories(ro);
  std::ofstream(ws / ".git" / "config") << "[core]\n";
  std::ofstream(ro / ".mcp.json") << "{}";
  fs::create_symlink("/etc", ws / ".codex");
  tools::SandboxSpec spec;
  spec.sandbox_dir = ws;
  spec.extra_roots = {{ro, FilesystemPathAccess::ReadOnly}};
  spec.hidden_dirs = {ws / "hidden"};
  // Each entry stands for one case. config and info exist in the writable root. hooks and the
  // workspace's .mcp.json are missing, .codex is a link, the other .mcp.json lies under the
  // read-only root, and the last entry lies inside the hidden folder. Only the first two can be
  // held by a mount.
  spec.shields = {ws / ".git" / "config", ws / ".git" / "info", ws / ".git" / "hooks",          ws / ".mcp.json",
                  ws / ".codex",          ro / ".mcp.json",     ws / "hidden" / ".git" / "info"};
  spec.guard = tools::SandboxSpec::Guard{.roots = {ws}, .names = {".mcp.json"}};
  SandboxAttachments guarded{.guard_program = fs::path("/opt/vexa/vexa-guard")};
  // As few as these are mounted, the guard keeping them in place.
  const auto few = build_bwrap_command("/usr/bin/bwrap", kShell, ws, spec, kSystem, guarded).argv;
  for (const auto& held : {ws / ".git" / "config", ws / ".git" / "info"}) {
    // While shields are mounted, an existing one shows up twice: as a read-only bind onto itself,
    // which blocks writes to it, and as an --anchor for the guard, which keeps it in place.
    EXPECT_NE(find_seq(few, {"--ro-bind", held.string(), held.string()}), std::string::npos) << held;
    EXPECT_NE(find_seq(few, {"--anchor", held.string()}), std::string::npos) << held;
  }
  EXPECT_EQ(std::count(few.begin(), few.end(), "--lock"), 0);
  // Past the bound, the guard holds them all.
  set_shields_mounted_at_most(0);
  auto argv = build_bwrap_command("/usr/bin/bwrap", kShell, ws, spec, kSystem, guarded).argv;
  set_shields_mounted_at_most(kShieldsMountedAtMost);
  auto at = [&](const Argv& seq) { return find_seq(argv, seq); };
  ASSERT_NE(at({"--bind-try", ws.string(), ws.string()}), std::string::npos);
  for (const auto& held : {ws / ".git" / "config", ws / ".git" / "info"}) {
    // A bind onto itself would name the path twice more. A count of one means that the guard's
    // argument is the only place where it appears.
    EXPECT_EQ(std::count(argv.begin(), argv.end(), held.string()), 1) << held;
    EXPECT_NE(at({"--lock", held.string()}), std::string::npos) << held;
  }
  // These get --anchor rather than --lock, again with a single mention, which shows that no mount
  // was made for them even though some of them exist.
  for (const auto& untouched :
       {ws / ".git" / "hooks", ws / ".mcp.json", ws / ".codex", ro / ".mcp.json", ws / "hidden" / ".git" / "info"}) {
    EXPECT_EQ(std::count(argv.begin(), argv.end(), untouched.string()), 1) << untouched;
    EXPECT_NE(at({"--anchor", untouched.string()}), std::string::npos) << untouched;
  }
  EXPECT_EQ(std::count(argv.begin(), argv.end(), "--tmpfs"), 2);    // /tmp and the hidden folder
  // /bin is a link in `kSystem`, and the read-only root uses --ro-bind-try, so neither adds to
  // this count.
  EXPECT_EQ(std::count(argv.begin(), argv.end(), "--ro-bind"), 3);  // /usr, /etc and the guard
  // bwrap creates a missing mount point, and in a writable root that would leave an empty file or
  // folder on the host. These checks pin down that building the command creates nothing either.
  EXPECT_FALSE(fs::exists(ws / ".git" / "hooks"));
  EXPECT_FALSE(fs::exists(ws / ".mcp.json"));

  // With no guard in the spec, mounts are the only way to hold the shields, so both existing ones
  // are bound again. The four are /usr, /etc, config and info.
  spec.guard.reset();
  auto unguarded = build_bwrap_command("/usr/bin/bwrap", kShell, ws, spec, kSystem).argv;
  for (const auto& held : {ws / ".git" / "config", ws / ".git" / "info"})
    EXPECT_NE(find_seq(unguarded, {"--ro-bind", held.string(), held.string()}), std::string::npos) << held;
  EXPECT_EQ(std::count(unguarded.begin(), unguarded.end(), "--ro-bind"), 4);
}

// An approved command runs under its guard, with the rules of the spec; without the guard
// program at hand, no root is writable.
TEST(BwrapCommand, AGuardedSpecRunsTheCommandUnderTheGuard) {
  auto spec = spec_with({{"/data", FilesystemPathAccess::ReadWrite}});
  // Each list becomes a repeated option of the guard: `roots` gives --root, `names` --name,
  // `repositories` --git-dir, `shields` --shield and `git_programs` --git-program. The expected
  // arguments below hold none for `work_trees`.
  spec.guard = tools::SandboxSpec::Guard{.roots = {"/home/u/w/ws1", "/data"},
                                         .names = {".vexa", ".mcp.json"},
                                         .repositories = {"/data/repo/.git"},
                                         .work_trees = {"/data/repo"},
                                         .git_programs = {"/usr/bin/git"},
                                         .shields = {"/data/repo/.git/hooks"}};
  // These are the shields of the spec itself, not those of the guard above. They reach the guard
  // as --anchor, while the guard's own come as --shield.
  spec.shields = {"/data/repo/.mcp.json"};
  SandboxAttachments guarded{.guard_program = fs::path("/opt/vexa/vexa-guard")};
  auto argv = build_bwrap_command("/usr/bin/bwrap", kShell, "/home/u/w/ws1", spec, kSystem, guarded).argv;
  EXPECT_NE(find_seq(argv, {"--ro-bind", "/opt/vexa/vexa-guard", kGuardInside}), std::string::npos);
  // There are two "--" here: the first ends bwrap's options, so that the guard is the program it
  // starts, and the second ends the guard's options, so that the user's command follows untouched.
  Argv tail = {"--chdir",
               "/home/u/w/ws1",
               "--",
               kGuardInside,
               "--root",
               "/home/u/w/ws1",
               "--root",
               "/data",
               "--name",
               ".vexa",
               "--name",
               ".mcp.json",
               "--git-dir",
               "/data/repo/.git",
               "--shield",
               "/data/repo/.git/hooks",
               "--anchor",
               "/data/repo/.mcp.json",
               "--git-program",
               "/usr/bin/git",
               "--"};
  tail.insert(tail.end(), kShell.begin(), kShell.end());
  ASSERT_GE(argv.size(), tail.size());
  // Comparing two whole lists makes a failure print both, which helps with a tail this long. The
  // size check above keeps the start iterator within the list.
  EXPECT_EQ(Argv(argv.end() - static_cast<std::ptrdiff_t>(tail.size()), argv.end()), tail);
  EXPECT_NE(find_seq(argv, {"--bind-try", "/data", "/data"}), std::string::npos);

  // The spec still asks for a guard, but no program is attached. This differs from a spec without
  // a guard, whose roots stay writable: here /data falls back to --ro-bind-try although it was
  // granted ReadWrite.
  auto unguarded = build_bwrap_command("/usr/bin/bwrap", kShell, "/home/u/w/ws1", spec, kSystem).argv;
  EXPECT_EQ(std::find(unguarded.begin(), unguarded.end(), "--bind-try"), unguarded.end());
  EXPECT_EQ(std::find(unguarded.begin(), unguarded.end(), kGuardInside), unguarded.end());
  EXPECT_NE(find_seq(unguarded, {"--ro-bind-try", "/data", "/data"}), std::string::npos);
}

// The hidden files read as empty where a root above them shows them; the host's sockets
// inside the roots get the null device over them, which connect() cannot reach.
TEST(BwrapCommand, HiddenFilesAndHostSocketsAreCovered) {
  TempDir dir;
  const fs::path home = dir.path / "home";
  fs::create_directories(home / ".ssh");
  std::ofstream(home / ".netrc") << "machine x password y\n";
  auto listening = listen_unix(home / ".ssh" / "agent.sock");
  auto bus = listen_unix(home / "bus.sock");
  tools::SandboxSpec spec;
  // The home folder is itself the writable root here, so everything below it would show unless
  // something is mounted over it.
  spec.sandbox_dir = home;
  spec.hidden_dirs = {home / ".ssh"};
  spec.hidden_files = {home / ".netrc", home / ".git-credentials"};
  spec.covered_sockets = {home / ".ssh" / "agent.sock", home / "bus.sock"};
  auto argv = build_bwrap_command("/usr/bin/bwrap", kShell, home, spec, kSystem).argv;
  auto at = [&](const Argv& seq) { return find_seq(argv, seq); };
  EXPECT_NE(at({"--tmpfs", (home / ".ssh").string()}), std::string::npos);
  EXPECT_NE(at({"--ro-bind", "/dev/null", (home / ".netrc").string()}), std::string::npos);
  EXPECT_NE(at({"--ro-bind", "/dev/null", (home / "bus.sock").string()}), std::string::npos);
  // Covering a file that does not exist would make bwrap create the mount point, leaving an empty
  // .git-credentials in the user's real folder.
  EXPECT_EQ(at({(home / ".git-credentials").string()}), std::string::npos);     // not there
  // The tmpfs over .ssh already takes the socket out of sight, so a cover of its own would only
  // put an entry back into the emptied folder.
  EXPECT_EQ(at({(home / ".ssh" / "agent.sock").string()}), std::string::npos);  // hidden already
}

// With a folder for its stand-ins, a read-only root folds all it hides into its own mount:
// one read-only overlay under a layer holding an opaque empty folder for each hidden folder,
// an empty file for each hidden file and socket, and the places the later mounts and links
// land in hidden folders, however many there are; a writable root's hidden entries keep a
// mount each. Run, the hidden entries read as empty, and nothing else changes.
TEST(BwrapCommand, AReadOnlyRootFoldsWhatItHidesIntoOneMount) {
  const auto& bwrap = bwrap_availability();
  if (!bwrap) GTEST_SKIP() << "bubblewrap cannot run here: " << bwrap.error();
  TempDir dir;
  // The workspace lies inside the hidden .vexa, so the layer must hold a folder for its mount to
  // land on. `masks` stands outside both roots.
  const fs::path home = dir.path / "home", ws = home / ".vexa" / "workspaces" / "ws", masks = dir.path / "masks";
  const fs::path out = dir.path / "out";
  fs::create_directories(ws);
  fs::create_directories(home / "code");
  fs::create_directories(masks);
  fs::create_directories(out / ".cache");
  std::vector<fs::path> hidden_dirs, hidden_files;
  // Forty folders and forty files make the number of mounts telling: one mount for each would give
  // eighty or more, against the handful allowed below.
  for (int i = 0; i < 40; ++i) {
    const fs::path d = home / "code" / ("p" + std::to_string(i)) / ".git";
    fs::create_directories(d);
    std::ofstream(d / "config") << "secret " << i << "\n";
    hidden_dirs.push_back(d);
    std::ofstream(home / (".token" + std::to_string(i))) << "token\n";
    hidden_files.push_back(home / (".token" + std::to_string(i)));
  }
  fs::create_directories(home / ".local" / "bin");
  std::ofstream(home / ".local" / "bin" / "tool") << "#!/bin/sh\necho tool ran\n";
  fs::permissions(home / ".local" / "bin" / "tool", fs::perms::owner_all);
  std::ofstream(home / "notes.txt") << "plain\n";
  std::ofstream(out / ".cache" / "c") << "cached\n";
  // .vexa and .local are both hidden and yet contain something that must show, namely the
  // workspace and the program folder. .cache belongs to the writable root, so it is hidden by a
  // tmpfs of its own.
  hidden_dirs.push_back(home / ".vexa");
  hidden_dirs.push_back(home / ".local");
  hidden_dirs.push_back(out / ".cache");
  auto listening = listen_unix(home / "agent.sock");
  tools::SandboxSpec spec;
  spec.sandbox_dir = ws;
  spec.extra_roots = {{home, FilesystemPathAccess::ReadOnly}, {out, FilesystemPathAccess::ReadWrite}};
  spec.hidden_dirs = hidden_dirs;
  spec.hidden_files = hidden_files;
  spec.covered_sockets = {home / "agent.sock"};
  spec.programs = {home / ".local" / "bin"};
  spec.environment = {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}};
  SandboxAttachments attachments{.masks = masks};
  // The write test runs in a subshell because a failed redirection on ":" can end a POSIX shell at
  // once, before the "||" part is reached. Relative paths work because the command starts in
  // `home`.
  const std::string probe =
      "cat code/p3/.git/config .token3 notes.txt; ls -a code/p3/.git | wc -l; test -S agent.sock || echo no socket; "
      "ls -a .vexa/workspaces; .local/bin/tool; ls -a " +
      (out / ".cache").string() + " | wc -l; (: > " + (home / "new").string() + ") 2>/dev/null || echo read-only";
  const std::vector<std::string> shell = {"sh", "-c", probe};
  // Uses the machine's real layout instead of `kSystem`, since this command is run and needs a
  // working shell and libraries.
  auto c = build_bwrap_command(*bwrap, shell, home, spec, host_system_layout(), attachments);
  const auto& argv = c.argv;
  // The checks below expect the overlay form, so the test skips where bwrap cannot mount one over
  // these folders.
  if (!masks_usable(*bwrap, home, masks)) GTEST_SKIP() << "no overlay of stand-ins here";
  EXPECT_NE(find_seq(argv, {"--overlay-src", home.string(), "--overlay-src"}), std::string::npos);
  EXPECT_NE(find_seq(argv, {"--ro-overlay", home.string(), "--remount-ro", home.string()}), std::string::npos);
  for (const auto& h : hidden_dirs)
    if (h != out / ".cache") EXPECT_EQ(find_seq(argv, {"--tmpfs", h.string()}), std::string::npos) << h;
  EXPECT_NE(find_seq(argv, {"--tmpfs", (out / ".cache").string()}), std::string::npos) << "a writable root's";
  // Hidden files and sockets outside an overlay get /dev/null mounted over them. None here means
  // that the layer covers the forty files and the socket.
  EXPECT_EQ(std::count(argv.begin(), argv.end(), "/dev/null"), 0);
  EXPECT_LT(std::count(argv.begin(), argv.end(), "--tmpfs"), 4);  // /tmp and the writable root's

  // `argv` refers into `c`, so it must not be read after this move.
  auto ran = platform::run_to_completion(std::move(c), {.timeout = std::chrono::seconds(30)});
  ASSERT_TRUE(ran) << ran.error();
  // In order: the hidden config and token add nothing and notes.txt gives "plain"; the emptied
  // .git lists only "." and "..", hence 2; the socket is gone; workspaces shows just "ws"; the
  // tool runs from its hidden parent; the emptied .cache again gives 2; and the write into home is
  // refused.
  EXPECT_EQ(ran->stdout_bytes, "plain\n2\nno socket\n.\n..\nws\ntool ran\n2\nread-only\n") << ran->stderr_bytes;
}

TEST(SessionBusSocket, ReadsTheUnixPathOrTheRuntimeFolder) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> expected;
  } cases[] = {
      {{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"}}, "/run/user/1000/bus"},
      {{{"DBUS_SESSION_BUS_ADDRESS", "unix:guid=1,path=/tmp/my%20bus"}}, "/tmp/my bus"},
      {{{"DBUS_SESSION_BUS_ADDRESS", "unix:abstract=/tmp/dbus-x;unix:path=/tmp/b"}}, "/tmp/b"},
      {{{"DBUS_SESSION_BUS_ADDRESS", "tcp:host=127.0.0.1,port=1"}, {"XDG_RUNTIME_DIR", "/run/user/7"}},
       "/run/user/7/bus"},
      {{{"XDG_RUNTIME_DIR", "/run/user/7"}}, "/run/user/7/bus"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(session_bus_socket(c.env), c.expected);
}

TEST(HostSystemLayout, RecreatesLinksAndBindsFolders) {
  for (const auto& e : host_system_layout()) {
    // `symlink_status` does not follow links, so a link to a folder that is listed without its
    // target fails here. Such an entry would be bound as a folder instead of being recreated as a
    // link.
    if (e.symlink_target) EXPECT_TRUE(fs::is_symlink(e.path)) << e.path;
    else EXPECT_TRUE(fs::is_directory(fs::symlink_status(e.path))) << e.path;
  }
}

TEST(SandboxUnavailable, CommandIsNotRunAndTheErrorSaysWhy) {
  rt::Runtime runtime{2, 2};
  TempDir dir;
  tools::SandboxSpec spec;
  spec.sandbox_dir = dir.path / "ws";
  fs::create_directories(spec.sandbox_dir);
  // The command would create this file on the host if it ran without the sandbox, so its absence
  // shows that there is no fallback to a plain run.
  auto outside = dir.path / "outside.txt";
  // The last argument hands in a failed availability result, so the refusal is tested even on
  // machines where bwrap works. Its text has to appear inside the final message.
  auto r = run_async(runtime, run_sandboxed_command(
                                  {"bash", "-c", "echo host > " + outside.string()}, spec.sandbox_dir, spec, 60000, 100,
                                  fail(ErrorKind::Other, "bwrap cannot create its sandbox here: no namespaces")));
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_EQ(r.error().text,
            "The shell sandbox (bubblewrap) is unavailable here, so the command was not run: bwrap cannot create its "
            "sandbox here: no namespaces. Shell commands run only inside the sandbox.");
}

// A real run inside bubblewrap, where this machine lets bwrap create its namespaces.
struct SandboxedRun : ::testing::Test {
  rt::Runtime runtime{2, 2};
  TempDir dir;
  fs::path ws, ro, outside;
  tools::SandboxSpec spec;

  // Skipping in `SetUp` also keeps the test body from running, so the tests need no check of their
  // own. `ws` is the writable workspace, `ro` a read-only root, and `outside` is in no root at
  // all.
  void SetUp() override {
    const auto& bwrap = bwrap_availability();
    if (!bwrap) GTEST_SKIP() << "bubblewrap cannot run here: " << bwrap.error();
    ws = dir.path / "ws";
    ro = dir.path / "reference";
    outside = dir.path / "outside";
    for (const auto& d : {ws, ro, outside}) fs::create_directories(d);
    std::ofstream(ro / "notes.txt") << "read me";
    spec.sandbox_dir = ws;
    spec.extra_roots = {{ro, FilesystemPathAccess::ReadOnly}};
    spec.environment = {{"HOME", ws.string()}, {"PATH", std::string(tools::kDefaultSandboxPath)}};
  }

  // Starts in `ws` whatever the spec says, so tests that move the workspace call
  // `run_sandboxed_command` themselves. A script that fails still gives a result, with `success`
  // false; a timeout gives an error instead.
  Result<ShellRunResult> run(std::string script, std::uint64_t timeout_ms = 60000) {
    return run_async(runtime, run_sandboxed_command({"bash", "-c", std::move(script)}, ws, spec, timeout_ms, 20000));
  }
};

TEST_F(SandboxedRun, WritesOnlyWhereARootAllowsIt) {
  struct Case {
    std::string script;
    bool success;
    fs::path file;
    bool file_exists;
  } cases[] = {
      {"echo ok > made.txt", true, ws / "made.txt", true},
      {"echo no > " + (ro / "new.txt").string(), false, ro / "new.txt", false},
      {"echo no > " + (outside / "new.txt").string(), false, outside / "new.txt", false},
  };
  // The refused writes are failures of the script, not of the run, so `r` must hold a result in
  // all three cases. The files are then looked for on the host, where a write that got through
  // would show.
  for (const auto& c : cases) {
    auto r = run(c.script);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->success, c.success) << c.script << ": " << r->stderr_text;
    EXPECT_EQ(fs::exists(c.file), c.file_exists) << c.script;
  }
  auto read = run("cat " + (ro / "notes.txt").string());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->stdout_text, "read me");
}

TEST_F(SandboxedRun, SeesOnlyTheSpecsEnvironment) {
  ScopedEnv secret("VEXA_SHELL_TEST_SECRET", "hidden");
  // "${NAME-unset}" prints "unset" only if the variable does not exist; one that was passed on
  // empty would print nothing and fail the comparison.
  auto r = run("printf '%s|%s|%s' \"${VEXA_SHELL_TEST_SECRET-unset}\" \"$HOME\" \"$(pwd)\"");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_text, "unset|" + ws.string() + "|" + ws.string());
  EXPECT_EQ(r->working_dir, ws);
}

// Roots given through links (a home folder behind /home -> var/home, a granted link) are
// mounted where they really are, with the links shown as they are: the command works by
// either path, in the working folder it was given, and what is held there holds.
TEST_F(SandboxedRun, RootsBehindLinksAreMountedWhereTheyReallyAre) {
  const fs::path real_home = dir.path / "var" / "home" / "u", real_shared = dir.path / "data" / "shared";
  fs::create_directories(real_home / "ws" / "src");
  fs::create_directories(real_shared);
  // One link is relative and the other absolute, so both ways of resolving a target are covered.
  fs::create_directory_symlink("var/home", dir.path / "home");
  fs::create_directory_symlink(real_shared, dir.path / "shared-link");
  std::ofstream(real_home / "ws" / "held.txt") << "kept";
  const fs::path given_ws = dir.path / "home" / "u" / "ws", given_shared = dir.path / "shared-link";
  spec.sandbox_dir = given_ws;
  // The given path goes through the link and this one does not. The granted folder below carries
  // the same pair, and the shield is named by its real path.
  spec.sandbox_real = real_home / "ws";
  spec.extra_roots = {{given_shared, FilesystemPathAccess::ReadWrite, real_shared}};
  spec.shields = {real_home / "ws" / "held.txt"};
  spec.notices = {"Note: one line of the sandbox's own."};
  // The script starts in src, so ../held.txt is the shielded file reached by a relative path. The
  // two other writes use the paths with links in them. "kept" has no newline because the file has
  // none.
  auto r = run_async(runtime, run_sandboxed_command(
                                  {"bash", "-c",
                                   "pwd; echo a > " + (given_ws / "a.txt").string() + "; echo b > " +
                                       (given_shared / "b.txt").string() + "; echo c > ../held.txt; cat ../held.txt"},
                                  given_ws / "src", spec, 60000, 20000));
  ASSERT_TRUE(r) << r.error();
  // The shell reports the real folder, while `working_dir` in the result keeps the path the caller
  // gave.
  EXPECT_EQ(r->stdout_text, (real_home / "ws" / "src").string() + "\nkept");
  EXPECT_EQ(r->working_dir, given_ws / "src");
  // Opened by their real paths on the host, which shows that the writes made through the links
  // landed in the real folders.
  std::ifstream a(real_home / "ws" / "a.txt"), b(real_shared / "b.txt");
  EXPECT_TRUE(a.good() && b.good()) << r->stderr_text;
  EXPECT_NE(r->stderr_text.find("held.txt"), std::string::npos) << "the shield was not placed: " << r->stderr_text;
  EXPECT_TRUE(r->stderr_text.ends_with("\nNote: one line of the sandbox's own.\n")) << r->stderr_text;
}

// Programs shown from a hidden folder run; what lies beside them in that folder does not show.
TEST_F(SandboxedRun, ProgramsOnPathRunFromAHiddenFolder) {
  const fs::path hidden = ws / ".tools";
  fs::create_directories(hidden / "bin");
  std::ofstream(hidden / "bin" / "hello") << "#!/bin/sh\necho hello from $0\n";
  fs::permissions(hidden / "bin" / "hello", fs::perms::owner_all);
  std::ofstream(hidden / "credentials") << "secret";
  spec.hidden_dirs = {hidden};
  spec.extra_roots = {};
  spec.sandbox_dir = dir.path / "empty";
  fs::create_directories(spec.sandbox_dir);
  // `ws` serves as a read-only root here and an empty folder takes over as the workspace, so the
  // hidden folder lies under a root that cannot be written.
  spec.extra_roots = {{ws, FilesystemPathAccess::ReadOnly}};
  spec.programs = {hidden / "bin"};
  spec.environment["PATH"] = (hidden / "bin").string() + ":" + std::string(tools::kDefaultSandboxPath);
  auto r = run_async(runtime, run_sandboxed_command({"bash", "-c", "hello; cat " + (hidden / "credentials").string()},
                                                    spec.sandbox_dir, spec, 60000, 20000));
  ASSERT_TRUE(r) << r.error();
  // The shell starts a script found on PATH by its full path, so $0 also proves that the program
  // came from the hidden folder and not from elsewhere.
  EXPECT_EQ(r->stdout_text, "hello from " + (hidden / "bin" / "hello").string() + "\n");
  EXPECT_NE(r->stderr_text.find("No such file"), std::string::npos) << r->stderr_text;
}

TEST_F(SandboxedRun, TimeoutEndsTheSandboxedTree) {
  // Unique sleep lengths, so the processes can be looked for from outside the namespace.
  auto r = run("sleep 301.4711 & sleep 302.4711", 700);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error(ErrorKind::TimedOut, "Shell command timed out after 700 ms"));
  auto still_running = [] {
    for (const auto& e : fs::directory_iterator("/proc")) {
      auto name = e.path().filename().string();
      // Only the entries of /proc whose names are all digits are processes.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      // The script text is itself an argument of bash, so a shell that is still alive matches as
      // well as the sleeps do. A match counts only while `process_gone` denies that the process
      // has ended.
      if (vexa::testing::read_proc_file(e.path() / "cmdline").find(".4711") != std::string::npos &&
          !process_gone(std::atoi(name.c_str())))
        return true;
    }
    return false;
  };
  bool gone = false;
  // Processes may take a moment to disappear after the error is returned. This polls up to 500
  // times, 20 ms apart, so about 10 seconds at most, and stops at the first look that finds none.
  for (int i = 0; i < 500 && !(gone = !still_running()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace bwrap_test
}  // namespace vexa::assistant::sandbox
