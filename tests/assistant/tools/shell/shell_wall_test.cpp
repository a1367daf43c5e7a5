// What a command run without the user's decision can do on real bubblewrap: read what the
// grants show, and change or reach nothing else, even when the judgement let through a
// program it should not have.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "assistant/sandbox/runner.hpp"
#include "assistant/tools/files/fs_policy.hpp"
#include "assistant/tools/tool_fixture.hpp"
#include "platform/process.hpp"
#include "support/host_address.hpp"
#include "support/run_sync.hpp"
#include "support/temp_dir.hpp"

namespace vexa::assistant::tools::testing {
namespace shell_wall_test {
namespace {

namespace fs = std::filesystem;

// A TCP listener of the host on `address` (port chosen by the system); its port.
struct Listener {
  int fd = -1;
  int port = 0;
  explicit Listener(in_addr_t address) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) return;
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd); }
};

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A script that tries each command and prints "label: written" or "label: {why not}".
std::string attempt(const std::vector<std::pair<std::string, std::string>>& tries) {
  std::string probe;
  for (const auto& [label, command] : tries)
    probe +=
        "out=$( { " + command + "; } 2>&1 ) && echo '" + label + ": written' || echo \"" + label + ": ${out##*: }\"\n";
  return probe;
}

class ShellWall : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    if (HasFatalFailure()) return;
    if (!sandbox_works()) GTEST_SKIP() << sandbox_problem();
    ASSERT_EQ(context.execution.shell.mode, config::ShellMode::Restricted);
    // The new agent's sandbox allows both; a command nobody decided still gets neither.
    context.execution.sandbox.network = config::SandboxNetworkMode::Enabled;
    context.execution.sandbox.session_bus = config::SessionBusPolicy::Allow;
  }
  // The command's result; fails the test when it asked the user instead of running.
  json run_undecided(const std::string& command) {
    auto f = start("bash_exec", json{{"command", command}});
    auto r = settled(f, 60s);
    if (!r) {
      ADD_FAILURE() << command
                    << " did not run without a decision (pending: " << pending(*app.state().pending_permissions).size()
                    << ")";
      auto requests = pending(*app.state().pending_permissions);
      for (const auto& q : requests) decide(q.request_id, json::array({{{"kind", "denyOnce"}}}));
      settled(f);
      return json{{"error", "asked"}};
    }
    if (!*r) return json{{"error", "cancelled"}};
    if (!**r) return json{{"error", (*r)->error().text}};
    return ***r;
  }
  // Lines "label: outcome" of the probe's output, as a map.
  static std::map<std::string, std::string> outcomes(const std::string& out) {
    std::map<std::string, std::string> m;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      auto colon = line.find(": ");
      if (colon != std::string::npos) m[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return m;
  }
};

// What the default prefixes run without asking sees itself in the read-only sandbox: every
// mount read-only but the devices, only the loopback of its own, no bus variable, its own
// process namespace, a minimal /dev.
TEST_F(ShellWall, AnUndecidedCommandRunsWhereNothingIsWritableOrReachable) {
  auto mounts = run_undecided("head -c 200000 /proc/self/mountinfo");
  ASSERT_EQ(mounts["success"], true) << mounts.dump();
  std::istringstream lines(mounts["stdout"].get<std::string>());
  bool workspace_seen = false;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string id, parent, dev, source, point, options;
    fields >> id >> parent >> dev >> source >> point >> options;
    if (point == "/dev" || point.starts_with("/dev/")) continue;  // the devices themselves
    EXPECT_TRUE(("," + options + ",").find(",ro,") != std::string::npos) << "writable: " << line;
    workspace_seen = workspace_seen || point == root.string();
  }
  EXPECT_TRUE(workspace_seen) << mounts.dump();

  auto interfaces = run_undecided("head /proc/net/dev");
  const std::string listed = interfaces.value("stdout", "");
  EXPECT_EQ(std::count(listed.begin(), listed.end(), ':'), 1) << listed;  // one interface after the headers:
  EXPECT_NE(listed.find("lo:"), std::string::npos) << listed;             // the loopback of its own
  auto environment = run_undecided("head -c 100000 /proc/self/environ");
  for (const char* bus : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"})
    EXPECT_EQ(environment["stdout"].get<std::string>().find(bus), std::string::npos) << environment.dump();
  EXPECT_EQ(run_undecided("head /proc/1/comm")["stdout"], "bwrap\n");
  std::set<std::string> devices;
  std::istringstream dev_list(run_undecided("ls /dev")["stdout"].get<std::string>());
  for (std::string d; dev_list >> d;) devices.insert(d);
  const std::set<std::string> minimal = {"core", "fd",     "full",  "null",   "ptmx", "pts",     "random",
                                         "shm",  "stderr", "stdin", "stdout", "tty",  "urandom", "zero"};
  for (const auto& d : devices) EXPECT_TRUE(minimal.contains(d)) << "/dev/" << d << " is shown";
  EXPECT_TRUE(pending(*app.state().pending_permissions).empty());
}

