// User texts with control characters through the real vexa: a title cannot forge a line
// of the log, NUL is dropped from titles, and a command line holding NUL is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "support/conversation.hpp"
#include "support/temp_dir.hpp"
#include "support/vexa_process.hpp"

namespace vexa {
namespace user_text_test {
namespace {
using nlohmann::json;
using testing::TempDir;
using testing::VexaProcess;

TEST(UserText, ATitleWithLineBreaksStaysOnItsOwnLogLine) {
  TempDir dir;
  auto vexa = VexaProcess::start(dir / "home");
  ASSERT_TRUE(vexa) << vexa.error();
  // Shaped like the start of a log entry, so that a break let through would produce a believable
  // line of its own.
  const std::string forged = "1999-01-01T00:00:00.000000Z error vexa_lib: forged";
  // Besides the usual line breaks: an escape sequence that erases the terminal line, then U+0085
  // and U+2028, which some viewers treat as line ends.
  for (const std::string breaker : {"\n", "\r\n", "\r", "\x1b[2K\r", "\xc2\x85", "\xe2\x80\xa8"}) {
    auto created = testing::call_ok(**vexa, "workspace_create", {{"title", "Evil" + breaker + forged}});
    ASSERT_TRUE(created) << created.error();
  }
  // The log is read from the child's standard error: wait until the last title's line came.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // U+2028 belongs to the last title created, and the log shows it as a written-out escape. After
  // 30 seconds the wait gives up and the checks below report what is there.
  while ((*vexa)->log().find("title=Evil\\u2028") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::istringstream log((*vexa)->log());
  std::string line;
  int logged = 0;
  while (std::getline(log, line)) {
    EXPECT_FALSE(line.starts_with("1999-01-01")) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    // Message and forged text must share a line. Six titles give six such lines; a title that
    // broke its line would lower the count.
    logged += line.find("Created new general workspace") != std::string::npos && line.find(forged) != std::string::npos;
  }
  EXPECT_EQ(logged, 6) << (*vexa)->log();
  EXPECT_NE((*vexa)->log().find("title=Evil\\n" + forged), std::string::npos);
}

TEST(UserText, NulIsDroppedFromTitlesAndRefusedInCommandLines) {
  TempDir dir;
  auto vexa = VexaProcess::start(dir / "home");
  ASSERT_TRUE(vexa) << vexa.error();
  auto& v = **vexa;
  // The length is passed because a plain C string would end at the NUL: 3 + 1 + 4 = 8 characters,
  // of which 7 remain as \"Project\".
  auto id = testing::call_ok(v, "workspace_create", {{"title", std::string("Pro\0ject", 8)}});
  ASSERT_TRUE(id) << id.error();
  json ws{{"workspaceId", *id}};
  EXPECT_EQ((*testing::call_ok(v, "workspace_get_snapshot", ws))["title"], "Project");
  ASSERT_TRUE(
      testing::call_ok(v, "workspace_set_title", {{"workspaceId", *id}, {"title", std::string("Re\0named", 8)}}));
  EXPECT_EQ((*testing::call_ok(v, "workspace_get_snapshot", ws))["title"], "Renamed");
  auto session =
      testing::call_ok(v, "assistant_create_session",
                       {{"request", {{"title", std::string("Note\0s", 6)}, {"context", {{"workspaceId", *id}}}}}});
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ((*session)["title"], "Notes");

  struct Case {
    const char* member;
    const char* error;
  };
  for (const Case& c : {Case{"editorCustomCommand", "Custom editor command must not contain a NUL character."},
                        Case{"terminalCustomCommand", "Custom terminal command must not contain a NUL character."}}) {
    // Both apps are set to custom but one command is given per round, so the error has to name the
    // field that holds the NUL.
    json settings{{"editor", "custom"}, {"terminal", "custom"}};
    // 12 characters: \"vim\", the NUL and the 8 after it. Cut at the NUL, this would look like a
    // harmless \"vim\".
    settings[c.member] = std::string("vim\0 -c evil", 12);
    auto reply = v.call("set_system_apps_settings", json{{"settings", settings}}.dump());
    EXPECT_EQ(reply.status, 400) << c.member;
    EXPECT_EQ(reply.json()["error"], c.error) << reply.body;
  }
  auto stored = testing::call_ok(v, "get_system_apps_settings", json::object());
  ASSERT_TRUE(stored) << stored.error();
  // The text after the NUL must not be stored either, which shows that the refusal came before
  // saving.
  EXPECT_EQ(stored->dump().find("evil"), std::string::npos) << stored->dump();
}

}  // namespace
}  // namespace user_text_test
}  // namespace vexa
