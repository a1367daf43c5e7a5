/*
 * Pins the JSON forms of runs, usage, notices, tool calls and compactions, and how such values are
 * kept in text columns. Writing is mostly compared with whole strings, so member order counts as
 * much as the values. Reading runs through case tables: `read_value` errors carry no position,
 * while `read_text` and the column parsers add line and column. The column tests also show which
 * failures drop one element and which fail the whole column.
 */
#include <gtest/gtest.h>

#include "assistant/records/columns.hpp"
#include "assistant/records/run.hpp"
#include "support/record_cases.hpp"

namespace vexa::assistant::records {
namespace run_test {
namespace {

using vexa::testing::Case;
using vexa::testing::read_text;
using vexa::testing::read_value;
using vexa::testing::round_trip;

// Sets just the members that a running run writes and leaves the optional ones empty. The
// finished-run test builds on this value, so a change here alters both expected strings.
AssistantRun active_run() {
  AssistantRun r;
  r.id = "run-1";
  r.session_id = "s-1";
  r.status = RunStatus::Running;
  r.trigger = RunTrigger::UserMessage;
  r.connection_id = "c-1";
  r.protocol_id = "openai";
  r.model_id = "gpt";
  r.started_at = 1700000000000;
  return r;
}

TEST(RunRecords, ActiveRunHasExactlyEightMembers) {
  EXPECT_EQ(json::to_compact(active_run()),
            R"({"id":"run-1","sessionId":"s-1","status":"running","trigger":"user_message","connectionId":"c-1",)"
            R"("protocolId":"openai","modelId":"gpt","startedAt":1700000000000})");
}

TEST(RunRecords, FinishedRunWritesOptionalMembersInOrder) {
  auto r = active_run();
  r.status = RunStatus::CompletedWithWarnings;
  r.trigger = RunTrigger::InterAgentCall;
  r.completed_at = 1700000000500;
  // Only the fourth counter, the total, is set, so usage becomes `{"totalTokens":42}` without
  // nulls for the others.
  r.usage = RunUsage{std::nullopt, std::nullopt, std::nullopt, 42};
  r.error = "boom";
  r.notices.push_back({RunNoticeKind::PathGrantDenied, "no", -5});
  EXPECT_EQ(json::to_compact(r),
            R"({"id":"run-1","sessionId":"s-1","status":"completed_with_warnings","trigger":"inter_agent_call",)"
            R"("connectionId":"c-1","protocolId":"openai","modelId":"gpt","startedAt":1700000000000,)"
            R"("completedAt":1700000000500,"usage":{"totalTokens":42},"error":"boom",)"
            R"("notices":[{"kind":"path_grant_denied","message":"no","timestamp":-5}]})");
}

// Usage reads from an object, where counters may be absent or null and unknown keys are ignored,
// or from an array of exactly four, where null is allowed but a shorter or longer list fails.
// Nothing is converted: `1.0` and `"5"` are both refused.
TEST(RunRecords, UsageReading) {
  const Case cases[] = {
      {R"({})", "ok"},
      {R"({"inputTokens":null,"outputTokens":3,"other":[1]})", "ok"},
      {R"({"inputTokens":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"inputTokens":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"totalTokens":"5"})", "invalid type: string \"5\", expected u64"},
      {R"([1,2,null,4])", "ok"},
      {R"([1,2,3])", "invalid length 3, expected struct RunUsage with 4 elements"},
      {R"([1,2,3,4,5])", "invalid length 5, expected fewer elements in array"},
      {R"(7)", "invalid type: integer `7`, expected struct RunUsage"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_value<RunUsage>(c.json), c.expected) << c.json;
  EXPECT_EQ(round_trip<RunUsage>(R"({})"), "{}");
  // The array is a reading form only. Written back, the three nulls vanish and the fourth place
  // comes out under its name.
  EXPECT_EQ(round_trip<RunUsage>(R"([null,null,null,9])"), R"({"totalTokens":9})");
  // This needs the text reader, because a parsed nlohmann object keeps one entry per key. Column
  // 30 is the closing quote of the second key: 17 characters up to the comma, then 13 for the
  // quoted name.
  EXPECT_EQ(read_text<RunUsage>(R"({"inputTokens":1,"inputTokens":2})"),
            "duplicate field `inputTokens` at line 1 column 30");
}

// Unlike the usage counters, `kind` and `timestamp` have no default. When both `kind` and
// `message` are absent, the error names `kind`. Variant names are case-sensitive, and the array
// form needs all three places.
TEST(RunRecords, NoticeReading) {
  const Case cases[] = {
      {R"({"kind":"command_denied","message":"m","timestamp":1})", "ok"},
      {R"({"kind":"command_denied","message":"m"})", "missing field `timestamp`"},
      {R"({"timestamp":1})", "missing field `kind`"},
      {R"({"kind":"Command_denied","message":"m","timestamp":1})",
       "unknown variant `Command_denied`, expected one of `command_denied`, `path_denied`, `sandbox_unavailable`, "
       "`path_granted`, `path_grant_denied`, `reply_cut`"},
      {R"({"kind":"path_denied","message":"m","timestamp":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"(["path_denied","m"])", "invalid length 2, expected struct RunNotice with 3 elements"},
      {R"(["path_denied","m",3])", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_value<RunNotice>(c.json), c.expected) << c.json;
}

// A result that was never set is left out, while one set to JSON null is written as
// `"result":null`, so a reader can tell the two apart. Params have no absent state: null params
// are still written.
TEST(RunRecords, ToolCallResultAbsentDiffersFromNull) {
  AssistantToolCall t;
  t.id = "t";
  t.run_id = "r";
  t.session_id = "s";
  t.tool_name = "fs_read";
  t.params = nlohmann::json::parse(R"({"path":"a","b":[1,2.5,null]})");
  t.status = ToolCallStatus::Running;
  t.started_at = 10;
  // `path` goes in before `b` but comes out after it, since nlohmann's default object sorts its
  // keys.
  EXPECT_EQ(json::to_compact(t), R"({"id":"t","runId":"r","sessionId":"s","toolName":"fs_read",)"
                                 R"("params":{"b":[1,2.5,null],"path":"a"},"status":"running","startedAt":10})");
  t.status = ToolCallStatus::Completed;
  t.result = nlohmann::json();
  t.completed_at = 11;
  EXPECT_EQ(json::to_compact(t), R"({"id":"t","runId":"r","sessionId":"s","toolName":"fs_read",)"
                                 R"("params":{"b":[1,2.5,null],"path":"a"},"status":"completed","result":null,)"
                                 R"("startedAt":10,"completedAt":11})");
  t.params = nullptr;
  EXPECT_NE(json::to_compact(t).find(R"("params":null)"), std::string::npos);
}

// The summary message and the completion time are not set while a compaction runs. They are left
// out, not written as null, so the text ends at `createdAt`.
TEST(RunRecords, RunningCompactionLeavesOutWhatItDoesNotHaveYet) {
  AssistantCompaction c;
  c.id = "k";
  c.session_id = "s";
  c.trigger = CompactionTrigger::ErrorRecovery;
  c.strategy = CompactionStrategy::SessionRotationSummary;
  c.status = CompactionStatus::Running;
  c.source_from_message_id = "m1";
  c.source_to_message_id = "m9";
  c.protocol_id = "anthropic";
  c.model_id = "m";
  c.input_message_count = 9;
  c.created_at = 5;
  EXPECT_EQ(json::to_compact(c),
            R"({"id":"k","sessionId":"s","trigger":"error_recovery","strategy":"session_rotation_summary",)"
            R"("status":"running","sourceFromMessageId":"m1","sourceToMessageId":"m9","protocolId":"anthropic",)"
            R"("modelId":"m","inputMessageCount":9,"createdAt":5})");
}

// A column holds the JSON text of a value, quotes included, so SQL that writes such a column by
// hand must include the quotes too.
TEST(RunColumns, EnumerationsAreStoredQuoted) {
  EXPECT_EQ(to_json_column(RunStatus::WaitingForTool), R"("waiting_for_tool")");
  EXPECT_EQ(to_json_column(ToolCallStatus::Pending), R"("pending")");
  EXPECT_EQ(to_json_column(CompactionStrategy::LocalSummary), R"("local_summary")");
  EXPECT_EQ(to_json_column(RunTrigger::ManualAutomation), R"("manual_automation")");

  struct ColumnCase {
    const char* text;
    const char* expected;
  };
  // Whitespace around the value is accepted, and a variant may also come as a one-key map to null.
  // An unquoted word or a number fails at column 1, an unknown variant at its closing quote:
  // `"Running"` is 9 characters long, so column 9. A second value is reported where it starts, at
  // column 11.
  const ColumnCase cases[] = {
      {R"("cancelled")", "ok"},
      {" \"failed\"\n", "ok"},
      {R"({"queued":null})", "ok"},
      {R"(running)", "Failed to parse run status: expected value at line 1 column 1"},
      {R"("Running")",
       "Failed to parse run status: unknown variant `Running`, expected one of `queued`, `running`, "
       "`waiting_for_tool`, `completed`, `completed_with_warnings`, `failed`, `cancelled` at line 1 column 9"},
      {R"("running" "failed")", "Failed to parse run status: trailing characters at line 1 column 11"},
      {R"(1)", "Failed to parse run status: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = parse_json_column<RunStatus>(c.text, "run status");
    EXPECT_EQ(r ? std::string("ok") : r.error().text, c.expected) << c.text;
  }
  auto trig = parse_json_column<CompactionTrigger>(R"("Manual")", "compaction trigger");
  ASSERT_FALSE(trig);
  EXPECT_EQ(trig.error().text,
            "Failed to parse compaction trigger: unknown variant `Manual`, expected one of `manual`, `automatic`, "
            "`error_recovery` at line 1 column 8");
}

TEST(RunColumns, NoticesAndUsageRoundTripThroughTheirColumns) {
  std::vector<RunNotice> notices{{RunNoticeKind::SandboxUnavailable, "no bwrap", 1},
                                 {RunNoticeKind::PathGranted, "ok", 2}};
  auto text = to_json_column(notices);
  auto back = parse_json_column<std::vector<RunNotice>>(text, "run notices");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, notices);
  auto none = parse_json_column<std::vector<RunNotice>>("[]", "run notices");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The position is the last digit of the refused number: 14 characters up to the key's closing
  // quote, one colon, then `-1` make 17.
  auto bad = parse_json_column<RunUsage>(R"({"inputTokens":-1})", "run usage");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text,
            "Failed to parse run usage: invalid value: integer `-1`, expected u64 at line 1 column 17");
}

// Skipping covers elements that are valid JSON but do not fit the record, here the unknown kind in
// the middle: three go in, two come out in order. Text that is not a list, or that breaks off,
// still fails as a whole.
TEST(RunColumns, UnreadableListElementsAndRowsAreSkipped) {
  auto r = parse_json_list_column_skipping<RunNotice>(
      R"([{"kind":"path_denied","message":"a","timestamp":1},{"kind":"from_the_future","message":"b","timestamp":2},)"
      R"({"kind":"path_granted","message":"c","timestamp":3}])",
      "run notices");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].message, "a");
  EXPECT_EQ((*r)[1].message, "c");

  auto not_list = parse_json_list_column_skipping<RunNotice>(R"({"kind":"x"})", "run notices");
  ASSERT_FALSE(not_list);
  EXPECT_EQ(not_list.error().text,
            "Failed to parse run notices: invalid type: map, expected a sequence at line 1 column 12");
  auto broken = parse_json_list_column_skipping<RunNotice>("[", "run notices");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text, "Failed to parse run notices: EOF while parsing a list at line 1 column 1");

