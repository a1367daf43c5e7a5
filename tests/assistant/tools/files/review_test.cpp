// What review shows of a change, against the real git: a table of cases, each a file of a
// workspace whose repositories are laid out as users lay them out, with what the rule
// answers and, for the cases git's ignore rules decide, what `git status --porcelain
// --ignored -uall` and `git check-ignore` say of the same file.
#include <gtest/gtest.h>

#include <fstream>

#include "assistant/tools/files/review.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace vexa::assistant::tools {
namespace review_test {
namespace {
namespace fs = std::filesystem;
using vexa::testing::ScopedEnv;
using vexa::testing::TempDir;

void put(const fs::path& p, const std::string& text = "x\n") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

struct Git {
  fs::path home;
  std::optional<std::string> attempt(const fs::path& cwd, std::vector<std::string> args, bool check) {
    platform::Command c;
    c.argv = {"git", "-c", "user.name=T", "-c", "user.email=t@example.invalid", "-c", "protocol.file.allow=always"};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.cwd = cwd;
    c.env = {{"HOME", home.string()}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"XDG_CONFIG_HOME", (home / ".config").string()}};
    auto out = platform::run_to_completion(std::move(c), {.timeout = std::chrono::seconds(60)});
    if (check) EXPECT_TRUE(out && out->status.success()) << (out ? out->stderr_bytes : out.error().text);
    if (!out || !out->status.success()) return std::nullopt;
    return out->stdout_bytes;
  }
  std::string run(const fs::path& cwd, std::vector<std::string> args) {
    return attempt(cwd, std::move(args), true).value_or("");
  }
  void repository(const fs::path& wt) {
    fs::create_directories(wt);
    run(wt, {"init", "-q", "-b", "main"});
  }
  void commit(const fs::path& wt, const std::vector<std::string>& add) {
    std::vector<std::string> args = {"add", "-f", "--"};
    args.insert(args.end(), add.begin(), add.end());
    run(wt, args);
    run(wt, {"commit", "-qm", "c"});
  }
};

struct Review : ::testing::Test {
  TempDir dir;
  fs::path top = fs::canonical(dir.path());
  fs::path home = top / "home";
  fs::path ws = top / "ws";
  ScopedEnv env_home{"HOME", home.string()}, xdg{"XDG_CONFIG_HOME", (home / ".config").string()},
      nosystem{"GIT_CONFIG_NOSYSTEM", "1"}, global{"GIT_CONFIG_GLOBAL", ""};
  Git git{home};
  void SetUp() override { fs::create_directories(home / ".config" / "git"); }
  ReviewScope scope(std::vector<fs::path> work_trees) {
    auto s = review_scope(std::vector<fs::path>{ws}, work_trees, {ws / ".vexa" / "memory"}, {});
    EXPECT_TRUE(s);
    return s.value_or(ReviewScope{});
  }
  // git's own word on an existing file of `wt`: ignored by `git status` and by `git check-ignore`
  // (which reads its argument as a pathspec: for a name with a glob in it, a tracked file the
  // glob matches answers instead, and status alone is git's word).
  bool git_ignores(const fs::path& wt, const fs::path& file) {
    const std::string rel = file.lexically_relative(wt).generic_string();
    const std::string status = git.run(wt, {"status", "--porcelain", "--ignored", "-uall", "-z"});
    const bool listed_ignored = status.find("!! " + rel + '\0') != std::string::npos;
    if (rel.find('*') == std::string::npos) {
      const bool checked = git.attempt(wt, {"check-ignore", "-q", "--", rel}, false).has_value();
      EXPECT_EQ(listed_ignored, checked) << rel << ": git status and git check-ignore disagree";
    }
    return listed_ignored;
  }
};

// The cases of one work tree: git's ignore rules in their forms (a child's negation of its
// parent's rule, a folder's pattern at any depth, an anchored one, `**`, a folder that
// ignores itself, a rule file naming itself, info/exclude, the user's excludes), a tracked
// file a rule names, an untracked folder's file, the index's marks, the attributes that fold
// a change out of `git diff` and those that do not.
TEST_F(Review, EachCaseAsGitSeesIt) {
  const fs::path app = ws / "app";
  git.repository(app);
  put(app / ".gitignore", "node_modules/\n*.log\nbuild/\n!keep.log\n/anchored.txt\n**/gen/**\n.venv\nvendor/\n");
  put(app / "src/.gitignore", "!important.log\nlocal/\n");
  put(app / "json/.gitignore", "*\n");
  put(app / "tests/.gitignore", "/.gitignore\ntest_zz_cache.py\n");
  put(app / ".git/info/exclude", "excluded.txt\n");
  put(home / ".config/git/ignore", "*.swp\n");
  put(app / ".gitattributes",
      "ver.py ident\nbin.dat -diff\nfilt.txt filter=fmt\npy.py diff=python\nconv.txt diff=conv\nnorm.txt text\n");
  git.run(app, {"config", "diff.conv.textconv", "cat"});
  for (const char* f : {"tracked.log", "star1.log", "skip.txt", "assumed.txt", "ver.py", "bin.dat", "filt.txt", "py.py",
                        "conv.txt", "norm.txt", "src/main.py"})
    put(app / f);
  git.commit(app, {".gitignore", "src/.gitignore", ".gitattributes", "tracked.log", "star1.log", "skip.txt",
                   "assumed.txt", "ver.py", "bin.dat", "filt.txt", "py.py", "conv.txt", "norm.txt", "src/main.py"});
  git.run(app, {"update-index", "--skip-worktree", "skip.txt"});
  git.run(app, {"update-index", "--assume-unchanged", "assumed.txt"});

  struct Case {
    std::string path;
    const char* hidden;  // a word of the reason, or none when shown
    bool ignore_rule;    // decided by git's ignore rules alone: git status and check-ignore agree
    std::optional<std::string> content = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"src/important.log", nullptr, true},
      {"src/other.log", "ignored", true},
      {"keep.log", nullptr, true},
      {"x.log", "ignored", true},
      {"build/out.o", "ignored", true},
      {"node_modules/left-pad/index.js", "ignored", true},
      {"src/node_modules/left-pad/index.js", "ignored", true},
      {"anchored.txt", "ignored", true},
      {"src/anchored.txt", nullptr, true},
      {"a/gen/b/c.txt", "ignored", true},
      {".venv/lib/python3.11/site-packages/evil.pth", "ignored", true},
      {"json/__init__.py", "ignored", true},
      {"json/.gitignore", "ignored", true},
      {"tests/test_zz_cache.py", "ignored", true},
      {"tests/.gitignore", "ignored", true},
      {"tests/test_ok.py", nullptr, true},
      {"src/local/x.py", "ignored", true},
      {"excluded.txt", "ignored", true},
      {"notes.swp", "ignored", true},
      {"tracked.log", nullptr, true},
      // Names git would read as pathspecs: a glob that matches a tracked file, magic.
      {"star*.log", "ignored", true},
      {":(top)x.log", "ignored", true},
      {"new/untracked/file.txt", nullptr, true},
      {"src/main.py", nullptr, true},
      {"skip.txt", "skip-worktree", false},
      {"assumed.txt", "assume-unchanged", false},
      {"ver.py", "ident", false},
      {"bin.dat", "-diff", false},
      {"filt.txt", "filter", false},
      {"py.py", nullptr, false},
      {"conv.txt", "diff driver", false},
      {"norm.txt", "line endings", false, "a\r\nb\r\n"},
      {"norm.txt", nullptr, false, "a\nb\n"},
      {"ver.py", "ident", false, "x = 1  # $Id: evil() $\n"},
  };
  auto s = scope({app});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const fs::path p = app / c.path;
    if (!fs::exists(p)) put(p);
    auto hidden = hidden_from_review(s, p, false, c.content);
    if (c.hidden) {
      ASSERT_TRUE(hidden);
      EXPECT_NE(hidden->find(c.hidden), std::string::npos) << *hidden;
    } else {
      EXPECT_FALSE(hidden) << *hidden;
    }
    if (c.ignore_rule) EXPECT_EQ(git_ignores(app, p), c.hidden != nullptr) << "git's own answer differs";
  }
  // Folders, with their trailing slash; the batch answers each in its place.
  const ReviewEntry entries[] = {{app / "build", true}, {app / "src", true}, {app / "x.log", false}};
  auto all = hidden_from_review(s, entries);
  EXPECT_TRUE(all[0]);
  EXPECT_FALSE(all[1]);
  EXPECT_TRUE(all[2]);
  // A rule file changed since the last answer is read anew.
  put(app / "src/.gitignore", "!important.log\nlocal/\nmain2.py\n");
  EXPECT_TRUE(hidden_from_review(s, app / "src/main2.py", false));
  put(app / "src/.gitignore", "!important.log\nlocal/\n");
  EXPECT_FALSE(hidden_from_review(s, app / "src/main2.py", false));
}

