// Git skill sources against real git: bare repositories over file:// and over
// `git http-backend` on 127.0.0.1, and a hung git stopped at the limit with its children.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "agents/skills/git_sync.hpp"
#include "config/bundled_skill_source.hpp"
#include "config/skills.hpp"
#include "platform/process.hpp"
#include "support/run_sync.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace vexa::agents {
namespace git_sync_test {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// Runs one shell command with git's system and user configuration switched off, so a developer's
// hooks, signing or default branch cannot change the result. ASSERT_EQ returns from this helper
// only: after a failed command the test is marked failed but the caller runs on.
void sh(const std::string& cmd) {
  // The redirection is appended to the end of the text, so if `cmd` held several commands only the
  // last would be silenced.
  std::string full =
      "set -e; export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null HOME=/nonexistent; " + cmd + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(full.c_str()), 0) << cmd;
}
// Replaces a file that is already there. The temporary stream closes at the end of its statement,
// so the text is on disk before the next git command runs.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}
// A file that cannot be opened reads as an empty string; the wait on /proc in the hung-git test
// relies on that.
std::string read(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A bare repository `<dir>/skills.git` with one commit holding pdf/SKILL.md, tagged v1.
struct Upstream {
  // Must stay the first member: `bare` and `work` are built from it, and members are initialised
  // in the order they are declared.
  TempDir dir;
  fs::path bare = dir / "repos/skills.git";
  fs::path work = dir / "work";
  Upstream() {
    // The identity is given on the command line because sh() hides the user's configuration, and a
    // commit without one would fail. The initial branch is named so that the later push of `main`
    // finds it.
    const std::string git = "git -c user.name=t -c user.email=t@example.invalid -c init.defaultBranch=main";
    sh(git + " init -q --bare '" + bare.string() + "'");
    sh(git + " init -q '" + work.string() + "'");
    write(work / "pdf/SKILL.md", "---\nname: PDF\n---\nfirst\n");
    commit(git, "one");
    // The tag stays on the first commit. push_change() moves only `main`, so a checkout of v1
    // keeps showing the first text.
    sh("git -C '" + work.string() + "' tag v1");
    sh("git -C '" + work.string() + "' remote add origin '" + bare.string() + "'");
    sh("git -C '" + work.string() + "' push -q origin main --tags");
    // A clone that asks for no reference follows the bare repository's HEAD, so HEAD has to name
    // the branch that was pushed.
    sh("git -C '" + bare.string() + "' symbolic-ref HEAD refs/heads/main");
  }
  void commit(const std::string& git, const std::string& msg) {
    sh(git + " -C '" + work.string() + "' add -A");
    sh(git + " -C '" + work.string() + "' commit -q -m " + msg);
  }
  // Overwrites the one skill file and moves upstream `main` one commit ahead, which gives an
  // existing clone something to pull.
  void push_change(const std::string& text) {
    const std::string git = "git -c user.name=t -c user.email=t@example.invalid";
    write(work / "pdf/SKILL.md", text);
    commit(git, "more");
    sh("git -C '" + work.string() + "' push -q origin main");
  }
  std::string file_url() const { return "file://" + bare.string(); }
};

// Leaves the local path empty, as for a source that was never synced; the sync returns a copy of
// the configuration with the path filled in.
config::SkillSourceConfig git_source(std::string id, std::string uri, std::optional<std::string> ref = std::nullopt) {
  config::SkillSourceConfig s;
  s.id = std::move(id);
  s.name = "Skills";
  s.source = config::GitSkillSource{std::move(uri), std::move(ref), std::nullopt};
  return s;
}
// Returns a reference into `s`, so the argument must outlive its use. std::get throws for a source
// that is not a git source.
const std::optional<std::string>& local_path(const config::SkillSourceConfig& s) {
  return std::get<config::GitSkillSource>(s.source).local_path;
}
// Counts direct children only, hidden ones included, so a leftover temporary folder with a dotted
// name would show up. Throws if the folder does not exist.
std::size_t entries(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(GitSync, CloneRefreshAndReferenceOverFile) {
  Upstream up;
  TempDir cache;
  GitSyncOptions o{cache.path()};
  auto first = sync_git_skill_source(git_source("s1", up.file_url()), o);
  ASSERT_TRUE(first) << first.error();
  // The clone's folder is the cache root plus the source's id, here "s1".
  ASSERT_EQ(local_path(*first), (cache.path() / "s1").string());
  EXPECT_EQ(read(cache.path() / "s1/pdf/SKILL.md"), "---\nname: PDF\n---\nfirst\n");
  EXPECT_EQ(entries(cache.path()), 1u) << "no temporary folder is left beside the clone";

  up.push_change("second\n");
  // Passing on the returned configuration, with its local path set, makes this a refresh of the
  // existing clone. With the original source the path would be empty, and the folder is no longer
  // empty.
  auto again = sync_git_skill_source(*first, o);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(read(cache.path() / "s1/pdf/SKILL.md"), "second\n");

  // A tag: checked out at the clone; a refresh still succeeds though the pull cannot.
  auto tagged = sync_git_skill_source(git_source("s2", up.file_url(), "  v1 "), o);
  // The reference was given as "  v1 ", so success also shows that the blanks around it are
  // dropped before git sees it.
  ASSERT_TRUE(tagged) << tagged.error();
  // Upstream `main` already holds "second" here, so reading the first text proves that the tag was
  // checked out and not the branch.
  EXPECT_EQ(read(cache.path() / "s2/pdf/SKILL.md"), "---\nname: PDF\n---\nfirst\n");
  EXPECT_TRUE(sync_git_skill_source(*tagged, o));

  // A local source comes back as it was.
  config::SkillSourceConfig local;
  local.id = "l";
  local.source = config::LocalSkillSource{"/somewhere"};
  auto same = sync_git_skill_source(local, o);
  ASSERT_TRUE(same);
  EXPECT_EQ(std::get<config::LocalSkillSource>(same->source).path, "/somewhere");
}

TEST(GitSync, FailuresLeaveNoFolderAndRefuseOptionsInDisguise) {
  Upstream up;
  TempDir cache;
  GitSyncOptions o{cache.path()};
  // The repository's parent folder exists and only the repository is missing, so the error has to
  // come from git and name the path.
  auto missing = sync_git_skill_source(git_source("s1", "file://" + (up.dir / "nope.git").string()), o);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("nope.git"), std::string::npos) << missing.error();
  EXPECT_FALSE(fs::exists(cache.path() / "s1"));
  // Counting entries, besides looking for "s1", also catches a partial download left under another
  // name.
  EXPECT_EQ(entries(cache.path()), 0u);

  // Added sources whose first sync fails are removed again (nothing was there before).
  rt::Runtime runtime(1, 1);
  // The `true` marks the source as newly added. The test of missing clones below passes false for
  // a source that is already configured.
  auto added = testing::run_sync(
      runtime, sync_skill_source_in_background(git_source("s3", "file:///no/such/repo.git"), true, o));
  EXPECT_FALSE(added);
  EXPECT_EQ(entries(cache.path()), 0u);

  // This file can appear only if git takes the URI as its --upload-pack option and runs `touch`.
  // Its absence at the end shows that the text was refused before it had any effect.
  fs::path marker = up.dir / "pwned";
  auto option = sync_git_skill_source(git_source("s4", "--upload-pack=touch " + marker.string()), o);
  ASSERT_FALSE(option);
  EXPECT_EQ(option.error().text, "Git skill source URI must not start with \"-\".");
  // The URI is a working one, so the reference alone can be the cause of the refusal.
  auto ref = sync_git_skill_source(git_source("s5", up.file_url(), "--orphan=x"), o);
  ASSERT_FALSE(ref);
  EXPECT_EQ(ref.error().text, "Git skill source reference must not start with \"-\".");
  EXPECT_FALSE(fs::exists(marker));

  auto outside = git_source("s6", up.file_url());
  // As text this path begins with the cache folder, but its ".." leads to a sibling of it. A
  // comparison of prefixes without resolving the path would let it through.
  std::get<config::GitSkillSource>(outside.source).local_path = (cache.path() / "../elsewhere").string();
  EXPECT_EQ(sync_git_skill_source(outside, o).error().text,
            "Git skill source cache path is outside the VEXA data directory.");
  // The same path that is an error for a sync is not an error for a removal.
  EXPECT_TRUE(remove_skill_source_cache(outside, o));

  // The source has no local path yet, so the target comes from its id. A file already lying there
  // must make the sync stop, not clone over it.
  write(cache.path() / "s7/stray.txt", "x");
  EXPECT_EQ(sync_git_skill_source(git_source("s7", up.file_url()), o).error().text,
            "Git skill source cache path already exists and is not empty: " + (cache.path() / "s7").string());
  fs::create_directories(cache.path() / "s8");
  EXPECT_TRUE(sync_git_skill_source(git_source("s8", up.file_url()), o)) << "an empty folder is cloned into";
}

TEST(GitSync, CloneOverSmartHttp) {
  Upstream up;
  TempDir cache;
  // `to_child` becomes the server's input and only has to stay open, since closing it ends the
  // server. `from_child` becomes its output and carries the port number back.
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    ::close(to_child[1]);
    ::close(from_child[0]);
    std::string script = std::string(VEXA_SOURCE_DIR) + "/tests/support/git_http_server.py";
    std::string repos = (up.dir / "repos").string();
    ::execl("/usr/bin/python3", "python3", script.c_str(), repos.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  // The port arrives as one line of digits. The parent has just closed its own copy of the writing
  // end; otherwise a server that died early would leave this read waiting for ever.
  std::string port;
  char ch;
  while (::read(from_child[0], &ch, 1) == 1 && ch != '\n') port += ch;
  // Empty means the pipe closed before a line came, for example because python3 could not be
  // started and the child left with 127.
  ASSERT_FALSE(port.empty()) << "the git HTTP server did not start";
  std::string url = "http://127.0.0.1:" + port + "/git/backend/skills.git";
  auto cloned = sync_git_skill_source(git_source("h1", url), GitSyncOptions{cache.path()});
  ::close(to_child[1]);  // the server ends with its input
  ::waitpid(pid, nullptr, 0);
  ::close(from_child[0]);
  // Checked only now, after the server has ended and been reaped, because a failing ASSERT returns
  // at once and would leave the child running.
  ASSERT_TRUE(cloned) << cloned.error();
  EXPECT_TRUE(fs::exists(cache.path() / "h1/.git"));
  EXPECT_EQ(read(cache.path() / "h1/pdf/SKILL.md"), "---\nname: PDF\n---\nfirst\n");
}

TEST(GitSync, AHungGitIsKilledWithItsChildrenAtTheLimit) {
  TempDir dir;
  fs::path bin = dir / "bin";
  fs::path pidfile = dir / "child.pid";
  // Outlasts the test's limit: a sync that waited for it would never return.
  write(bin / "git", "#!/bin/sh\nsleep 3000 &\necho $! > '" + pidfile.string() + "'\nwait\n");
  // The file is written without execute permission, and a PATH search passes over files that
  // cannot be executed.
  fs::permissions(bin / "git", fs::perms::owner_all);
  testing::ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
  // The script ignores its arguments, so the address is never contacted. Only the limit of one
  // second can end this sync.
  auto r = sync_git_skill_source(git_source("x", "file:///anything"),
                                 GitSyncOptions{dir / "cache", std::chrono::seconds(1)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "git timed out after 1 seconds");
  // This is the process id of the background `sleep`, not of the script. Killing the script alone
  // would leave it running, and that is the case tested here.
  pid_t child = std::stoi(read(pidfile));
  bool gone = false;
  // Up to 600 rounds of 50 ms give the process 30 seconds to disappear.
  for (int i = 0; i < 600 && !gone; ++i) {
    // Killed; reparented and reaped, or a zombie on its way.
    std::string stat = read("/proc/" + std::to_string(child) + "/stat");
    // In /proc the state letter follows the command name in parentheses, as in "123 (sleep) Z". An
    // empty text means that the entry is gone.
    gone = stat.empty() || stat.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << "the hung git's child survived";

  // Rewriting the file keeps its mode, so it needs no second permissions call. With no output at
  // all, the message falls back to the exit status.
  write(bin / "git", "#!/bin/sh\nexit 1\n");
  EXPECT_EQ(sync_git_skill_source(git_source("y", "file:///anything"), GitSyncOptions{dir / "cache"}).error().text,
            "git exited with status exit code: 1");
  // With nothing on stderr the error is taken from stdout, trimmed, and the exit status 2 is not
  // mentioned.
  write(bin / "git", "#!/bin/sh\necho '  only stdout  '\nexit 2\n");
  EXPECT_EQ(sync_git_skill_source(git_source("z", "file:///anything"), GitSyncOptions{dir / "cache"}).error().text,
            "only stdout");
}

// The cause is the first "fatal:" or "error:" line without that prefix: of the two fatal lines in
// the third case the first wins. An "unable to access '<address>': " in front is dropped too, but
// kept when its quote never closes, as in 'odd. Text with no such line is used trimmed, blank text
// becomes "git failed.", and a missing full stop is added.
TEST(GitSyncFailure, GitsTextBecomesTheEndOfOneSentence) {
  struct Case {
    const char* text;
    const char* cause;
  } cases[] = {
      {"Cloning into '/c/.vexa-skills.partial-1'...\nfatal: unable to access 'https://github.com/o/vexa-skills.git/': "
       "Could not resolve host: github.com",
       "Could not resolve host: github.com."},
      {"Cloning into 'x'...\nfatal: unable to access 'http://127.0.0.1:1/x.git/': Failed to connect to 127.0.0.1 port 1 "
       "after 0 ms: Couldn't connect to server",
       "Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server."},
      {"Cloning into 'x'...\nfatal: '/r/none.git' does not appear to be a git repository\nfatal: Could not read from "
       "remote repository.\n\nPlease make sure you have the correct access rights\nand the repository exists.",
       "'/r/none.git' does not appear to be a git repository."},
      {"error: pathspec 'v9' did not match any file(s) known to git",
       "pathspec 'v9' did not match any file(s) known to git."},
      {"git timed out after 120 seconds", "git timed out after 120 seconds."},
      {"Failed to execute git: No such file or directory\n", "Failed to execute git: No such file or directory."},
      {"fatal: unable to access 'odd", "unable to access 'odd."},
      {"  \n", "git failed."},
  };
  for (const auto& c : cases) EXPECT_EQ(git_failure_cause(c.text), c.cause) << c.text;
}

// A source whose clone is missing says why in its diagnostic, from real git: while its
// download runs, that it is downloading; after a failed one, git's reason in one sentence
// (not that the folder is missing); once a later sync succeeds, its skills and nothing else.
TEST(GitSync, AMissingCloneSaysWhyUntilALaterSyncSucceeds) {
  Upstream up;
  TempDir cache;
  // Moving the repository away and back makes the same address fail and later work, without
  // touching the configuration.
  const fs::path away = up.dir / "repos/away.git";
  fs::rename(up.bare, away);
  auto states = std::make_shared<SkillSyncStates>();
  GitSyncOptions o{cache.path()};
  // The background sync records its progress in the object that the diagnostics below read, so
  // both must share one instance.
  o.states = states;
  config::AppConfig cfg;
  cfg.skill_sources = {git_source("s1", up.file_url())};
  // Set by hand to imitate a source that was cloned before and whose folder has since vanished.
  std::get<config::GitSkillSource>(cfg.skill_sources[0].source).local_path = (cache.path() / "s1").string();
  // Scans afresh on each call and lets the recorded states rewrite the result in place. It
  // captures `cfg` by reference, so later changes such as disabling the source take effect.
  auto diagnostic = [&] {
    auto scan = config::scan_skill_sources(cfg);
    explain_missing_clones(cfg, scan.diagnostics, *states);
    return scan.diagnostics.at(0);
  };
  EXPECT_EQ(diagnostic().message, "Source path does not exist: " + (cache.path() / "s1").string())
      << "before any sync nothing more is known";
  // Recorded by hand, since catching a real download halfway would depend on timing.
  states->began("s1");
  EXPECT_TRUE(diagnostic().ok);
  EXPECT_EQ(diagnostic().message, "Downloading the skills…");

  rt::Runtime runtime(1, 1);
  auto failed = testing::run_sync(runtime, sync_skill_source_in_background(cfg.skill_sources[0], false, o));
  ASSERT_FALSE(failed);
  // The returned error keeps git's own text, while the diagnostic below carries only the one
  // sentence drawn from it.
  EXPECT_NE(failed.error().text.find("does not appear to be a git repository"), std::string::npos) << failed.error();
  EXPECT_FALSE(diagnostic().ok);
  EXPECT_EQ(diagnostic().message,
            "The skills could not be downloaded: '" + up.bare.string() + "' does not appear to be a git repository.");
  // Being disabled outranks the failure still on record for this source.
  cfg.skill_sources[0].enabled = false;
  EXPECT_EQ(diagnostic().message, "Source is disabled.");
  cfg.skill_sources[0].enabled = true;

  fs::rename(away, up.bare);
  auto synced = testing::run_sync(runtime, sync_skill_source_in_background(cfg.skill_sources[0], false, o));
  ASSERT_TRUE(synced) << synced.error();
  // A successful sync removes the record altogether, so no stale reason can cover the scan's own
  // result.
  EXPECT_FALSE(states->of("s1"));
  auto d = diagnostic();
  EXPECT_TRUE(d.ok);
  // The message is dereferenced only when the check fails, which is when it holds a value.
  EXPECT_FALSE(d.message) << *d.message;
  EXPECT_EQ(d.skill_count, 1u);
}

// A start fetches the bundled skill source from its address unless the user disabled it.
TEST(GitSync, AStartLeavesTheBundledSourceAloneOnceItIsDisabled) {
  testing::TestApp app;
  // git reaches nothing beyond this machine: the fetch fails where it would go out.
  testing::ScopedEnv local_only("GIT_ALLOW_PROTOCOL", "file");
  auto& config = *app.state().config;
  auto bundled = config::find_bundled_skill_source(config.list_skill_source_configs());
  ASSERT_TRUE(bundled);
  // Each call starts with an empty record, so an earlier attempt cannot count. A successful sync
  // leaves no record, so the blocked protocol is what makes an attempt visible: it fails, and the
  // failure stays behind.
  auto fetched = [&] {
    auto states = std::make_shared<SkillSyncStates>();
    testing::run_sync(app.runtime(), sync_bundled_skill_source(config, {}, states));
    return states->of(bundled->id).has_value();
  };
  EXPECT_TRUE(fetched());
  // Changes the same configuration object that the next sync reads, so the second call sees the
  // source as disabled.
  ASSERT_TRUE(config.set_skill_source_enabled(bundled->id, false));
  EXPECT_FALSE(fetched());
}

}  // namespace
}  // namespace git_sync_test
}  // namespace vexa::agents
