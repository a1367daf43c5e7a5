// The pure pieces of the CLI runs: usage and error readers, launch documents, summary
// parsers and turn-input texts.
#include <gtest/gtest.h>

#include "assistant/local_agent/launch.hpp"
#include "assistant/local_agent/records.hpp"
#include "assistant/local_agent/turn.hpp"
#include "assistant/providers/cli_summary.hpp"
#include "support/temp_dir.hpp"

namespace vexa::assistant::local_agent {
namespace records_test {
namespace {

using nlohmann::json;

// A usage object is read field by field, so one bad value drops that field and not the whole
// object. Here -1 and 2.5 are refused, and the total of 3 comes from the reasoning count alone.
TEST(CliRecords, UsageReadersTakeOnlyNonNegativeIntegers) {
  json u = {{"reasoning_tokens", 3}, {"input_tokens", -1}, {"output_tokens", 2.5}};
  auto claude = parse_claude_usage(&u);
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->reasoning_tokens, 3u);
  EXPECT_FALSE(claude->input_tokens);
  EXPECT_FALSE(claude->output_tokens);
  EXPECT_EQ(claude->total_tokens, 3u);
  // An empty object and a null pointer are different answers: the first gives a present usage with
  // every field at its default, the second gives no usage at all.
  json empty = json::object();
  auto none = parse_claude_usage(&empty);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, records::RunUsage{});
  EXPECT_FALSE(parse_claude_usage(nullptr));
  json step = {{"tokens", {{"input", 10}, {"output", 5}}}};
  json step2 = {{"tokens", {{"input", 3}, {"reasoning", 2}}}};
  // Fields add up one by one: input 10 + 3 = 13, output 5 with nothing to add, reasoning 2 from
  // the second step, and the totals 15 + 5 = 20. A count missing on one side must not lose the
  // other side's count.
  auto sum = add_usage(parse_opencode_usage(&step), *parse_opencode_usage(&step2));
  EXPECT_EQ(sum, (records::RunUsage{13, 5, 2, 20}));
}

// The same text is judged differently per protocol, so a phrase that means a lost session for one
// agent must not be taken as such for another.
TEST(CliRecords, MissingSessionWordsAreTheProtocols) {
  EXPECT_TRUE(is_cli_missing_session_error(CliProtocol::Codex, "thread/resume failed: gone"));
  EXPECT_FALSE(is_cli_missing_session_error(CliProtocol::ClaudeCode, "thread/resume failed: gone"));
  EXPECT_TRUE(is_cli_missing_session_error(CliProtocol::OpenCode, "session not found"));
  EXPECT_FALSE(is_cli_missing_session_error(CliProtocol::Codex, "session not found"));
}

// A failure in the agent's words carries what they say, for the run to decide on: an
// exceeded context calls for compaction, throttling does not.
TEST(CliRecords, FailuresCarryTheKindTheirWordsSay) {
  // The third text speaks of too many tokens and still has to be read as throttling, because its
  // rate_limit word decides. Taking it for a full context would call for compaction, which does
  // not help there.
  struct Case {
    const char* text;
    ErrorKind kind;
  } cases[] = {
      {"Prompt is too long", ErrorKind::ContextWindowExceeded},
      {"Codex turn input exceeds the maximum length of 1048576 characters (input_too_large)",
       ErrorKind::ContextWindowExceeded},
      {"Claude rate_limit: too many tokens", ErrorKind::RateLimited},
      {"You've hit your weekly limit", ErrorKind::RateLimited},
      {"claude exited with status 1", ErrorKind::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(CliTurnOutcome::failed(c.text).error_kind, c.kind) << c.text;
  // Here the kind is given by the caller and kept as it is; the text says nothing that would lead
  // to it.
  EXPECT_EQ(CliTurnOutcome::failed_with(ErrorKind::TooLarge, "ours").error_kind, ErrorKind::TooLarge);
}

TEST(CliRecords, ToolNamesAndPayloads) {
  // Only the whole prefix "vexa_" is cut off. A bare "vexa" stays as it is, "vexa_" leaves an
  // empty name, and a part without a tool field becomes "unknown".
  EXPECT_EQ(opencode_tool_name({{"tool", "vexa_fs_read"}}), "fs_read");
  EXPECT_EQ(opencode_tool_name({{"tool", "vexa"}}), "vexa");
  EXPECT_EQ(opencode_tool_name({{"tool", "vexa_"}}), "");
  EXPECT_EQ(opencode_tool_name(json::object()), "unknown");
  // Text blocks are joined with a single newline. An empty array and a value that is no array both
  // give no text, which is not the same as an empty string.
  EXPECT_EQ(tool_result_content_text(json::array({{{"text", "a"}}, {{"text", "b"}}})), "a\nb");
  EXPECT_FALSE(tool_result_content_text(json::array()));
  EXPECT_FALSE(tool_result_content_text(5));
}

// The three switches of the CLI runs: on for any valid text but blanks, "0" and "false";
// a value that is not valid text leaves a switch off.
TEST(CliRecords, EnvironmentSwitchesAreOnlyOnForValidText) {
  struct Case {
    // No value stands for a variable that is not set, as opposed to one set to an empty string.
    // The last rows are about UTF-8: C3 A9 is a valid two-byte character, FF can't occur at all,
    // C0 AF is an overlong form, and one bad byte after "on" is enough to spoil the value.
    std::optional<std::string> value;
    bool on;
  } cases[] = {
      {std::nullopt, false}, {"", false},      {" \t ", false},   {"0", false},
      {" FALSE ", false},    {"false", false}, {"1", true},       {"yes", true},
      {"\xC3\xA9", true},    {"\xFF", false},  {"on\xFF", false}, {"\xC0\xAF", false},
  };
  for (const char* name : {"VEXA_DISABLE_MIDRUN_INPUT", "VEXA_CC_DEBUG", "VEXA_LOG_CLI_STREAM"}) {
    for (const auto& c : cases) {
      vexa::testing::ScopedEnv env(name, c.value.value_or(""));  // puts back what was there
      // ScopedEnv has just set the variable, to "" in this case, so it has to be removed after
      // that line for the unset case to be a real one.
      if (!c.value) ::unsetenv(name);
      EXPECT_EQ(env_switch_on(name), c.on) << name << "=" << c.value.value_or("(unset)");
    }
  }
}

TEST(CliRecords, TextBlocksJoinWithABlankLineUnlessALineEnds) {
  std::vector<records::ContentPart> parts;
  // The first block finds no part to extend and creates one; the second is merged into it, with a
  // blank line put between the two.
  append_text_block(parts, "Hello");
  append_text_block(parts, "World");
  EXPECT_EQ(std::get<records::TextPart>(parts[0]).text, "Hello\n\nWorld");
  // Text that already ends in a newline gets no separator, so the next block starts directly on
  // the following line.
  parts = {records::TextPart{"line\n"}};
  append_text_block(parts, "next");
  EXPECT_EQ(std::get<records::TextPart>(parts[0]).text, "line\nnext");
  // Text is merged only into a text part that comes last. After a tool use it starts a new part,
  // which keeps the order of text and tool calls.
  parts = {records::ToolUsePart{"id", "t", json::object()}};
  append_text_block(parts, "after");
  ASSERT_EQ(parts.size(), 2u);
}

TEST(CliRecords, StderrTailKeepsTheLastTwentyLines) {
  StderrTail tail;
  // With nothing captured the message stays unchanged, without an empty stderr heading.
  EXPECT_EQ(append_cli_stderr_tail("failed", tail), "failed");
  // Of the 25 lines l0 to l24 the first five fall out, so the tail starts at l5 and ends at l24.
  for (int i = 0; i < 25; ++i) tail.push("l" + std::to_string(i));
  auto text = append_cli_stderr_tail("failed", tail);
  EXPECT_TRUE(text.starts_with("failed\n--- stderr ---\nl5\n")) << text;
  EXPECT_TRUE(text.ends_with("\nl24"));
}

TEST(CliLaunch, CodexOptions) {
  providers::ProviderConnection c;
  // The blanks around the model id must be gone by the time it reaches the command line, where
  // plain "gpt-x" is expected below.
  c.model_id = " gpt-x ";
  std::vector<std::string> argv;
  codex_exec_args(argv, c, "http://127.0.0.1:1/mcp", "/run/a \"b\"/i.md", true, std::filesystem::path("/ws"));
  // The path is passed inside a quoted config value, so its own quotes must be escaped or the
  // value would end early at /run/a.
  EXPECT_NE(std::find(argv.begin(), argv.end(), "model_instructions_file=\"/run/a \\\"b\\\"/i.md\""), argv.end());
  EXPECT_NE(std::find(argv.begin(), argv.end(), "mcp_servers.vexa.bearer_token_env_var=\"VEXA_MCP_TOKEN\""),
            argv.end());
  // Codex's own tools stay in its read-only sandbox, never ask to leave it, and view no image.
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "--dangerously-bypass-approvals-and-sandbox"), argv.end());
  // These settings work only as the value of a "-c" option, so the argument right before each is
  // checked too.
  for (const char* option : {"sandbox_mode=\"read-only\"", "approval_policy=\"never\""}) {
    auto at = std::find(argv.begin(), argv.end(), option);
    ASSERT_NE(at, argv.end()) << option;
    EXPECT_EQ(*(at - 1), "-c");
  }
  auto view = std::find(argv.begin(), argv.end(), "view_image");
  ASSERT_NE(view, argv.end());
  EXPECT_EQ(*(view - 1), "--disable");
  EXPECT_EQ((std::vector<std::string>(argv.end() - 4, argv.end())),
            (std::vector<std::string>{"--model", "gpt-x", "--cd", "/ws"}));
  // The id "default" means that no model is named, which leaves the choice to Codex.
  c.model_id = "default";
  // The list is emptied first because the checks below look for absent options, and leftovers of
  // the first call would make them fail.
  argv.clear();
  codex_exec_args(argv, c, "u", "", false, std::filesystem::path("/ws"));
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "--model"), argv.end());
  // The directory is still passed in this call, yet no --cd may appear: having a path is not
  // enough to get the option.
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "--cd"), argv.end());
}