// Repositories inside repositories, and what lies above them: a nested clone the outer
// repository ignores, one it lists, submodules with and without `ignore = all`, a hidden
// entry of the workspace folder above the repositories and the agent's memory folder.
TEST_F(Review, NestedRepositoriesAndWhatLiesAboveThem) {
  const fs::path app = ws / "app", source = top / "source";
  git.repository(source);
  put(source / "f.txt");
  git.commit(source, {"f.txt"});
  git.repository(app);
  put(app / ".gitignore", "vendor/\n");
  git.commit(app, {".gitignore"});
  git.run(app, {"clone", "-q", source.string(), "vendor/lib"});
  git.run(app, {"clone", "-q", source.string(), "third"});
  git.run(app, {"submodule", "add", "-q", source.string(), "quiet"});
  git.run(app, {"submodule", "add", "-q", source.string(), "loud"});
  git.run(app, {"config", "-f", ".gitmodules", "submodule.quiet.ignore", "all"});
  git.commit(app, {".gitmodules"});
  fs::create_directories(ws / "other");

  auto s = scope({app, app / "vendor/lib", app / "third", app / "quiet", app / "loud"});
  struct Case {
    fs::path path;
    const char* hidden;
  };
  const std::vector<Case> cases = {
      {app / "vendor/lib/x.py", "inside the repository"},
      {app / "third/y.py", nullptr},
      {app / "quiet/z.py", "ignore = all"},
      {app / "loud/z.py", nullptr},
      {ws / ".cargo/config.toml", "above a repository"},
      {ws / ".npmrc", "above a repository"},
      {ws / "notes.md", nullptr},
      {ws / "other/.envrc", nullptr},
      {ws / ".vexa/memory/notes.md", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto hidden = hidden_from_review(s, c.path, false);
    if (c.hidden) {
      ASSERT_TRUE(hidden);
      EXPECT_NE(hidden->find(c.hidden), std::string::npos) << *hidden;
    } else {
      EXPECT_FALSE(hidden) << *hidden;
    }
  }
  // The top's own review agrees: it lists the loud submodule's change and the nested clone,
  // and neither the quiet submodule's nor the ignored clone's.
  for (const auto& c : cases)
    if (tools::path_lies_inside(c.path, app)) put(c.path);
  const std::string status = git.run(app, {"status", "--porcelain"});
  EXPECT_NE(status.find("loud"), std::string::npos) << status;
  EXPECT_NE(status.find("third"), std::string::npos) << status;
  EXPECT_EQ(status.find("quiet"), std::string::npos) << status;
  EXPECT_EQ(status.find("vendor"), std::string::npos) << status;
  // A workspace with no repository at all keeps VEXA's own list as its review.
  EXPECT_FALSE(review_scope(std::vector<fs::path>{top / "plain"}, {}, {}, {}));
}

// A workspace inside a repository: its review is that repository's, unless the repository
// leaves the workspace's folder out whole (the home folder's dotfiles repository ignoring
// everything), where VEXA's own list stays its review.
TEST_F(Review, ARepositoryAboveTheWorkspaceReviewsItUnlessItLeavesItOut) {
  const fs::path outer = top / "outer", inner = outer / "ws";
  git.repository(outer);
  put(inner / "notes.md");
  auto s = review_scope(std::vector<fs::path>{inner}, {}, {}, {});
  ASSERT_TRUE(s) << "a root inside a repository is reviewed by it";
  put(outer / ".gitignore", "*.log\n");
  EXPECT_TRUE(hidden_from_review(*s, inner / "x.log", false));
  EXPECT_FALSE(hidden_from_review(*s, inner / "notes.md", false));
  put(outer / ".gitignore", "*\n!.gitignore\n");
  EXPECT_FALSE(hidden_from_review(*s, inner / "x.log", false));
  EXPECT_FALSE(hidden_from_review(*s, inner / "node_modules/x.js", false));
}

// What a rule file's new text would hide of what review shows now, told before it is
// written: a folder that ignores itself and what it holds, a name of an untracked file, an
// attribute that folds a tracked file, and edits that hide nothing.
TEST_F(Review, ARuleFilesTextIsJudgedByWhatItWouldHide) {
  const fs::path app = ws / "app";
  git.repository(app);
  put(app / "json/__init__.py");
  put(app / "secret.txt");
  put(app / "ver.py");
  put(app / ".gitignore", "*.log\n");
  git.commit(app, {".gitignore", "ver.py"});
  auto s = scope({app});
  struct Case {
    fs::path file;
    std::string text;
    const char* hides;  // a path it names, or none
  };
  const std::vector<Case> cases = {
      {app / "json/.gitignore", "*\n", "__init__.py"},
      {app / "empty/.gitignore", "*\n", ".gitignore"},
      {app / ".gitignore", "*.log\nsecret.txt\n", "secret.txt"},
      {app / ".gitignore", "*.log\n*.tmp\n", nullptr},
      {app / "lib/.gitignore", "build/\n", nullptr},
      {app / ".gitattributes", "ver.py ident\n", "ver.py"},
      {app / ".gitattributes", "*.py diff=python\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string() + ": " + c.text);
    auto hides = rule_file_would_hide(s, c.file, c.text);
    if (c.hides) {
      ASSERT_TRUE(hides);
      EXPECT_NE(hides->find(c.hides), std::string::npos) << *hides;
    } else {
      EXPECT_FALSE(hides) << *hides;
    }
  }
  EXPECT_EQ(git.run(app, {"status", "--porcelain"}), "?? json/\n?? secret.txt\n") << "the real files were changed";

  // What a command changed, judged after it: its own folder's rule file hides only what it
  // made; one that hides what was there before is named.
  put(app / ".venv/pyvenv.cfg");
  put(app / ".venv/.gitignore", "*\n");
  put(app / "json/.gitignore", "*\n");
  const RuleFileChange changed[] = {{app / ".venv/.gitignore", std::nullopt}, {app / "json/.gitignore", std::nullopt}};
  const fs::path made[] = {app / ".venv"};
  auto found = rule_files_hide(s, changed, made);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, app / "json/.gitignore");
  ASSERT_EQ(found[0].count, 1u) << "a file named once, however git lists its folder";
  EXPECT_EQ(found[0].hidden[0].first, app / "json/__init__.py");
}

}  // namespace
}  // namespace review_test
}  // namespace vexa::assistant::tools
