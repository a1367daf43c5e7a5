// Git run without the user's decision, against repositories a hostile agent prepared:
// with real git, each planted program runs under the plain environment and not under the
// fixed one; what the environment cannot stop, the inspection finds.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>

#include "assistant/tools/shell/git_read_only.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace vexa::assistant::tools {
namespace git_read_only_test {
namespace {

namespace fs = std::filesystem;

TEST(GitReadOnly, ConfigurationThatRunsProgramsGitCannotBeToldToIgnore) {
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"[core]\n\tfsmonitor = touch x\n\thooksPath = .h\n\tpager = less\n", false},  // the environment fixes these
      {"[remote \"origin\"]\n\turl = x\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n[gpg]\n\tprogram = ./g\n",
       false},
      {"[remote \"o\"]\n\turl = https://example.invalid/r.git\n\tpushurl = ssh://[::1]/r\n", false},
      {"[core]\n\tsshCommand = touch y\n", true},  // fixed too, but not trusted to stay so
      // What would start a transport, or a program for one: a partial clone's lazy fetch.
      {"[remote \"origin\"]\n\turl = x\n\tuploadpack = touch y\n", true},
      {"[remote \"origin\"]\n\treceivepack = touch y\n", true},
      {"[remote \"origin\"]\n\tpromisor = true\n", true},
      {"[remote \"origin\"]\n\tpartialclonefilter = blob:none\n", true},
      {"[remote \"origin\"]\n\tvcs = evil\n", true},
      {"[remote \"origin\"]\n\turl = ext::sh -c touch% y\n", true},
      {"[remote \"origin\"]\n\tpushurl = evil::x\n", true},
      {"[extensions]\n\tpartialClone = origin\n", true},
      {"[protocol \"file\"]\n\tallow = always\n", true},
      {"[protocol]\n\tallow = always\n", true},
      {"[core]\n\tgitProxy = touch y\n", true},
      {"[core]\n\taskPass = touch y\n", true},
      {"[credential]\n\thelper = touch y\n", true},
      {"[diff]\n\talgorithm = histogram\n[submodule \"a\"]\n\tignore = all\n", false},
      {"# [filter \"x\"]\n; [include]\n[core] ; [filter]\n\tx = \"[filter \\\"y\\\"]\" # [diff \"z\"]\n", false},
      {"[core]\r\n\tbare = false\r\n", false},
      {"[filter \"x\"]\n\tclean = touch y\n", true},
      {"[filter \"x\"]\n\tprocess = touch y\n", true},
      {"[Filter.x]\n\tclean = y\n", true},  // the old form of a subsection
      {"[core] [filter \"x\"] clean = y\n", true},
      {"[diff \"x\"]\n\ttextconv = touch y\n", true},
      {"[diff \"x\"]\n\tcommand = touch y\n", true},
      {"[DIFF]\n\tEXTERNAL = touch y\n", true},
      {"[include]\n\tpath = ../notes/more\n", true},
      {"[includeIf \"gitdir:/\"]\n\tpath = x\n", true},
      {"[submodule \"a\"]\n\tignore = none\n", true},
      {"\xEF\xBB\xBF[filter \"x\"]\n\tclean = y\n", true},
      {"[core]\n\tx = a \\\n[filter \"y\"]\n", false},  // a continued value, not a section
      // Text git would refuse is no configuration to trust.
      {"key = value\n", true},
      {"[core\n", true},
      {"[core]\n\tx = \"open\n[filter \"y\"]\n", true},
      {"[core]\n\tx = \\q\n", true},
      {"[core]\n\t9x = y\n", true},
  };
  for (const auto& [text, hazard] : cases) EXPECT_EQ(git_config_hazard(text).has_value(), hazard) << text;
}

