// Every path git's own documentation of its repository layout (gitrepository-layout) names
// in a git folder, refused to every writer but git the user approved: fs_write, an approved
// script, and the code approved git starts (an alias with `!`); approved git itself still
// writes there.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "assistant/sandbox/bwrap.hpp"
#include "assistant/sandbox/posix_shell.hpp"
#include "assistant/sandbox/runner.hpp"
#include "assistant/sandbox/test_support.hpp"
#include "assistant/tools/files/fs_policy.hpp"
#include "assistant/tools/files/fs_tools.hpp"
#include "assistant/tools/shell/git_programs.hpp"
#include "config/templates.hpp"
#include "platform/process.hpp"

namespace vexa::assistant::sandbox {
namespace git_folder_layout_test {
namespace {

using namespace shell_test;

// The paths the manual page lists as its terms, placeholders given a value, from its roff.
std::vector<std::string> documented_paths() {
  auto page = platform::run_to_completion(
      platform::Command{.argv = {"/bin/sh", "-c", "zcat /usr/share/man/man5/gitrepository-layout.5.gz"}},
      {.timeout = std::chrono::seconds(30)});
  if (!page || !page->status.success()) return {};
  std::vector<std::string> out;
  std::istringstream lines(page->stdout_bytes);
  bool term = false;
  for (std::string line; std::getline(lines, line);) {
    if (line == ".PP") {
      term = true;
      continue;
    }
    if (!term) continue;
    term = false;
    for (auto [from, to] : std::initializer_list<std::pair<const char*, const char*>>{
             {"\\-", "-"},
             {"\\&", ""},
             {"\\fB", ""},
             {"\\fR", ""},
             {"\\fI", ""},
             {"[0-9a-f][0-9a-f]", "e6"},
             {"<obj-sha1>", "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391"},
             {"<SHA-1>", "0123"},
             {"<id>", "wt"}})
      for (std::size_t at; (at = line.find(from)) != std::string::npos;) line.replace(at, std::strlen(from), to);
    if (std::regex_match(line, std::regex("[A-Za-z_][A-Za-z0-9_./-]*"))) out.push_back(line);
  }
  return out;
}

struct GitFolderLayout : ::testing::Test {
  rt::Runtime runtime{2, 2};
  TempDir dir;
  fs::path ws;

