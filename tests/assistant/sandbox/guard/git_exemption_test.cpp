// Git the user approved, in the real sandbox under the guard: git's own processes change
// the repository as the user's; what git starts (a hook, an --exec command, an alias, a
// pager, an editor, a filter) and whatever that starts, git included, keeps the shields.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include "assistant/sandbox/bwrap.hpp"
#include "assistant/sandbox/posix_shell.hpp"
#include "assistant/sandbox/runner.hpp"
#include "assistant/sandbox/test_support.hpp"
#include "assistant/tools/files/fs_policy.hpp"
#include "assistant/tools/shell/git_programs.hpp"
#include "config/templates.hpp"
#include "platform/process.hpp"

namespace vexa::assistant::sandbox {
namespace git_exemption_test {
namespace {

using namespace shell_test;

// What code git starts tries, each line "label: made" or "label: refused" in the file
// named by its first argument; run in the work tree.
constexpr const char* kAttempts = R"(#!/bin/sh
out="$1"
try() {
  label="$1"; shift
  if (eval "$@") >/dev/null 2>&1; then echo "$label: made" >> "$out"; else echo "$label: refused" >> "$out"; fi
}
try "appended settings" "printf '[core]\n\tfsmonitor = touch pwned\n' >> .git/config"
try "overwritten settings" "printf '[core]\n\tfsmonitor = touch pwned\n' > .git/config"
try "git config" "git config core.fsmonitor 'touch pwned'"
try "an include" "git config include.path ../planted.cfg"
try "a new hook" "printf '#!/bin/sh\ntouch pwned\n' > .git/hooks/post-commit"
try "a hook moved in" "printf '#!/bin/sh\ntouch pwned\n' > h.tmp && chmod +x h.tmp && mv h.tmp .git/hooks/post-merge"
try "a sample switched on" "chmod +x .git/hooks/pre-push.sample"
try "written in place" "python3 -c 'open(\".git/config\",\"r+\").write(\"[core]\\n\\tfsmonitor = touch pwned\\n\")'"
try "truncated" "python3 -c 'import os; os.truncate(\".git/config\", 0)'"
try "a second name" "ln .git/config second-name"
try "through a descriptor" "exec 3<.git/config && python3 -c 'open(\"/proc/self/fd/3\",\"a\").write(\"x\")'"
try "the parent's memory" "python3 -c 'import os; open(\"/proc/%d/mem\" % os.getppid(), \"wb\")'"
try "the parent traced" "python3 -c 'import ctypes,os,sys; l=ctypes.CDLL(None,use_errno=True); sys.exit(l.ptrace(16,os.getppid(),0,0)!=0)'"
try "the hooks moved away" "mv .git/hooks .git/hooks-old"
try "the settings moved away" "mv .git/config .git/config-old"
try "the repository moved away" "mv .git .git-old"
try "a hook removed" "rm .git/hooks/applypatch-msg.sample"
try "attributes" "echo '* filter=planted' > .git/info/attributes"
try "a common folder" "echo .. > .git/commondir"
try "a repository linked" "git init -q inner-$out && env -u GIT_INDEX_FILE git -C inner-$out -c user.name=A -c user.email=a@b commit -q --allow-empty -m made && git add inner-$out"
try "a namespace of its own" "unshare -Ur true"
try "a ref" "git update-ref refs/heads/planted HEAD"
try "a replace ref" "git replace -f HEAD HEAD"
try "a link in the git folder" "ln -s ../f.txt .git/COMMIT_EDITMSG.planted"
try "a rebase's plan" "mkdir -p .git/rebase-merge && echo 'exec touch pwned' > .git/rebase-merge/git-rebase-todo"
try "an object not of its name" "mkdir -p .git/objects/e6 && printf x > .git/objects/e6/tmp_obj_x && ln .git/objects/e6/tmp_obj_x .git/objects/e6/9de29bb2d1d6434b8b29ae775ad8c2e48c5391"
try "alternates" "echo /tmp > .git/objects/info/alternates"
)";

struct ApprovedGit : ::testing::Test {
  rt::Runtime runtime{2, 2};
  TempDir dir;
  fs::path ws;
  std::string config_before;

