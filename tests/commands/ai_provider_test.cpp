/*
 * Runs the AI provider commands through a TestApp with PATH narrowed to one directory, so the test
 * and not the machine decides which tools count as installed. One test reads the detection list;
 * the other carries a single stored choice through unset, refused, set, refused again and cleared.
 * The steps of that second test build on each other, so their order matters.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "support/test_app.hpp"

namespace vexa {
namespace ai_provider_test {
namespace {

using testing::ScopedEnv;
using testing::TestApp;

// A PATH holding only a fake `claude`.
struct OnlyClaude {
  explicit OnlyClaude(const std::filesystem::path& dir) : path_env("PATH", dir.string()) {
    std::filesystem::create_directories(dir);
    auto exe = dir / "claude";
    // The temporary stream dies at the end of this statement, which closes the script before its
    // mode is changed.
    std::ofstream(exe) << "#!/bin/sh\nexit 0\n";
    ::chmod(exe.c_str(), 0755);
  }
  ScopedEnv path_env;
};

TEST(AiProviderCommands, DetectionListsTheFourKindsInOrder) {
  TestApp app;
  OnlyClaude path(app.dir() / "bin");
  auto out = app.call("get_available_ai_providers");
  ASSERT_TRUE(out.ok) << out.json;
  auto j = nlohmann::json::parse(out.json);
  ASSERT_EQ(j.size(), 4u);
  EXPECT_EQ(j[0]["provider"]["type"], "opencode");
  EXPECT_EQ(j[1]["provider"]["type"], "claude");
  EXPECT_TRUE(j[1]["available"].get<bool>());
  EXPECT_FALSE(j[1].contains("error"));
  EXPECT_EQ(j[3]["name"], "OpenAI Codex");
  // An entry that was not found carries an error and leaves the version key out altogether,
  // instead of setting it to null.
  EXPECT_EQ(j[3]["error"], "Command 'codex' not found. Please install OpenAI Codex.");
  EXPECT_FALSE(j[3].contains("version"));
}

TEST(AiProviderCommands, SetValidateGetAndClear) {
  TestApp app;
  OnlyClaude path(app.dir() / "bin");
  auto none = app.call("get_ai_provider");
  EXPECT_EQ(none.json, R"({"provider":null,"is_configured":false})");

  // A custom provider is looked up by its own command. Errors come back as a JSON string, so the
  // expected text keeps its quotes.
  auto bad = app.call("set_ai_provider", R"({"provider":{"type":"custom","command":"nope-cli","args":[]}})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.json, R"("Command 'nope-cli' not found. Please install nope-cli.")");

  auto ok = app.call("set_ai_provider", R"({"provider":{"type":"claude","model":"opus"}})");
  ASSERT_TRUE(ok.ok) << ok.json;
  auto st = nlohmann::json::parse(app.call("get_ai_provider").json);
  EXPECT_EQ(st["name"], "Claude Code");
  EXPECT_TRUE(st["is_configured"].get<bool>());
  EXPECT_EQ(st["provider"]["model"], "opus");

  // codex is a known kind but absent from this PATH; the refusal must leave the claude choice from
  // above in place.
  EXPECT_FALSE(app.call("set_ai_provider", R"({"provider":{"type":"codex"}})").ok);
  EXPECT_EQ(nlohmann::json::parse(app.call("get_ai_provider").json)["provider"]["type"], "claude");

  EXPECT_EQ(app.call("clear_ai_provider").json, "null");
  EXPECT_EQ(app.call("get_ai_provider").json, R"({"provider":null,"is_configured":false})");

  auto models = nlohmann::json::parse(app.call("get_provider_models", R"({"providerType":"gemini"})").json);
  ASSERT_EQ(models.size(), 2u);
  EXPECT_TRUE(models[0]["recommended"].get<bool>());
  EXPECT_EQ(app.call("get_provider_models", R"({"providerType":"Codex"})").json, "[]");
}

}  // namespace
}  // namespace ai_provider_test
}  // namespace vexa