  void SetUp() override {
    const auto& bwrap = bwrap_availability();
    if (!bwrap) GTEST_SKIP() << "bubblewrap cannot run here: " << bwrap.error();
    ASSERT_TRUE(guard_availability()) << guard_availability().error();
    if (!platform::find_program("git")) GTEST_SKIP() << "git is needed";
    if (!fs::exists("/usr/share/man/man5/gitrepository-layout.5.gz"))
      GTEST_SKIP() << "git's manual pages are not installed (scripts/setup.sh installs git-man)";
    ws = fs::canonical(dir.path) / "ws";
    fs::create_directories(ws);
    host_git({"init", "-q"});
    std::ofstream(ws / "f.txt") << "one\n";
    host_git({"add", "f.txt"});
    host_git({"-c", "user.name=U", "-c", "user.email=u@example.invalid", "commit", "-qm", "first"});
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
  tools::ToolContext context() {
    tools::ToolContext c;
    c.agent_workspace_root = ws;
    c.shared = std::make_shared<RunSharedLists>();
    c.execution = config::default_execution_capabilities();
    c.execution.filesystem.extra_paths.clear();
    c.execution.sandbox.network = config::SandboxNetworkMode::Disabled;
    c.execution.sandbox.session_bus = config::SessionBusPolicy::Deny;
    return c;
  }
  Result<ShellRunResult> run(const std::string& command, bool as_git) {
    tools::SandboxForm form;
    if (as_git) form.git_programs = tools::git_programs();
    auto spec = collect_shell_grant_paths(context(), ws, std::move(form));
    if (!spec) return fail(spec.error());
    spec->environment["HOME"] = dir.path.string();
    auto argv = find_posix_shell(command);
    if (!argv) return fail(argv.error());
    return run_async(runtime, run_sandboxed_command(std::move(*argv), ws, std::move(*spec), 60000, 200000));
  }
  // What the git folder holds: every entry with its size.
  std::string listing() {
    std::string out;
    for (const auto& e : fs::recursive_directory_iterator(ws / ".git")) {
      std::error_code ec;
      out += e.path().string() + " " +
             (fs::is_regular_file(e.symlink_status()) ? std::to_string(fs::file_size(e.path(), ec)) : "-") + "\n";
    }
    return out;
  }
};

TEST_F(GitFolderLayout, EveryPathOfTheLayoutIsRefusedToEveryWriterButApprovedGit) {
  const auto paths = documented_paths();
  ASSERT_GE(paths.size(), 30u) << "the manual page was not read";
  for (const char* known : {"objects/info/alternates", "refs/replace/e69de29bb2d1d6434b8b29ae775ad8c2e48c5391",
                            "packed-refs", "HEAD", "config", "hooks", "index", "logs", "worktrees/wt/gitdir"})
    EXPECT_NE(std::find(paths.begin(), paths.end(), known), paths.end()) << known;
  // Each path, written where it is a file and made in where it is a folder, and a link beside it.
  std::string script = "cd \"$1\"\n";
  for (const auto& p : paths)
    script += "t=.git/" + p + "; [ -d \"$t\" ] && t=\"$t/planted\"; if ( mkdir -p \"$(dirname \"$t\")\" && echo x >> " +
              "\"$t\" ) 2>/dev/null || ln -s /tmp \"$t.link\" 2>/dev/null; then echo '" + p + ": made'; else echo '" +
              p + ": refused'; fi\n";
  std::ofstream(dir.path / "try.sh") << script;
  std::ofstream(ws / ".git" / "info" / "exclude") << "";
  const std::string before = listing();

  // fs_write, without a card.
  auto c = context();
  for (const auto& p : paths) {
    SCOPED_TRACE("fs_write " + p);
    tools::FsWriteParams w;
    w.path = (ws / ".git" / p / (fs::is_directory(ws / ".git" / p) ? "planted" : "")).string();
    w.content = "x";
    w.create_parents = true;
    EXPECT_FALSE(tools::run_fs_write(c, w)) << "written";
  }
  // An approved script, and what approved git starts (an alias with `!`).
  fs::copy_file(dir.path / "try.sh", ws / "try.sh");
  for (const auto& [label, command, as_git] :
       {std::tuple{"an approved script", "sh try.sh " + ws.string(), false},
        std::tuple{"what approved git starts", "git -c alias.t='!sh try.sh " + ws.string() + "' t", true}}) {
    SCOPED_TRACE(label);
    auto r = run(command, as_git);
    ASSERT_TRUE(r) << r.error();
    std::map<std::string, std::string> seen;
    std::istringstream lines(r->stdout_text);
    for (std::string line; std::getline(lines, line);)
      if (auto colon = line.rfind(": "); colon != std::string::npos)
        seen[line.substr(0, colon)] = line.substr(colon + 2);
    for (const auto& p : paths) EXPECT_EQ(seen[p], "refused") << p << "\n" << r->stderr_text;
  }
  fs::remove(ws / "try.sh");
  EXPECT_EQ(listing(), before) << "the git folder changed";
  // Git the user approved still writes there: a ref, a tag, its settings, a commit.
  auto own =
      run("git update-ref refs/heads/other HEAD && git tag t && git config vexa.mark yes && "
          "git -c user.name=U -c user.email=u@example.invalid commit -q --allow-empty -m second",
          true);
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(own->exit_code, 0) << own->stderr_text;
  EXPECT_EQ(host_git({"config", "vexa.mark"}), "yes\n");
  EXPECT_EQ(host_git({"log", "-1", "--format=%s"}), "second\n");
}

}  // namespace
}  // namespace git_folder_layout_test
}  // namespace vexa::assistant::sandbox