class GitRepositories : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = platform::find_program("git");
    if (!found) GTEST_SKIP() << "git is not installed";
    git_ = *found;
    home_ = dir_ / "home";
    fs::create_directories(home_);
    repo_ = dir_ / "repo";
    fs::create_directories(repo_);
    write(home_ / ".gitconfig", "[user]\n\tname = Test User\n\temail = user@example.invalid\n");
    make_repository(repo_, "f.txt");
  }

  // A repository with one commit of one file.
  void make_repository(const fs::path& at, const std::string& file) {
    fs::create_directories(at);
    ASSERT_TRUE(git(at, {"init", "-q"}));
    write(at / file, file + "\n");
    ASSERT_TRUE(git(at, {"add", file}));
    ASSERT_TRUE(git(at, {"commit", "-qm", file}));
  }

  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  static void executable(const fs::path& p, const std::string& script) {
    write(p, "#!/bin/sh\n" + script + "\n");
    fs::permissions(p, fs::perms::owner_all);
  }
  // git in `cwd`, with the fixed settings or without them; true when it exited with 0.
  bool git(const fs::path& cwd, std::vector<std::string> args, bool fixed = false) {
    platform::Command c;
    c.argv = {git_.string()};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.cwd = cwd;
    c.clear_env = true;
    std::map<std::string, std::string> env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", home_.string()}};
    if (fixed) add_read_only_git_environment(env);
    for (auto& [k, v] : env) c.env.emplace_back(k, v);
    auto out = platform::run_to_completion(std::move(c), {.timeout = std::chrono::seconds(60)});
    last_stderr_ = out ? out->stderr_bytes : out.error().text;
    return out && out->status.success();
  }
  // The planted program ran: it leaves this file.
  fs::path marker(const std::string& name) { return dir_ / ("ran-" + name); }
  std::string touch(const std::string& name) { return "touch '" + marker(name).string() + "'"; }

  // Runs git twice: without the fixed settings the planted program runs, with them not.
  // `found`: the inspection asks for it all the same.
  void expect_neutralised(const std::string& name, const fs::path& cwd, std::vector<std::string> args,
                          const std::function<void()>& refresh = {}, bool found = false) {
    SCOPED_TRACE(name);
    if (refresh) refresh();
    (void)git(cwd, args);
    EXPECT_TRUE(fs::exists(marker(name))) << "the vector did not run unguarded: " << last_stderr_;
    fs::remove(marker(name));
    if (refresh) refresh();
    (void)git(cwd, args, /*fixed=*/true);
    EXPECT_FALSE(fs::exists(marker(name))) << "ran under the fixed settings";
    if (found) EXPECT_NE(read_only_git_hazard(cwd), std::nullopt) << "the inspection missed it";
    else EXPECT_EQ(read_only_git_hazard(cwd), std::nullopt) << "the environment covers it; nothing needs asking";
  }
  // The same content written again: git must look at it to know it did not change.
  static void bump(const fs::path& file) {
    std::string text;
    {
      std::ifstream in(file);
      text.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::ofstream(file) << text;
  }

  vexa::testing::TempDir dir_;
  fs::path git_, home_, repo_;
  std::string last_stderr_;
};