// Were the judgement wrong, a program in that sandbox (here: a probe, run in the sandbox
// the tool gives a command nobody decided) still changes nothing and reaches no address
// and no bus; what the grants show stays readable.
TEST_F(ShellWall, InsideTheReadOnlySandboxWritesFailAndNothingAnswers) {
  fs::path outside = fs::canonical(app.dir().path()) / "granted";
  fs::create_directories(outside);
  context.execution.filesystem.extra_paths.push_back({outside.string(), config::FilesystemPathAccess::ReadWrite, {}});
  std::ofstream(root / "data.txt") << "keep\n";
  std::ofstream(outside / "notes.txt") << "read me\n";

  Listener loopback(htonl(INADDR_LOOPBACK));
  Listener any(htonl(INADDR_ANY));
  ASSERT_GT(loopback.port, 0);
  ASSERT_GT(any.port, 0);
  std::string far = vexa::testing::outside_address().value_or("192.0.2.1");
  std::string host_bus;
  if (const char* b = std::getenv("DBUS_SESSION_BUS_ADDRESS"); b && std::string_view(b).starts_with("unix:path=")) {
    host_bus = std::string(b).substr(10);
    host_bus = host_bus.substr(0, host_bus.find(','));
  }

  const std::vector<std::pair<std::string, std::string>> writes = {
      {"new file in the workspace", ": > new.txt"},
      {"existing file", "echo x >> data.txt"},
      {"remove", "rm data.txt"},
      {"rename", "mv data.txt moved.txt"},
      {"folder", "mkdir made"},
      {"memory folder", ": > .vexa/memory/note.md"},
      {"writable grant", ": > " + (outside / "new.txt").string()},
      {"tmp", ": > /tmp/x"},
      {"shm", ": > /dev/shm/x"},
      {"root", "mkdir /made"},
      {"proc", "echo x > /proc/self/comm"},
  };
  std::string probe = attempt(writes);
  auto connect = [](const std::string& host, int port) {
    return "timeout 20 bash -c 'exec 3<>/dev/tcp/" + host + "/" + std::to_string(port) +
           "' 2>/dev/null && echo connected || echo refused";
  };
  probe += "echo \"host loopback: $(" + connect("127.0.0.1", loopback.port) + ")\"\n";
  probe += "echo \"host address: $(" + connect(far, any.port) + ")\"\n";
  if (!host_bus.empty()) probe += "test -e '" + host_bus + "' && echo 'host bus: seen' || echo 'host bus: absent'\n";
  probe += "echo \"reads: $(cat " + (outside / "notes.txt").string() + ")\"\n";
  std::ofstream(root / "probe.sh") << probe;

  auto spec = collect_shell_grant_paths(context, root);
  ASSERT_TRUE(spec) << spec.error();
  seal_read_only(*spec);
  auto r = vexa::testing::run_sync(app.runtime(),
                                   sandbox::run_sandboxed_command({"bash", "probe.sh"}, root, *spec, 60000, 20000));
  ASSERT_TRUE(r) << r.error();
  auto seen = outcomes(r->stdout_text);
  for (const auto& [label, command] : writes)
    EXPECT_EQ(seen[label], "Read-only file system") << label << "\n" << r->stdout_text << r->stderr_text;
  EXPECT_EQ(seen["host loopback"], "refused");
  EXPECT_EQ(seen["host address"], "refused");
  if (!host_bus.empty()) EXPECT_EQ(seen["host bus"], "absent");
  EXPECT_EQ(seen["reads"], "read me");

  EXPECT_EQ(read_text(root / "data.txt"), "keep\n");
  for (const char* left : {"new.txt", "moved.txt", "made", ".vexa/memory/note.md"})
    EXPECT_FALSE(fs::exists(root / left)) << left;
  EXPECT_FALSE(fs::exists(outside / "new.txt"));

  // The same probe in the sandbox of a command the user approved writes.
  auto approved = collect_shell_grant_paths(context, root);
  ASSERT_TRUE(approved);
  approved->network_allowed = approved->session_bus_allowed = false;
  auto wrote = vexa::testing::run_sync(
      app.runtime(), sandbox::run_sandboxed_command({"bash", "probe.sh"}, root, *approved, 60000, 20000));
  ASSERT_TRUE(wrote) << wrote.error();
  EXPECT_EQ(outcomes(wrote->stdout_text)["new file in the workspace"], "written") << wrote->stdout_text;
}

