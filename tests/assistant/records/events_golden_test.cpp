// Every session event, written for a fixed clock, against the texts checked in under
// tests/golden/events/ (which tests/node/events.test.mjs validates against the schemas).
// VEXA_UPDATE_GOLDEN=1 rewrites the files from the writer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "assistant/records/events.hpp"

namespace vexa::assistant::records {
namespace events_golden_test {
namespace {

// In milliseconds. The fixtures give their times as offsets from it, so `kClock - 60000` is one
// minute earlier, and each golden envelope carries it as its timestamp. A new value therefore
// changes every golden file.
constexpr std::int64_t kClock = 1767225600000;  // 2026-01-01T00:00:00Z

// The two agents differ in their last field, filled for one and empty for the other, so a single
// text shows both forms.
AssistantSession session() {
  AssistantSession s;
  s.id = "sess-1";
  s.kind = SessionKind::Interactive;
  s.title = "Plan the week";
  s.context.workspace_id = "ws-1";
  s.context.mcp_server_ids = {"files"};
  s.context.automation_id = "agent-manager";
  s.context.automation_name = "Manager";
  s.context.workspace_agents.push_back({"agent-manager", "manager", "Manager", "manager", true, "Leads the team"});
  s.context.workspace_agents.push_back({"agent-writer", "writer", "Writer", "member", false, std::nullopt});
  s.created_at = kClock - 60000;
  s.updated_at = kClock - 1000;
  return s;
}

// Fills the context fields that session() leaves alone, such as tool scopes, the CLI session and
// the call from another agent, and sets no title. The call names sess-1 and run-1, the ids used by
// the other fixtures.
AssistantSession delegated_session() {
  AssistantSession s;
  s.id = "sess-2";
  s.kind = SessionKind::BackgroundJob;
  s.context.workspace_id = "ws-1";
  s.context.tool_scopes = {"workspace"};
  s.context.cli_session_id = "thread-9";
  s.context.cli_session_provider = "codex";
  s.context.inter_agent_call =
      InterAgentCallContext{"call-1", "agent-manager", "sess-1", "run-1", "tc-1", "agent-writer", "ask_writer"};
  s.context.execution.shell.mode = config::ShellMode::Restricted;
  s.context.execution.shell.allowed_command_prefixes = {"ls", "git status"};
  s.context.execution.web.enabled = true;
  s.created_at = kClock - 5000;
  s.updated_at = kClock - 5000;
  return s;
}

// The quotes, tab and newline in the text make the golden file show how strings are escaped.
AssistantMessage user_message() {
  AssistantMessage m;
  m.id = "msg-1";
  m.session_id = "sess-1";
  m.role = MessageRole::User;
  m.content.push_back(TextPart{"Summarise \"notes.md\"\tplease\n"});
  m.content.push_back(ImagePart{"img-1", "/home/u/ws/.vexa/images/img-1.png", "image/png", "shot.png", 640, 480});
  m.created_at = kClock - 2000;
  return m;
}

// Pairs each optional with its absence: a thinking part with and without a signature, a tool use
// with an object and with null arguments. The last text holds non-ASCII characters.
AssistantMessage assistant_message() {
  AssistantMessage m;
  m.id = "msg-2";
  m.session_id = "sess-1";
  m.role = MessageRole::Assistant;
  m.content.push_back(ThinkingPart{"The user wants a summary.", "sig-abc"});
  m.content.push_back(ThinkingPart{"No signature here.", std::nullopt});
  // nlohmann::json keeps object keys sorted, so these arguments are written with `limit` before
  // `path`, whatever the order here.
  m.content.push_back(ToolUsePart{"tc-1", "fs_read", nlohmann::json::parse(R"({"path":"notes.md","limit":20})")});
  m.content.push_back(ToolUsePart{"tc-2", "workspace_listAgents", nullptr});
  m.content.push_back(TextPart{"Here it is: é ✓"});
  m.created_at = kClock - 1500;
  m.provider_metadata = nlohmann::json::parse(R"({"stopReason":"end_turn","model":"m-1"})");
  return m;
}

// Answers the two tool uses of assistant_message() by id: tc-1 with a payload and both times, tc-2
// with a null payload and neither time.
AssistantMessage tool_message() {
  AssistantMessage m;
  m.id = "msg-3";
  m.session_id = "sess-1";
  m.role = MessageRole::Tool;
  m.content.push_back(ToolResultPart{"tc-1", nlohmann::json::parse(R"({"content":"# Notes","truncated":false})"),
                                     kClock - 1400, kClock - 1300});
  m.content.push_back(ToolResultPart{"tc-2", nullptr, std::nullopt, std::nullopt});
  m.created_at = kClock - 1300;
  // Puts a JSON null into the field, which is different from leaving it unset as user_message()
  // does.
  m.provider_metadata = nlohmann::json();
  return m;
}

// Its id, msg-4, is the one compaction() names as its summary, and its time equals that
// compaction's completion time.
AssistantMessage summary_message() {
  AssistantMessage m;
  m.id = "msg-4";
  m.session_id = "sess-1";
  m.role = MessageRole::System;
  m.content.push_back(TextPart{"Summary of the conversation so far."});
  m.created_at = kClock - 100;
  return m;
}

// The base for the other run fixtures: finished_run() starts from it and golden_cases() copies it
// for the running state. A change here reaches all of their golden texts.
AssistantRun queued_run() {
  AssistantRun r;
  r.id = "run-1";
  r.session_id = "sess-1";
  r.status = RunStatus::Queued;
  r.trigger = RunTrigger::UserMessage;
  r.connection_id = "conn-1";
  r.protocol_id = "anthropic";
  r.model_id = "model-large";
  r.started_at = kClock - 900;
  return r;
}

// Adds to the queued run only what the given status calls for. A cancelled run gets just its
// status and completion time, with no usage, notices or error.
AssistantRun finished_run(RunStatus status) {
  auto r = queued_run();
  r.status = status;
  r.completed_at = kClock;
  // The last count is the sum of the first two, 1200 + 340 = 1540, while the third is left empty.
  if (status == RunStatus::Completed || status == RunStatus::CompletedWithWarnings)
    r.usage = RunUsage{1200, 340, std::nullopt, 1540};
  if (status == RunStatus::CompletedWithWarnings)
    r.notices = {{RunNoticeKind::CommandDenied, "Command `rm -rf /` was blocked", kClock - 500},
                 {RunNoticeKind::PathGranted, "Read access to /data granted", kClock - 400}};
  // A failed run carries a usage record with nothing filled in, unlike a cancelled one, which has
  // its usage left unset.
  if (status == RunStatus::Failed) {
    r.error = "Provider error: 529 overloaded";
    r.usage = RunUsage{};
  }
  return r;
}

// A running call keeps result, error and completion time unset. A failed one holds the same
// message twice, inside the result object and in the error field.
AssistantToolCall tool_call(ToolCallStatus status) {
  AssistantToolCall t;
  t.id = "tc-1";
  t.run_id = "run-1";
  t.session_id = "sess-1";
  t.tool_name = "fs_read";
  t.params = nlohmann::json::parse(R"({"path":"notes.md","limit":20})");
  t.status = status;
  t.started_at = kClock - 1400;
  if (status == ToolCallStatus::Completed) {
    t.result = nlohmann::json::parse(R"({"content":"# Notes","truncated":false})");
    t.completed_at = kClock - 1300;
  } else if (status == ToolCallStatus::Failed) {
    t.result = nlohmann::json::parse(R"({"error":"Path not found: notes.md"})");
    t.error = "Path not found: notes.md";
    t.completed_at = kClock - 1300;
  }
  return t;
}

// The ids fit the message fixtures: msg-1 to msg-3 are the three messages counted as input, and
// msg-4 is the summary.
AssistantCompaction compaction() {
  AssistantCompaction c;
  c.id = "cmp-1";
  c.session_id = "sess-1";
  c.trigger = CompactionTrigger::Automatic;
  c.strategy = CompactionStrategy::LocalSummary;
  c.status = CompactionStatus::Completed;
  c.source_from_message_id = "msg-1";
  c.source_to_message_id = "msg-3";
  c.summary_message_id = "msg-4";
  c.created_run_id = "run-1";
  c.protocol_id = "anthropic";
  c.model_id = "model-small";
  c.input_message_count = 3;
  c.created_at = kClock - 200;
  c.completed_at = kClock - 100;
  return c;
}

// The name is the event type, optionally followed by a dot and a variant, and is also the file's
// stem: `run_completed.warnings` is a `run_completed` event stored in run_completed.warnings.json.
struct GoldenCase {
  std::string name;
  AssistantEventEnvelope envelope;
};

// Both helpers fix the session to sess-1 and the workspace to ws-1, so a case that needs other ids
// or no workspace spells out its envelope.
AssistantEventEnvelope in_run(AssistantUiEvent e) { return {"sess-1", "run-1", "ws-1", kClock, std::move(e)}; }
AssistantEventEnvelope in_session(AssistantUiEvent e) { return {"sess-1", std::nullopt, "ws-1", kClock, std::move(e)}; }

// A new event type needs at least one case here as well as its golden file, since the test
// compares the types seen with the size of the event variant.
std::vector<GoldenCase> golden_cases() {
  std::vector<GoldenCase> c;
  c.push_back({"session_created", in_session(SessionCreated{session()})});
  c.push_back(
      {"session_created.background", {"sess-2", std::nullopt, "ws-1", kClock, SessionCreated{delegated_session()}}});
  c.push_back({"message_created", in_session(MessageCreated{user_message()})});
  c.push_back({"message_created.tool_result", in_run(MessageCreated{tool_message()})});
  c.push_back({"message_deleted", {"sess-1", std::nullopt, std::nullopt, kClock, MessageDeleted{"msg-9"}}});
  c.push_back({"queued_messages_delivered", in_run(QueuedMessagesDelivered{{"msg-1"}})});
  // An empty list gets its own case so that its written form is pinned too.
  c.push_back({"queued_messages_delivered.empty", in_run(QueuedMessagesDelivered{{}})});
  c.push_back({"session_compacted", in_run(SessionCompacted{compaction(), summary_message()})});
  c.push_back({"run_queued", in_run(RunQueued{queued_run()})});
  auto running = queued_run();
  running.status = RunStatus::Running;
  c.push_back({"run_started", in_run(RunStarted{running})});
  c.push_back({"assistant_delta", in_run(AssistantDelta{"msg-2", "Here "})});
  c.push_back({"assistant_thinking_delta", in_run(AssistantThinkingDelta{"msg-2", "The user "})});
  c.push_back({"assistant_message_completed", in_run(AssistantMessageCompleted{assistant_message()})});
  c.push_back({"assistant_message_updated", in_run(AssistantMessageUpdated{assistant_message()})});
  c.push_back({"tool_call_started", in_run(ToolCallStarted{tool_call(ToolCallStatus::Running)})});
  c.push_back({"tool_call_completed", in_run(ToolCallCompleted{tool_call(ToolCallStatus::Completed)})});
  c.push_back({"tool_call_failed", in_run(ToolCallFailed{tool_call(ToolCallStatus::Failed)})});
  c.push_back({"run_completed", in_run(RunCompleted{finished_run(RunStatus::Completed)})});
  c.push_back({"run_completed.warnings", in_run(RunCompleted{finished_run(RunStatus::CompletedWithWarnings)})});
  c.push_back({"run_failed", in_run(RunFailed{finished_run(RunStatus::Failed)})});
  c.push_back({"run_cancelled", in_run(RunCancelled{finished_run(RunStatus::Cancelled)})});
  // The options come in three states with a case each: a filled list, no list at all in free_text,
  // and a list that is present but empty in empty_options.
  c.push_back({"ask_user_requested",
               in_run(AskUserRequested{
                   "pend-1", "Which file?",
                   std::vector<tools::AskUserOption>{{"notes.md", "The meeting notes"}, {"todo.md", std::nullopt}},
                   true, "Both are in the workspace root."})});
  c.push_back({"ask_user_requested.free_text",
               {"sess-1", std::nullopt, std::nullopt, kClock,
                AskUserRequested{"pend-2", "Your name?", std::nullopt, false, std::nullopt}}});
  c.push_back(
      {"ask_user_requested.empty_options",
       in_run(AskUserRequested{"pend-3", "Pick one", std::vector<tools::AskUserOption>{}, false, std::nullopt})});
  c.push_back({"ask_user_resolved", in_run(AskUserResolved{"pend-1"})});
  c.push_back({"mcp_server_status",
               in_run(McpServerStatus{"srv-1", "Everything", mcp::McpServerStartState::starting, std::nullopt})});
  c.push_back({"mcp_server_status.unavailable",
               in_run(McpServerStatus{"srv-1", "Everything", mcp::McpServerStartState::unavailable,
                                      "Timed out after 30s connecting to MCP server `Everything`"})});
  // The start time in the payload is five seconds before the envelope's own timestamp, so the two
  // can't be mixed up unnoticed.
  c.push_back(
      {"compaction_started", {"sess-1", std::nullopt, std::string("ws-1"), kClock, CompactionStarted{kClock - 5000}}});
  c.push_back({"compaction_ended",
               {"sess-1", std::nullopt, std::string("ws-1"), kClock,
                CompactionEnded{CompactionEndStatus::Cancelled, std::nullopt}}});
  c.push_back({"compaction_ended.failed",
               {"sess-1", std::nullopt, std::string("ws-1"), kClock,
                CompactionEnded{CompactionEndStatus::Failed, "Compaction summary was empty"}}});
  return c;
}

// Starts from VEXA_SOURCE_DIR, which must be defined when this is compiled, and not from the
// directory the test runs in.
std::filesystem::path golden_dir() { return std::filesystem::path(VEXA_SOURCE_DIR) / "tests" / "golden" / "events"; }

// Binary mode keeps line endings as they are on disk. A file that can't be opened reads as an
// empty string, so the caller checks that it exists first.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(EventGolden, EveryEventMatchesItsCheckedInText) {
  // Only the variable's presence counts; its value is not looked at.
  const bool update = std::getenv("VEXA_UPDATE_GOLDEN") != nullptr;
  std::set<std::string> types;
  for (const auto& c : golden_cases()) {
    const std::string written = serialize_assistant_event_envelope(c.envelope);
    types.insert(std::string(event_type(c.envelope.event)));
    // A name without a dot makes find return npos, and substr then takes the whole name. This runs
    // ahead of the update branch, so names are checked while rewriting too.
    EXPECT_EQ(c.name.substr(0, c.name.find('.')), event_type(c.envelope.event)) << c.name;
    const auto path = golden_dir() / (c.name + ".json");
    if (update) {
      std::filesystem::create_directories(golden_dir());
      // The temporary stream closes at the end of this statement. The newline it adds is the one
      // removed again before comparing.
      std::ofstream(path, std::ios::binary) << written << '\n';
      // Nothing is compared while updating, so such a run says nothing about whether the texts had
      // changed.
      continue;
    }
    // Ends the whole test at the first missing file, so later cases go unchecked until it is
    // there.
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    std::string golden = read_file(path);
    if (!golden.empty() && golden.back() == '\n') golden.pop_back();
    EXPECT_EQ(written, golden) << c.name;
  }
  // Variants of one type count once in the set. An alternative added to the event variant without
  // a case makes the sizes differ.
  EXPECT_EQ(types.size(), std::variant_size_v<AssistantUiEvent>);
}

// A missing run or workspace drops its key instead of writing null. Once set, both come between
// `sessionId` and `timestamp`. Envelope keys are in camel case, while this payload's `pending_id`
// is not.
TEST(EventEnvelope, AbsentRunAndWorkspaceAreLeftOut) {
  AssistantEventEnvelope e{"s", std::nullopt, std::nullopt, 5, AskUserResolved{"p"}};
  EXPECT_EQ(serialize_assistant_event_envelope(e),
            R"({"sessionId":"s","timestamp":5,"event":{"type":"ask_user_resolved","payload":{"pending_id":"p"}}})");
  e.run_id = "r";
  e.workspace_id = "w";
  EXPECT_EQ(serialize_assistant_event_envelope(e),
            R"({"sessionId":"s","runId":"r","workspaceId":"w","timestamp":5,)"
            R"("event":{"type":"ask_user_resolved","payload":{"pending_id":"p"}}})");
}

}  // namespace
}  // namespace events_golden_test
}  // namespace vexa::assistant::records
