// The shell an embedded terminal runs and the command that starts it.
#include <gtest/gtest.h>

#include "platform/terminal_shell.hpp"
#include "util/uuid.hpp"

namespace vexa::platform {
namespace terminal_shell_test {
namespace {

// Each shell is the trimmed text after the last colon, and counts only when it is an absolute
// path: an empty field or a bare "bash" gives nullopt. The last entry has a single colon and bytes
// that are not UTF-8, yet still yields /bin/sh, so the fields before the shell need not be
// complete or readable.
TEST(TerminalShell, ShellFieldOfAPasswdEntry) {
  struct Case {
    std::string text;
    std::optional<std::string> shell;
  };
  for (const Case& c : {
           Case{"root:x:0:0:root:/root:/bin/bash\n", "/bin/bash"},
           Case{"  ada:x:1000:1000:Ada L:/home/ada: /usr/bin/zsh \n", "/usr/bin/zsh"},
           Case{"ada:x:1000:1000::/home/ada:", std::nullopt},
           Case{"ada:x:1000:1000::/home/ada:bash", std::nullopt},
           Case{"", std::nullopt},
           Case{"\xff\xfe:/bin/sh", "/bin/sh"},
       }) {
    EXPECT_EQ(shell_of_passwd_entry(c.text), c.shell) << c.text;
  }
}

TEST(TerminalShell, LocalShellFromTheEnvironmentThenThePasswdEntry) {
  using S = std::optional<std::string_view>;
  struct Case {
    S env, passwd;
    std::string shell;
  };
  // An empty string counts as missing in both places, so "" in the environment falls through to
  // the passwd shell, and "" there falls through to /bin/sh.
  for (const Case& c : {Case{"/bin/zsh", "/bin/bash", "/bin/zsh"}, Case{"", "/bin/bash", "/bin/bash"},
                        Case{std::nullopt, "/usr/bin/fish", "/usr/bin/fish"}, Case{std::nullopt, "", "/bin/sh"},
                        Case{std::nullopt, std::nullopt, "/bin/sh"}}) {
    EXPECT_EQ(choose_local_shell(c.env, c.passwd), c.shell);
  }
}

TEST(TerminalShell, DirectLaunchRunsTheShellWithTheTerminalVariables) {
  auto launch = build_pty_command(false, "/home/ada/my project", "/bin/zsh", "vexa-pty-x");
  EXPECT_EQ(launch.command.argv, (std::vector<std::string>{"/bin/zsh"}));
  EXPECT_EQ(launch.command.cwd, std::filesystem::path("/home/ada/my project"));
  using Env = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(launch.command.env, (Env{{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}}));
  // A marker was passed in, but a direct launch reports none.
  EXPECT_FALSE(launch.marker);
}

TEST(TerminalShell, FlatpakLaunchGoesThroughTheHostWithTheMarker) {
  const std::string marker = new_pty_marker();
  auto launch = build_pty_command(true, "/home/ada/my project", "/bin/zsh", marker);
  // Directory and variables travel as flatpak-spawn options here, so the command's own cwd and env
  // stay unset. The marker follows a #, which the shell reads as a comment: it shows in the
  // argument list without changing what runs.
  EXPECT_EQ(launch.command.argv,
            (std::vector<std::string>{"flatpak-spawn", "--host", "--directory=/home/ada/my project",
                                      "--env=TERM=xterm-256color", "--env=COLORTERM=truecolor", "script", "-qec",
                                      "exec /bin/zsh # " + marker, "/dev/null"}));
  EXPECT_FALSE(launch.command.cwd);
  EXPECT_TRUE(launch.command.env.empty());
  EXPECT_EQ(launch.marker, marker);
  ASSERT_TRUE(marker.starts_with("vexa-pty-"));
  // "vexa-pty-" is nine characters long, so the rest must be a UUID that parsing gives back
  // unchanged.
  EXPECT_EQ(parse_uuid(marker.substr(9)), marker.substr(9));
  EXPECT_NE(new_pty_marker(), marker);
}

}  // namespace
}  // namespace terminal_shell_test
}  // namespace vexa::platform