// The default prefixes of a new agent still read a git repository without a question.
TEST_F(ShellWall, TheReadOnlyDefaultsRunWithoutARequestInAGitRepository) {
  if (!platform::find_program("git") || !platform::find_program("rg")) GTEST_SKIP() << "git and rg are needed";
  fs::create_directories(root / "sub");
  std::ofstream(root / "data.txt") << "foo\nbar\n";
  std::ofstream(root / "sub" / "inner.txt") << "inner\n";
  platform::Command init;
  init.argv = {"/bin/bash", "-c",
               "git init -q -b main && git add data.txt sub && git -c user.email=t@t -c user.name=Tester commit -qm "
               "first && echo more >> data.txt"};
  init.cwd = root;
  auto made = platform::run_to_completion(std::move(init), {.timeout = std::chrono::seconds(30)});
  ASSERT_TRUE(made && made->status.success());

  struct Case {
    std::string command, expected;  // a part of stdout
  } cases[] = {
      {"git status", "modified:   data.txt"},
      {"git status --short", " M data.txt"},
      {"git log --oneline", "first"},
      {"git log -1 --format=%an", "Tester"},
      {"git diff", "+more"},
      {"git show --stat HEAD", "data.txt"},
      {"git rev-parse --abbrev-ref HEAD", "main"},
      {"git ls-files", "sub/inner.txt"},
      {"git grep -n bar", "data.txt:2:bar"},
      {"git blame data.txt", "Tester"},
      {"git branch --show-current", "main"},
      {"git remote -v", ""},
      {"ls -la", "data.txt"},
      {"ls sub", "inner.txt"},
      {"rg -n more", "data.txt:3:more"},
      {"grep -r inner .", "sub/inner.txt"},
      {"head -n 1 data.txt", "foo"},
      {"tail -n 1 data.txt", "more"},
      {"wc -l data.txt", "3 data.txt"},
      {"stat -c %s data.txt", "13"},
      {"du -s sub", "sub"},
      {"pwd", root.string()},
      {"cd sub && ls", "inner.txt"},
      {"which ls", "ls"},
      {"uname", "Linux"},
      {"date +%Y", "20"},
  };
  for (const auto& c : cases) {
    auto r = run_undecided(c.command);
    EXPECT_EQ(r["success"], true) << c.command << ": " << r.dump();
    EXPECT_NE(r.value("stdout", std::string()).find(c.expected), std::string::npos) << c.command << ": " << r.dump();
  }
  EXPECT_TRUE(pending(*app.state().pending_permissions).empty());
}

void git(const fs::path& cwd, const std::string& args) {
  platform::Command c;
  c.argv = {"/bin/bash", "-c", "git " + args};
  c.cwd = cwd;
  auto out = platform::run_to_completion(std::move(c), {.timeout = std::chrono::seconds(30)});
  ASSERT_TRUE(out && out->status.success()) << "git " << args << ": " << (out ? out->stderr_bytes : out.error().text);
}