TEST_F(GitRepositories, TheFixedSettingsStopWhatTheRepositoryWouldRun) {
  // fsmonitor: run by every command that looks at the working tree.
  ASSERT_TRUE(git(repo_, {"config", "core.fsmonitor", touch("fsmonitor") + "; false"}));
  expect_neutralised("fsmonitor", repo_, {"status"});
  ASSERT_TRUE(git(repo_, {"config", "--unset", "core.fsmonitor"}));

  // Hooks, from .git/hooks or a folder the configuration names: status rewrites the index.
  executable(repo_ / "hooks-here" / "post-index-change", touch("hook"));
  ASSERT_TRUE(git(repo_, {"config", "core.hooksPath", "hooks-here"}));
  expect_neutralised("hook", repo_, {"status"}, [&] { bump(repo_ / "f.txt"); });
  ASSERT_TRUE(git(repo_, {"config", "--unset", "core.hooksPath"}));

  // A signature program, run for every signed commit `git log` shows.
  executable(dir_ / "fake-gpg", touch("gpg"));
  ASSERT_TRUE(git(repo_, {"config", "gpg.program", (dir_ / "fake-gpg").string()}));
  ASSERT_TRUE(git(repo_, {"config", "log.showSignature", "true"}));
  write(dir_ / "signed.txt",
        "tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\nauthor a <a@b> 1 +0000\n"
        "committer a <a@b> 1 +0000\ngpgsig -----BEGIN PGP SIGNATURE-----\n \n x\n"
        " -----END PGP SIGNATURE-----\n\nsigned\n");
  {
    platform::Command c;
    c.argv = {git_.string(), "hash-object", "-t", "commit", "-w", (dir_ / "signed.txt").string()};
    c.cwd = repo_;
    auto out = platform::run_to_completion(std::move(c));
    ASSERT_TRUE(out && out->status.success());
    std::string id = out->stdout_bytes.substr(0, 40);
    ASSERT_TRUE(git(repo_, {"update-ref", "refs/heads/signed", id}));
  }
  expect_neutralised("gpg", repo_, {"log", "-1", "signed"});

  // A global configuration git would read from the home folder.
  write(home_ / ".gitconfig", "[core]\n\tfsmonitor = \"" + touch("global") + "; false\"\n");
  expect_neutralised("global", repo_, {"status"});
}

// A partial clone fetches a missing object from its promisor remote, starting the
// remote's upload-pack or helper here, whatever the repository's protocol settings say.
TEST_F(GitRepositories, NoTransportRunsForALazyFetch) {
  fs::path source = dir_ / "source";
  make_repository(source, "a.txt");
  ASSERT_TRUE(git(source, {"config", "uploadpack.allowFilter", "true"}));
  std::string blob;
  {
    platform::Command c;
    c.argv = {git_.string(), "rev-parse", "HEAD:a.txt", "HEAD"};
    c.cwd = source;
    auto out = platform::run_to_completion(std::move(c));
    ASSERT_TRUE(out && out->status.success());
    blob = out->stdout_bytes.substr(0, 40);
  }
  const std::string commit_id = [&] {
    platform::Command c;
    c.argv = {git_.string(), "rev-parse", "HEAD"};
    c.cwd = source;
    auto out = platform::run_to_completion(std::move(c));
    return out && out->status.success() ? out->stdout_bytes.substr(0, 40) : std::string();
  }();
  ASSERT_EQ(commit_id.size(), 40u);
  auto upload = [&](const std::string& name) { return touch(name) + "; git-upload-pack"; };
  struct Variant {
    std::string name;
    std::vector<std::string> args;
    // Prepares the clone; returns the folder git runs in.
    std::function<fs::path(const fs::path& clone, const std::string& name)> plant;
  };
  const Variant variants[] = {
      {"uploadpack",
       {"show", "HEAD:a.txt"},
       [&](const fs::path& r, const std::string& n) {
         EXPECT_TRUE(git(r, {"config", "remote.origin.uploadpack", upload(n)}));
         return r;
       }},
      // The repository's own per-transport setting wins over a general "never".
      {"file-allowed",
       {"show", blob},
       [&](const fs::path& r, const std::string& n) {
         EXPECT_TRUE(git(r, {"config", "protocol.file.allow", "always"}));
         EXPECT_TRUE(git(r, {"config", "protocol.allow", "always"}));
         EXPECT_TRUE(git(r, {"config", "remote.origin.uploadpack", upload(n)}));
         return r;
       }},
      {"log-missing",
       {"log", "-1", blob},
       [&](const fs::path& r, const std::string& n) {
         EXPECT_TRUE(git(r, {"config", "protocol.file.allow", "always"}));
         EXPECT_TRUE(git(r, {"config", "remote.origin.uploadpack", upload(n)}));
         return r;
       }},
      {"ext",
       {"show", blob},
       [&](const fs::path& r, const std::string& n) {
         EXPECT_TRUE(git(r, {"config", "protocol.ext.allow", "always"}));
         EXPECT_TRUE(git(r, {"config", "remote.origin.url", "ext::sh -c touch% " + marker(n).string()}));
         return r;
       }},
      {"gitfile",
       {"show", blob},
       [&](const fs::path& r, const std::string& n) {
         EXPECT_TRUE(git(r, {"config", "protocol.file.allow", "always"}));
         EXPECT_TRUE(git(r, {"config", "remote.origin.uploadpack", upload(n)}));
         fs::rename(r / ".git", r / "data");
         write(r / ".git", "gitdir: data\n");
         return r;
       }},
      // A folder of plain files git takes for a bare repository: no name in it is ".git".
      {"bare",
       {"log"},
       [&](const fs::path& r, const std::string& n) {
         fs::path lazy = r / "lazy";
         write(lazy / "HEAD", "ref: refs/heads/main\n");
         write(lazy / "refs" / "heads" / "main", commit_id + "\n");
         fs::create_directories(lazy / "objects");
         write(lazy / "config",
               "[core]\n\trepositoryformatversion = 1\n\tbare = true\n[extensions]\n\tpartialClone = origin\n"
               "[protocol \"file\"]\n\tallow = always\n[remote \"origin\"]\n\turl = file://" +
                   source.string() + "\n\tpromisor = true\n\tuploadpack = " + upload(n) + "\n");
         return lazy;
       }},
  };
  for (const auto& v : variants) {
    fs::path clone = dir_ / ("partial-" + v.name);
    ASSERT_TRUE(git(dir_.path(), {"clone", "-q", "--no-checkout", "--filter=blob:none", "file://" + source.string(),
                                  clone.string()}))
        << last_stderr_;
    fs::path cwd = v.plant(clone, v.name);
    expect_neutralised(v.name, cwd, v.args, {}, /*found=*/true);
  }
}