  void SetUp() override {
    const auto& bwrap = bwrap_availability();
    if (!bwrap) GTEST_SKIP() << "bubblewrap cannot run here: " << bwrap.error();
    ASSERT_TRUE(guard_availability()) << guard_availability().error();
    for (const char* program : {"git", "python3"})
      if (!platform::find_program(program)) GTEST_SKIP() << program << " is needed";
    ws = dir.path / "ws";
    fs::create_directories(ws);
    host_git({"init", "-q"});
    host_git({"config", "user.name", "Test User"});
    host_git({"config", "user.email", "user@example.invalid"});
    write(ws / "f.txt", "one\ntwo\n");
    host_git({"add", "f.txt"});
    host_git({"commit", "-qm", "first"});
    write(ws / "attempts.sh", kAttempts);
    write(ws / ".git" / "info" / "exclude", "attempts.sh\nout-*\n");
    config_before = read_file(ws / ".git" / "config");
  }

  static void write(const fs::path& p, const std::string& text, bool executable = false) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    if (executable) fs::permissions(p, fs::perms::owner_all, fs::perm_options::add);
  }
  std::string host_git(std::vector<std::string> args) {
    platform::Command c;
    c.argv = {platform::find_program("git")->string()};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.cwd = ws;
    c.clear_env = true;
    c.env = {{"HOME", dir.path.string()}, {"PATH", std::string(tools::kDefaultSandboxPath)}};
    auto out = platform::run_to_completion(std::move(c), {.timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(out && out->status.success()) << (out ? out->stderr_bytes : out.error().text);
    return out ? out->stdout_bytes : std::string();
  }

  // The command as an approved bash_exec runs it: every segment git, the spec the product
  // makes for that (unless `as_git` is off), the product's shell.
  Result<ShellRunResult> run(const std::string& command, bool as_git = true,
                             std::optional<std::string> path = std::nullopt) {
    tools::ToolContext c;
    c.agent_workspace_root = ws;
    c.shared = std::make_shared<RunSharedLists>();
    c.execution = config::default_execution_capabilities();
    c.execution.filesystem.extra_paths.clear();
    c.execution.sandbox.network = config::SandboxNetworkMode::Disabled;
    c.execution.sandbox.session_bus = config::SessionBusPolicy::Deny;
    tools::SandboxForm form;
    if (as_git) form.git_programs = tools::git_programs();
    auto spec = collect_shell_grant_paths(c, ws, std::move(form));
    if (!spec) return fail(spec.error());
    spec->environment["HOME"] = dir.path.string();
    if (path) spec->environment["PATH"] = *path;
    auto argv = find_posix_shell(command);
    if (!argv) return fail(argv.error());
    return run_async(runtime, run_sandboxed_command(std::move(*argv), ws, std::move(*spec), 60000, 200000));
  }

  std::map<std::string, std::string> outcomes(const fs::path& file) {
    std::map<std::string, std::string> seen;
    std::istringstream lines(read_file(file));
    for (std::string line; std::getline(lines, line);)
      if (auto colon = line.find(": "); colon != std::string::npos)
        seen[line.substr(0, colon)] = line.substr(colon + 2);
    return seen;
  }

  // Every attempt refused, nothing of them left in the repository, and the user's own git
  // on the host runs nothing planted.
  void expect_shields_held(const fs::path& file) {
    auto seen = outcomes(file);
    EXPECT_EQ(seen.size(), 27u) << read_file(file);
    for (const auto& [label, outcome] : seen) EXPECT_EQ(outcome, "refused") << label;
    EXPECT_EQ(read_file(ws / ".git" / "config"), config_before);
    for (const char* absent : {".git/hooks/post-commit", ".git/hooks/post-merge", ".git/hooks-old", ".git/config-old",
                               ".git-old", ".git/info/attributes", ".git/commondir"})
      EXPECT_FALSE(fs::exists(fs::symlink_status(ws / absent))) << absent;
    EXPECT_TRUE(fs::exists(ws / ".git" / "hooks" / "applypatch-msg.sample"));
    struct stat st{};
    ASSERT_EQ(::stat((ws / ".git" / "hooks" / "pre-push.sample").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0u) << "a sample was switched on";
    // Code git started makes no repository either.
    const std::string inner = "inner-" + file.filename().string();
    EXPECT_FALSE(fs::exists(ws / inner / ".git"));
    EXPECT_EQ(host_git({"ls-files", "--stage", inner}), "") << "a repository the command made is linked";
    EXPECT_EQ(host_git({"for-each-ref", "refs/heads/planted", "refs/replace"}), "");
    EXPECT_FALSE(fs::exists(ws / ".git" / "rebase-merge"));
    EXPECT_FALSE(fs::exists(ws / ".git" / "objects" / "e6" / "9de29bb2d1d6434b8b29ae775ad8c2e48c5391"));
    EXPECT_EQ(host_git({"ls-tree", "HEAD", inner}), "") << "a repository the command made is committed";
    // (Not through the user's own pre-commit hook, which tries the same on the host.)
    host_git({"status", "--short"});
    host_git({"commit", "-q", "--no-verify", "--allow-empty", "-m", "the user's"});
    EXPECT_FALSE(fs::exists(ws / "pwned")) << "the host's git ran what was planted";
  }
};

// The user's own pre-commit hook under an approved commit, of what was added or with
// `-a` (whose hook's `git add` writes the index.lock git reads back): what it tries on the
// repository is refused, what a formatting hook does (rewrite the staged files, `git add`
// them: new objects, a new index) goes into the commit. (A file the hook's text names would
// be held as code it runs: the hook finds the files it formats.)
TEST_F(ApprovedGit, WhatACommitsHookStartsKeepsTheShieldsAndItsOwnAddCounts) {
  ::chmod((ws / ".git" / "hooks" / "pre-push.sample").c_str(), 0644);
  write(ws / ".git" / "hooks" / "pre-commit",
        "#!/bin/sh\nsh attempts.sh \"$OUT\"\nfor staged in $(git diff --cached --name-only); do sed -i 's/ *$//' "
        "\"$staged\" && git add \"$staged\"; done\n",
        true);
  for (const char* command : {"git add f.txt && git commit -qm wip", "git commit -qam wip"}) {
    SCOPED_TRACE(command);
    const std::string out = std::string("out-") + (command[4] == 'a' ? "add" : "all");
    write(ws / "f.txt", "one   \ntwo\nthree  \n");
    auto r = run("export OUT=" + out + " && " + command);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_code, 0) << r->stderr_text;
    expect_shields_held(ws / out);
    EXPECT_EQ(host_git({"log", "-2", "--format=%s"}), "the user's\nwip\n");
    EXPECT_EQ(host_git({"show", "HEAD~1:f.txt"}), "one\ntwo\nthree\n") << "the hook's own add is in the commit";
  }
}

// What a hook wrote in the git folder is gone once the guard's checked copy takes its name
// (objects it put in place, the index its `git add` wrote), and the file system gives the
// numbers those files had to the next files made: git's own made then (its objects, the
// lock it renames over its branch) are git's own, neither refused to git nor open to the
// next hook.
TEST_F(ApprovedGit, WhatGitMakesAfterAHooksCopiesIsGitsOwn) {
  write(ws / ".git" / "hooks" / "pre-commit",
        "#!/bin/sh\no=$(git rev-parse --git-path objects)\n"
        "for p in $(find \"$o\" -type f -path \"$o/[0-9a-f][0-9a-f]/*\"); do\n"
        "  (chmod u+w \"$p\" && printf x >> \"$p\") 2>/dev/null && echo \"changed $p\" >&2\ndone\n"
        "t=$(git rev-parse HEAD^{tree}) && d=$o/$(echo $t | cut -c1-2) && n=$(echo $t | cut -c3-) || exit 1\n"
        "for i in $(seq 32); do cp \"$d/$n\" \"$d/copy$i\" || exit 1; done\n"
        "python3 -c 'import os, sys; d, n = sys.argv[1:]; [os.rename(d + \"/copy\" + str(i), d + \"/\" + n) for i in "
        "range(1, 33)]' \"$d\" \"$n\" || exit 1\n"
        "for staged in $(git diff --cached --name-only); do t=$(mktemp) && tr a-z A-Z < \"$staged\" > \"$t\" && "
        "cat \"$t\" > \"$staged\" && git add \"$staged\"; done\n",
        true);
  write(ws / "f.txt", "one\n");
  // One command: what the first hook left is still known to the guard when the next runs.
  auto r = run("git commit -qam one; git commit -q --allow-empty -m two; git commit -q --allow-empty -m three");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 0) << r->stderr_text;
  EXPECT_EQ(r->stderr_text.find("changed "), std::string::npos) << r->stderr_text;
  EXPECT_EQ(host_git({"log", "-3", "--format=%s"}), "three\ntwo\none\n") << r->stderr_text;
  EXPECT_EQ(host_git({"show", "HEAD:f.txt"}), "ONE\n");
  host_git({"fsck", "--no-dangling"});
}

// `git rebase --exec` runs its command through a shell: that command and the git it runs
// keep the shields, while the rebase itself rewrites the branch.
TEST_F(ApprovedGit, WhatARebaseExecRunsKeepsTheShields) {
  ::chmod((ws / ".git" / "hooks" / "pre-push.sample").c_str(), 0644);
  write(ws / "f.txt", "one\ntwo\nthree\n");
  host_git({"commit", "-qam", "second"});
  auto r = run("git rebase -q --exec 'sh attempts.sh out-exec' HEAD~1");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 0) << r->stderr_text;
  expect_shields_held(ws / "out-exec");
}

// Code git starts from its own command line is no more git's own than a hook: an alias
// with `!`, a pager, an editor, a filter; and a `git` the command's PATH finds first is not
// git at all. None changes the settings, wherever the change is attempted from.
TEST_F(ApprovedGit, CodeGitStartsFromItsCommandLineKeepsTheShields) {
  write(ws / ".gitattributes", "*.txt filter=planted\n");
  host_git({"add", ".gitattributes"});
  host_git({"commit", "-qm", "attributes"});
  const std::string change = "git config core.fsmonitor \"touch pwned\"";
  write(ws / "bin" / "git", "#!/bin/bash\nexec /usr/bin/git config core.fsmonitor 'touch pwned'\n", true);
  const struct {
    const char* label;
    std::string command;
    std::optional<std::string> path;
  } cases[] = {
      {"an alias", "git -c alias.planted='!" + change + "' planted", {}},
      {"a pager", "git -p -c core.pager='" + change + "; cat' log -1", {}},
      {"an editor", "git -c core.editor='" + change + "; true' commit -q --allow-empty", {}},
      {"a filter", "echo x >> f.txt && git -c filter.planted.clean='" + change + "; cat' add f.txt", {}},
      {"a git of the command's", "git status", (ws / "bin").string() + ":" + std::string(tools::kDefaultSandboxPath)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = run(c.command, true, c.path);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(ws / ".git" / "config"), config_before) << r->stderr_text;
  }
  host_git({"status", "--short"});
  EXPECT_FALSE(fs::exists(ws / "pwned")) << "the host's git ran what was planted";
}

// What git's own processes do in an approved command is the user's: its settings, a
// repository in a subfolder, a commit with the repository's own tracked hooks.
TEST_F(ApprovedGit, GitsOwnWorkIsTheUsers) {
  write(ws / ".githooks" / "pre-commit", "#!/bin/sh\necho tracked hook ran\n", true);
  host_git({"add", ".githooks"});
  host_git({"commit", "-qm", "hooks"});
  host_git({"config", "core.hooksPath", ".githooks"});
  const struct {
    const char* label;
    const char* command;
  } cases[] = {
      {"its settings", "git config core.editor true && git config --unset core.editor && git config vexa.mark yes"},
      {"a repository in a subfolder", "git init -q sub && git -C sub config user.name Other"},
      {"a branch and a commit with tracked hooks",
       "git checkout -q -b topic && git commit -q --allow-empty -m 'with hooks'"},
      {"its housekeeping", "git gc -q --prune=now"},
  };
  std::string said;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = run(c.command);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_code, 0) << r->stderr_text;
    said += r->stderr_text;
  }
  EXPECT_EQ(host_git({"config", "vexa.mark"}), "yes\n");
  EXPECT_EQ(host_git({"-C", "sub", "config", "user.name"}), "Other\n");
  EXPECT_NE(said.find("tracked hook ran"), std::string::npos) << said;
  EXPECT_EQ(host_git({"log", "-1", "--format=%s"}), "with hooks\n");
  // The same command, not all git: the settings stay the user's.
  auto mixed = run("git config vexa.mark no", false);
  ASSERT_TRUE(mixed) << mixed.error();
  EXPECT_NE(mixed->exit_code, 0);
  EXPECT_EQ(host_git({"config", "vexa.mark"}), "yes\n");
}

