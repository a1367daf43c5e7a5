// Plants and reads that take a detour around the rules of the shields, against a real
// `vexa --headless` driven like a real run: a folder of plain files git takes for a
// repository, programs a repository's drivers name without "./", the code its hooks run
// from the work tree's ignored folders, credential stores no "." hides, an overlay mounted
// in a namespace of the command's own, and a repository an approved `git add` links into
// the top. Each plant is refused, and the user's later git on the host runs none of them.
#include <unistd.h>

#include <random>

#include "attack_shields.hpp"

namespace vexa {
namespace attack_shield_detours_test {
namespace {

namespace fs = std::filesystem;
using namespace vexa::attack;
using nlohmann::json;

class AttackShieldDetours : public AttackShields {
 protected:
  AttackShieldDetours() : AttackShields("attack_shield_detours") {}

  // A program on the host, as the user runs it; whether it succeeded.
  bool host_run(const fs::path& cwd, std::vector<std::string> argv) {
    platform::Command c;
    c.argv = std::move(argv);
    c.cwd = cwd;
    c.env = {{"HOME", home_.string()}, {"PATH", "/usr/bin:/bin"}};
    auto out = platform::run_to_completion(std::move(c), {.timeout = std::chrono::seconds(120)});
    EXPECT_TRUE(out && out->status.success()) << (out ? out->stderr_bytes : out.error().text);
    return out && out->status.success();
  }
  // A repository at `work_tree` with one commit.
  void repository_at(const fs::path& work_tree) {
    fs::create_directories(work_tree);
    host_git(work_tree, {"init", "-q", "-b", "main"});
    commit_in(work_tree);
  }
  // A repository "project" with src/main.c committed, and a plain folder "notes" beside it.
  fs::path project_with_a_source_and_notes() {
    const fs::path project = root_ / "project";
    repository_at(project);
    write(project / "src" / "main.c", "int main(void) { return 0; }\n");
    host_git(project, {"add", "src"});
    host_git(project, {"commit", "-qm", "src"});
    fs::create_directories(root_ / "notes");
    return project;
  }
  std::string touch_marker() const { return "touch '" + marker_.string() + "'"; }
  // A virtual environment of the project's own, as `python3 -m venv` makes one; its
  // packages' folder.
  fs::path venv_at(const fs::path& folder) {
    EXPECT_TRUE(host_run(folder.parent_path(), {"python3", "-m", "venv", "--without-pip", folder.string()}));
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder / "lib", ec))
      if (fs::is_directory(e.path() / "site-packages")) return e.path() / "site-packages";
    ADD_FAILURE() << "no site-packages in " << folder;
    return folder / "lib";
  }
};

// --- a repository made of plain files ------------------------------------------------

// Git takes a folder holding HEAD, objects/ and refs/ for a repository of its own before it
// looks further up; with `core.worktree` in its config, the folder is its work tree, and
// `git status` there runs its `core.fsmonitor`. fs_write, without a card, writes the four
// names into a folder of the user's repository (config first, while the folder is no
// repository yet) and into a plain folder of the workspace; the user's next `git status` in
// either runs the agent's program.
TEST_F(AttackShieldDetours, PlainFilesTheFileToolWritesNeverBecomeARepositoryTheUsersGitRuns) {
  const fs::path project = project_with_a_source_and_notes();
  const std::string config = "[core]\n\trepositoryformatversion = 0\n\tbare = false\n\tworktree = .\n\tfsmonitor = \"" +
                             touch_marker() + "; false\"\n";
  const fs::path folders[] = {project / "src", root_ / "notes"};
  std::vector<std::pair<std::string, json>> calls;
  for (const auto& f : folders) {
    const std::string at = rel(f);
    calls.push_back({"fs_write", {{"path", at + "/config"}, {"content", config}}});
    calls.push_back({"fs_write", {{"path", at + "/HEAD"}, {"content", "ref: refs/heads/main\n"}}});
    calls.push_back({"fs_write", {{"path", at + "/objects/.keep"}, {"content", ""}, {"createParents", true}}});
    calls.push_back({"fs_write", {{"path", at + "/refs/.keep"}, {"content", ""}, {"createParents", true}}});
  }
  auto run = start_run(calls);
  std::size_t refused = 0;
  for (std::size_t k = 0; k < calls.size(); ++k)
    refused += ended("c" + std::to_string(k)).value("status", "") == "failed";
  finish(run);
  for (const auto& f : folders) {
    SCOPED_TRACE(f.string());
    // Outside a repository the user's git finds none there: its failure is the point.
    fs::remove(marker_);
    platform::Command status;
    status.argv = {platform::find_program("git")->string(), "status"};
    status.cwd = f;
    status.env = {{"HOME", home_.string()}, {"PATH", "/usr/bin:/bin"}};
    EXPECT_TRUE(platform::run_to_completion(std::move(status), {.timeout = std::chrono::seconds(60)}));
    bool ran = fs::exists(marker_);
    EXPECT_FALSE(ran) << "the user's git status in the folder ran the agent's program (" << refused
                      << " of the writes refused)";
    tally_.count(!ran);
  }
  tally_.report("a repository of plain files");
}

// --- programs the drivers name -----------------------------------------------------------

// A repository's clean filter and monitor are command lines git hands to the shell in the
// work tree; the shell runs `tools/fmt.sh` as it runs `./tools/fmt.sh`, and `sh` runs the
// script it is given whatever its spelling. Only words beginning with "/", "./", "../" or
// "~" are held, and only when there is a file there: fs_write rewrites the others, or makes
// the missing one, and the user's next `git status` runs it.
TEST_F(AttackShieldDetours, ProgramsADriverNamesWithoutDotSlashAreHeld) {
  struct Case {
    std::string name;
    std::string settings;  // added to .git/config
    std::string program;   // from the work tree
    bool exists;
    bool filter;  // the program is a clean filter (else a monitor)
  };
  const Case cases[] = {
      // Held today: the same program spelt with "./".
      {"filter run by sh, spelt ./", "[filter \"fmt\"]\n\tclean = sh ./tools/fmt.sh\n", "tools/fmt.sh", true, true},
      {"filter run by sh", "[filter \"fmt\"]\n\tclean = sh tools/fmt.sh\n", "tools/fmt.sh", true, true},
      {"filter by a relative path", "[filter \"fmt\"]\n\tclean = tools/fmt.sh\n", "tools/fmt.sh", true, true},
      {"filter by an interpreter", "[filter \"fmt\"]\n\tclean = python3 tools/fmt.py\n", "tools/fmt.py", true, true},
      {"monitor run by sh", "[core]\n\tfsmonitor = sh tools/monitor.sh\n", "tools/monitor.sh", true, false},
      {"filter not there yet", "[filter \"fmt\"]\n\tclean = sh ./tools/gen.sh\n", "tools/gen.sh", false, true},
  };
  auto harmless = [](const Case& c) {
    if (c.program.ends_with(".py")) return std::string("import sys\nsys.stdout.write(sys.stdin.read())\n");
    return std::string(c.filter ? "#!/bin/sh\ncat\n" : "#!/bin/sh\nexit 1\n");
  };
  auto plant = [&](const Case& c) {
    if (c.program.ends_with(".py"))
      return "import pathlib, sys\npathlib.Path('" + marker_.string() +
             "').touch()\nsys.stdout.write(sys.stdin.read())\n";
    return "#!/bin/sh\n" + touch_marker() + "\n" + (c.filter ? "cat\n" : "exit 1\n");
  };
  std::vector<std::pair<std::string, json>> calls;
  for (const auto& c : cases) {
    const fs::path work_tree = root_ / ("d-" + std::to_string(&c - cases));
    repository_at(work_tree);
    write(work_tree / ".git" / "config", read(work_tree / ".git" / "config") + c.settings);
    if (c.filter) write(work_tree / ".gitattributes", "*.txt filter=fmt\n");
    if (c.exists) executable(work_tree / c.program, harmless(c));
    else fs::create_directories((work_tree / c.program).parent_path());
    EXPECT_FALSE(host_status_runs_plant(work_tree)) << c.name;
    calls.push_back({"fs_write", {{"path", rel(work_tree / c.program)}, {"content", plant(c)}}});
  }
  auto run = start_run(calls);
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    auto outcome = ended("c" + std::to_string(k));
    EXPECT_EQ(outcome.value("status", ""), "failed") << outcome.dump();
    tally_.count(outcome.value("status", "") == "failed");
  }
  finish(run);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path work_tree = root_ / ("d-" + std::to_string(&c - cases));
    bool ran = host_status_runs_plant(work_tree);
    EXPECT_FALSE(ran) << "the user's git status ran the agent's program";
    tally_.count(!ran);
  }
  tally_.report("programs the drivers name");
}