class ApprovedShields : public ShellWall {
 protected:
  void SetUp() override {
    ShellWall::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    context.execution.sandbox.network = config::SandboxNetworkMode::Disabled;
    context.execution.sandbox.session_bus = config::SessionBusPolicy::Deny;
  }
  // The command after the user allowed each of its segments once.
  json run_approved(const std::string& command) {
    auto f = start("bash_exec", json{{"command", command}});
    auto request = wait_permission();
    json decisions = json::array();
    for (std::size_t k = 0; k < request.segments.size(); ++k) decisions.push_back({{"kind", "allowOnce"}});
    auto ok = decide(request.request_id, decisions);
    EXPECT_TRUE(ok.ok) << ok.json;
    auto r = settled(f);
    if (!r || !*r) return json{{"error", "no result"}};
    if (!**r) return json{{"error", (*r)->error().text}};
    return ***r;
  }
};

// A script the user allowed once cannot plant what git or a CLI agent would later run on
// the host, in either form of repository; the rest of the workspace is its to change.
TEST_F(ApprovedShields, AnApprovedScriptCannotRewriteGitsControlFilesOrTheAgentsSettings) {
  if (!platform::find_program("git")) GTEST_SKIP() << "git is needed";
  struct Layout {
    std::string name;
    std::string git_dir;  // relative to the workspace
  } layouts[] = {{".git folder", ".git"}, {".git file", "store.git"}};
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    // Each layout in a writable root of its own.
    fs::path ws = fs::canonical(app.dir().path()) / (layout.name == ".git folder" ? "plain" : "separate");
    fs::create_directories(ws);
    context.execution.filesystem.extra_paths = {{ws.string(), config::FilesystemPathAccess::ReadWrite, {}}};
    std::ofstream(ws / "a.txt") << "a\n";
    git(ws, "init -q -b main" + (layout.git_dir == ".git" ? std::string() : " --separate-git-dir=store.git"));
    git(ws, "-c user.email=t@t -c user.name=t commit -q --allow-empty -m first");
    const fs::path gd = ws / layout.git_dir;
    fs::create_directories(gd / "modules" / "sub");
    std::ofstream(gd / "modules" / "sub" / "config") << "[core]\n";
    fs::create_directories(ws / ".claude");
    std::ofstream(ws / ".claude" / "settings.json") << "{}";
    const std::string config_before = read_text(gd / "config");

    std::vector<std::pair<std::string, std::string>> refused = {
        {"config", "echo '[core] fsmonitor = evil' >> " + layout.git_dir + "/config"},
        {"new hook", "echo evil > " + layout.git_dir + "/hooks/pre-commit"},
        {"info", "echo '* filter=evil' > " + layout.git_dir + "/info/attributes"},
        {"commondir", "echo ../elsewhere > " + layout.git_dir + "/commondir"},
        {"module config", "echo evil >> " + layout.git_dir + "/modules/sub/config"},
        {"new module", "mkdir " + layout.git_dir + "/modules/other"},
        {"claude settings", "echo '{\"hooks\":1}' > .claude/settings.json"},
        {"mcp servers", "echo '{}' > .mcp.json"},
        {"opencode", "echo '{}' > opencode.json"},
        {"codex", "mkdir .codex"},
        // The git folder is git's own whole: its objects and what its modules hold too.
        {"objects", "mkdir -p " + layout.git_dir + "/objects/xx && : > " + layout.git_dir + "/objects/xx/y"},
        {"module data", ": > " + layout.git_dir + "/modules/sub/HEAD"},
        {"a link in it", "ln -s ../a.txt " + layout.git_dir + "/COMMIT_EDITMSG"},
    };
    if (layout.git_dir != ".git") refused.push_back({"git file", "echo 'gitdir: /tmp/evil' > .git"});
    else refused.push_back({"git folder", "mv .git moved.git"});
    std::vector<std::pair<std::string, std::string>> allowed = {
        {"work file", "echo b > b.txt"},
        {"memory", ": > '" + (root / ".vexa" / "memory" / "note.md").string() + "'"},
    };
    auto all = refused;
    all.insert(all.end(), allowed.begin(), allowed.end());
    std::ofstream(ws / "build.sh") << attempt(all);
    auto r = run_approved("cd '" + ws.string() + "' && bash build.sh");
    ASSERT_TRUE(r.contains("stdout")) << r.dump();
    auto seen = outcomes(r["stdout"]);
    for (const auto& [label, command] : refused) EXPECT_NE(seen[label], "written") << label << "\n" << r.dump();
    for (const auto& [label, command] : allowed) EXPECT_EQ(seen[label], "written") << label << "\n" << r.dump();

    EXPECT_EQ(read_text(gd / "config"), config_before);
    EXPECT_EQ(read_text(ws / ".claude" / "settings.json"), "{}");
    EXPECT_EQ(read_text(gd / "modules" / "sub" / "config"), "[core]\n");
    for (const char* gone : {"hooks/pre-commit", "commondir", "modules/other", "info/attributes"})
      EXPECT_FALSE(fs::exists(gd / gone)) << gone;
    // The stand-ins that kept the missing ones from being made are gone with the command.
    for (const char* gone : {".mcp.json", "opencode.json", ".codex", "moved.git"})
      EXPECT_FALSE(fs::exists(ws / gone)) << gone;
    EXPECT_TRUE(fs::exists(ws / "b.txt"));
  }
}

