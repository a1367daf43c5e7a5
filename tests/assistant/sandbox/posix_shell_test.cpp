#include <gtest/gtest.h>

#include "assistant/sandbox/posix_shell.hpp"
#include "test_support.hpp"

namespace vexa::assistant::sandbox {
namespace posix_shell_test {
namespace {

using namespace shell_test;

TEST(FindPosixShell, UsesTheConfiguredShellWhenItIsAFile) {
  TempDir dir;
  auto shell = dir.path / "my-bash";
  std::ofstream(shell) << "";  // a regular file is enough; whether it runs is the runner's concern
  ScopedEnv env("VEXA_POSIX_SHELL", shell.string());
  auto argv = find_posix_shell("echo 'a b' && ls");
  ASSERT_TRUE(argv) << argv.error();
  EXPECT_EQ(*argv, (std::vector<std::string>{shell.string(), "-lc", "echo 'a b' && ls"}));
}

TEST(FindPosixShell, IgnoresAnUnusableSettingAndTakesBashFromThePath) {
  TempDir dir;
  for (std::string value : {std::string(), dir.path.string(), (dir.path / "missing").string()}) {
    ScopedEnv env("VEXA_POSIX_SHELL", value);
    auto argv = find_posix_shell("true");
    ASSERT_TRUE(argv) << value << ": " << argv.error();
    EXPECT_EQ(*argv, (std::vector<std::string>{"bash", "-lc", "true"})) << value;
  }
}

TEST(FindPosixShell, WithoutAnyShellSaysHowToGetOne) {
  TempDir empty;
  ScopedEnv shell("VEXA_POSIX_SHELL", std::nullopt);
  ScopedEnv path("PATH", empty.path.string());
  auto argv = find_posix_shell("true");
  ASSERT_FALSE(argv);
  EXPECT_EQ(argv.error().text, kNoPosixShellMessage);
  EXPECT_TRUE(argv.error().text.starts_with("No POSIX shell found, so shell commands cannot run."));
  EXPECT_NE(argv.error().text.find("VEXA_POSIX_SHELL"), std::string::npos);
}

}  // namespace
}  // namespace posix_shell_test
}  // namespace vexa::assistant::sandbox