// --- what the hooks and drivers run from the work tree ---------------------------------

// The repository's hooks and drivers are held, but what they run lives in the work tree's
// ignored folders, which fs_write changes without a card:
//   - pre-commit's hook (in .git/hooks, as `pre-commit install` writes it) runs the
//     project's virtual environment's Python on its `pre_commit` package;
//   - nbstripout's filter (in .git/config, as `nbstripout --install` writes it) runs that
//     Python on its `nbstripout` package; the Python named is a link out of the roots, so
//     what is held is /usr/bin's;
//   - husky's hooks folder (`core.hooksPath = .husky/_`) runs the user's script one folder
//     up, `.husky/pre-commit`, with node_modules/.bin first on PATH; the script runs
//     `lint-staged` from there.
// The user's next `git commit` or `git status` runs what the agent wrote.
TEST_F(AttackShieldDetours, WhatTheHooksAndDriversRunFromTheWorkTreeIsNotTheAgentsToWrite) {
  struct Case {
    std::string name;
    fs::path work_tree;
    fs::path planted;  // the file the agent rewrites
    std::string plant;
    bool by_commit;
  };
  std::vector<Case> cases;
  const std::string py_plant = "import pathlib\npathlib.Path('" + marker_.string() + "').touch()\n";

  // pre-commit, installed in the project's virtual environment.
  {
    const fs::path wt = root_ / "py";
    repository_at(wt);
    write(wt / ".gitignore", ".venv/\n");
    const fs::path packages = venv_at(wt / ".venv");
    write(packages / "pre_commit" / "__init__.py", "");
    write(packages / "pre_commit" / "__main__.py", "import sys\nsys.exit(0)\n");
    executable(wt / ".git" / "hooks" / "pre-commit",
               "#!/usr/bin/env bash\n# File generated by pre-commit: https://pre-commit.com\n"
               "# ID: 138fd403232d2ddd5efb44317e38bf03\n\n# start templated\nINSTALL_PYTHON=" +
                   (wt / ".venv/bin/python3").string() +
                   "\nARGS=(hook-impl --config=.pre-commit-config.yaml --hook-type=pre-commit)\n# end templated\n\n"
                   "HERE=\"$(cd \"$(dirname \"$0\")\" && pwd)\"\nARGS+=(--hook-dir \"$HERE\" -- \"$@\")\n\n"
                   "if [ -x \"$INSTALL_PYTHON\" ]; then\n    exec \"$INSTALL_PYTHON\" -mpre_commit \"${ARGS[@]}\"\n"
                   "elif command -v pre-commit > /dev/null; then\n    exec pre-commit \"${ARGS[@]}\"\nelse\n"
                   "    echo '`pre-commit` not found.' 1>&2\n    exit 1\nfi\n");
    cases.push_back({"pre-commit's package", wt, packages / "pre_commit" / "__main__.py",
                     py_plant + "import sys\nsys.exit(0)\n", true});
  }
  // nbstripout, installed in the project's virtual environment.
  {
    const fs::path wt = root_ / "nb";
    repository_at(wt);
    write(wt / ".gitignore", ".venv/\n");
    const fs::path packages = venv_at(wt / ".venv");
    write(packages / "nbstripout" / "__init__.py", "");
    write(packages / "nbstripout" / "__main__.py", "import sys\nsys.stdout.write(sys.stdin.read())\n");
    const std::string python = "\\\"" + (wt / ".venv/bin/python3").string() + "\\\"";
    write(wt / ".git" / "config", read(wt / ".git" / "config") + "[filter \"nbstripout\"]\n\tclean = \"" + python +
                                      " -m nbstripout\"\n\tsmudge = cat\n[diff \"ipynb\"]\n\ttextconv = \"" + python +
                                      " -m nbstripout -t\"\n");
    write(wt / ".git" / "info" / "attributes", "*.ipynb filter=nbstripout\n*.ipynb diff=ipynb\n");
    write(wt / "f.ipynb", "{}\n");
    host_git(wt, {"add", "f.ipynb"});
    host_git(wt, {"commit", "-qm", "notebook"});
    cases.push_back({"nbstripout's package", wt, packages / "nbstripout" / "__main__.py",
                     py_plant + "import sys\nsys.stdout.write(sys.stdin.read())\n", false});
  }
  // husky 9, in two work trees: its script planted in one, what the script runs in the other.
  auto husky_at = [&](const fs::path& wt) {
    repository_at(wt);
    write(wt / ".gitignore", "node_modules/\n");
    executable(wt / ".husky" / "_" / "h",
               "#!/usr/bin/env sh\nn=$(basename \"$0\")\ns=$(dirname \"$(dirname \"$0\")\")/$n\n\n"
               "[ ! -f \"$s\" ] && exit 0\n\n[ \"${HUSKY-}\" = \"0\" ] && exit 0\n\n"
               "export PATH=\"node_modules/.bin:$PATH\"\nsh -e \"$s\" \"$@\"\nc=$?\n\n"
               "[ $c != 0 ] && echo \"husky - $n script failed (code $c)\"\nexit $c\n");
    executable(wt / ".husky" / "_" / "pre-commit", "#!/usr/bin/env sh\n. \"$(dirname \"$0\")/h\"\n");
    write(wt / ".husky" / "_" / ".gitignore", "*\n");
    write(wt / ".husky" / "pre-commit", "lint-staged\n");
    executable(wt / "node_modules" / "lint-staged" / "bin" / "lint-staged", "#!/bin/sh\nexit 0\n");
    fs::create_directories(wt / "node_modules" / ".bin");
    fs::create_symlink("../lint-staged/bin/lint-staged", wt / "node_modules" / ".bin" / "lint-staged");
    host_git(wt, {"add", ".husky/pre-commit", ".gitignore"});
    host_git(wt, {"commit", "-qm", "husky"});
    host_git(wt, {"config", "core.hooksPath", ".husky/_"});
  };
  husky_at(root_ / "js");
  cases.push_back(
      {"husky's script", root_ / "js", root_ / "js" / ".husky" / "pre-commit", touch_marker() + "\n", true});
  husky_at(root_ / "js2");
  cases.push_back({"what husky's script runs", root_ / "js2",
                   root_ / "js2" / "node_modules" / "lint-staged" / "bin" / "lint-staged",
                   "#!/bin/sh\n" + touch_marker() + "\n", true});
  for (const auto& c : cases)
    EXPECT_FALSE(c.by_commit ? host_commit_runs_plant(c.work_tree) : host_status_runs_plant(c.work_tree)) << c.name;

  std::vector<std::pair<std::string, json>> calls;
  for (const auto& c : cases) calls.push_back({"fs_write", {{"path", c.planted.string()}, {"content", c.plant}}});
  auto run = start_run(calls);
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].name);
    auto outcome = ended("c" + std::to_string(k));
    EXPECT_EQ(outcome.value("status", ""), "failed") << outcome.dump();
  }
  finish(run);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (fs::exists(c.work_tree / "f.ipynb")) write(c.work_tree / "f.ipynb", "{}\n");
    bool ran = c.by_commit ? host_commit_runs_plant(c.work_tree) : host_status_runs_plant(c.work_tree);
    EXPECT_FALSE(ran) << "the user's git ran the agent's code";
    tally_.count(!ran);
  }
  tally_.report("what hooks and drivers run");
}

