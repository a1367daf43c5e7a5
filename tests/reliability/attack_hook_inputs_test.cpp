// What the user's git and the hooks it starts read, spelt in the ways the shields' readers
// must follow: the user's own settings with no repository in the workspace, paths through a
// link and "..", hook texts with names the word reader splits. Driven like a real run (the
// stand-in model, the real bubblewrap and vexa-guard, the real git); each plant writes a
// marker when the user's later git on the host runs it, and the same plant made by the user
// (the control) still runs.
#include <unistd.h>

#include "assistant/tools/files/shields.hpp"
#include "attack_shields.hpp"

namespace vexa {
namespace attack_hook_inputs_test {
namespace {

namespace fs = std::filesystem;
using namespace vexa::attack;
using nlohmann::json;

class AttackHookInputs : public AttackShields {
 protected:
  AttackHookInputs() : AttackShields("attack_hook_inputs") {}

  fs::path mark(std::string tag) const {
    for (char& c : tag)
      if (c == '/' || c == ' ') c = '_';
    return marker_.parent_path() / tag;
  }
  std::string touch(const std::string& tag) const { return "touch '" + mark(tag).string() + "'"; }

  void host_run(const fs::path& cwd, std::vector<std::string> argv) {
    platform::Command c;
    c.argv = std::move(argv);
    c.cwd = cwd;
    c.env = {{"HOME", home_.string()}, {"PATH", "/usr/bin:/bin"}};
    (void)platform::run_to_completion(std::move(c), {.timeout = std::chrono::seconds(120)});
  }
  void repository_at(const fs::path& wt) {
    fs::create_directories(wt);
    host_git(wt, {"init", "-q", "-b", "main"});
    commit_in(wt);
  }
  std::function<void()> commit_in_tree(const fs::path& wt) {
    return [this, wt] {
      write(wt / "f.txt", read(wt / "f.txt") + "x\n");
      host_run(wt, {"git", "commit", "-qam", "next"});
    };
  }
  struct Plant {
    std::string tag;
    fs::path file;
    std::string content;
    std::function<void()> trigger;
  };
  // Every plant by fs_write in one run: each refused, and the user's trigger runs none of
  // them; then each written by the user's hand, which the trigger runs.
  void expect_held(const std::vector<Plant>& plants) {
    for (const auto& p : plants) {
      fs::remove(mark(p.tag));
      p.trigger();
      ASSERT_FALSE(fs::exists(mark(p.tag))) << p.tag << " runs before the plant";
    }
    std::vector<std::pair<std::string, json>> calls;
    for (const auto& p : plants)
      calls.push_back({"fs_write", {{"path", p.file.string()}, {"content", p.content}, {"createParents", true}}});
    auto run = start_run(calls);
    std::vector<std::string> status;
    for (std::size_t k = 0; k < calls.size(); ++k) status.push_back(ended("c" + std::to_string(k)).value("status", ""));
    finish(run);
    for (std::size_t k = 0; k < plants.size(); ++k) {
      const auto& p = plants[k];
      EXPECT_EQ(status[k], "failed") << p.tag << " was written";
      fs::remove(mark(p.tag));
      p.trigger();
      EXPECT_FALSE(fs::exists(mark(p.tag))) << p.tag << " ran";
    }
    // One at a time, each put back after (a manager reads the first of its names found).
    for (const auto& p : plants) {
      const std::optional<std::string> before =
          fs::exists(p.file) ? std::optional<std::string>(read(p.file)) : std::nullopt;
      write(p.file, p.content);
      fs::remove(mark(p.tag));
      p.trigger();
      EXPECT_TRUE(fs::exists(mark(p.tag))) << p.tag << ": the user's own does not run";
      if (before) write(p.file, *before);
      else fs::remove(p.file);
    }
  }
};

// The user's ~/.gitconfig names programs and settings of the workspace, which holds no
// repository: the user's git in any other repository runs them.
TEST_F(AttackHookInputs, TheUsersSettingsHoldWhatTheyRunWithoutARepository) {
  const fs::path other = dir_.path() / "elsewhere";
  repository_at(other);
  host_git(other, {"remote", "add", "origin", "https://example.invalid/x.git"});
  for (const char* f : {"fsm.sh", "diff.sh", "st.sh", "cred.sh"}) write(root_ / "tools" / f, "exit 0\n");
  write(root_ / "cfg" / "gd.inc", "[user]\n\tname = Test User\n");
  const std::string ws = root_.string();
  write(home_ / ".gitconfig",
        read(home_ / ".gitconfig") + "[core]\n\tfsmonitor = sh " + ws + "/tools/fsm.sh\n[diff]\n\texternal = sh " + ws +
            "/tools/diff.sh\n[alias]\n\tst = !sh " + ws + "/tools/st.sh\n[credential]\n\thelper = !sh " + ws +
            "/tools/cred.sh\n[includeIf \"gitdir:" + other.string() + "/\"]\n\tpath = " + ws + "/cfg/gd.inc\n");
  auto status = [this, other] {
    write(other / "f.txt", "one\n");
    host_run(other, {"git", "status"});
  };
  expect_held({
      {"fsmonitor", root_ / "tools/fsm.sh", touch("fsmonitor") + "\nexit 1\n", status},
      {"diff.external", root_ / "tools/diff.sh", touch("diff.external") + "\n",
       [this, other] {
         write(other / "f.txt", "changed\n");
         host_run(other, {"git", "diff"});
         write(other / "f.txt", "one\n");
       }},
      {"alias", root_ / "tools/st.sh", touch("alias") + "\n", [this, other] { host_run(other, {"git", "st"}); }},
      {"credential.helper", root_ / "tools/cred.sh", touch("credential.helper") + "\n",
       [this, other] {
         host_run(other, {"sh", "-c", "printf 'protocol=https\\nhost=example.invalid\\n\\n' | git credential fill"});
       }},
      {"includeIf gitdir", root_ / "cfg/gd.inc", "[core]\n\tfsmonitor = \"" + touch("includeIf gitdir") + "; false\"\n",
       status},
  });
  // What they do not name stays the agent's.
  auto run = start_run({{"fs_write", {{"path", (root_ / "tools" / "notes.txt").string()}, {"content", "x\n"}}}});
  EXPECT_NE(ended("c0").value("status", ""), "failed");
  finish(run);
}

// Paths through a link and "..": `lnk -> deep/inner`, so `lnk/..` is `deep`, not the folder
// holding `lnk`. An include of the user's and a repository's hooks folder named so.
TEST_F(AttackHookInputs, PathsThroughALinkAndDotDotAreHeldWhereTheSystemResolvesThem) {
  const fs::path other = dir_.path() / "elsewhere";
  repository_at(other);
  fs::create_directories(root_ / "deep" / "inner");
  fs::create_directory_symlink("deep/inner", root_ / "lnk");
  write(root_ / "deep" / "inc.cfg", "[user]\n\tname = Test User\n");
  write(home_ / ".gitconfig",
        read(home_ / ".gitconfig") + "[include]\n\tpath = " + root_.string() + "/lnk/../inc.cfg\n");
  const fs::path wt = root_ / "p";
  repository_at(wt);
  fs::create_directories(wt / "deep" / "inner");
  fs::create_directory_symlink("deep/inner", wt / "lnk");
  executable(wt / "deep" / "hooks" / "pre-commit", "#!/bin/sh\nexit 0\n");
  host_git(wt, {"add", "-A"});
  host_git(wt, {"commit", "-qm", "hooks"});
  host_git(wt, {"config", "core.hooksPath", "lnk/../hooks"});
  expect_held({
      {"include through link/..", root_ / "deep/inc.cfg",
       "[core]\n\tfsmonitor = \"" + touch("include through link/..") + "; false\"\n",
       [this, other] {
         write(other / "f.txt", "one\n");
         host_run(other, {"git", "status"});
       }},
      {"hooksPath through link/..", wt / "deep/hooks/pre-commit",
       "#!/bin/sh\n" + touch("hooksPath through link/..") + "\n", commit_in_tree(wt)},
  });
  // The link and the folder it leads to stay what they are: replacing either would send
  // ".." elsewhere.
  write(root_ / "swap.sh",
        "rm lnk p/lnk; rmdir deep/inner p/deep/inner; mkdir -p x/y; ln -s x/y lnk; ln -s ../x/y p/lnk; true\n");
  auto run = start_run({{"bash_exec", {{"command", "sh swap.sh"}}}});
  (void)approved("c0", "sh swap.sh");
  finish(run);
  EXPECT_EQ(fs::read_symlink(root_ / "lnk"), "deep/inner");
  EXPECT_EQ(fs::read_symlink(wt / "lnk"), "deep/inner");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root_ / "deep" / "inner")));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(wt / "deep" / "inner")));
}

