// git's configuration format as git reads it, and what its entries name for git to run or
// read: the cases are those where a reader that is almost right names the wrong file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "assistant/tools/files/git_config.hpp"
#include "support/temp_dir.hpp"

namespace vexa::assistant::tools {
namespace git_config_test {
namespace {
namespace fs = std::filesystem;

using Entries = std::vector<GitConfigEntry>;
GitConfigEntry e(std::string section, std::string sub, std::string key, std::optional<std::string> value) {
  return {std::move(section), std::move(sub), std::move(key), std::move(value)};
}

TEST(GitConfig, ReadsSectionsValuesAndEscapesAsGitDoes) {
  struct Case {
    const char* text;
    Entries want;
  };
  const Case cases[] = {
      {"[core]\n\thooksPath = .githooks\n", {e("core", "", "hookspath", ".githooks")}},
      {"[Core]\nHooksPath=x", {e("core", "", "hookspath", "x")}},             // names without case, no final newline
      {"[core]\n  fsmonitor\n", {e("core", "", "fsmonitor", std::nullopt)}},  // a key alone
      {"[includeIf \"gitdir:~/Work/\"]\n  path = ../.gitconfig\n",
       {e("includeif", "gitdir:~/Work/", "path", "../.gitconfig")}},
      {"[include \"A\\\"b\\\\c\\d\"]\npath = x\n", {e("include", "A\"b\\cd", "path", "x")}},  // subsection escapes
      {"[Include.Sub]\npath = x\n", {e("include", "sub", "path", "x")}},  // the older spelling, lower case
      {"[core]\nexcludesFile = \"  a b  \" # trailing\n", {e("core", "", "excludesfile", "  a b  ")}},
      {"[core]\nx = a   b   ; c\n", {e("core", "", "x", "a   b")}},  // inner space kept, trailing dropped
      {"[core]\nx = a\\\n   b\n", {e("core", "", "x", "a   b")}},    // continued line
      {"[core]\nx = \"a\\tb\\n\\\\\\\"\"\n", {e("core", "", "x", "a\tb\n\\\"")}},
      {"[core]\r\nx = y\r\n", {e("core", "", "x", "y")}},
      {"\xEF\xBB\xBF[core]\nx = y\n", {e("core", "", "x", "y")}},
      {"; comment\n# another\n[a] x = 1\n[b]y=2", {e("a", "", "x", "1"), e("b", "", "y", "2")}},
      {"[a]\nx = \"#not a comment\"\n", {e("a", "", "x", "#not a comment")}},
      // git stops at the first line it refuses: nothing after it takes effect.
      {"[a]\nx = 1\ny = \"open\n[b]\nz = 2\n", {e("a", "", "x", "1")}},
      {"[a]\nx = 1\ny = bad\\q\nz = 2\n", {e("a", "", "x", "1")}},
      {"[a]\nx = 1\n[b\nz = 2\n", {e("a", "", "x", "1")}},
      {"[a]\nx = 1\n9y = 2\n", {e("a", "", "x", "1")}},
      {"[a]\nx # c\n", {}},
      {"x = 1\n[a]\ny = 2\n", {e("a", "", "y", "2")}},  // a key before any section names nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_git_config(c.text), c.want);
  }
}

TEST(GitConfig, PathsExpandAsGitExpandsThem) {
  const std::optional<fs::path> home = fs::path("/home/u");
  const fs::path base = "/repo/.git";
  struct Case {
    const char* value;
    std::optional<fs::path> want;
  };
  const Case cases[] = {
      // ".." is the system's to resolve, after the links on the way.
      {"../.gitconfig", "/repo/.git/../.gitconfig"},
      {"hooks", "/repo/.git/hooks"},
      {"/etc/x", "/etc/x"},
      {"~/.gitconfig-work", "/home/u/.gitconfig-work"},
      {"~", "/home/u"},
      {"%(prefix)/etc/gitconfig", std::nullopt},
      {"", std::nullopt},
      {"~no-such-user-here/x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(git_config_path(c.value, base, home), c.want) << c.value;
  EXPECT_EQ(git_config_path("~/x", base, std::nullopt), std::nullopt);
  if (const char* user = ::getlogin(); user && *user)
    EXPECT_TRUE(git_config_path(std::string("~") + user + "/x", base, home));
}

// A program's command line names nothing here: the shields read it as a hook's text
// (shields_test's command lines of the settings).
TEST(GitConfig, EntriesNameWhatGitRunsOrReads) {
  using T = GitConfigTarget;
  struct Case {
    GitConfigEntry entry;
    T kind;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {e("include", "", "path", "a.cfg"), T::Include, {"a.cfg"}},
      {e("includeif", "onbranch:main", "path", "../b.cfg"), T::Include, {"../b.cfg"}},
      {e("include", "x", "path", "c.cfg"), T::Command, {}},  // git reads no include there
      {e("core", "", "hookspath", "my hooks"), T::Path, {"my hooks"}},
      {e("core", "", "excludesfile", "~/.ignore"), T::Path, {"~/.ignore"}},
      {e("core", "", "attributesfile", "attrs"), T::Path, {"attrs"}},
      {e("init", "", "templatedir", "~/git/templates"), T::Path, {"~/git/templates"}},
      {e("core", "", "fsmonitor", "true"), T::None, {}},
      {e("core", "", "fsmonitor", "0"), T::None, {}},
      {e("core", "", "fsmonitor", ".git/fsmon"), T::Program, {}},
      {e("core", "", "fsmonitor", "sh ./tools/watch.sh --x"), T::Program, {}},
      {e("core", "", "fsmonitor", "fsmon"), T::Program, {}},
      {e("filter", "lint", "clean", "./tools/clean.sh %f"), T::Program, {}},
      {e("diff", "ipynb", "textconv", "X=1 tools/conv <in; sh b.sh"), T::Program, {}},
      {e("alias", "", "up", "!../bin/up \"$@\""), T::Program, {}},
      {e("alias", "", "st", "status -s"), T::Command, {}},
      {e("core", "", "sshcommand", "'/opt/ssh wrap' -v"), T::Program, {}},
      {e("credential", "https://example.com", "helper", "store --file ~/creds"), T::Program, {}},
      {e("http", "", "proxy", "http://proxy.example:8080"), T::Program, {}},
      {e("pager", "", "log", "false"), T::None, {}},
      {e("pager", "", "log", "tools/pager"), T::Program, {}},
      {e("difftool", "mine", "path", "tools/difftool"), T::Program, {}},
      {e("submodule", "lib", "path", "lib"), T::Command, {}},
      {e("user", "", "name", "Some One"), T::Command, {}},
      {e("core", "", "hookspath", std::nullopt), T::None, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.section + "." + c.entry.subsection + "." + c.entry.key);
    EXPECT_EQ(git_config_target(c.entry), c.kind);
    EXPECT_EQ(git_config_target_texts(c.entry, c.kind), c.texts);
  }
}

// A file swapped for a FIFO, a folder or a link is never waited on or followed where it
// must not be.
TEST(GitConfig, OnlyPlainFilesAreRead) {
  vexa::testing::TempDir dir;
  const fs::path plain = dir.path() / "plain", fifo = dir.path() / "fifo", link = dir.path() / "link";
  std::ofstream(plain) << "[core]\n";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(plain, link);
  EXPECT_EQ(read_plain_file(plain, 100), "[core]\n");
  EXPECT_EQ(read_plain_file(plain, 3), std::nullopt);
  EXPECT_EQ(read_plain_file(fifo, 100), std::nullopt);
  EXPECT_EQ(read_plain_file(dir.path(), 100), std::nullopt);
  EXPECT_EQ(read_plain_file(link, 100), "[core]\n");
  EXPECT_EQ(read_plain_file(link, 100, false), std::nullopt);
}

}  // namespace
}  // namespace git_config_test
}  // namespace vexa::assistant::tools
