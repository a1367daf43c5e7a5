// Editors and terminals on a PATH of stand-in programs alone: detection finds exactly what
// is there, whatever the machine has installed, and the launchers start the chosen one with
// the path as one argument.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "commands/workspace_fixture.hpp"
#include "json/codec.hpp"
#include "platform/host_apps.hpp"
#include "platform/opener.hpp"

namespace vexa::testing {
namespace host_apps_test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

class HostAppsTest : public ::testing::Test {
 protected:
  WorkspaceApp app;
  fs::path bin = app.dir() / "bin";
  fs::path records = app.dir() / "records";
  ScopedEnv path{"PATH", (app.dir() / "bin").string()};
  // The launchers need a desktop to open anything in; the stand-ins need none.
  ScopedEnv display{"DISPLAY", ":0"};

  HostAppsTest() {
    fs::create_directories(bin);
    fs::create_directories(records);
  }
  // A program that writes its working folder and each argument on a line of its record
  // (with the shell's built-ins and the system's mv, named by its path: PATH holds only
  // the stand-ins).
  void stand_in(const std::string& name) {
    fs::path p = bin / name;
    std::ofstream(p) << "#!/bin/sh\n{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \""
                     << (records / name).string() << ".tmp\" && /bin/mv \"" << (records / name).string() << ".tmp\" \""
                     << (records / name).string() << "\"\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  // A stand-in opener that records its arguments and ends with `status`.
  void stand_in_opener(int status) {
    stand_in("xdg-open.record");
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\n\"" << (bin / "xdg-open.record").string() << "\" \"$@\"\nexit "
                                    << status << "\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  }
  // The lines a launched stand-in recorded (it runs detached: waits for it).
  std::vector<std::string> recorded(const std::string& name) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(records / name) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(records / name);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // The arguments alone, without the working folder.
  std::vector<std::string> args_of(const std::string& name) {
    auto lines = recorded(name);
    if (!lines.empty()) lines.erase(lines.begin());
    return lines;
  }
  void choose(config::SystemAppsConfig apps) {
    ASSERT_TRUE(
        app.call("set_system_apps_settings", json{{"settings", json::parse(vexa::json::to_compact(apps))}}.dump()).ok);
  }
};

TEST_F(HostAppsTest, DetectionFindsExactlyTheProgramsOnPath) {
  for (auto p : {"code", "vim", "kitty", "xterm"}) stand_in(p);
  std::ofstream(bin / "subl") << "not executable";
  auto found = json::parse(app.call("system_apps_detect").json);
  EXPECT_EQ(found, json::parse(R"({"editors":[{"id":"vscode","name":"Visual Studio Code"},{"id":"vim","name":"Vim"}],
    "terminals":[{"id":"kitty","name":"kitty"},{"id":"xterm","name":"XTerm"}],"systemEditorName":null})"));
}

TEST_F(HostAppsTest, OpenStartsTheChosenProgramWithThePathAsOneArgument) {
  std::string id = app.create();
  fs::path root = fs::canonical(app.root_of(id));
  fs::create_directories(root / "my docs");
  std::ofstream(root / "my docs" / "plan one.md") << "x";
  for (auto p : {"code", "kitty", "myed"}) stand_in(p);
  auto open = [&](const std::string& rel, const std::string& target) {
    return app.call("open_workspace_path", json{{"workspaceId", id}, {"relPath", rel}, {"target", target}}.dump());
  };

  choose({.editor = "vscode"});
  ASSERT_TRUE(open("my docs/plan one.md", "editor").ok);
  EXPECT_EQ(args_of("code"), (std::vector<std::string>{"--goto", (root / "my docs/plan one.md").string()}));

  // A custom command is split into words before the path goes in: the path stays one word.
  fs::remove(records / "myed");
  choose({.editor = "custom", .editor_custom_command = "  myed --line\t{path}  "});
  ASSERT_TRUE(open("my docs/plan one.md", "editor").ok);
  EXPECT_EQ(args_of("myed"), (std::vector<std::string>{"--line", (root / "my docs/plan one.md").string()}));

  // A terminal editor runs inside the chosen terminal, in the file's folder.
  choose({.editor = "nvim", .terminal = "kitty"});
  ASSERT_TRUE(open("my docs/plan one.md", "editor").ok);
  EXPECT_EQ(recorded("kitty"),
            (std::vector<std::string>{(root / "my docs").string(), "--directory", (root / "my docs").string(), "nvim",
                                      (root / "my docs/plan one.md").string()}));
  fs::remove(records / "kitty");
  ASSERT_TRUE(open("", "terminal").ok);
  EXPECT_EQ(recorded("kitty"), (std::vector<std::string>{root.string(), "--directory", root.string()}));

  EXPECT_EQ(app.call_error("open_workspace_path",
                           json{{"workspaceId", id}, {"relPath", "nope.txt"}, {"target", "editor"}}.dump())
                .rfind("Path not found: ", 0),
            0u);
  EXPECT_EQ(app.call_error("open_workspace_path", json{{"workspaceId", id}, {"target", "Editor"}}.dump()),
            "Unknown open target `Editor`.");
  EXPECT_EQ(app.call_error("open_workspace_path", json{{"workspaceId", id}, {"target", ""}}.dump()),
            "Unknown open target ``.");
}

TEST_F(HostAppsTest, ChoicesThatCannotWorkHereSayWhy) {
  std::string id = app.create();
  struct Case {
    config::SystemAppsConfig apps;
    std::string target, error;
  } cases[] = {
      {{.terminal = "powershell"},
       "terminal",
       "PowerShell is only available on Windows — pick another terminal in Settings → Applications."},
      {{.editor = "notepad"},
       "editor",
       "Notepad is only available on Windows — pick another editor in Settings → Applications."},
      {{.editor = "VSCode"}, "editor", "Unknown editor `VSCode` — re-select it in Settings."},
      {{.editor = "custom", .editor_custom_command = " \t "}, "editor", "Custom editor command is not configured."},
      {{.terminal = "custom"}, "terminal", "Custom terminal command is not configured."},
      {{.terminal = "auto"}, "terminal", "No terminal emulator found. Pick one in Settings → Applications."},
  };
  ScopedEnv empty_path("PATH", bin.string());
  for (const auto& c : cases) {
    choose(c.apps);
    EXPECT_EQ(app.call_error("open_workspace_path", json{{"workspaceId", id}, {"target", c.target}}.dump()), c.error);
  }
}

TEST_F(HostAppsTest, OpeningSaysWhenNothingCouldBeOpened) {
  std::string id = app.create();
  fs::path root = fs::canonical(app.root_of(id));
  std::ofstream(root / "logo.png") << "x";
  auto open = [&](const std::string& target) {
    return app.call("open_workspace_path",
                    json{{"workspaceId", id}, {"relPath", "logo.png"}, {"target", target}}.dump());
  };

  // The desktop's opener hands the file on and ends well: opened.
  stand_in_opener(0);
  ASSERT_TRUE(open("system").ok);
  EXPECT_EQ(args_of("xdg-open.record"), (std::vector<std::string>{(root / "logo.png").string()}));
  // It finds no application for it (xdg-open's status 3): the user is told, not answered success.
  stand_in_opener(3);
  auto refused = open("system");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(json::parse(refused.json),
            "Nothing could be opened: `xdg-open` found no application to open it (exit code: 3).");

  // Without a desktop session (a browser on a headless vexa) no target starts anything.
  ScopedEnv no_x("DISPLAY", "");
  ScopedEnv no_wayland("WAYLAND_DISPLAY", "");
  stand_in("code");
  choose({.editor = "vscode"});
  for (auto target : {"system", "editor", "terminal"})
    EXPECT_EQ(app.call_error("open_workspace_path",
                             json{{"workspaceId", id}, {"relPath", "logo.png"}, {"target", target}}.dump()),
              std::string(platform::kNoDesktopSession))
        << target;
}

}  // namespace
}  // namespace host_apps_test
}  // namespace vexa::testing