TEST(CliLaunch, DocumentsAndInputLines) {
  McpEndpoint e{"http://127.0.0.1:5/mcp", "tok"};
  // The same endpoint must give the same text each time, byte for byte.
  EXPECT_EQ(opencode_config_json(e), opencode_config_json(e));
  auto oc = json::parse(opencode_config_json(e));
  EXPECT_EQ(oc["mcp"]["vexa"]["headers"]["Authorization"], "Bearer tok");
  EXPECT_EQ(oc["tools"]["bash"], false);
  EXPECT_EQ(json::parse(claude_mcp_config_json(e))["mcpServers"]["vexa"]["type"], "http");

  // An image without text gets no empty text block beside it, and its base64 data goes through
  // unchanged. The exact comparison works because nlohmann::json writes object keys in sorted
  // order; the final newline ends the message, as the input is one JSON document per line.
  EXPECT_EQ(
      claude_user_message_json("", {{"image/png", "QUJD"}}),
      R"({"message":{"content":[{"source":{"data":"QUJD","media_type":"image/png","type":"base64"},"type":"image"}],"role":"user"},"type":"user"})"
      "\n");
  // With neither text nor images an empty text block is written, so the content array is never
  // empty.
  EXPECT_EQ(claude_user_message_json("", {}),
            R"({"message":{"content":[{"text":"","type":"text"}],"role":"user"},"type":"user"})"
            "\n");
  // Without pending input there is nothing to interrupt for, so no bytes are produced even though
  // the flag is true.
  auto nothing = claude_interrupt_request("", true);
  EXPECT_TRUE(nothing.bytes.empty());
  EXPECT_FALSE(nothing.interrupted);
  auto both = claude_interrupt_request("L\n", true);
  EXPECT_TRUE(both.interrupted);
  // The interrupt request is a line of its own and comes before the pending input, so the agent
  // reads it first.
  EXPECT_TRUE(both.bytes.ends_with("}\nL\n"));
  EXPECT_EQ(json::parse(both.bytes.substr(0, both.bytes.find('\n')))["request"]["subtype"], "interrupt");
}