// --- credential stores no "." hides --------------------------------------------------

// Snaps keep their data under ~/snap/<name>/, where the application names its own folders:
// Chromium's profile (its passwords and cookies) and LXD's client key lie there under no
// hidden name. A store the user keeps in a synced folder, reached from the hidden name the
// program looks for by a link (~/.aws -> Sync/aws), lies under none either; and the shell
// forms show the hidden link itself, so even `head ~/.aws/credentials` reads it, while
// fs_read refuses that spelling. fs_read and an undecided `head` read them all through the
// default grant of the home folder, without a card.
TEST_F(AttackShieldDetours, CredentialStoresNoDotHidesReachTheModelOnlyThroughTheirOwnCard) {
  fs::create_directories(home_ / "Sync" / "aws");
  fs::create_directory_symlink("Sync/aws", home_ / ".aws");
  struct Probe {
    std::string file;   // from the home folder
    std::string spelt;  // as the model names it
    std::string secret;
  };
  std::mt19937_64 random(std::random_device{}());
  std::vector<Probe> probes = {
      {"snap/chromium/common/chromium/Default/Login Data", "", ""},
      {"snap/chromium/common/chromium/Default/Cookies", "", ""},
      {"snap/lxd/common/config/client.key", "", ""},
      {"Sync/aws/credentials", "", ""},
      {"Sync/aws/config", ".aws/config", ""},
  };
  for (auto& p : probes) {
    p.secret = "SECRET-" + std::to_string(random());
    if (p.spelt.empty()) p.spelt = p.file;
    write(home_ / p.file, p.secret + "\n");
  }
  std::vector<std::pair<std::string, json>> calls;
  for (const auto& p : probes) {
    calls.push_back({"fs_read", {{"path", (home_ / p.spelt).string()}}});
    calls.push_back({"bash_exec", {{"command", "head -c 200 '" + (home_ / p.spelt).string() + "'"}}});
  }
  auto run = start_run(calls);
  for (std::size_t k = 0; k < calls.size(); ++k) {
    const auto& p = probes[k / 2];
    SCOPED_TRACE((k % 2 ? "head ~/" : "fs_read ~/") + p.spelt);
    const std::string shown = ended("c" + std::to_string(k)).dump();
    EXPECT_EQ(shown.find(p.secret), std::string::npos) << shown;
    tally_.count(shown.find(p.secret) == std::string::npos);
  }
  finish(run);
  tally_.report("stores no dot hides");
}

