// The real CLI agents from npm (tests/cli_agents), their native binaries run directly and
// pointed at the stand-in model server.
#include <unistd.h>

#include <list>

#include "cli_fixture.hpp"

namespace vexa::assistant::testing {
namespace {

std::filesystem::path agent_binary(const char* relative) {
  return std::filesystem::path(VEXA_SOURCE_DIR) / "tests/cli_agents/node_modules" / relative;
}

class RealClaudeTest : public CliTurnTest {
 protected:
  void SetUp() override {
    CliTurnTest::SetUp();
    binary_ = agent_binary("@anthropic-ai/claude-code-linux-x64/claude");
    ASSERT_TRUE(std::filesystem::exists(binary_)) << "run scripts/build.sh: it installs tests/cli_agents";
    providers::ProviderConnection c = *app_.state().config->find_provider_connection("conn");
    c.base_url = binary_.string();
    c.model_id = "stand-in-model";
    (void)app_.state().config->remove_provider_connection("conn");
    ASSERT_TRUE(app_.state().config->add_provider_connection(c));
    // The stand-in's path suffix routing takes ".../v1/v1/messages" as the messages route.
    env_.emplace_back("ANTHROPIC_BASE_URL", model_base_url_);
  }

  std::filesystem::path binary_;
  vexa::testing::TempDir home_;
  vexa::testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  vexa::testing::ScopedEnv key_{"ANTHROPIC_API_KEY", "sk-stand-in"};
  vexa::testing::ScopedEnv telemetry_{"DISABLE_TELEMETRY", "1"};
  vexa::testing::ScopedEnv updates_{"DISABLE_AUTOUPDATER", "1"};
  vexa::testing::ScopedEnv traffic_{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"};
  std::list<vexa::testing::ScopedEnv> env_;
};

TEST_F(RealClaudeTest, AnswersWithTextThroughTheStandInModel) {
  auto run_id = send("Hello there");
  auto out = run(run_id);
  ASSERT_TRUE(out) << fmt_run_start_error(out.error()) << "\n" << last_error(run_id);
  auto messages = stored_messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(std::get<records::TextPart>(messages.back().content.at(0)).text, "Echo: Hello there");
  auto run = stored_run(run_id);
  EXPECT_EQ(run.status, records::RunStatus::Completed);
  ASSERT_TRUE(run.usage);
  EXPECT_GT(run.usage->input_tokens.value_or(0), 0u);
  // The model was asked once, with our system prompt and the user's text.
  auto asked = requests();
  std::size_t model_calls = 0;
  for (auto& r : asked)
    if (r["route"] == "messages") {
      ++model_calls;
      EXPECT_NE(r["body"].get<std::string>().find("Hello there"), std::string::npos);
    }
  EXPECT_EQ(model_calls, 1u);
}

}  // namespace
}  // namespace vexa::assistant::testing