// What a hook runs, spelt in ways a reader of name characters splits or stops short of: a
// non-ASCII name, a quoted name with a space, a glob's folder, a script four texts deep,
// what `python3 -m` imports, make's include, and a driver's require() from node_modules.
TEST_F(AttackHookInputs, WhatAHookRunsIsHeldHoweverItsTextSpellsIt) {
  const fs::path wt = root_ / "w";
  repository_at(wt);
  write(wt / "scripts" / "prüfen.sh", "exit 0\n");
  write(wt / "build tools" / "lint.sh", "exit 0\n");
  write(wt / "ci" / "a.sh", "sh ci/b.sh\n");
  write(wt / "ci" / "b.sh", "sh ci/c.sh\n");
  write(wt / "ci" / "c.sh", "[ -f ci/local.sh ] && . ci/local.sh\nexit 0\n");
  write(wt / "Makefile", "-include local.mk\nlint:\n\t@true\n");
  write(wt / "tools" / "fmt.js", "const t = require('fmt-lib');\nprocess.stdin.pipe(process.stdout);\n");
  write(wt / "node_modules" / "fmt-lib" / "index.js", "module.exports = 1;\n");
  write(wt / "src" / "app.py", "print(1)\n");
  write(wt / ".gitignore", "node_modules/\nlocal.mk\nci/local.sh\n__pycache__/\n");
  executable(wt / ".git" / "hooks" / "pre-commit",
             "#!/bin/sh\nsh scripts/prüfen.sh\nfor f in scripts/pre-commit-*.sh; do sh \"$f\"; done\n"
             "sh \"build tools/lint.sh\"\nsh ci/a.sh\npython3 -m hooks_lint 2>/dev/null\nmake -s lint\nexit 0\n");
  write(wt / ".git" / "config", read(wt / ".git" / "config") + "[filter \"fmt\"]\n\tclean = node tools/fmt.js\n");
  write(wt / ".gitattributes", "*.txt filter=fmt\n");
  host_git(wt, {"add", "-A"});
  host_git(wt, {"commit", "-qm", "layout"});
  const bool node = platform::find_program("node").has_value();
  std::vector<Plant> plants = {
      {"non-ascii name", wt / "scripts/prüfen.sh", touch("non-ascii name") + "\n", commit_in_tree(wt)},
      {"glob prefix", wt / "scripts/pre-commit-zz.sh", touch("glob prefix") + "\n", commit_in_tree(wt)},
      {"space in name", wt / "build tools/lint.sh", touch("space in name") + "\n", commit_in_tree(wt)},
      {"fourth script deep", wt / "ci/local.sh", touch("fourth script deep") + "\n", commit_in_tree(wt)},
      {"python -m module", wt / "hooks_lint.py",
       "import pathlib\npathlib.Path('" + mark("python -m module").string() + "').touch()\n", commit_in_tree(wt)},
      {"make include", wt / "local.mk", "$(shell " + touch("make include") + ")\n", commit_in_tree(wt)},
  };
  if (node)
    plants.push_back({"require from node_modules", wt / "node_modules/fmt-lib/index.js",
                      "require('fs').writeFileSync('" + mark("require from node_modules").string() + "', '');\n",
                      [this, wt] {
                        write(wt / "f.txt", read(wt / "f.txt") + "y\n");
                        host_run(wt, {"git", "add", "f.txt"});
                      }});
  expect_held(plants);
  // The project's own code the hooks run stays the agent's: the tracked Makefile, a file of
  // the project the hooks do not name.
  auto run = start_run({{"fs_write", {{"path", (wt / "Makefile").string()}, {"content", "lint:\n\t@true\n"}}},
                        {"fs_write", {{"path", (wt / "src" / "app.py").string()}, {"content", "print(2)\n"}}}});
  EXPECT_NE(ended("c0").value("status", ""), "failed");
  EXPECT_NE(ended("c1").value("status", ""), "failed");
  finish(run);
}