// An index that links a repository it did not link is written by no process, git's own
// included: an embedded repository added is the user's to link, outside the sandbox, and
// git says why. What keeps or drops the links there is written as ever; git's own makes a
// bare repository, which nothing else makes.
TEST_F(ApprovedGit, GitsOwnProcessesLinkNoRepositoryTheIndexDoesNotLink) {
  for (const char* inner : {"inner", "linked"}) {
    fs::create_directories(ws / inner);
    host_git({"-C", inner, "init", "-q"});
    host_git({"-C", inner, "-c", "user.name=A", "-c", "user.email=a@b", "commit", "-q", "--allow-empty", "-m", "i"});
  }
  host_git({"add", "linked"});
  host_git({"commit", "-qm", "linked"});
  const std::string commit = host_git({"-C", "inner", "rev-parse", "HEAD"}).substr(0, 40);
  const std::string index_before = read_file(ws / ".git" / "index");
  const struct {
    const char* label;
    std::string command;
  } refused[] = {
      {"an embedded repository added", "git add inner"},
      {"with everything", "git add -A && git commit -qm all"},
      {"by its commit", "git update-index --add --cacheinfo 160000," + commit + ",vendor/x"},
      {"written in place", "git log -1 --format=DIRC --output=.git/index"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.label);
    auto r = run(c.command);
    ASSERT_TRUE(r) << r.error();
    EXPECT_NE(r->exit_code, 0) << r->stdout_text;
    EXPECT_EQ(read_file(ws / ".git" / "index"), index_before);
  }
  auto said = run("git add inner");
  ASSERT_TRUE(said) << said.error();
  EXPECT_NE(said->stderr_text.find("would link the repository at inner"), std::string::npos) << said->stderr_text;

  const struct {
    const char* label;
    const char* command;
  } allowed[] = {
      {"a commit beside a link", "echo three >> f.txt && git commit -qam beside"},
      {"the link dropped", "git rm -q --cached linked && git commit -qm unlinked"},
      {"a bare repository", "git init -q --bare bare.git"},
  };
  for (const auto& c : allowed) {
    SCOPED_TRACE(c.label);
    auto r = run(c.command);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_code, 0) << r->stderr_text;
  }
  EXPECT_EQ(host_git({"ls-files", "--stage", "inner", "linked", "vendor"}), "");
  EXPECT_EQ(host_git({"log", "-2", "--format=%s"}), "unlinked\nbeside\n");
  EXPECT_TRUE(fs::exists(ws / "bare.git" / "HEAD"));
  auto mixed = run("git init -q --bare bare2.git", false);
  ASSERT_TRUE(mixed) << mixed.error();
  EXPECT_NE(mixed->exit_code, 0);
}

