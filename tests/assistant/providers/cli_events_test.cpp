// What one line of a CLI agent's output says, as the turn and the summariser both read it.
#include <gtest/gtest.h>

#include "assistant/providers/cli_events.hpp"
#include "assistant/providers/cli_summary.hpp"

namespace vexa::assistant::providers {
namespace cli_events_test {
namespace {

// Builds the failure a row expects. Without `words` it stands for an event that failed but gave no
// text to show. In the rows `stream` is true for an "error" event met along the way and false for
// an agent's own failed end, such as "result" or "turn.failed". `kind` defaults to Other, so only
// the usage and rate limit rows have to name one.
CliFailure failed(std::optional<std::string> words, bool stream, ErrorKind kind = ErrorKind::Other) {
  return CliFailure{std::move(words), stream, kind};
}

// The rows pin which field wins when a line offers several. For a failed Claude Code result the
// order is `errors`, then `result`, then `error`, and a value that is not a string is passed over:
// `errors` of [1] falls to "second", and an empty `errors` with a `result` of 5 falls to "third".
// Codex gives text only for a completed agent_message, and OpenCode takes the message inside
// `data` before the error's name.
TEST(CliOutputEvents, EachAgentsLines) {
  struct Case {
    CliKind kind;
    const char* line;
    // Filled by position in the rows: type, text, result, failure, session id. An empty brace
    // means the line must say nothing there, so a reader that reports too much fails as well.
    CliOutputEvent said;
  };
  // `is_error` decides whether a result failed, not `subtype`: the usage limit row says "success"
  // and is still a failure. Its RateLimited kind has no field of its own in the JSON, only the
  // words.
  const Case cases[] = {
      {CliKind::ClaudeCode,
       R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}}})",
       {"stream_event", "Hi", {}, {}, {}}},
      {CliKind::ClaudeCode,
       R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"x"}}})",
       {"stream_event", {}, {}, {}, {}}},
      {CliKind::ClaudeCode,
       R"({"type":"result","subtype":"success","is_error":false,"result":"Done."})",
       {"result", {}, "Done.", {}, {}}},
      {CliKind::ClaudeCode,
       R"({"type":"result","is_error":true,"errors":["first"],"result":"second","error":"third"})",
       {"result", {}, {}, failed("first", false), {}}},
      {CliKind::ClaudeCode,
       R"({"type":"result","is_error":true,"errors":[1],"result":"second"})",
       {"result", {}, {}, failed("second", false), {}}},
      {CliKind::ClaudeCode,
       R"({"type":"result","is_error":true,"errors":[],"result":5,"error":"third"})",
       {"result", {}, {}, failed("third", false), {}}},
      {CliKind::ClaudeCode, R"({"type":"result","is_error":true})", {"result", {}, {}, failed({}, false), {}}},
      {CliKind::ClaudeCode,
       R"({"type":"result","subtype":"success","is_error":true,"result":"Claude AI usage limit reached|1760000000"})",
       {"result", {}, {}, failed("Claude AI usage limit reached|1760000000", false, ErrorKind::RateLimited), {}}},
      {CliKind::ClaudeCode,
       R"({"type":"error","message":"overloaded"})",
       {"error", {}, {}, failed("overloaded", true), {}}},

      {CliKind::Codex, R"({"type":"thread.started","thread_id":"0199a"})", {"thread.started", {}, {}, {}, "0199a"}},
      {CliKind::Codex,
       R"({"type":"item.completed","item":{"id":"i1","type":"agent_message","text":"A"}})",
       {"item.completed", "A", {}, {}, {}}},
      {CliKind::Codex,
       R"({"type":"item.completed","item":{"type":"reasoning","text":"no"}})",
       {"item.completed", {}, {}, {}, {}}},
      {CliKind::Codex,
       R"({"type":"item.started","item":{"type":"agent_message","text":"early"}})",
       {"item.started", {}, {}, {}, {}}},
      {CliKind::Codex,
       R"({"type":"turn.failed","error":{"message":"stream disconnected"}})",
       {"turn.failed", {}, {}, failed("stream disconnected", false), {}}},
      {CliKind::Codex, R"({"type":"turn.failed","error":{}})", {"turn.failed", {}, {}, failed({}, false), {}}},
      {CliKind::Codex,
       R"({"type":"error","message":"You've hit your usage limit. Try again in 3 days."})",
       {"error",
        {},
        {},
        failed("You've hit your usage limit. Try again in 3 days.", true, ErrorKind::RateLimited),
        {}}},

      {CliKind::OpenCode,
       R"({"type":"text","sessionID":"ses_1","part":{"type":"text","text":"ok"}})",
       {"text", "ok", {}, {}, "ses_1"}},
      {CliKind::OpenCode, R"({"type":"reasoning","part":{"text":"hmm"}})", {"reasoning", {}, {}, {}, {}}},
      {CliKind::OpenCode,
       R"({"type":"error","sessionID":"ses_1","error":{"name":"APIError","data":{"message":"Rate limit exceeded"}}})",
       {"error", {}, {}, failed("Rate limit exceeded", true, ErrorKind::RateLimited), "ses_1"}},
      {CliKind::OpenCode,
       R"({"type":"error","error":{"name":"UnknownError"}})",
       {"error", {}, {}, failed("UnknownError", true), {}}},
      {CliKind::OpenCode,
       R"({"type":"error","message":"bad model"})",
       {"error", {}, {}, failed("bad model", true), {}}},
      {CliKind::OpenCode, R"({"type":"error"})", {"error", {}, {}, failed({}, true), {}}},
      // The same line means nothing to another agent.
      {CliKind::Codex, R"({"type":"text","sessionID":"ses_1","part":{"text":"ok"}})", {"text", {}, {}, {}, {}}},
      {CliKind::OpenCode, "5", {"", {}, {}, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A line that is valid JSON but no object, such as the bare 5, must come back as an event with
    // an empty type and nothing else, not as an exception.
    auto said = read_cli_event(c.kind, nlohmann::json::parse(c.line));
    EXPECT_EQ(said.type, c.said.type);
    EXPECT_EQ(said.text, c.said.text);
    EXPECT_EQ(said.result, c.said.result);
    EXPECT_EQ(said.session_id, c.said.session_id);
    // Has to be an ASSERT, since the block below dereferences both optionals on the strength of
    // this check. It leaves the whole test, so the rows after a mismatch do not run.
    ASSERT_EQ(said.failure.has_value(), c.said.failure.has_value());
    if (said.failure) {
      EXPECT_EQ(said.failure->words, c.said.failure->words);
      EXPECT_EQ(said.failure->stream, c.said.failure->stream);
      EXPECT_EQ(said.failure->kind, c.said.failure->kind);
    }
  }
}