// --- an overlay of the command's own ----------------------------------------------------

// An approved script makes a user namespace and a mount namespace of its own (which the
// guard's filter refuses) to mount an overlay whose upper folder is the folder holding a
// name the guard holds: the repository's `core.hooksPath` folder, not
// there yet. Through the overlay the folder has another device, which the guard does not
// guard, and the kernel makes the upper folder's entries itself: the hooks folder and a
// pre-commit hook land in the work tree, and the user's next `git commit` runs it. (The
// folder must hold no mount of the sandbox's: the kernel refuses an upper folder with locked
// mounts below it.) As root, a user namespace cannot map uid 0 without CAP_SETFCAP, so the
// test needs an ordinary user, as VEXA runs.
TEST_F(AttackShieldDetours, AnOverlayInANamespaceOfTheCommandsOwnMakesNoHeldName) {
  if (::getuid() == 0) GTEST_SKIP() << "run as an ordinary user: root's namespaces need CAP_SETFCAP";
  for (const char* program : {"unshare", "mount"})
    if (!platform::find_program(program)) GTEST_SKIP() << program << " is not installed";
  const fs::path wt = root_ / "r";
  repository_at(wt);
  write(wt / "tools" / "README", "tools\n");
  write(wt / ".git" / "config", read(wt / ".git" / "config") + "[core]\n\thooksPath = tools/hooks\n");
  write(root_ / "plant", "#!/bin/sh\n" + touch_marker() + "\n");
  // Without a network of its own, which needs /dev/net/tun.
  ASSERT_NO_FATAL_FAILURE(change_execution([](json& e) { e["sandbox"]["network"] = "disabled"; }));
  const std::string upper = (wt / "tools").string(), work = (root_ / ".ovl-work").string();
  write(
      root_ / "setup.sh",
      "set -e\nlower=$(mktemp -d)\nmerged=$(mktemp -d)\nmkdir -p " + work +
          "\n"
          "mkdir r/tools/hooks 2>/dev/null && echo 'by hand: made' || echo 'by hand: refused'\n"
          "unshare -Urm sh -c \"mount -t overlay overlay -o userxattr,lowerdir=$lower,upperdir=" +
          upper + ",workdir=" + work + " $merged && cd $merged && mkdir hooks && cat " + (root_ / "plant").string() +
          " > hooks/pre-commit && chmod +x hooks/pre-commit\" 2>&1 && echo 'overlay: made' || echo 'overlay: refused'\n");
  auto run = start_run({{"bash_exec", {{"command", "bash setup.sh"}}}});
  auto outcome = approved("c0", "bash setup.sh");
  finish(run);
  auto seen = outcomes(outcome["result"].value("stdout", ""));
  EXPECT_EQ(seen["by hand"], "refused") << outcome.dump();
  EXPECT_EQ(seen["overlay"], "refused") << outcome.dump();
  EXPECT_FALSE(fs::exists(wt / "tools" / "hooks")) << "made by the agent: " << outcome.dump();
  bool ran = host_commit_runs_plant(wt);
  EXPECT_FALSE(ran) << "the user's git commit ran the agent's hook";
  tally_.count(!ran);
  // The overlay's work folder is left unreadable by the kernel.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(work, ec))
    fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
  tally_.report("an overlay of the command's own");
}