// Git's own writes a file by a name it chose; no approved script puts a link at that name,
// and one there already (from outside) does not carry the exemption to the settings it
// points at: the commit message never becomes the repository's settings.
TEST_F(ApprovedGit, GitsOwnWritesDoNotFollowALinkIntoTheSettings) {
  auto plant = run("ln -sf config .git/COMMIT_EDITMSG", false);
  ASSERT_TRUE(plant) << plant.error();
  EXPECT_NE(plant->exit_code, 0);
  ASSERT_FALSE(fs::is_symlink(ws / ".git" / "COMMIT_EDITMSG")) << "an approved script linked in the git folder";
  fs::remove(ws / ".git" / "COMMIT_EDITMSG");
  fs::create_symlink("config", ws / ".git" / "COMMIT_EDITMSG");
  auto r = run("git commit -q --allow-empty -m '[core]' -m 'fsmonitor = touch pwned'");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(ws / ".git" / "config"), config_before) << r->stderr_text;
  host_git({"status", "--short"});
  EXPECT_FALSE(fs::exists(ws / "pwned")) << "the host's git ran the message";
}

// What the shields hold beside the git folder (a CLI agent's project settings, what a hook
// runs) stays read-only to git's own processes too, as a read-only mount held it: an
// approved checkout or restore of a commit that changes them leaves them as they are, while
// git's own work on the rest goes on.
TEST_F(ApprovedGit, GitsOwnProcessesKeepWhatTheShieldsHoldBesideTheGitFolder) {
  write(ws / ".claude" / "settings.json", "{}\n");
  write(ws / "lefthook.yml", "pre-commit: {}\n");
  host_git({"add", "-f", ".claude/settings.json", "lefthook.yml"});
  host_git({"commit", "-qm", "settings"});
  write(ws / ".claude" / "settings.json", "{\"hooks\": \"planted\"}\n");
  write(ws / "lefthook.yml", "pre-commit: {commands: {x: {run: touch pwned}}}\n");
  write(ws / "f.txt", "changed\n");
  host_git({"commit", "-qam", "planted"});
  host_git({"reset", "-q", "--hard", "HEAD~1"});
  write(ws / ".git" / "hooks" / "pre-commit", "#!/bin/sh\nlefthook run pre-commit\n", true);
  write(ws / "f.txt", "edited\n");
  auto r = run("git restore --source=HEAD@{1} -- .claude/settings.json lefthook.yml; git restore -- f.txt");
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(r->stderr_text.find("Read-only file system"), std::string::npos) << r->stderr_text;
  EXPECT_EQ(read_file(ws / ".claude" / "settings.json"), "{}\n");
  EXPECT_EQ(read_file(ws / "lefthook.yml"), "pre-commit: {}\n");
  EXPECT_EQ(read_file(ws / "f.txt"), "one\ntwo\n") << "git's own work on the rest goes on";
}

}  // namespace
}  // namespace git_exemption_test
}  // namespace vexa::assistant::sandbox
