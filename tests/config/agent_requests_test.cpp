/*
 * Checks which members the agent create, update and enabled requests may leave out when read from
 * a JSON value, as an object or as a positional array. Creating fills defaults for what is absent,
 * while an update missing a member it expects is refused. The error texts are compared word for
 * word, and "ok" marks input that reads.
 */
#include <gtest/gtest.h>

#include "config/agent_requests.hpp"
#include "support/json_cases.hpp"

namespace vexa::config {
namespace agent_requests_test {
namespace {

using testing::Case;
using testing::from_value_message;
using testing::value_of;

TEST(WorkspaceAgentRequests, CreateRequest) {
  // `isDefault` is not a member the request knows; it is skipped and does not fail the read.
  auto r = value_of<WorkspaceAgentCreateRequest>(R"({"workspaceId":"w","name":"A","isDefault":true})");
  EXPECT_EQ(r.description, "");
  EXPECT_TRUE(r.enabled);
  EXPECT_FALSE(r.id);
  // Leaving out `execution` still yields the default block list, not an empty one.
  EXPECT_EQ(r.execution.shell.blocked_command_prefixes, default_blocked_command_prefixes());
  auto a = value_of<WorkspaceAgentCreateRequest>(R"(["w","A"])");
  EXPECT_EQ(a.name, "A");
  EXPECT_TRUE(a.enabled);
  // Reading keeps repeated and empty ids in the order given.
  auto dup = value_of<WorkspaceAgentCreateRequest>(R"({"workspaceId":"w","name":"A","selectedSkillIds":["x","x",""]})");
  EXPECT_EQ(dup.selected_skill_ids, (std::vector<std::string>{"x", "x", ""}));

  // Of the members tried with null, `id` alone accepts it. In the ten-element array, `null` fills
  // `id` as the ninth member, so the `1` is left over and refused.
  const Case cases[] = {
      {R"({"workspaceId":"w","name":"A","id":null})", "ok"},
      {R"({"workspaceId":"w","name":"A","description":null})", "invalid type: null, expected a string"},
      {R"({"workspaceId":"w","name":"A","enabled":null})", "invalid type: null, expected a boolean"},
      {R"({"workspaceId":"w","name":"A","execution":null})",
       "invalid type: null, expected struct ExecutionCapabilityConfig"},
      {R"({"workspaceId":"w","name":"A","selectedMcpServerIds":null})", "invalid type: null, expected a sequence"},
      {R"({"workspaceId":"w","name":"A","providerConnectionIds":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"workspaceId":"w","name":"A","execution":[]})", "ok"},
      {R"({"name":"A"})", "missing field `workspaceId`"},
      {R"([])", "invalid length 0, expected struct WorkspaceAgentCreateRequest with 9 elements"},
      {R"(["w"])", "invalid length 1, expected struct WorkspaceAgentCreateRequest with 9 elements"},
      {R"(["w","A","",[],[],[],{},true,null,1])", "invalid length 10, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_value_message<WorkspaceAgentCreateRequest>(c.json), c.expected) << c.json;
}

TEST(WorkspaceAgentRequests, UpdateAndEnabledRequests) {
  // The eight-element array stops after `execution`, so `enabled` has no value. In the last case
  // `execution` is itself positional, and its first element is the sandbox.
  const Case update[] = {
      {R"({})", "missing field `workspaceId`"},
      {R"({"workspaceId":"w","agentId":"a","name":"A","selectedSkillIds":[],"selectedMcpServerIds":[],)"
       R"("providerConnectionIds":[],"execution":{},"enabled":true})",
       "missing field `description`"},
      {R"({"workspaceId":"w","agentId":"a","name":"A","description":"","selectedSkillIds":[],)"
       R"("providerConnectionIds":[],"execution":{},"enabled":true})",
       "missing field `selectedMcpServerIds`"},
      {R"(["w","a","A","",[],[],[],{}])",
       "invalid length 8, expected struct WorkspaceAgentUpdateRequest with 9 elements"},
      {R"(["w","a","A","",[],[],[],[{"network":"disabled"}],false])", "ok"},
  };
  for (const auto& c : update) EXPECT_EQ(from_value_message<WorkspaceAgentUpdateRequest>(c.json), c.expected) << c.json;
  EXPECT_EQ(from_value_message<WorkspaceAgentEnabledRequest>(R"(["w","a"])"),
            "invalid length 2, expected struct WorkspaceAgentEnabledRequest with 3 elements");
  EXPECT_EQ(from_value_message<WorkspaceAgentEnabledRequest>(R"({"workspaceId":"w","agentId":"a","enabled":false})"),
            "ok");
}

}  // namespace
}  // namespace agent_requests_test
}  // namespace vexa::config