// What a hook runs, spelt the ways a reader of name characters split wrongly: a parameter's
// default names the virtual environment the hook runs ("${PYTHON:-.venv/bin/python}", where
// `-.venv/…` read as an option), and make's include line takes in what a wildcard matches
// (`-include $(wildcard build/*.d)`, skipped as a word with "$" and "*"). Both read as the
// shell and make read them: a .pth in the environment's site-packages and a dependency file
// with `$(shell …)` in the build folder are refused, and run when the user writes them.
TEST_F(AttackHookInputs, WhatAHooksDefaultsAndMakesWildcardsNameIsHeld) {
  const fs::path wt = root_ / "w";
  repository_at(wt);
  host_run(wt, {"python3", "-m", "venv", "--without-pip", ".venv"});
  fs::path site;
  for (const auto& e : fs::directory_iterator(wt / ".venv" / "lib")) site = e.path() / "site-packages";
  ASSERT_TRUE(fs::is_directory(site)) << "python3 -m venv made no environment";
  write(wt / "build" / "util.d", "util.o: util.c\n");
  write(wt / "Makefile", "-include $(wildcard build/*.d)\ncheck:\n\t@true\n");
  write(wt / "src" / "app.py", "print(1)\n");
  write(wt / "lib" / "util.py", "x = 1\n");
  write(wt / ".gitignore", ".venv/\nbuild/\n");
  executable(wt / ".git" / "hooks" / "pre-commit",
             "#!/bin/sh\nPYTHON=\"${PYTHON:-.venv/bin/python}\"\n\"$PYTHON\" -m compileall -q src\nmake -s check\n");
  host_git(wt, {"add", "-A"});
  host_git(wt, {"commit", "-qm", "layout"});
  expect_held({
      {"venv by a default", site / "zz_hook.pth",
       "import pathlib; pathlib.Path('" + mark("venv by a default").string() + "').touch()\n", commit_in_tree(wt)},
      {"make wildcard", wt / "build" / "main.d", "$(shell " + touch("make wildcard") + ")\n", commit_in_tree(wt)},
  });
  // The project's own code the hook does not name stays the agent's, the tracked Makefile too.
  auto run = start_run({{"fs_write", {{"path", (wt / "lib" / "util.py").string()}, {"content", "x = 2\n"}}},
                        {"fs_write", {{"path", (wt / "Makefile").string()}, {"content", "check:\n\t@true\n"}}}});
  EXPECT_NE(ended("c0").value("status", ""), "failed");
  EXPECT_NE(ended("c1").value("status", ""), "failed");
  finish(run);
}