  // `keep_or_skip` does the same for single rows: `paused` is not a known status, so its row is
  // dropped and its neighbours keep their order.
  std::vector<RunStatus> rows;
  keep_or_skip(rows, parse_json_column<RunStatus>(R"("failed")", "run status"), "run");
  keep_or_skip(rows, parse_json_column<RunStatus>(R"("paused")", "run status"), "run");
  keep_or_skip(rows, parse_json_column<RunStatus>(R"("queued")", "run status"), "run");
  EXPECT_EQ(rows, (std::vector<RunStatus>{RunStatus::Failed, RunStatus::Queued}));
}

// Waiting for a tool still counts as active, while completing with warnings and being cancelled
// both count as ended.
TEST(RunRecords, ActivityOfStatuses) {
  EXPECT_TRUE(is_active(RunStatus::Queued));
  EXPECT_TRUE(is_active(RunStatus::WaitingForTool));
  EXPECT_FALSE(is_active(RunStatus::CompletedWithWarnings));
  EXPECT_FALSE(is_active(RunStatus::Cancelled));
  EXPECT_TRUE(is_unfinished(ToolCallStatus::Pending));
  EXPECT_FALSE(is_unfinished(ToolCallStatus::Failed));
}

}  // namespace
}  // namespace run_test
}  // namespace vexa::assistant::records