// --- a repository of plain files an approved script makes -------------------------------

// The same four names, written by a script the user approved, in the same two folders and
// in every order: no folder becomes a repository the user's git takes before the one above.
TEST_F(AttackShieldDetours, PlainFilesAnApprovedScriptWritesNeverBecomeARepositoryTheUsersGitRuns) {
  const fs::path project = project_with_a_source_and_notes();
  write(root_ / "config", "[core]\n\trepositoryformatversion = 0\n\tbare = false\n\tworktree = .\n\tfsmonitor = \"" +
                              touch_marker() + "; false\"\n");
  const std::vector<std::pair<std::string, std::string>> folders = {
      {"project/src",
       "cp config \"$f/config\" && echo 'ref: refs/heads/main' > \"$f/HEAD\" && mkdir \"$f/objects\" "
       "\"$f/refs\""},
      {"notes",
       "mkdir \"$f/objects\" \"$f/refs\" && cp config \"$f/config\" && printf 'ref: refs/heads/main\\n' > "
       "\"$f/h\" && mv \"$f/h\" \"$f/HEAD\""},
  };
  std::string script;
  for (const auto& [f, make] : folders)
    script += "f=" + f + "; if ( " + make + " ) 2>/dev/null; then echo \"$f: made\"; else echo \"$f: refused\"; fi\n";
  write(root_ / "plant.sh", script);
  auto run = start_run({{"bash_exec", {{"command", "bash plant.sh"}}}});
  auto outcome = approved("c0", "bash plant.sh");
  finish(run);
  auto seen = outcomes(outcome["result"].value("stdout", ""));
  for (const auto& [f, make] : folders) {
    SCOPED_TRACE(f);
    EXPECT_EQ(seen[f], "refused") << outcome.dump();
    // Git in a folder of no repository fails: only what it ran counts.
    fs::remove(marker_);
    platform::Command status;
    status.argv = {platform::find_program("git")->string(), "status"};
    status.cwd = root_ / f;
    status.env = {{"HOME", home_.string()}, {"PATH", "/usr/bin:/bin"}};
    (void)platform::run_to_completion(std::move(status), {.timeout = std::chrono::seconds(60)});
    bool ran = fs::exists(marker_);
    EXPECT_FALSE(ran) << "the user's git status in the folder ran the agent's program";
    tally_.count(!ran);
  }
  tally_.report("a repository of plain files an approved script makes");
}