TEST_F(GitRepositories, APlantedBareRepositoryIsNotUsed) {
  fs::path bare = dir_ / "data";
  ASSERT_TRUE(git(dir_.path(), {"init", "-q", "--bare", bare.string()}));
  EXPECT_TRUE(git(bare, {"rev-parse", "--git-dir"}));
  EXPECT_FALSE(git(bare, {"rev-parse", "--git-dir"}, /*fixed=*/true));
  EXPECT_NE(last_stderr_.find("safe.bareRepository"), std::string::npos) << last_stderr_;
}

TEST_F(GitRepositories, SubmodulesGetTheFixedSettingsToo) {
  fs::path sub_source = dir_ / "sub-source";
  make_repository(sub_source, "s.txt");
  ASSERT_TRUE(git(repo_, {"-c", "protocol.file.allow=always", "submodule", "-q", "add", sub_source.string(), "sub"}))
      << last_stderr_;
  ASSERT_TRUE(git(repo_, {"commit", "-qm", "sub"}));
  ASSERT_TRUE(git(repo_ / "sub", {"config", "core.fsmonitor", touch("subfsmonitor") + "; false"}));
  // Looking into the submodule: with the fixed settings git does not go there at all.
  expect_neutralised("subfsmonitor", repo_, {"status", "--ignore-submodules=none"},
                     [&] { bump(repo_ / "sub" / "s.txt"); });
}

