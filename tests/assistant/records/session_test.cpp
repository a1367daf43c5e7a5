/*
 * Fixes how session contexts, inter-agent calls, roster entries, kinds and whole sessions are read
 * and written. Stored text goes in through `parse_json_column` and back out through
 * `to_json_column`, which makes the filled-in defaults visible. The case tables use `read_value`
 * and compare just `ok` or the error text. Several expected strings share `kDefaultExecution`, so
 * a changed default in the execution record breaks more than one test at once.
 */
#include <gtest/gtest.h>

#include "assistant/records/columns.hpp"
#include "assistant/records/session.hpp"
#include "support/record_cases.hpp"

namespace vexa::assistant::records {
namespace session_test {
namespace {

using vexa::testing::Case;
using vexa::testing::read_text;
using vexa::testing::read_value;

// The execution record as written when nothing in it was set. The match is exact, down to the
// order of the blocked prefixes. It closes only its own object, so whoever uses it adds the outer
// brace.
constexpr const char* kDefaultExecution =
    R"({"sandbox":{"network":"enabled","sessionBus":"allow"},"filesystem":{"extraPaths":[]},)"
    R"("shell":{"mode":"off","allowedCommandPrefixes":[],"blockedCommandPrefixes":["rm","sudo","chmod","chown",)"
    R"("dd","mkfs","mount","umount","shutdown","reboot"]},"web":{"enabled":false}})";

// Returns the error text when reading fails, so a failure shows up as a readable mismatch in the
// comparison.
std::string stored_context_written_back(std::string_view stored) {
  auto r = parse_json_column<SessionContext>(stored, "session context");
  return r ? to_json_column(*r) : r.error().text;
}

// Absent members take their defaults at each level: a `shell` with only `mode` keeps `restricted`
// and gains both prefix lists, and the sections beside it are filled in whole. The two id lists
// and the execution record are written even when empty, while unset ids are left out.
TEST(SessionContexts, OldStoredFormsReadBackWithDefaults) {
  const std::string empty = std::string(R"({"toolScopes":[],"mcpServerIds":[],"execution":)") + kDefaultExecution + "}";
  EXPECT_EQ(stored_context_written_back("{}"), empty);
  EXPECT_EQ(stored_context_written_back(" {}\n"), empty);
  // Only a workspace id, as the first builds stored it.
  EXPECT_EQ(
      stored_context_written_back(R"({"workspaceId":"w1"})"),
      std::string(R"({"workspaceId":"w1","toolScopes":[],"mcpServerIds":[],"execution":)") + kDefaultExecution + "}");
  // Keys of other spellings are not aliases: they are dropped.
  EXPECT_EQ(stored_context_written_back(R"({"cli_session_id":"x","WorkspaceId":"w","automationId":null})"), empty);
  // A context from before rosters and inter-agent calls, with a partial execution record.
  EXPECT_EQ(
      stored_context_written_back(
          R"({"workspaceId":"w","toolScopes":["fs"],"execution":{"shell":{"mode":"restricted"}},)"
          R"("cliSessionId":"abc","cliSessionProvider":"codex"})"),
      R"({"workspaceId":"w","toolScopes":["fs"],"mcpServerIds":[],"execution":{"sandbox":{"network":"enabled",)"
      R"("sessionBus":"allow"},"filesystem":{"extraPaths":[]},"shell":{"mode":"restricted",)"
      R"("allowedCommandPrefixes":[],"blockedCommandPrefixes":["rm","sudo","chmod","chown","dd","mkfs","mount",)"
      R"("umount","shutdown","reboot"]},"web":{"enabled":false}},"cliSessionId":"abc","cliSessionProvider":"codex"})");
  // A CLI session's kept total reads back as it was written.
  const std::string kept = R"("cliSessionTotal":{"sessionId":"t","total":{"inputTokens":12,"totalTokens":12}}})";
  // The total is the last member written, so `kept` also carries the brace that closes the whole
  // context and can end both the input and the expected text.
  EXPECT_EQ(stored_context_written_back(R"({"cliSessionId":"t",)" + kept),
            std::string(R"({"toolScopes":[],"mcpServerIds":[],"execution":)") + kDefaultExecution +
                R"(,"cliSessionId":"t",)" + kept);
}

// Absent and null are different here: the lists and the execution record may be left out, but null
// in their place is an error, while optional members accept either. An error inside a list names
// the inner fault without an index.
TEST(SessionContexts, ReadingFromValues) {
  // In the array form, places 4 to 6 and the last two have defaults, but those between must be
  // present. So `[null,null,null]` passes three more places on defaults and stops with length 6,
  // nine elements stop with length 9, and twelve are enough. A 15th element is refused.
  const Case cases[] = {
      {R"({})", "ok"},
      {R"({"toolScopes":null})", "invalid type: null, expected a sequence"},
      {R"({"mcpServerIds":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"toolScopes":["a",null]})", "invalid type: null, expected a string"},
      {R"({"workspaceAgents":null})", "invalid type: null, expected a sequence"},
      {R"({"execution":null})", "invalid type: null, expected struct ExecutionCapabilityConfig"},
      {R"({"interAgentCall":null,"automationId":null})", "ok"},
      {R"({"interAgentCall":"c"})", "invalid type: string \"c\", expected struct InterAgentCallContext"},
      {R"({"workspaceId":5})", "invalid type: integer `5`, expected a string"},
      {R"({"workspaceAgents":["a"]})", "invalid type: string \"a\", expected struct WorkspaceAgentSummary"},
      {R"({"workspaceAgents":[{"id":"a"}]})", "missing field `agentDefinitionId`"},
      {R"({"workspaceAgents":[{"id":"a","agentDefinitionId":"d","displayName":"D","isDefault":true}]})",
       "missing field `role`"},
      {R"({"workspaceAgents":[{"id":"a","agentDefinitionId":"d","displayName":"D","role":"r","isDefault":"true"}]})",
       "invalid type: string \"true\", expected a boolean"},
      // Members are visited in name order: `mcpServerIds` sorts before `toolScopes`.
      {R"({"toolScopes":1,"mcpServerIds":2})", "invalid type: integer `2`, expected a sequence"},
      {R"([null,null,null,[],[],{},null,null,null,null,null,null])", "ok"},
      {R"([null,null,null,[],[],{},null,null,null,null,null,null,[]])", "ok"},
      {R"([null,null,null])", "invalid length 6, expected struct SessionContext with 14 elements"},
      {R"([null,null,null,[],[],{}])", "invalid length 6, expected struct SessionContext with 14 elements"},
      {R"([null,null])", "invalid length 2, expected struct SessionContext with 14 elements"},
      {R"([null,null,null,[],[],{},null,null,null])",
       "invalid length 9, expected struct SessionContext with 14 elements"},
      {R"([null,null,null,[],[],{},null,null,null,null,null,null,[],1])",
       "invalid type: integer `1`, expected struct CliSessionTotal"},
      {R"([null,null,null,[],[],{},null,null,null,null,null,null,[],null,1])",
       "invalid length 15, expected fewer elements in array"},
      {R"("ctx")", "invalid type: string \"ctx\", expected struct SessionContext"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_value<SessionContext>(c.json), c.expected) << c.json;
}

TEST(SessionContexts, StoredTextErrorsCarryLabelAndPosition) {
  struct TextCase {
    const char* text;
    const char* expected;
  };
  // The repeated `roomId` is reported at the closing quote of the second key: 14 characters up to
  // the comma plus 8 make column 22. The refused null is reported at its own end, column 18.
  const TextCase cases[] = {
      {R"({"roomId":"a","roomId":"b"})",
       "Failed to parse session context: duplicate field `roomId` at line 1 column 22"},
      {R"({"workspaceId":"w"} x)", "Failed to parse session context: trailing characters at line 1 column 21"},
      {R"({"toolScopes":null})",
       "Failed to parse session context: invalid type: null, expected a sequence at line 1 column 18"},
  };
  for (const auto& c : cases) {
    auto r = parse_json_column<SessionContext>(c.text, "session context");
    EXPECT_EQ(r ? std::string("ok") : r.error().text, c.expected) << c.text;
  }
}

TEST(SessionContexts, RosterAndCallAreWrittenOnlyWhenPresent) {
  SessionContext c;
  c.workspace_id = "w";
  // Values are given in declaration order. The two empty places leave no trace in the text, where
  // `callId` is followed directly by `callerSessionId`, and `callerRunId` by `calleeAgentId`.
  c.inter_agent_call = InterAgentCallContext{"call", std::nullopt, "cs", "cr", std::nullopt, "callee", "ask_bob"};
  c.workspace_agents.push_back({"a1", "def", "Bob", "member", false, std::nullopt});
  auto text = json::to_compact(c);
  EXPECT_NE(text.find(R"("interAgentCall":{"callId":"call","callerSessionId":"cs","callerRunId":"cr",)"
                      R"("calleeAgentId":"callee","exposedToolName":"ask_bob"},"workspaceAgents":[{"id":"a1",)"
                      R"("agentDefinitionId":"def","displayName":"Bob","role":"member","isDefault":false}]})"),
            std::string::npos)
      << text;
  // The first and the last match being the same shows that the roster is written once only.
  EXPECT_EQ(text.rfind(R"("workspaceAgents")"), text.find(R"("workspaceAgents")"));
}

TEST(SessionContexts, CallsAndSummaries) {
  const Case calls[] = {
      {R"({"callId":"c","callerSessionId":"s","callerRunId":"r","calleeAgentId":"a","exposedToolName":"t"})", "ok"},
      {R"({"callerSessionId":"s","callerRunId":"r","exposedToolName":"t"})", "missing field `callId`"},
      {R"({"callId":"c","callerSessionId":"s","callerRunId":"r","exposedToolName":"t"})",
       "missing field `calleeAgentId`"},
      {R"(["c",null,"s","r",null,"a"])", "invalid length 6, expected struct InterAgentCallContext with 7 elements"},
      {R"(["c",null,"s","r",null,"a","t"])", "ok"},
  };
  for (const auto& c : calls) EXPECT_EQ(read_value<InterAgentCallContext>(c.json), c.expected) << c.json;
  // The sixth place of a summary may be absent or null, but a list that stops before `isDefault`
  // fails with its own length, 4. A call has no such optional end: six of its seven places are not
  // enough.
  const Case summaries[] = {
      {R"(["a","d","D","manager",true])", "ok"},
      {R"(["a","d","D","manager",true,null])", "ok"},
      {R"(["a","d","D","manager"])", "invalid length 4, expected struct WorkspaceAgentSummary with 6 elements"},
  };
  for (const auto& c : summaries) EXPECT_EQ(read_value<WorkspaceAgentSummary>(c.json), c.expected) << c.json;
}

TEST(Sessions, KindAndSessionForms) {
  const Case kinds[] = {
      {R"("interactive")", "ok"},
      {R"({"background_job":null})", "ok"},
      {R"("system")", "unknown variant `system`, expected `interactive` or `background_job`"},
      {R"(null)", "invalid type: null, expected string or map"},
  };
  for (const auto& c : kinds) EXPECT_EQ(read_value<SessionKind>(c.json), c.expected) << c.json;
  EXPECT_EQ(to_json_column(SessionKind::Interactive), R"("interactive")");
  // A kind kept without its JSON quotes is not read leniently; the parser stops at the first
  // character.
  auto bare = parse_json_column<SessionKind>("interactive", "session kind");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().text, "Failed to parse session kind: expected value at line 1 column 1");

  AssistantSession s;
  s.id = "s1";
  s.kind = SessionKind::BackgroundJob;
  s.created_at = 1;
  s.updated_at = 2;
  EXPECT_EQ(json::to_compact(s),
            std::string(R"({"id":"s1","kind":"background_job","context":{"toolScopes":[],"mcpServerIds":[],)"
                        R"("execution":)") +
                kDefaultExecution + R"(},"createdAt":1,"updatedAt":2})");
  // The title appears between `kind` and `context` once it is set; the full text above has no
  // trace of it.
  s.title = "Plan";
  EXPECT_NE(json::to_compact(s).find(R"("kind":"background_job","title":"Plan","context")"), std::string::npos);
}

}  // namespace
}  // namespace session_test
}  // namespace vexa::assistant::records