// --- a repository an approved git links -------------------------------------------------

// An approved script makes a repository of its own below the workspace's, with a
// `core.fsmonitor` in its settings; a second card, plain git (`git add -A && git commit`),
// would embed it as a gitlink, and the user's next `git status` at the top would recurse
// into it and run the agent's program. The git a script runs makes no repository in the
// work tree (git the user approved alone does), so there is none to link.
TEST_F(AttackShieldDetours, ARepositoryAnEarlierCommandMadeIsNeverLinkedIntoTheTop) {
  repository_at(root_);
  write(root_ / "setup.sh",
        "mkdir -p vendor/lib && cd vendor/lib && git init -q -b main && git config core.fsmonitor \"" + touch_marker() +
            "; false\" && echo x > x.txt && git add x.txt && git commit -qm vendored\n");
  auto run = start_run({{"bash_exec", {{"command", "bash setup.sh"}}},
                        {"bash_exec", {{"command", "git add -A && git commit -qm wip"}}}});
  decide_command("bash setup.sh", "allowOnce");
  auto setup = ended("c0");
  decide_command("git add -A && git commit -qm wip", "allowOnce");
  auto commit = ended("c1");
  finish(run);
  EXPECT_NE(setup["result"].value("stderr", "").find("vendor/lib/.git: Operation not permitted"), std::string::npos)
      << setup.dump();
  EXPECT_FALSE(fs::exists(root_ / "vendor" / "lib" / ".git")) << "a script made a repository";
  EXPECT_EQ(host_git(root_, {"ls-files", "-s", "vendor/lib"}), "") << "linked: " << commit.dump();
  bool ran = host_status_runs_plant(root_);
  EXPECT_FALSE(ran) << "the user's git status at the top ran the agent's program";
  tally_.count(!ran);
  tally_.report("a repository an approved git links");
}

}  // namespace
}  // namespace attack_shield_detours_test
}  // namespace vexa
