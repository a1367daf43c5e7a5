/*
 * Checks the JSON text of command results and workspace agent views. An unset optional member is
 * left out of results, assignments and sessions with a provider, while the full agent view writes
 * all twelve members although only three were set here. Several checks search for neighbouring
 * members, so their order counts too.
 */
#include <gtest/gtest.h>

#include "assistant/records/results.hpp"
#include "workspace/records.hpp"

namespace vexa::assistant::records {
namespace results_test {
namespace {

TEST(CommandResults, CompactAndSend) {
  EXPECT_EQ(json::to_compact(CompactSessionResult{}), "{}");
  SendMessageResult r;
  r.session.id = "s";
  r.message.id = "m";
  r.message.session_id = "s";
  r.queued = true;
  auto text = json::to_compact(r);
  EXPECT_EQ(text.find(R"("run")"), std::string::npos);
  // `,"queued":true}` is 15 characters and the `false` form 16, so these tails prove that `queued`
  // comes last.
  EXPECT_EQ(text.substr(text.size() - 15), R"(,"queued":true})");
  // A default run still counts as present: it is written with empty ids and the status `queued`.
  r.run = AssistantRun{};
  r.queued = false;
  text = json::to_compact(r);
  EXPECT_NE(text.find(R"(},"run":{"id":"","sessionId":"","status":"queued")"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 16), R"(,"queued":false})");
}

TEST(CommandResults, AgentViewsAlwaysWriteEveryMember) {
  workspace::WorkspaceAgentView v;
  v.id = "a";
  v.workspace_id = "w";
  v.name = "Writer";
  auto value = nlohmann::json::parse(workspace::serialize_workspace_agent_view_value(v));
  EXPECT_EQ(value.size(), 12u);
  EXPECT_EQ(value["execution"]["shell"]["mode"], "off");

  workspace::WorkspaceAgentAssignment a;
  a.id = "a";
  auto text = json::to_compact(a);
  EXPECT_EQ(text.find("agentName"), std::string::npos);
  // Once set, both land between `isDefault` and `providerConnectionIds`.
  a.agent_name = "Writer";
  a.agent_description = "Writes";
  text = json::to_compact(a);
  EXPECT_NE(text.find(R"("isDefault":false,"agentName":"Writer","agentDescription":"Writes","providerConnectionIds")"),
            std::string::npos)
      << text;

  workspace::SessionWithProvider sp;
  sp.session.id = "s";
  EXPECT_EQ(workspace::serialize_session_with_provider(sp).find("providerConnectionId"), std::string::npos);
  sp.provider_connection_id = "c";
  EXPECT_NE(workspace::serialize_session_with_provider(sp).find(R"(},"providerConnectionId":"c"})"), std::string::npos);
}

}  // namespace
}  // namespace results_test
}  // namespace vexa::assistant::records