// An "error" event is the turn's failure only until the turn ends well: the agent retried
// what failed. An end that failed stays the failure; an agent without an end of its own
// (OpenCode) fails with its error. The summariser reads an output alike.
TEST(CliOutputEvents, ATurnsEndDecidesItsOutcome) {
  // The delimiter `j` is needed because the message ends in a parenthesis followed by a quote,
  // which would close a plain raw string too early.
  const std::string retry = R"j({"type":"error","message":"Reconnecting... 1/5 (stream disconnected)"})j";
  const std::string reply = R"({"type":"item.completed","item":{"type":"agent_message","text":"Second try."}})";
  struct Case {
    CliKind kind;
    std::vector<std::string> lines;
    // Empty when the turn ended well, in which case the summary of the same lines must succeed
    // too.
    std::optional<CliFailure> failure;
  };
  // A good end clears an earlier "error" event but not an earlier failed end: the Claude Code row
  // with two results keeps "first". A reply alone clears nothing, so Codex without
  // "turn.completed" still fails with its retry message. When "turn.failed" follows an error, the
  // end's failure takes its place and `stream` turns from true to false.
  const Case cases[] = {
      {CliKind::Codex, {retry, reply, R"({"type":"turn.completed","usage":{}})"}, std::nullopt},
      {CliKind::Codex,
       {retry, R"({"type":"error","message":"stream disconnected"})",
        R"({"type":"turn.failed","error":{"message":"stream disconnected"}})"},
       failed("stream disconnected", false)},
      {CliKind::Codex, {retry, reply}, failed("Reconnecting... 1/5 (stream disconnected)", true)},
      {CliKind::ClaudeCode,
       {R"({"type":"error","message":"overloaded"})", R"({"type":"result","is_error":false,"result":"Done."})"},
       std::nullopt},
      {CliKind::ClaudeCode,
       {R"({"type":"result","is_error":true,"result":"first"})", R"({"type":"result","is_error":false,"result":"x"})"},
       failed("first", false)},
      {CliKind::OpenCode,
       {R"({"type":"error","message":"busy"})", R"({"type":"text","part":{"text":"ok"}})"},
       failed("busy", true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.front() + " ... " + c.lines.back());
    // Carried from line to line and updated in place, so it must start empty for each case and see
    // the lines in their order.
    std::optional<CliFailure> failure;
    std::string output;
    for (const auto& l : c.lines) {
      note_cli_failure(read_cli_event(c.kind, nlohmann::json::parse(l)), failure);
      // Collects the very lines noted above, each closed by a newline, so that the summariser
      // judges the same events as a whole output.
      output += l + "\n";
    }
    ASSERT_EQ(failure.has_value(), c.failure.has_value());
    if (failure) {
      EXPECT_EQ(failure->words, c.failure->words);
      EXPECT_EQ(failure->stream, c.failure->stream);
    }
    auto summary = parse_cli_summary_stream(c.kind, output);
    // Only success or failure is compared between the two readers, not the wording. The streamed
    // operand runs just when the check fails, and it picks the value or the error according to
    // which one `summary` holds.
    EXPECT_EQ(summary.has_value(), !c.failure.has_value()) << (summary ? *summary : summary.error().text);
  }
}

// An error value may be a string, taken as it is, or an object, where the message under `data`
// goes before the outer one. An object with neither is shown as its compact JSON, so some text is
// left to report.
TEST(CliOutputEvents, ErrorValuesAndWholeOutputs) {
  EXPECT_EQ(cli_error_text("plain"), "plain");
  EXPECT_EQ(cli_error_text({{"data", {{"message", "deep"}}}, {"message", "shallow"}}), "deep");
  EXPECT_EQ(cli_error_text({{"code", 3}}), R"({"code":3})");

  // Covers a CRLF ending, an empty line, a line of spaces and a last line without a newline. The
  // blank ones are skipped instead of failing as bad JSON, which leaves two values.
  auto lines = split_cli_output_lines("{\"a\":1}\r\n\n  \n[2]");
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, (std::vector<nlohmann::json>{nlohmann::json::parse(R"({"a":1})"), nlohmann::json::parse("[2]")}));
  // One bad line refuses the whole output, even though the line before it parsed.
  auto bad = split_cli_output_lines("{\"a\":1}\nnot json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::InvalidInput);
  // Only the prefix is pinned; what follows it may change without breaking this test.
  EXPECT_TRUE(bad.error().text.starts_with("Invalid CLI JSON event: "));
}

}  // namespace
}  // namespace cli_events_test
}  // namespace vexa::assistant::providers
