/*
 * Checks how skill source records, the requests that change them and agent templates read from
 * JSON and write back. Input goes through the helpers of support/json_cases.hpp, and the result is
 * compared with exact compact text, single members or an exact error message. Errors from the text
 * reader end in a line and column, while those from the value reader have no position. Records and
 * requests may come as an object or as an array in declared order, and both forms are covered.
 */
#include <gtest/gtest.h>

#include "config/agent_template.hpp"
#include "config/skill_source.hpp"
#include "support/json_cases.hpp"

namespace vexa::config {
namespace skill_source_test {
namespace {

using testing::Case;
using testing::from_text_message;
using testing::from_value_message;
using testing::value_of;

TEST(SkillSourceRecord, ReadsAndWritesBothKinds) {
  auto git = testing::text_of<SkillSourceConfig>(
      R"({"id":"s","name":"N","source":{"uri":"https://x/r.git","local_path":null,"kind":"git"},"createdAt":"a","updatedAt":"b"})");
  EXPECT_TRUE(git.enabled);
  EXPECT_EQ(
      json::to_compact(git),
      R"({"id":"s","name":"N","enabled":true,"source":{"kind":"git","uri":"https://x/r.git"},"createdAt":"a","updatedAt":"b"})");
  // Both optional members are left out of the text above while unset, even though the input gave
  // local_path as null. Once set, they come after uri, with reference first.
  std::get<GitSkillSource>(git.source).local_path = "/c/r";
  std::get<GitSkillSource>(git.source).reference = "main";
  EXPECT_EQ(json::to_compact(git.source),
            R"({"kind":"git","uri":"https://x/r.git","reference":"main","local_path":"/c/r"})");

  auto local = testing::text_of<SkillSourceConfig>(R"(["s","N",false,["local","/p"],"a","b"])");
  EXPECT_EQ(json::to_compact(local.source), R"({"kind":"local","path":"/p"})");

  // A local source with no managed kind is read-only, and managedKind is written as null here, not
  // left out as the optional source members are.
  auto view = skill_source_view(local, std::nullopt);
  EXPECT_EQ(
      json::to_compact(view),
      R"({"id":"s","name":"N","enabled":false,"source":{"kind":"local","path":"/p"},"createdAt":"a","updatedAt":"b",)"
      R"("managedKind":null,"readOnly":true})");
  EXPECT_EQ(json::to_compact(SkillsCatalog{}), R"({"sources":[],"skills":[],"diagnostics":[]})");
  SkillSourceSyncResult r{"s", "N", true, "Source is disabled.", 0};
  EXPECT_EQ(json::to_compact(r),
            R"({"sourceId":"s","sourceName":"N","ok":true,"message":"Source is disabled.","skillCount":0})");
}

TEST(SkillSourceRecord, FileErrors) {
  // A bad element count is reported at the bracket closing the source, and the tag is not counted:
  // five elements starting with git give length 4 against 3. The git array with just a uri reads,
  // so its case fails later, at createdAt.
  const Case cases[] = {
      {R"({"id":"s","name":"N","source":{"kind":"git","url":"u"},"createdAt":"","updatedAt":""})",
       "missing field `uri` at line 1 column 54"},
      {R"({"id":"s","name":"N","source":["local"],"createdAt":"","updatedAt":""})",
       "invalid length 0, expected struct variant SkillSourceKind::Local with 1 element at line 1 column 39"},
      {R"({"id":"s","name":"N","source":["git","u","r","l","x"],"createdAt":"","updatedAt":""})",
       "invalid length 4, expected 3 elements in sequence at line 1 column 53"},
      {R"({"id":"s","name":"N","source":["git","u"],"createdAt":1,"updatedAt":""})",
       "invalid type: integer `1`, expected a string at line 1 column 55"},
      {R"(["s","N",true,["local","/p"]])",
       "invalid length 4, expected struct SkillSourceConfig with 6 elements at line 1 column 29"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_text_message<SkillSourceConfig>(c.json), c.expected) << c.json;
}

TEST(SkillSourceRequests, AddAndSetEnabled) {
  // Only name is required, so an object or array holding nothing else reads. Six elements are one
  // too many for the five members.
  const Case add[] = {
      {R"({"name":"n"})", "ok"},
      {R"({"name":"n","kind":2})", "invalid type: integer `2`, expected a string"},
      {R"(["n"])", "ok"},
      {R"([])", "invalid length 0, expected struct AddSkillSourceRequest with 5 elements"},
      {R"(["n","git","p","u","r","x"])", "invalid length 6, expected fewer elements in array"},
  };
  for (const auto& c : add) EXPECT_EQ(from_value_message<AddSkillSourceRequest>(c.json), c.expected) << c.json;
  const Case set[] = {
      {R"({"id":"s"})", "missing field `enabled`"},
      {R"({"enabled":true})", "missing field `id`"},
      {R"(["s",false,true])", "invalid length 3, expected fewer elements in array"},
      {R"(["s"])", "invalid length 1, expected struct SetSkillSourceEnabledRequest with 2 elements"},
  };
  for (const auto& c : set) EXPECT_EQ(from_value_message<SetSkillSourceEnabledRequest>(c.json), c.expected) << c.json;
}

TEST(AgentTemplates, TemplateTextsReadWithDefaults) {
  auto t = testing::text_of<BundledAgentTemplate>(
      R"({"id":"code-reviewer","name":"Code reviewer","description":"d","default_execution":{"shell":{"mode":"restricted"},"web":{"enabled":true}}})");
  EXPECT_TRUE(t.default_skill_slugs.empty());
  EXPECT_EQ(t.default_execution.shell.mode, ShellMode::Restricted);
  // Defaults fill in member by member: the shell object is present with just a mode, yet its
  // blocked prefixes still come from the default list.
  EXPECT_EQ(t.default_execution.shell.blocked_command_prefixes, default_blocked_command_prefixes());
  EXPECT_EQ(t.default_execution.sandbox.session_bus, SessionBusPolicy::Allow);
  EXPECT_EQ(from_text_message<BundledAgentTemplate>(R"({"id":"x","description":"d"})"),
            "missing field `name` at line 1 column 28");

  AgentTemplateView v{t.id, t.name, t.description, {"s:pdf"}, ExecutionCapabilityConfig{}};
  std::string text = json::to_compact(v);
  // Cutting at the defaultExecution key keeps this check independent of the capability defaults.
  EXPECT_EQ(text.substr(0, text.find("\"defaultExecution\"")),
            R"({"id":"code-reviewer","name":"Code reviewer","description":"d","defaultSkillIds":["s:pdf"],)");
}

}  // namespace
}  // namespace skill_source_test
}  // namespace vexa::config
