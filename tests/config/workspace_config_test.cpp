/*
 * Pins down the JSON form of a workspace file: which members may be left out, what they default
 * to, how the text is written and which message a bad file gives. Valid text is read into
 * WorkspaceConfig and mostly compared after writing it again, so member order and spacing count
 * too. Bad input goes through one table that pairs it with its full message, position included.
 * The reader keeps lists as they stand; empty MCP references go in a separate step,
 * drop_empty_mcp_refs, run on the config after reading.
 */
#include <gtest/gtest.h>

#include "config/workspace_config.hpp"
#include "support/json_cases.hpp"

namespace vexa::config {
namespace workspace_config_test {
namespace {

using testing::Case;
using testing::fixture;
using testing::from_text_message;

// A file of the five required members, with `extra` members spliced in before them.
std::string file_with(std::string_view extra) {
  std::string s = "{";
  s += extra;
  // JSON allows no trailing comma, so the separator is added just when there is something before
  // the required members. The caller must not repeat one of the five, as a second key of the same
  // name is an error.
  if (!extra.empty()) s += ",";
  s += R"("id":"w","title":"T","createdAt":1,"updatedAt":2,"defaultAgentId":"a"})";
  return s;
}

TEST(WorkspaceConfigFile, RequiredMembersAloneReadWithEveryDefault) {
  auto cfg = testing::text_of<WorkspaceConfig>(file_with(""));
  EXPECT_EQ(cfg.version, 1u);
  EXPECT_EQ(cfg.last_run_completed_at, 0);
  EXPECT_FALSE(cfg.preferred_provider_connection_id);
  EXPECT_TRUE(std::holds_alternative<IntervalSchedule>(cfg.schedule.kind));
  EXPECT_TRUE(cfg.agents.empty());
  // Members with a plain default are written even when the file lacked them, while the two unset
  // optional ones, preferredProviderConnectionId and nextRunAtUnixMs, are left out.
  EXPECT_EQ(json::to_pretty(cfg), R"({
  "version": 1,
  "id": "w",
  "title": "T",
  "createdAt": 1,
  "updatedAt": 2,
  "lastRunCompletedAt": 0,
  "lastOpenedAt": 0,
  "starredAt": 0,
  "defaultAgentId": "a",
  "schedule": {
    "enabled": false,
    "paused": false,
    "kind": {
      "type": "interval",
      "intervalMinutes": 0
    }
  },
  "agents": []
})");
}

TEST(WorkspaceConfigFile, FixtureReadsAndWritesTheCanonicalForm) {
  const std::string canonical = fixture("config/fixtures/workspace.canonical.json");
  auto cfg = json::from_text<WorkspaceConfig>(fixture("config/fixtures/workspace.json"));
  ASSERT_TRUE(cfg) << cfg.error();
  // The input may differ from the canonical text, but writing it must give exactly that text, and
  // reading that text back must not change it further.
  EXPECT_EQ(json::to_pretty(*cfg), canonical);
  auto again = json::from_text<WorkspaceConfig>(canonical);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(json::to_pretty(*again), canonical);
}

TEST(WorkspaceConfigFile, OptionalMembersRoundTripInEveryCombination) {
  // Bit 0 sets the connection and bit 1 the next run, so 0 to 3 covers all four combinations. Mask
  // 2, for example, must write nextRunAtUnixMs and no preferredProviderConnectionId.
  for (int mask = 0; mask < 4; ++mask) {
    WorkspaceConfig cfg;
    cfg.id = "w";
    cfg.title = "T";
    cfg.default_agent_id = "a";
    if (mask & 1) cfg.preferred_provider_connection_id = "p";
    if (mask & 2) cfg.schedule.next_run_at_unix_ms = -3;
    std::string text = json::to_pretty(cfg);
    auto back = json::from_text<WorkspaceConfig>(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(json::to_pretty(*back), text);
    EXPECT_EQ(back->preferred_provider_connection_id.has_value(), (mask & 1) != 0);
    EXPECT_EQ(text.find("preferredProviderConnectionId") != std::string::npos, (mask & 1) != 0);
    EXPECT_EQ(text.find("nextRunAtUnixMs") != std::string::npos, (mask & 2) != 0);
  }
}

TEST(WorkspaceConfigFile, ValuesReadAsGivenAndNullsAsAbsent) {
  auto cfg = testing::text_of<WorkspaceConfig>(
      file_with(R"("version":7,"preferredProviderConnectionId":null,"schedule":{"nextRunAtUnixMs":null})"));
  // The reader takes the version as found and does not reject or reset it.
  EXPECT_EQ(cfg.version, 7u);
  EXPECT_FALSE(cfg.preferred_provider_connection_id);
  EXPECT_FALSE(cfg.schedule.next_run_at_unix_ms);
  EXPECT_EQ(json::to_compact(cfg.schedule),
            R"({"enabled":false,"paused":false,"kind":{"type":"interval","intervalMinutes":0}})");

  // In array form the tag comes first and the members follow in order, here the expression and
  // then the timezone.
  auto k = testing::text_of<WorkspaceConfig>(file_with(R"("schedule":{"kind":["cron","0 * * * *","UTC"]})"));
  EXPECT_EQ(json::to_compact(k.schedule.kind), R"({"type":"cron","expression":"0 * * * *","timezone":"UTC"})");
  // The tag decides how the other members are read, so it must be honoured even when it comes
  // after them.
  auto z =
      testing::text_of<WorkspaceConfig>(file_with(R"("schedule":{"kind":{"intervalMinutes":0,"type":"interval"}})"));
  EXPECT_EQ(std::get<IntervalSchedule>(z.schedule.kind).interval_minutes, 0u);
}

// Reading stops at the first error, and required members are checked when their object ends. That
// is why the schedule and agent cases can leave out id, title and the rest. A default covers an
// absent member but not a null one: lastOpenedAt may be left out, yet null there is an error.
TEST(WorkspaceConfigFile, ReadErrors) {
  // For a short array the length is the index of the first required member it fails to reach, not
  // its size. Five elements give length 9, because indexes 5 to 8 have defaults and defaultAgentId
  // at 9 has none. For a tagged value, an unknown tag is reported where it stands, so hourly ends
  // at column 36. A bad member is reported after the whole value: the kind holding -1 closes at
  // column 60 and the error names 61.
  const Case cases[] = {
      {R"({"id":"w","title":"T","createdAt":1,"updatedAt":2,"agents":[]})",
       "missing field `defaultAgentId` at line 1 column 62"},
      {R"({"id":"w","title":"T","createdAt":1,"updatedAt":2,"defaultAgentId":"a","lastOpenedAt":null})",
       "invalid type: null, expected i64 at line 1 column 90"},
      {R"({"id":"w","id":"v"})", "duplicate field `id` at line 1 column 14"},
      {R"([1,"w","T",1,2])", "invalid length 9, expected struct WorkspaceConfig with 12 elements at line 1 column 15"},
      {R"([1,"w"])", "invalid length 2, expected struct WorkspaceConfig with 12 elements at line 1 column 7"},
      {R"(42)", "invalid type: integer `42`, expected struct WorkspaceConfig at line 1 column 2"},
      {R"({"schedule":null})", "invalid type: null, expected struct WorkspaceSchedule at line 1 column 16"},
      {R"({"schedule":{"kind":"interval"}})",
       "invalid type: string \"interval\", expected internally tagged enum ScheduleKind at line 1 column 30"},
      {R"({"schedule":{"kind":{"type":"hourly"}}})",
       "unknown variant `hourly`, expected `interval` or `cron` at line 1 column 36"},
      {R"({"schedule":{"kind":{"type":"interval","type":"cron"}}})", "duplicate field `type` at line 1 column 45"},
      {R"({"schedule":{"kind":{"intervalMinutes":-1,"type":"interval"}}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 61"},
      {R"({"schedule":{"kind":{"type":"interval","intervalMinutes":4294967296}}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 69"},
      {R"({"schedule":{"kind":{"type":"interval","interval_minutes":5}}})",
       "missing field `intervalMinutes` at line 1 column 61"},
      {R"({"schedule":{"kind":{"type":"cron","expression":"x"}}})", "missing field `timezone` at line 1 column 53"},
      {R"({"schedule":{"kind":{"type":"cron","expression":"x","timezone":null}}})",
       "invalid type: null, expected a string at line 1 column 69"},
      {R"({"schedule":{"kind":["cron","x"]}})",
       "invalid length 1, expected struct variant ScheduleKind::Cron with 2 elements at line 1 column 33"},
      {R"({"schedule":{"kind":["cron","x","y","z"]}})",
       "invalid length 3, expected 2 elements in sequence at line 1 column 41"},
      {R"({"schedule":{"kind":[]}})", "missing field `type` at line 1 column 22"},
      {R"({"schedule":{"kind":{}, "enabled":true}})", "missing field `type` at line 1 column 22"},
      {R"({"agents":[{"id":"a","name":"A","enabled":true,"createdAt":1,"updatedAt":1}]})",
       "missing field `description` at line 1 column 75"},
      {R"({"agents":[{"id":"a","name":"A","description":"","enabled":"yes","createdAt":1,"updatedAt":1}]})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 64"},
      {R"({"agents":[["a","A","",true]]})",
       "invalid length 8, expected struct WorkspaceAgent with 10 elements at line 1 column 28"},
      {R"({"agents":[["a","A"]]})",
       "invalid length 2, expected struct WorkspaceAgent with 10 elements at line 1 column 20"},
      {R"({"agents":[{"selectedSkills":[{"slug":"x"}]}]})", "missing field `source` at line 1 column 42"},
      {R"({"agents":[{"selectedSkills":[{"source":"Bundled","slug":"x"}]}]})",
       "unknown variant `Bundled`, expected one of `bundled`, `personal`, `remote` at line 1 column 49"},
      {R"({"agents":[{"selectedSkills":[{"source":"remote","slug":"x"}]}]})",
       "missing field `url` at line 1 column 61"},
      {R"({"agents":[{"selectedSkills":[{"source":"bundled","slug":"a","slug":"b"}, {"source":"personal"}]}]})",
       "duplicate field `slug` at line 1 column 74"},
      {R"({"agents":[{"selectedSkills":[["remote","u"]]}]})",
       "invalid length 1, expected struct variant SkillRef::Remote with 2 elements at line 1 column 45"},
      {R"({"agents":[{"selectedMcpServers":["m1"]}]})",
       "invalid type: string \"m1\", expected struct McpRef at line 1 column 38"},
      {R"({"agents":[{"selectedMcpServers":null}]})", "invalid type: null, expected a sequence at line 1 column 37"},
      {R"({"agents":[{"execution":{"filesystem":{"extraPaths":[{"path":"/x"}]}}}]})",
       "missing field `access` at line 1 column 66"},
      {R"({"agents":[{"execution":{"filesystem":{"extraPaths":[{"path":"/x","access":"read_only","origin":{"kind":"approval","reason":"r"}}]}}}]})",
       "missing field `grantedAtUnixMs` at line 1 column 129"},
      {R"({"agents":[{"execution":{"filesystem":{"extraPaths":[{"path":"/x","access":"read_only","origin":["approval"]}]}}}]})",
       "invalid length 0, expected struct variant GrantOrigin::Approval with 2 elements at line 1 column 109"},
      {R"({"agents":[{"execution":{"filesystem":{"extraPaths":[{"path":"/x","access":"read_only","origin":{"kind":"approval","reason":"r","grantedAtUnixMs":1.5}}]}}}]})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 151"},
      {R"({"agents":[{"execution":{"shell":{"mode":"FULL"}}}]})",
       "unknown variant `FULL`, expected one of `off`, `restricted`, `full` at line 1 column 47"},
      {R"({"agents":[{"execution":{"shell":{"mode":{"full":null,"off":null}}}}]})",
       "expected value at line 1 column 65"},
  };
  // Printing the input tells which case failed, as the loop gives them all the same source line.
  for (const auto& c : cases) EXPECT_EQ(from_text_message<WorkspaceConfig>(c.json), c.expected) << c.json;
}

TEST(WorkspaceConfigFile, AgentListsKeepWhatTheyHoldUntilTheLoaderCleansMcpRefs) {
  // The four references read as an empty one, m, a disabled one with an empty id, and n disabled.
  // Two agents with the same id and a skill called gone are kept as well.
  auto cfg = testing::text_of<WorkspaceConfig>(
      file_with(R"("agents":[{"id":"a","name":"A","description":"","enabled":true,"createdAt":1,"updatedAt":1,)"
                R"("selectedMcpServers":[{},{"id":"m"},["",true],["n",true]],"selectedSkills":[["bundled","gone"]]},)"
                R"({"id":"a","name":"Twin","description":"","enabled":false,"createdAt":1,"updatedAt":1}])"));
  ASSERT_EQ(cfg.agents.size(), 2u);
  EXPECT_EQ(cfg.agents[0].selected_mcp_servers.size(), 4u);
  drop_empty_mcp_refs(cfg);
  ASSERT_EQ(cfg.agents[0].selected_mcp_servers.size(), 2u);
  // Both references without an id are dropped, disabled or not. The flag stays on n and is written
  // only when true.
  EXPECT_EQ(json::to_compact(cfg.agents[0].selected_mcp_servers), R"([{"id":"m"},{"id":"n","disabled":true}])");
  EXPECT_EQ(json::to_compact(cfg.agents[0].selected_skills), R"([{"source":"bundled","slug":"gone"}])");
}

}  // namespace
}  // namespace workspace_config_test
}  // namespace vexa::config