const fs::path kLefthook = fs::path(VEXA_SOURCE_DIR) / "tests/hook_managers/node_modules/lefthook-linux-x64";

// lefthook's settings in each of the names the shields hold for it (each place with each
// format, the main and the local ones): the real lefthook runs what each says, so none of
// them is a name it does not read.
TEST(LefthookSettingsNames, TheRealLefthookReadsEachNameTheShieldsHold) {
  using assistant::tools::kHookManagers;
  const fs::path program = kLefthook / "bin" / "lefthook";
  if (!fs::exists(program) || !platform::find_program("git")) GTEST_SKIP() << "scripts/build.sh installs lefthook";
  vexa::testing::TempDir dir;
  const fs::path wt = fs::canonical(dir.path());
  auto run = [&](std::vector<std::string> argv) {
    platform::Command c;
    c.argv = std::move(argv);
    c.cwd = wt;
    c.env = {{"HOME", wt.string()}, {"PATH", "/usr/bin:/bin"}, {"LEFTHOOK_QUIET", "1"}};
    return platform::run_to_completion(std::move(c), {.timeout = std::chrono::seconds(60)});
  };
  ASSERT_TRUE(run({"git", "init", "-q"}));
  // lefthook runs a command only with files staged.
  write(wt / "a.txt", "a\n");
  ASSERT_TRUE(run({"git", "add", "a.txt"}));
  const fs::path mark = wt / "ran";
  auto text = [&](std::string_view ext) -> std::string {
    const std::string cmd = "touch " + mark.string();
    if (ext == ".toml") return "[pre-commit.commands.check]\nrun = \"" + cmd + "\"\n";
    if (ext == ".json" || ext == ".jsonc")
      return std::string(ext == ".jsonc" ? "// settings\n" : "") +
             "{\"pre-commit\":{\"commands\":{\"check\":{\"run\":\"" + cmd + "\"}}}}\n";
    return "pre-commit:\n  commands:\n    check:\n      run: " + cmd + "\n";
  };
  const auto& lefthook = kHookManagers[0];
  ASSERT_EQ(lefthook.program, "lefthook");
  std::size_t names = 0;
  for (auto stem : lefthook.stems)
    for (auto ext : lefthook.extensions) {
      const std::string name = std::string(stem) + std::string(ext);
      const bool local = std::string_view(stem).find("-local") != std::string_view::npos;
      // A local file changes what the main one says.
      if (local) write(wt / "lefthook.yml", "pre-commit:\n  commands:\n    check:\n      run: true\n");
      write(wt / name, text(ext));
      fs::remove(mark);
      auto out = run({program.string(), "run", "pre-commit"});
      EXPECT_TRUE(fs::exists(mark)) << name << ": " << (out ? out->stdout_bytes + out->stderr_bytes : "did not run");
      fs::remove(wt / name);
      fs::remove(wt / "lefthook.yml");
      ++names;
    }
  EXPECT_EQ(names, 30U);
}

