// The persistence of "always" shell decisions: what is written, once, and what is never
// loaded at all.
#include "commands/permissions.hpp"
#include "commands/workspace_fixture.hpp"

namespace vexa::commands {
namespace decision_commands_test {
namespace {

namespace ad = assistant::decisions;

TEST(PersistSegmentDecisions, OnlyLastingDecisionsTouchTheConfiguration) {
  testing::WorkspaceApp app;
  // Nothing lasting: nothing is looked up, so even an unknown workspace is fine.
  std::vector<ad::SegmentDecision> once{ad::AllowOnceSegment{}, ad::DenyOnceSegment{},
                                        ad::AllowAlwaysSegment{ad::DecisionScope::Agent, "   "}};
  EXPECT_TRUE(persist_segment_decisions_always(app.state(), "no-such-workspace", "agent", once));
  std::vector<ad::SegmentDecision> lasting{ad::AllowAlwaysSegment{ad::DecisionScope::Agent, " make test "},
                                           ad::DenyAlwaysSegment{ad::DecisionScope::Agent, "terraform apply"},
                                           ad::AllowAlwaysSegment{ad::DecisionScope::Agent, "make test"}};
  EXPECT_EQ(persist_segment_decisions_always(app.state(), "no-such-workspace", "agent", lasting).error().text,
            "Workspace not found: no-such-workspace");

  std::string ws = app.create();
  auto before = app.config_of(ws);
  const auto& agent = before.agents.front();
  EXPECT_EQ(persist_segment_decisions_always(app.state(), ws, "nobody", lasting).error().text,
            "Workspace agent not found: nobody");
  ASSERT_TRUE(persist_segment_decisions_always(app.state(), ws, agent.id, lasting));
  ASSERT_TRUE(persist_segment_decisions_always(app.state(), ws, agent.id, lasting));  // a second time adds nothing
  auto after = app.config_of(ws).agents.front();
  auto count = [](const std::vector<std::string>& list, const std::string& s) {
    return std::count(list.begin(), list.end(), s);
  };
  EXPECT_EQ(count(after.execution.shell.allowed_command_prefixes, "make test"), 1);
  EXPECT_EQ(count(after.execution.shell.blocked_command_prefixes, "terraform apply"), 1);
  EXPECT_GE(after.updated_at, agent.updated_at);
}

}  // namespace
}  // namespace decision_commands_test
}  // namespace vexa::commands