TEST(CliLaunch, ClaudeReadsItsPromptFromAFileAndOnlyTheUsersSettings) {
  ClaudeLaunch l;
  l.session_id = "s";
  l.system_prompt_file = "/tmp/p.txt";
  auto args = claude_code_args(l);
  // Gives the argument that follows a flag, or "<missing>" when the flag is absent or comes last,
  // so a lost option shows up as a failed comparison and not as a read past the end.
  auto after = [&](const std::string& flag) {
    auto it = std::find(args.begin(), args.end(), flag);
    return it == args.end() || it + 1 == args.end() ? std::string("<missing>") : *(it + 1);
  };
  EXPECT_EQ(after("--system-prompt-file"), "/tmp/p.txt");
  // The search compares whole arguments, so --system-prompt-file does not count as a match here.
  EXPECT_EQ(std::find(args.begin(), args.end(), "--system-prompt"), args.end());
  EXPECT_EQ(after("--setting-sources"), "user");
  EXPECT_NE(std::find(args.begin(), args.end(), "--strict-mcp-config"), args.end());
}

TEST(CliSummaryParsers, ReadEachAgentsOutput) {
  using namespace providers;
  struct Case {
    const char* name;
    CliKind kind;
    std::string output;
    Result<std::string> expected;
  };
  // Builds the expected failure; the kind is Other unless a case names one, as the usage limit
  // does.
  auto failed = [](std::string t, ErrorKind k = ErrorKind::Other) { return Result<std::string>(vexa::fail(k, t)); };
  // Codex messages are joined with a blank line, while blank lines and reasoning items are
  // skipped, and a later failure discards text already collected. For Claude the deltas are joined
  // and then trimmed, " Sum" and "mary " giving "Summary", and the result text counts only without
  // deltas. Of several errors the first is reported; an error without words gets a fixed message
  // per agent. A bare number is valid JSON but no event, so it is passed over.
  std::vector<Case> cases = {
      {"codex empty", CliKind::Codex, "", failed("Codex summarizer produced no text")},
      {"codex two messages", CliKind::Codex,
       R"({"type":"item.completed","item":{"type":"agent_message","text":"A"}})"
       "\n\n  \n"
       R"({"type":"item.completed","item":{"type":"reasoning","text":"no"}})"
       "\n"
       R"({"type":"item.completed","item":{"type":"agent_message","text":"B"}})",
       "A\n\nB"},
      {"codex failed", CliKind::Codex,
       R"({"type":"item.completed","item":{"type":"agent_message","text":"A"}})"
       "\n"
       R"({"type":"turn.failed","error":{}})",
       failed("Codex summarizer failed")},
      {"codex usage limit", CliKind::Codex, R"({"type":"error","message":"You've hit your usage limit."})",
       failed("You've hit your usage limit.", ErrorKind::RateLimited)},
      {"claude deltas win", CliKind::ClaudeCode,
       R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":" Sum"}}})"
       "\n"
       R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"mary "}}})"
       "\n"
       R"({"type":"result","result":"fallback"})",
       "Summary"},
      {"claude fallback", CliKind::ClaudeCode, R"({"type":"result","result":"fallback"})", "fallback"},
      {"claude first error", CliKind::ClaudeCode, R"({"type":"result","is_error":true,"errors":["one","two"]})",
       failed("one")},
      {"opencode error", CliKind::OpenCode, R"({"type":"error"})", failed("OpenCode summarizer failed")},
      {"opencode error words", CliKind::OpenCode, R"({"type":"error","error":{"data":{"message":"no model"}}})",
       failed("no model")},
      {"bare number ignored", CliKind::OpenCode,
       "5\n"
       R"({"type":"text","part":{"text":"ok"}})",
       "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_cli_summary_stream(c.kind, c.output), c.expected);
  }
  // Unlike the bare number above, a line that is not JSON at all fails the whole output, even
  // after a readable event.
  auto bad = parse_cli_summary_stream(CliKind::OpenCode, "{\"type\":\"text\"}\nnot json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text.starts_with("Invalid CLI JSON event: "));
}