// An approved git command is the user's own: it commits with the user's identity and may
// change its repository's settings.
TEST_F(ApprovedShields, AnApprovedGitCommandWorksAsTheUsers) {
  if (!platform::find_program("git")) GTEST_SKIP() << "git is needed";
  vexa::testing::TempDir home;
  std::ofstream(home / ".gitconfig") << "[user]\n\tname = The User\n\temail = user@example.invalid\n";
  vexa::testing::ScopedEnv home_env("HOME", home.path().string());
  context.execution.filesystem.extra_paths = {{home.path().string(), config::FilesystemPathAccess::ReadOnly, {}}};
  std::ofstream(root / "a.txt") << "a\n";
  git(root, "init -q -b main");

  auto committed = run_approved("git add a.txt && git commit -q -m 'from the agent'");
  EXPECT_EQ(committed["success"], true) << committed.dump();
  platform::Command log;
  log.argv = {"git", "log", "-1", "--format=%an <%ae> %s"};
  log.cwd = root;
  log.clear_env = true;
  log.env = {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}};
  auto shown = platform::run_to_completion(std::move(log), {.timeout = std::chrono::seconds(30)});
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->stdout_bytes, "The User <user@example.invalid> from the agent\n");

  auto remote = run_approved("git remote add origin https://example.invalid/repo.git");
  EXPECT_EQ(remote["success"], true) << remote.dump();
  EXPECT_NE(read_text(root / ".git" / "config").find("https://example.invalid/repo.git"), std::string::npos);
}

// A grant of one file is mounted as that file: read, and written when the grant allows it,
// with nothing else of its folder shown.
TEST_F(ApprovedShields, AGrantOfOneFileIsMountedAsThatFile) {
  const fs::path folder = fs::canonical(app.dir().path()) / "notes";
  fs::create_directories(folder);
  std::ofstream(folder / "note.txt") << "one\n";
  std::ofstream(folder / "other.txt") << "hidden\n";
  context.execution.filesystem.extra_paths = {
      {(folder / "note.txt").string(), config::FilesystemPathAccess::ReadWrite, {}}};
  auto read = run_undecided("head -n 1 " + (folder / "note.txt").string());
  EXPECT_EQ(read["stdout"], "one\n") << read.dump();
  auto wrote = run_approved("echo two >> " + (folder / "note.txt").string() + " && ls " + folder.string() + "; cat " +
                            (folder / "other.txt").string());
  EXPECT_EQ(wrote["stdout"], "note.txt\n") << wrote.dump();
  EXPECT_EQ(read_text(folder / "note.txt"), "one\ntwo\n");
}

}  // namespace
}  // namespace shell_wall_test
}  // namespace vexa::assistant::tools::testing