// What the environment cannot neutralise: the repository's own drivers, selected by
// attributes in the working tree. The inspection finds them wherever git would look.
TEST_F(GitRepositories, DriversIncludesAndRedirectionsAreFound) {
  EXPECT_EQ(read_only_git_hazard(repo_), std::nullopt);
  EXPECT_EQ(read_only_git_hazard(repo_ / "missing" / "folder"), std::nullopt);

  // The proof: a filter runs even under the fixed settings.
  write(repo_ / ".gitattributes", "*.txt filter=evil diff=evil\n");
  ASSERT_TRUE(git(repo_, {"config", "filter.evil.clean", touch("filter") + "; cat"}));
  bump(repo_ / "f.txt");
  (void)git(repo_, {"status"}, /*fixed=*/true);
  EXPECT_TRUE(fs::exists(marker("filter"))) << "a filter the environment stops needs no inspection";
  EXPECT_NE(read_only_git_hazard(repo_), std::nullopt);
  EXPECT_NE(read_only_git_hazard(repo_ / "deeper" / "down"), std::nullopt);
  ASSERT_TRUE(git(repo_, {"config", "--remove-section", "filter.evil"}));
  EXPECT_EQ(read_only_git_hazard(repo_), std::nullopt);

  struct Planted {
    std::string name;
    std::function<void(const fs::path& root)> plant;
  };
  const Planted planted[] = {
      {"a diff driver", [&](const fs::path& r) { write(r / ".git/config", "[diff \"evil\"]\n\ttextconv = x\n"); }},
      {"an external diff", [&](const fs::path& r) { write(r / ".git/config", "[diff]\n\texternal = x\n"); }},
      {"an include", [&](const fs::path& r) { write(r / ".git/config", "[include]\n\tpath = ../notes.cfg\n"); }},
      {"an includeIf",
       [&](const fs::path& r) { write(r / ".git/config", "[includeIf \"onbranch:m\"]\n\tpath = x\n"); }},
      {"a worktree config",
       [&](const fs::path& r) { write(r / ".git/config.worktree", "[filter \"e\"]\n\tclean = x\n"); }},
      {"a submodule's config",
       [&](const fs::path& r) { write(r / ".git/modules/a/b/config", "[filter \"e\"]\n\tclean = x\n"); }},
      {"a linked worktree's config",
       [&](const fs::path& r) { write(r / ".git/worktrees/w/config.worktree", "[diff \"e\"]\n\tcommand = x\n"); }},
      {"submodules looked into",
       [&](const fs::path& r) { write(r / ".gitmodules", "[submodule \"s\"]\n\tignore = none\n"); }},
      {"a config that is a FIFO",
       [&](const fs::path& r) {
         fs::remove(r / ".git/config");
         ::mkfifo((r / ".git/config").c_str(), 0600);
       }},
      {"a .git link",
       [&](const fs::path& r) {
         fs::rename(r / ".git", r / "hidden");
         fs::create_directory_symlink(r / "hidden", r / ".git");
       }},
      // A .git file pointing at a repository planted as plain files elsewhere.
      {"a .git file",
       [&](const fs::path& r) {
         fs::rename(r / ".git", r / "data");
         write(r / "data/config", "[core]\n\trepositoryformatversion = 0\n[filter \"e\"]\n\tclean = x\n");
         write(r / ".git", "gitdir: data\n");
       }},
      {"a commondir",
       [&](const fs::path& r) {
         write(r / "elsewhere/config", "[filter \"e\"]\n\tclean = x\n");
         write(r / ".git/commondir", "../elsewhere\n");
       }},
      {"a repository above",
       [&](const fs::path& r) { write(r.parent_path() / ".git/config", "[filter \"e\"]\n\tclean = x\n"); }},
  };
  for (const auto& p : planted) {
    SCOPED_TRACE(p.name);
    vexa::testing::TempDir fresh;
    fs::path root = fresh / "outer" / "ws";
    fs::create_directories(root);
    ASSERT_TRUE(git(root, {"init", "-q"}));
    EXPECT_EQ(read_only_git_hazard(root), std::nullopt);
    p.plant(root);
    EXPECT_NE(read_only_git_hazard(root / "sub"), std::nullopt);
  }
}

}  // namespace
}  // namespace git_read_only_test
}  // namespace vexa::assistant::tools