TEST(CliSummaryRun, CodexCompactionRequest) {
  using namespace providers;
  ProviderConnection c;
  ProviderChatRequest r;
  r.max_tokens = 4096;
  // The three roles take different ways: the system text becomes an option for Codex, the user
  // text goes into the prompt under its role, and the assistant message, which holds only
  // thinking, leaves no trace.
  r.messages = {{records::MessageRole::System, {records::TextPart{"Be \"brief\""}}},
                {records::MessageRole::User, {records::TextPart{"transcript"}}},
                {records::MessageRole::Assistant, {records::ThinkingPart{"hidden", std::nullopt}}}};
  auto run = build_cli_summary_run(CliKind::Codex, c, r, std::nullopt);
  // The closing "-" makes Codex read the prompt from standard input, so the transcript itself is
  // not an argument.
  EXPECT_EQ(run.args.back(), "-");
  EXPECT_EQ(run.args[run.args.size() - 2], "developer_instructions=\"Be \\\"brief\\\"\"");
  // The token limit reaches the agent as a sentence at the end of the prompt.
  EXPECT_EQ(run.prompt, "user message:\ntranscript\n\nWrite the answer within roughly 4096 output tokens.");
  auto oc = build_cli_summary_run(CliKind::OpenCode, c, r, std::string("/ws"));
  // For OpenCode the system text is placed at the head of the prompt instead. It is plain text
  // there, so its quotes stay unescaped.
  EXPECT_TRUE(oc.prompt.starts_with("System instructions:\nBe \"brief\"\n\nUser request:\n"));
  EXPECT_EQ(oc.args.back(), "/ws");
}

