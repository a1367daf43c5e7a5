// The terminal commands as the page calls them: where a terminal starts, its output on
// the channel, and the answers for sessions that are gone.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "commands/terminal.hpp"
#include "support/temp_dir.hpp"
#include "support/terminal_events.hpp"
#include "support/test_app.hpp"
#include "workspace_index/registry.hpp"

namespace vexa::commands {
namespace terminal_commands_test {
namespace {

using nlohmann::json;

// A given folder wins if anything is left of it after trimming, then the root of a workspace the
// registry knows, then HOME. HOME is pinned so that the fallback does not depend on the machine.
TEST(TerminalWorkingDir, FirstOfCwdWorkspaceHomeRoot) {
  testing::ScopedEnv home("HOME", "/home/ada");
  SharedWorkspaceRegistry registry;
  registry.registry.entries["ws-1"] = WorkspaceEntry{.id = "ws-1", .root = "/data/ws-1"};
  using O = std::optional<std::string>;
  struct Case {
    O cwd, workspace;
    std::string dir;
  };
  // Trimming covers Unicode blanks too: U+3000 goes from the end of the second case while the
  // space inside the path stays, and a folder made of U+00A0 and plain spaces counts as not given,
  // so ws-1 yields /data/ws-1.
  for (const Case& c : {
           Case{"/tmp/a", "ws-1", "/tmp/a"},
           Case{" \t/tmp/with blanks\u3000\n", std::nullopt, "/tmp/with blanks"},
           Case{"  \u00a0 ", "ws-1", "/data/ws-1"},
           Case{std::nullopt, "ws-1", "/data/ws-1"},
           Case{std::nullopt, "not-registered", "/home/ada"},
           Case{"", std::nullopt, "/home/ada"},
       }) {
    EXPECT_EQ(terminal_working_dir(registry, c.cwd, c.workspace), std::filesystem::path(c.dir))
        << c.cwd.value_or("(none)");
  }
}

class TerminalCommands : public ::testing::Test {
 protected:
  // Declared before app_, so SHELL is set by the time the app is built and stays set until the app
  // is gone.
  testing::ScopedEnv shell_{"SHELL", "/bin/sh"};
  testing::TestApp app_;

  // The messages of `channel` so far, in their index order.
  std::vector<testing::TerminalMessage> messages(const std::string& channel) {
    std::vector<testing::TerminalMessage> out;
    // Counts this channel's messages alone: a channel must number its own from 0 without gaps,
    // whatever other events lie between.
    std::uint64_t next = 0;
    for (const auto& item : app_.events().items()) {
      if (item.kind != "channel" || item.name != channel) continue;
      EXPECT_EQ(item.index, next++);
      out.push_back(testing::read_terminal_message(json::parse(item.json)));
    }
    return out;
  }
  bool wait_exit(const std::string& channel) {
    // 3000 tries 20 ms apart give the shell about a minute. The exit has to be the last message;
    // output after it would keep this waiting until it returns false.
    for (int i = 0; i < 3000; ++i) {
      auto all = messages(channel);
      if (!all.empty() && all.back().exit) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

TEST_F(TerminalCommands, OpenRunsTheShellInTheFolderAndReportsItsEnd) {
  auto dir = app_.dir() / "work dir";
  std::filesystem::create_directories(dir);
  auto opened = app_.call("terminal_open", json{{"workspaceId", nullptr},
                                                {"cwd", "  " + dir.string() + " "},
                                                {"cols", 80},
                                                {"rows", 24},
                                                {"onEvent", {{"__channel", "t-1"}}}}
                                               .dump());
  ASSERT_TRUE(opened.ok) << opened.json;
  std::string id = json::parse(opened.json);
  EXPECT_EQ(id.size(), 36u);
  // The carriage return acts as the Enter key, and exit 5 gives an end code that cannot be
  // confused with a normal 0.
  auto wrote =
      app_.call("terminal_write", json{{"sessionId", id}, {"data", "pwd; echo $TERM $COLORTERM; exit 5\r"}}.dump());
  ASSERT_TRUE(wrote.ok) << wrote.json;
  ASSERT_TRUE(wait_exit("t-1"));
  std::string text;
  auto all = messages("t-1");
  // Output may arrive in several pieces, so they are joined before searching.
  for (const auto& m : all) text += m.bytes;
  EXPECT_NE(text.find(dir.string() + "\r\n"), std::string::npos) << text;
  // An echo of the typed line would show $TERM and $COLORTERM unexpanded, so this match has to
  // come from the command having run.
  EXPECT_NE(text.find("xterm-256color truecolor\r\n"), std::string::npos) << text;
  EXPECT_EQ(all.back().code, 5u);
  EXPECT_TRUE(app_.call("terminal_close", json{{"sessionId", id}}.dump()).ok);
}

TEST_F(TerminalCommands, SessionsThatAreGoneAnswerAsTheyShould) {
  auto opened = app_.call("terminal_open", R"({"cols":0,"rows":0,"onEvent":{"__channel":"t-2"}})");
  ASSERT_TRUE(opened.ok) << opened.json;
  std::string id = json::parse(opened.json);
  struct Case {
    std::string command, args, answer;
    bool ok;
  };
  auto session = json{{"sessionId", id}};
  // The cases share one session and depend on their order: resize while it is open, close it,
  // close it again, then use it. Closing a gone or unknown id succeeds, while writing and resizing
  // fail.
  for (const Case& c : {
           Case{"terminal_resize", json{{"sessionId", id}, {"cols", 0}, {"rows", 0}}.dump(), "null", true},
           Case{"terminal_close", session.dump(), "null", true},
           Case{"terminal_close", session.dump(), "null", true},
           Case{"terminal_write", json{{"sessionId", id}, {"data", "x"}}.dump(), R"("No such terminal session")",
                false},
           Case{"terminal_resize", json{{"sessionId", id}, {"cols", 10}, {"rows", 10}}.dump(),
                R"("No such terminal session")", false},
           Case{"terminal_close", R"({"sessionId":"never-opened"})", "null", true},
       }) {
    auto out = app_.call(c.command, c.args);
    EXPECT_EQ(out.ok, c.ok) << c.command;
    EXPECT_EQ(out.json, c.answer) << c.command;
  }
}

}  // namespace
}  // namespace terminal_commands_test
}  // namespace vexa::commands