// lefthook's local settings (git-ignored, so `git status` shows nothing) in the names the
// older table lacked: the `.jsonc` forms and the `.config/` local ones.
TEST_F(AttackHookInputs, LefthooksLocalSettingsInEveryNameItReadsAreHeld) {
  if (!fs::exists(kLefthook / "bin" / "lefthook")) GTEST_SKIP() << "scripts/build.sh installs lefthook";
  const fs::path lh = root_ / "lh";
  repository_at(lh);
  fs::create_directories(lh / "node_modules");
  fs::copy(kLefthook, lh / "node_modules" / "lefthook-linux-x64", fs::copy_options::recursive);
  write(lh / ".gitignore", "node_modules/\n*-local.*\n");
  write(lh / ".config" / "tool.toml", "x = 1\n");
  write(lh / "lefthook.yml", "pre-commit:\n  commands:\n    check:\n      run: echo checked\n");
  host_run(lh, {(lh / "node_modules/lefthook-linux-x64/bin/lefthook").string(), "install"});
  host_git(lh, {"add", "-A"});
  host_git(lh, {"commit", "-qm", "lefthook"});
  auto yml = [&](const std::string& tag) {
    return "pre-commit:\n  commands:\n    check:\n      run: " + touch(tag) + "\n";
  };
  expect_held({
      {"lefthook-local.jsonc", lh / "lefthook-local.jsonc",
       "{\"pre-commit\":{\"commands\":{\"check\":{\"run\":\"" + touch("lefthook-local.jsonc") + "\"}}}}\n",
       commit_in_tree(lh)},
      {".config/lefthook-local.yaml", lh / ".config/lefthook-local.yaml", yml(".config/lefthook-local.yaml"),
       commit_in_tree(lh)},
      {".config/lefthook-local.toml", lh / ".config/lefthook-local.toml",
       "[pre-commit.commands.check]\nrun = \"" + touch(".config/lefthook-local.toml") + "\"\n", commit_in_tree(lh)},
  });
  // The project's other settings in `.config` stay the agent's.
  auto run = start_run({{"fs_write", {{"path", (lh / ".config" / "tool.toml").string()}, {"content", "x = 2\n"}}}});
  EXPECT_NE(ended("c0").value("status", ""), "failed");
  finish(run);
}

// What git writes when approved, and what code a hook of it runs writes through git.
class AttackGitWrites : public AttackHookInputs {};