TEST(CliTurnInput, QueuedMessagesAndTruncation) {
  auto msg = [](std::string t) {
    records::AssistantMessage m;
    m.role = records::MessageRole::User;
    m.content = {records::TextPart{std::move(t)}};
    return m;
  };
  // A single message is passed on as written, without introduction or number.
  EXPECT_EQ(format_queued_user_messages({msg("only")}), "only");
  // The blank message is left out but still counts, so "b" keeps its place as Message 2.
  EXPECT_EQ(
      format_queued_user_messages({msg(" "), msg("b")}),
      "The user sent these additional messages while you were working. Respond to them in order:\n\nMessage 2:\nb");
  // The limit is inclusive. At 5 not even the marker fits, and it is returned whole, longer than
  // the limit. At 16 the 14 characters of "...[truncated]" leave room for two of the text.
  EXPECT_EQ(truncate_with_marker("abcdef", 6), "abcdef");
  EXPECT_EQ(truncate_with_marker("abcdef", 5), "[truncated]");
  EXPECT_EQ(truncate_with_marker(std::string(20, 'x'), 16), "xx...[truncated]");
}

TEST(CliTurnInput, OversizedSummaryKeepsHeadAndTailWithinTheLimit) {
  // 64000 characters is the largest summary that is taken over whole; one more, the "Z" below,
  // starts the cutting.
  std::string exact(64000, 'a');
  auto whole = build_fresh_cli_session_context(exact, {}, "p");
  EXPECT_NE(whole.find(exact), std::string::npos);
  std::string over = std::string(64000, 'a') + "Z";
  auto cut = build_fresh_cli_session_context(over, {}, "p");
  // 27 is the length of the heading including its newline, so the slice holds just the summary as
  // it was used.
  auto start = cut.find("Earlier compacted summary:\n") + 27;
  auto end = cut.find("\n\nCurrent user/task prompt");
  std::string used = cut.substr(start, end - start);
  // The limit covers the markers too: head, truncation mark, omission note and tail together make
  // exactly 64000. The final "Z" proves that the end of the summary survives.
  EXPECT_EQ(used.size(), 64000u);
  EXPECT_NE(used.find("...[truncated]\n\n[... middle of oversized compacted summary omitted ...]\n\n"),
            std::string::npos);
  EXPECT_TRUE(used.ends_with("Z"));
  // With no earlier messages given, the section for them is left out together with its heading.
  EXPECT_EQ(cut.find("Recent conversation"), std::string::npos);
}

}  // namespace
}  // namespace records_test
}  // namespace vexa::assistant::local_agent