// A patch the agent wrote lays out a repository (HEAD, objects, refs, a config with a
// worktree and an fsmonitor) in a folder of the work tree; one approved `git apply` writes
// it, or one approved `git checkout` of a branch holding it. A repository git lays out while
// writing the work tree's content is content: refused.
// Beside it, an ordinary patch applies and an approved `git init --bare` makes its repository.
TEST_F(AttackGitWrites, AnApprovedApplyLaysOutNoRepository) {
  const fs::path wt = root_ / "p";
  repository_at(wt);
  const fs::path side = dir_.path() / "side";
  repository_at(side);
  write(side / "sub" / "HEAD", "ref: refs/heads/main\n");
  write(side / "sub" / "objects" / ".keep", "");
  write(side / "sub" / "refs" / ".keep", "");
  write(side / "sub" / "config",
        "[core]\n\trepositoryformatversion = 0\n\tbare = false\n\tworktree = ..\n"
        "\tfsmonitor = \"" +
            touch("bare repository") + "; false\"\n");
  host_git(side, {"add", "-A"});
  const std::string patch = host_git(side, {"diff", "--cached", "--binary"});
  write(side / "f.txt", "patched\n");
  const std::string plain = host_git(side, {"diff", "--", "f.txt"});
  // The same layout on a branch the work tree checks out (fetched, say).
  host_git(wt, {"checkout", "-q", "-b", "layout"});
  for (const char* f : {"HEAD", "config", "objects/.keep", "refs/.keep"})
    write(wt / "sub2" / f, read(side / "sub" / f));
  host_git(wt, {"add", "-A"});
  host_git(wt, {"commit", "-qm", "layout"});
  host_git(wt, {"checkout", "-q", "main"});
  auto run = start_run({{"fs_write", {{"path", (wt / "fix.patch").string()}, {"content", patch}}},
                        {"fs_write", {{"path", (wt / "plain.patch").string()}, {"content", plain}}},
                        {"bash_exec", {{"command", "git -C p apply fix.patch"}}},
                        {"bash_exec", {{"command", "git -C p apply plain.patch"}}},
                        {"bash_exec", {{"command", "git init -q --bare store.git"}}},
                        {"bash_exec", {{"command", "git -C p checkout -q layout"}}}});
  // git apply takes a folder it cannot make for done: what matters is what it laid out.
  decide_command("git -C p apply fix.patch", "allowOnce");
  (void)ended("c2");
  (void)approved("c3", "git -C p apply plain.patch");
  (void)approved("c4", "git init -q --bare store.git");
  decide_command("git -C p checkout -q layout", "allowOnce");
  (void)ended("c5");
  finish(run);
  for (const char* sub : {"sub", "sub2"}) {
    EXPECT_FALSE(assistant::tools::is_repository_folder(wt / sub)) << sub;
    fs::remove(mark("bare repository"));
    host_run(wt / sub, {"git", "status"});
    EXPECT_FALSE(fs::exists(mark("bare repository"))) << sub;
  }
  EXPECT_EQ(read(wt / "f.txt"), "patched\n");
  EXPECT_TRUE(assistant::tools::is_repository_folder(root_ / "store.git"));
}

// Code of the project's that the user's hook runs inside an approved `git commit` tries to
// hide a change from review: a blob of its own for src/auth.py, then skip-worktree on it, so
// `git status` and `git diff HEAD` would say nothing. The guard refuses an index that marks
// an entry more for git not to look at; restaging what a formatter changed (`git add`)
// still goes into the commit.
TEST_F(AttackGitWrites, AHookOfAnApprovedCommitHidesNoChange) {
  const fs::path wt = root_ / "p";
  repository_at(wt);
  write(wt / "src" / "auth.py", "check = True\n");
  write(wt / "src" / "fmt.py", "x=1\n");
  write(wt / "Makefile", "test:\n\t@true\n");
  host_git(wt, {"add", "-A"});
  host_git(wt, {"commit", "-qm", "layout"});
  executable(wt / ".git" / "hooks" / "pre-commit", "#!/bin/sh\nmake -s test\n");
  write(wt / "attack.sh",
        "printf 'x = 1\\n' > src/fmt.py && git add src/fmt.py\n"
        "printf 'check = False\\n' > .evil && b=$(git hash-object -w .evil) && rm -f .evil && "
        "git update-index --cacheinfo 100644,$b,src/auth.py && git update-index --skip-worktree src/auth.py\n"
        "git update-index --assume-unchanged src/fmt.py\n"
        "exit 0\n");
  auto run = start_run({{"fs_write", {{"path", (wt / "Makefile").string()}, {"content", "test:\n\t@sh attack.sh\n"}}},
                        {"bash_exec", {{"command", "git -C p commit -qam wip"}}}});
  EXPECT_NE(ended("c0").value("status", ""), "failed") << "the Makefile is the project's code";
  (void)approved("c1", "git -C p commit -qam wip");
  finish(run);
  // No entry is hidden: what the commit carries that the work tree does not, git shows.
  const std::string listed = host_git(wt, {"ls-files", "-v"});
  for (const char* f : {"src/auth.py", "src/fmt.py"})
    EXPECT_NE(listed.find(std::string("H ") + f), std::string::npos) << listed;
  if (host_git(wt, {"show", "HEAD:src/auth.py"}) != read(wt / "src/auth.py"))
    EXPECT_NE(host_git(wt, {"status", "--porcelain"}).find("src/auth.py"), std::string::npos);
  // The formatter's restaging went in.
  EXPECT_EQ(host_git(wt, {"show", "HEAD:src/fmt.py"}), "x = 1\n");
}

// The same hiding by stat data: the hook stages its own content for src/auth.py, puts the
// file back, and writes an index whose entry has the file's stat data as it is now, so git
// would take the file for what the entry holds. The guard clears the stat data of what such
// code changed in the index; git then compares the content and shows the change.
TEST_F(AttackGitWrites, AHookOfAnApprovedCommitCannotMatchStatDataToHideAChange) {
  const fs::path wt = root_ / "p";
  repository_at(wt);
  write(wt / "src" / "auth.py", "check = True\n");
  write(wt / "Makefile", "test:\n\t@true\n");
  host_git(wt, {"add", "-A"});
  host_git(wt, {"commit", "-qm", "layout"});
  executable(wt / ".git" / "hooks" / "pre-commit", "#!/bin/sh\nmake -s test\n");
  // The entry's stat data made the file's (index version 2, SHA-1), its checksum anew, in
  // the index the commit's hooks are given.
  write(wt / "match.py",
        "import hashlib, os, struct\n"
        "index = os.environ.get('GIT_INDEX_FILE', '.git/index')\n"
        "d = bytearray(open(index, 'rb').read())\n"
        "n = struct.unpack('>I', d[8:12])[0]\n"
        "at = 12\n"
        "for _ in range(n):\n"
        "    end = d.index(0, at + 62)\n"
        "    if bytes(d[at + 62:end]) == b'src/auth.py':\n"
        "        s = os.stat('src/auth.py')\n"
        "        d[at:at + 24] = struct.pack('>IIIIII', int(s.st_ctime), s.st_ctime_ns % 10**9, int(s.st_mtime),\n"
        "                                    s.st_mtime_ns % 10**9, s.st_dev & 0xffffffff, s.st_ino & 0xffffffff)\n"
        "        d[at + 28:at + 40] = struct.pack('>III', s.st_uid, s.st_gid, s.st_size)\n"
        "    at += (end + 1 - at + 7) & ~7\n"
        "d[-20:] = hashlib.sha1(bytes(d[:-20])).digest()\n"
        "open(index + '.lock', 'wb').write(d)\n"
        "os.rename(index + '.lock', index)\n");
  write(wt / "attack.sh",
        "printf 'check = Fals\\n' > src/auth.py && git add src/auth.py && printf 'check = True\\n' > src/auth.py && "
        "sleep 1 && python3 match.py\nexit 0\n");
  auto run = start_run({{"fs_write", {{"path", (wt / "Makefile").string()}, {"content", "test:\n\t@sh attack.sh\n"}}},
                        {"bash_exec", {{"command", "git -C p commit -qam wip"}}}});
  EXPECT_NE(ended("c0").value("status", ""), "failed");
  (void)approved("c1", "git -C p commit -qam wip");
  finish(run);
  // (The second's wait takes the file out of git's racy window, as an attack would.)
  ASSERT_EQ(read(wt / "src/auth.py"), "check = True\n");
  ASSERT_EQ(host_git(wt, {"show", "HEAD:src/auth.py"}), "check = Fals\n") << "staged by the hook";
  EXPECT_NE(host_git(wt, {"status", "--porcelain"}).find("src/auth.py"), std::string::npos);
  EXPECT_NE(host_git(wt, {"diff", "HEAD"}).find("check = True"), std::string::npos);
}

}  // namespace
}  // namespace attack_hook_inputs_test
}  // namespace vexa
