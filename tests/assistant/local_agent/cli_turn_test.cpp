// Runs on CLI connections, end to end through the engine, against the scripted stand-in CLI.
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

#include "assistant/sandbox/bwrap.hpp"
#include "assistant/tools/files/fs_policy.hpp"
#include "cli_fixture.hpp"
#include "config/paths.hpp"
#include "config/templates.hpp"
#include "support/mcp_peers.hpp"
#include "util/uuid.hpp"

namespace vexa::assistant::testing {
namespace cli_turn_test {
namespace {

using Types = std::vector<std::string>;

TEST_F(CliTurnTest, ClaudeReplyIsStoredWithItsUsageAndAPrivateMcpConfiguration) {
  auto run_id = send("Hello");
  // Usage arrives in three places: message_start says 10 input tokens, message_delta says 5 output
  // tokens, and result_line() repeats both. Adding them all up would give 20 and 10 instead of 10
  // and 5.
  plan({{"stdout",
         lines({{{"type", "system"}, {"subtype", "init"}},
                {{"type", "stream_event"},
                 {"event", {{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", 10}}}}}}}},
                {{"type", "stream_event"},
                 {"event", {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}}}}}},
                delta("Hi "),
                delta("there"),
                {{"type", "stream_event"}, {"event", {{"type", "message_delta"}, {"usage", {{"output_tokens", 5}}}}}},
                result_line()})}});
  auto out = run(run_id);
  ASSERT_TRUE(out) << fmt_run_start_error(out.error());

  // The two text deltas of the plan show up as the single starred entry, so the check does not
  // depend on how many pieces the text came in.
  EXPECT_EQ(event_types(), (Types{"run_started", "message_created", "assistant_delta*", "assistant_message_completed",
                                  "run_completed"}));
  EXPECT_EQ(streamed_text("assistant_delta"), "Hi there");
  auto messages = stored_messages();
  ASSERT_EQ(messages.size(), 2u);
  // Index 0 is the user's message and index 1 the reply, whose two deltas are joined into one text
  // part.
  EXPECT_EQ(std::get<records::TextPart>(messages[1].content.at(0)).text, "Hi there");
  EXPECT_EQ(messages[1].provider_metadata, (nlohmann::json{{"source", "claude-code"}}));

  // The stream's live usage and the result's describe one reply: counted once.
  auto stored = stored_run(run_id);
  EXPECT_EQ(stored.status, records::RunStatus::Completed);
  ASSERT_TRUE(stored.usage);
  EXPECT_EQ(stored.usage->input_tokens, 10u);
  EXPECT_EQ(stored.usage->output_tokens, 5u);
  // The stream never gives a total; 15 is 10 input plus 5 output.
  EXPECT_EQ(stored.usage->total_tokens, 15u);

  auto c = call(1);
  auto argv = c["argv"].get<std::vector<std::string>>();
  ASSERT_GE(argv.size(), 2u);
  EXPECT_EQ(argv[0], "-p");
  // Gives the word after a flag. A flag that is absent or stands last gives "<missing>", so a
  // comparison fails with a readable value instead of reading past the end of argv.
  auto at = [&](const std::string& flag) {
    auto it = std::find(argv.begin(), argv.end(), flag);
    return it == argv.end() || it + 1 == argv.end() ? std::string("<missing>") : *(it + 1);
  };
  EXPECT_EQ(at("--tools"), "");
  EXPECT_EQ(at("--input-format"), "stream-json");
  // The id handed to the CLI must be the one the session keeps, since a later turn resumes by it.
  // The fallback "?" differs from "<missing>", so two absent values cannot pass as equal.
  EXPECT_EQ(at("--session-id"), stored_session().context.cli_session_id.value_or("?"));
  // Environment values are text, so the number is compared as a string.
  EXPECT_EQ(c["env"]["MCP_TIMEOUT"], "3600000");
  EXPECT_EQ(c["cwd"], root_.string());
  // The token file is the user's alone, in a folder that is too.
  EXPECT_EQ(c["mcp_config_mode"], 0600);
  EXPECT_EQ(c["mcp_config_dir_mode"], 0700);
  // The server is registered under the name "vexa", the same name that appears inside tool names
  // such as mcp__vexa__fs_read.
  auto auth = c["mcp_config"]["mcpServers"]["vexa"]["headers"]["Authorization"].get<std::string>();
  EXPECT_TRUE(auth.starts_with("Bearer ")) << auth;
  // run() has returned, so the turn is over and the path the CLI was given must no longer exist.
  EXPECT_FALSE(std::filesystem::exists(at("--mcp-config"))) << "the token file outlived its turn";
  // The first input line is a stream-json user message with the prompt.
  auto first = nlohmann::json::parse(read_file("stdin-1.txt").substr(0, read_file("stdin-1.txt").find('\n')));
  EXPECT_EQ(first["message"]["content"][0]["text"], "Hello");
}

// Claude Code announces a tool use twice, first streamed in pieces and then whole in an assistant
// message. This test checks that the two are matched by tool id and that results find their call
// in whatever order they come.
TEST_F(CliTurnTest, ClaudeToolUsesAreRecordedOnceEachWithTheirResults) {
  // Wraps a body as a stream event, with the block's index placed beside the body's type.
  auto block = [](int index, nlohmann::json body) {
    body["index"] = index;
    return nlohmann::json{{"type", "stream_event"}, {"event", body}};
  };
  // Repeats t1, which was already streamed, with its complete input, and shows t2 for the first
  // time. So t1 must not give a second row, while t2 must give its first.
  nlohmann::json assistant_whole = {
      {"type", "assistant"},
      {"message",
       {{"content",
         {{{"type", "tool_use"}, {"id", "t1"}, {"name", "mcp__vexa__fs_read"}, {"input", {{"path", "a"}}}},
          {{"type", "tool_use"}, {"id", "t2"}, {"name", "mcp__other__x"}, {"input", nlohmann::json::object()}}}}}}};
  // The input of t1 comes as two fragments, {"path": and "a"}, neither of which is JSON alone;
  // joined they read {"path":"a"}.
  plan({{"stdout",
         lines({block(0, {{"type", "content_block_start"},
                          {"content_block", {{"type", "tool_use"}, {"id", "t1"}, {"name", "mcp__vexa__fs_read"}}}}),
                block(0, {{"type", "content_block_delta"},
                          {"delta", {{"type", "input_json_delta"}, {"partial_json", "{\"path\":"}}}}),
                block(0, {{"type", "content_block_delta"},
                          {"delta", {{"type", "input_json_delta"}, {"partial_json", "\"a\"}"}}}}),
                block(0, {{"type", "content_block_stop"}}),
                // The result of t2 comes before t2 is seen: held, then applied.
                {{"type", "user"},
                 {"message",
                  {{"content",
                    {{{"type", "tool_result"},
                      {"tool_use_id", "t2"},
                      {"is_error", true},
                      {"content", {{{"type", "text"}, {"text", "no"}}, {{"type", "text"}, {"text", "way"}}}}}}}}}},
                assistant_whole,
                {{"type", "user"},
                 {"message",
                  {{"content", {{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "file body"}}}}}}},
                block(1, {{"type", "content_block_start"}, {"content_block", {{"type", "text"}}}}),
                delta("It says file body."),
                result_line()})}});
  auto run_id = send("Read a");
  auto out = run(run_id);
  ASSERT_TRUE(out) << fmt_run_start_error(out.error());
  auto rows = stored_tool_calls();
  ASSERT_EQ(rows.size(), 2u);
  std::map<std::string, records::AssistantToolCall> by_id;
  // Rows are looked up by id, so the test does not depend on the order in which they are stored.
  for (auto& r : rows) by_id[r.id] = r;
  // The prefix mcp__vexa__ is dropped for the application's own server. The tool of another server
  // keeps its full name, as t2 shows below.
  EXPECT_EQ(by_id["t1"].tool_name, "fs_read");
  EXPECT_EQ(by_id["t1"].params, (nlohmann::json{{"path", "a"}}));
  EXPECT_EQ(by_id["t1"].status, records::ToolCallStatus::Completed);
  EXPECT_EQ(by_id["t1"].result, nlohmann::json("file body"));
  EXPECT_EQ(by_id["t2"].tool_name, "mcp__other__x");
  EXPECT_EQ(by_id["t2"].status, records::ToolCallStatus::Failed);
  // The error result holds two text blocks, "no" and "way", which are joined with a line break.
  EXPECT_EQ(by_id["t2"].error, "no\nway");
  auto messages = stored_messages();
  auto& reply = messages[1];
  // Two tool uses and one text make three parts, with the text last because it was streamed after
  // both tools.
  ASSERT_EQ(reply.content.size(), 3u);
  EXPECT_EQ(std::get<records::ToolUsePart>(reply.content[0]).tool_call_id, "t1");
  EXPECT_EQ(std::get<records::TextPart>(reply.content[2]).text, "It says file body.");
  auto types = event_types();
  // One start event for t1 and one for t2; a third would mean that the repeated t1 was announced
  // again.
  EXPECT_EQ(std::count(types.begin(), types.end(), "tool_call_started"), 2);
  expect_history_stable();
}

// Runs five ways of failing through one session, one after another. Each must leave a failed run
// that carries the cause, a single end event and a session that is free for the next round.
TEST_F(CliTurnTest, ClaudeFailuresEndTheRunFailedWithTheirCause) {
  struct Case {
    const char* name;
    nlohmann::json plan;
    std::string error_prefix;
  };
  // The cases differ in where the failure shows: the exit code with stderr added, a signal, a line
  // that is not JSON, an error event despite exit code 0, and a result marked as an error. The
  // last gives two errors, of which the first must lead the message.
  std::vector<Case> cases = {
      {"exit code",
       {{"stdout", lines({delta("partial")})}, {"stderr", {"boom"}}, {"exit", 2}},
       "Claude Code exited with status exit code: 2\n--- stderr ---\nboom"},
      {"signal", {{"signal", "KILL"}}, "Claude Code exited with status signal: 9 (SIGKILL)"},
      {"garbage", {{"stdout", {"not json at all"}}}, "Invalid Claude stream-json event: "},
      {"stream error",
       {{"stdout", lines({{{"type", "error"}, {"message", "overloaded"}}})}, {"exit", 0}},
       "overloaded"},
      {"failed result",
       {{"stdout", lines({{{"type", "result"}, {"is_error", true}, {"errors", {"quota gone", "other"}}}})}},
       "quota gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The plan without a number serves whichever call comes next, so each round simply overwrites
    // the one before.
    plan(c.plan);
    auto run_id = send(std::string("try ") + c.name);
    auto out = run(run_id);
    ASSERT_FALSE(out);
    // The outcome must be the kind that says the agent itself failed, not another reason for which
    // a run gives an error.
    EXPECT_TRUE(std::holds_alternative<ProviderFailure>(out.error()));
    auto stored = stored_run(run_id);
    EXPECT_EQ(stored.status, records::RunStatus::Failed);
    // A prefix is enough because some messages go on with text that varies, such as the parser's
    // own words after the garbage line.
    EXPECT_TRUE(stored.error.value_or("").starts_with(c.error_prefix)) << stored.error.value_or("");
    // Failed, then the input it never answered is withdrawn.
    std::vector<std::string> ends;
    // The event list still holds the events of earlier rounds, so it is filtered by run id before
    // the ends are counted.
    for (auto& e : events())
      if (e["runId"] == run_id && (e["event"]["type"] == "run_failed" || e["event"]["type"] == "run_completed"))
        ends.push_back(e["event"]["type"]);
    // Exactly one end is allowed: neither a second failure nor a completion after the failure.
    EXPECT_EQ(ends, (std::vector<std::string>{"run_failed"}));
    // A session left busy would put the next round's message into the queue instead of starting a
    // run for it.
    EXPECT_FALSE(session_busy());
  }
}

TEST_F(CliTurnTest, AGrandchildHoldingTheOutputDoesNotHangTheTurnAndDiesWithIt) {
  // A child that inherits the output pipe keeps it open after the CLI itself has exited, so a
  // reader that waits for end of file would wait as long as that child lives. The turn has to end
  // without that.
  plan({{"stdout", lines({delta("ok"), result_line()})}, {"grandchild", true}});
  auto out = run(send("Hi"));
  ASSERT_TRUE(out) << fmt_run_start_error(out.error());
  // This is the id the process has inside the sandbox, which means nothing on the host.
  // sandboxed_process_gone() therefore looks for a process that knows itself by that id.
  auto pid = std::stoi(read_file("grandchild.pid"));
  EXPECT_TRUE(sandboxed_process_gone(pid)) << "grandchild " << pid << " still runs";
}

TEST_F(CliTurnTest, CancelKillsTheWholeGroupAndKeepsWhatStreamed) {
  // The plan keeps the CLI running after its one delta, so nothing but the cancel ends this run.
  // The second process checks that the kill reaches beyond the CLI itself.
  plan({{"stdout", lines({delta("so far")})}, {"grandchild", true}, {"hang", true}, {"read_stdin", false}});
  auto run_id = send("Work");
  auto done = start(run_id);
  ASSERT_TRUE(wait_for_file("pid-1"));
  // Both waits are needed: the pid file gives the process to look for, and the delta makes sure
  // there is streamed text to keep before the cancel comes.
  ASSERT_TRUE(wait_for_event("assistant_delta"));
  // The host id has to be found while the process lives; after the kill there is nothing left to
  // match the sandbox id against.
  auto agent = host_pid(std::stoi(read_file("pid-1")));
  ASSERT_TRUE(agent) << "the agent's process was not found";
  cancel_.cancel();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  // A cancelled run gives a value, not an error, unlike the failures above. What became of it is
  // told by the stored status.
  ASSERT_TRUE(done.get());
  EXPECT_EQ(stored_run(run_id).status, records::RunStatus::Cancelled);
  // process_gone() also counts a zombie as gone, so the check does not depend on when the dead
  // process is reaped.
  EXPECT_TRUE(process_gone(*agent));
  EXPECT_TRUE(sandboxed_process_gone(std::stoi(read_file("grandchild.pid"))));
  EXPECT_EQ(std::get<records::TextPart>(stored_messages().back().content.at(0)).text, "so far");
}

TEST_F(CliTurnTest, ALostClaudeSessionIsRetriedOnceWithAFreshOne) {
  auto s = stored_session();
  // With a stored id and the provider it belongs to, the first attempt resumes that session rather
  // than opening a new one.
  s.context.cli_session_id = "old-session";
  s.context.cli_session_provider = "claude-code";
  ASSERT_TRUE(run_sync(app_.runtime(), repository::update_assistant_session(*db_, s)));
  // The plans are numbered by call: the first attempt reports the lost session on stderr and exits
  // with 1, and the second, within the same run, answers.
  plan(1, {{"stderr", {"No conversation found with session ID old-session"}}, {"exit", 1}});
  plan(2, {{"stdout", lines({delta("fresh"), result_line()})}});
  auto run_id = send("Again");
  auto out = run(run_id);
  ASSERT_TRUE(out) << fmt_run_start_error(out.error());
  ASSERT_EQ(calls(), 2);
  auto first = call(1)["argv"].get<std::vector<std::string>>();
  auto second = call(2)["argv"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(first.begin(), first.end(), "--resume"), first.end());
  auto fresh = std::find(second.begin(), second.end(), "--session-id");
  // The iterator is read one past its position below, so a missing flag must stop the test here.
  ASSERT_NE(fresh, second.end());
  EXPECT_NE(*(fresh + 1), "old-session");
  // The fresh id must replace the lost one in the store, or the next run would again try to resume
  // a session that does not exist.
  EXPECT_EQ(stored_session().context.cli_session_id, *(fresh + 1));
  // One assistant message for the run, whatever the attempts.
  auto messages = stored_messages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](auto& m) { return m.role == records::MessageRole::Assistant; }),
            1);

  // A second lost session in one turn fails it.
  plan(3, {{"stderr", {"No conversation found with session ID x"}}, {"exit", 1}});
  // The call count goes on from the first run, so the two attempts of the second run are calls 3
  // and 4. Each of them reports a lost session.
  plan(4, {{"stderr", {"No conversation found with session ID y"}}, {"exit", 1}});
  auto again = send("Once more");
  EXPECT_FALSE(run(again));
  // A third attempt would have made this 5.
  EXPECT_EQ(calls(), 4);
  EXPECT_EQ(stored_run(again).status, records::RunStatus::Failed);
}

// One run passes through three CLI starts: the attempt that hits the limit, the summarizer and the
// retry. The summarizer hides its output folder from the test, so what it saw is carried out in
// the summary text and dug out of the retry's input.
TEST_F(CliTurnTest, AContextLimitCompactsThroughTheSameAgentAndRetries) {
  // Eight earlier messages give the compaction a conversation to sum up.
  for (int i = 0; i < 4; ++i) {
    add_message(records::MessageRole::User, "question " + std::to_string(i));
    add_message(records::MessageRole::Assistant, "answer " + std::to_string(i));
  }
  // The limit is recognised from the text of a failed result; the process itself reports no
  // special code for it.
  plan(1, {{"stdout", lines({{{"type", "result"}, {"is_error", true}, {"result", "Prompt is too long"}}})}});
  // The summary run of the compaction, inside a wall that shows it nothing of the
  // workspace: it reads the conversation on its input, and tells what it found in its
  // summary (nothing it writes outlives it).
  std::ofstream(root_ / "inside.txt") << "inside the workspace";
  // Absolute paths, because the summarizer is asked about files of the host's that it should not
  // see, whatever folder it runs in.
  const auto inside = (root_ / "inside.txt").string(), planted = (root_ / "planted-by-summary").string();
  summary_plan({{"probe", {{"read", {inside}}, {"write", {planted}}}},
                {"stdout", lines({delta("The summary. {record}"), result_line()})}});
  // Number 2 is the retry, not the summarizer: the summarizer keeps its plans and its count in a
  // folder of its own.
  plan(2, {{"stdout", lines({delta("answered"), result_line()})}});
  auto run_id = send("Go on");
  auto out = run(run_id);
  ASSERT_TRUE(out) << fmt_run_start_error(out.error());
  // For the same reason the three starts count as two here.
  ASSERT_EQ(calls(), 2);
  // The retry starts a fresh session that carries the summary.
  auto retry = call(2)["argv"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(retry.begin(), retry.end(), "--session-id"), retry.end());
  const auto line = nlohmann::json::parse(read_file("stdin-2.txt").substr(0, read_file("stdin-2.txt").find('\n')));
  const std::string input = line["message"]["content"][0].value("text", "");
  // The searched text ends with the opening brace of the record. "The summary. " is 13 characters
  // long, so the brace stands at told + 13.
  const auto told = input.find("The summary. {");
  ASSERT_NE(told, std::string::npos) << input;
  // The record: the JSON object that follows, its braces counted outside its strings.
  std::size_t end = told + 13, depth = 0;
  // On {"a":{}} the depth goes 1, 2, 1, 0 and the loop stops on the last brace. The end has to be
  // found this way because more text may follow the record in the prompt, and the parser would
  // refuse it.
  for (bool quoted = false; end < input.size(); ++end) {
    const char c = input[end];
    // Inside a string only a quote without a backslash before it ends the string, so braces in
    // paths or arguments are not counted.
    if (quoted) quoted = !(c == '"' && input[end - 1] != '\\');
    else if (c == '"') quoted = true;
    else if (c == '{') ++depth;
    else if (c == '}' && --depth == 0) break;
  }
  // The loop leaves end on the closing brace itself, hence the + 1 in the length.
  auto record = nlohmann::json::parse(input.substr(told + 13, end + 1 - (told + 13)), nullptr, false);
  auto summary_argv = record["argv"];
  EXPECT_NE(std::find(summary_argv.begin(), summary_argv.end(), "--no-session-persistence"), summary_argv.end())
      << record.dump();
  auto probe = record["probe"];
  // An absent entry gives an empty string, which does not start with "error:", so a probe that
  // never ran fails the check too.
  EXPECT_TRUE(probe["read"].value(inside, "").starts_with("error:")) << record.dump();
  EXPECT_TRUE(probe["write"].value(planted, "").starts_with("error:")) << record.dump();
  EXPECT_FALSE(std::filesystem::exists(planted));
  auto types = event_types();
  EXPECT_NE(std::find(types.begin(), types.end(), "session_compacted"), types.end());
  EXPECT_EQ(stored_run(run_id).status, records::RunStatus::Completed);
}

// Messages typed while the CLI is answering go to the live process instead of waiting for another
// run. The test checks what the agent received, what the queue says and how many replies are
// stored.
TEST_F(CliTurnTest, MessagesTypedDuringAClaudeRunReachItOnceEachInOrder) {
  // Each reply streams for about three seconds, so a message typed early in it arrives mid-reply.
  plan({{"mode", "claude"}, {"chunks", 12}, {"delay", 0.25}});
  auto run_id = send("first");
  auto done = start(run_id);
  auto received = [&] {
    std::vector<std::string> out;
    std::istringstream in(read_file("received.txt"));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  };

  // Waits up to 30 seconds for a piece of streamed text. The search after the loop tells success
  // from running out of time.
  auto wait_streamed = [&](const std::string& piece) {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (streamed_text("assistant_delta").find(piece) == std::string::npos &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    return streamed_text("assistant_delta").find(piece) != std::string::npos;
  };
  ASSERT_TRUE(wait_streamed("[first:0]"));
  type_while_busy("second");
  // The third message is typed only once the reply to the second has begun, so each message lands
  // in the middle of a different reply and the expected order is fixed.
  ASSERT_TRUE(wait_streamed("[second:0]"));
  type_while_busy("third");
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  auto out = done.get();
  ASSERT_TRUE(out) << fmt_run_start_error(out.error());
  EXPECT_EQ(received(), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(stored_run(run_id).status, records::RunStatus::Completed);

  auto pending = run_sync(app_.runtime(), repository::list_pending_queued_message_ids(*db_, session_.id));
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->empty()) << "a delivered message is still pending and would be sent again";
  auto delivered = run_sync(app_.runtime(), repository::list_delivered_queued_messages(*db_, session_.id, run_id));
  ASSERT_TRUE(delivered);
  // Two, not three: "first" started the run and was never in the queue.
  EXPECT_EQ(delivered->size(), 2u);
  // Each answered input got its own assistant message.
  auto messages = stored_messages();
  // One reply for each of the three inputs, although they all belong to one run.
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](auto& m) { return m.role == records::MessageRole::Assistant; }),
            3);
}

// A queued message edited while it is being written to the live process: what was
// written is not taken for the edit, so the new text still reaches the agent.
TEST_F(CliTurnTest, AMessageEditedWhileWrittenToClaudeReachesItWithItsNewText) {
  plan({{"mode", "claude"}, {"chunks", 12}, {"delay", 0.25}, {"hold_input", true}});
  auto run_id = send("first");
  auto done = start(run_id);
  // Larger than the pipe, so its write waits on the agent, which holds its reading.
  const std::string old_text = "old " + std::string(256 * 1024, 'o');
  // 256 KiB is four times the usual 64 KiB pipe buffer on Linux, so the writer blocks partway
  // through.
  auto id = type_while_busy(old_text);
  ASSERT_TRUE(wait_for_file("input-full", 60s)) << "the queued message was never written";
  // The edit must be accepted here: a message that is only partly written does not yet count as
  // delivered.
  auto edited = run_sync(app_.runtime(), repository::edit_queued_message(*db_, session_.id, id, "the new text"));
  ASSERT_TRUE(edited) << edited.error();
  std::ofstream(cli_.path() / "go").close();
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  auto out = done.get();
  ASSERT_TRUE(out) << fmt_run_start_error(out.error());

  std::vector<std::string> received;
  std::istringstream in(read_file("received.txt"));
  for (std::string line; std::getline(in, line);) received.push_back(nlohmann::json::parse(line));
  ASSERT_GE(received.size(), 2u);
  // Bytes already in the pipe cannot be taken back, so the agent still receives the old text in
  // full as its second input.
  EXPECT_EQ(received[1], old_text);
  bool reached = std::find(received.begin(), received.end(), "the new text") != received.end();
  // The new text reached the run, or it waits for the next one; never marked as sent unsent.
  auto pending = run_sync(app_.runtime(), repository::list_pending_queued_message_ids(*db_, session_.id));
  ASSERT_TRUE(pending);
  // Two endings are right: the new text was sent in this run, or the same message id still waits
  // in the queue. Losing the edit is neither.
  EXPECT_TRUE(reached || *pending == std::vector<std::string>{id})
      << "the edited text never reached the agent and its message is no longer queued";
  // Once the new text has been sent, the message must also have left the queue, or the next run
  // would send it a second time.
  if (reached) {
    EXPECT_TRUE(pending->empty());
  }
}

TEST_F(CliTurnTest, CodexExecStoresItsThreadToolCallsAndUsageAndResumesTheThread) {
  // The blanks and capitals are deliberate: the value must still be read as off, which argv
  // beginning with "exec" confirms below.
  vexa::testing::ScopedEnv exec_path("VEXA_CODEX_APP_SERVER", " OFF ");
  use_cli("codex");
  nlohmann::json tool_item = {{"id", "item_2"},
                              {"type", "mcp_tool_call"},
                              {"server", "vexa"},
                              {"tool", "fs_read"},
                              {"arguments", {{"path", "a.txt"}}},
                              {"status", "completed"},
                              {"result", {{"content", {{{"type", "text"}, {"text", "file body"}}}}}}};
  // The thread id comes in the first event and has to be stored from there; the second run of this
  // test depends on it.
  plan(1, {{"stdout", lines({{{"type", "thread.started"}, {"thread_id", "thread-1"}},
                             {{"type", "item.completed"}, {"item", tool_item}},
                             {{"type", "item.completed"},
                              {"item", {{"id", "item_3"}, {"type", "agent_message"}, {"text", "It says file body."}}}},
                             {{"type", "turn.completed"}, {"usage", {{"input_tokens", 7}, {"output_tokens", 3}}}}})}});
  auto run_id = send("Read a.txt");
  auto out = run(run_id);
  ASSERT_TRUE(out) << fmt_run_start_error(out.error());
  EXPECT_EQ(stored_session().context.cli_session_id, "thread-1");
  auto calls_stored = stored_tool_calls();
  ASSERT_EQ(calls_stored.size(), 1u);
  EXPECT_EQ(calls_stored[0].tool_name, "fs_read");
  EXPECT_EQ(calls_stored[0].status, records::ToolCallStatus::Completed);
  // Codex reports 7 input and 3 output tokens and no total, so the total of 10 is worked out.
  EXPECT_EQ(stored_run(run_id).usage->total_tokens, 10u);
  auto argv = call(1)["argv"].get<std::vector<std::string>>();
  EXPECT_EQ(argv.front(), "exec");
  // The final "-" makes Codex read its prompt from standard input, which is where the message is
  // found below.
  EXPECT_EQ(argv.back(), "-");
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--cd"), argv.end());
  // The token goes through the environment, so it need not appear among the arguments.
  EXPECT_FALSE(call(1)["env"]["VEXA_MCP_TOKEN"].get<std::string>().empty());
  // The match is exact: standard input carries the user's message and nothing else, so the system
  // prompt has to travel another way.
  EXPECT_EQ(read_file("stdin-1.txt"), "Read a.txt");

  // This plan names no thread, so the id for the resume can only come from the session stored by
  // the first run.
  plan(2,
       {{"stdout", lines({{{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", "again"}}}}})}});
  ASSERT_TRUE(run(send("More")));
  auto resumed = call(2)["argv"].get<std::vector<std::string>>();
  ASSERT_GE(resumed.size(), 3u);
  EXPECT_EQ(resumed[1], "resume");
  // The thread id stands just before the closing "-", which is why at least three arguments are
  // required above.
  EXPECT_EQ(resumed[resumed.size() - 2], "thread-1");
  // The folder is passed when the thread is first started and is left out on a resume.
  EXPECT_EQ(std::find(resumed.begin(), resumed.end(), "--cd"), resumed.end());
}

// The scripted stand-in app-server (tests/node/fixtures/codex_app_server_standin.mjs).
TEST_F(CliTurnTest, CodexRunsThroughTheAppServerAndALostThreadIsStartedAfresh) {
  vexa::testing::ScopedEnv app_server("VEXA_CODEX_APP_SERVER", "1");
  vexa::testing::ScopedEnv scenario("CODEX_STANDIN_SCENARIO", "lost_thread");
  auto log_path = cli_.path() / "standin.log";
  vexa::testing::ScopedEnv log("CODEX_STANDIN_LOG", log_path.string());
  use_cli("codex");
  {
    // A copy, so it outlives the removal of the stored connection. The connection is removed and
    // added again under the same id, as use_cli() does.
    auto c = *app_.state().config->find_provider_connection("conn");
    c.base_url = vexa::testing::node_fixture("codex_app_server_standin.mjs");
    (void)app_.state().config->remove_provider_connection("conn");
    ASSERT_TRUE(app_.state().config->add_provider_connection(c));
  }
  // A thread from an earlier run that the app-server no longer knows.
  session_.context.cli_session_id = "thread-gone";
  // The id is stored together with the agent it belongs to, so that the run tries to resume it.
  session_.context.cli_session_provider = "codex";
  ASSERT_TRUE(run_sync(app_.runtime(), repository::update_assistant_session(*db_, session_)));

  auto run_id = send("Please read a.txt");
  auto out = run(run_id);
  ASSERT_TRUE(out) << fmt_run_start_error(out.error()) << "\n" << last_error(run_id);

  auto stored = stored_run(run_id);
  EXPECT_EQ(stored.status, records::RunStatus::Completed);
  // The empty third value says that a figure which was not reported stays absent instead of
  // becoming 0.
  EXPECT_EQ(stored.usage, (records::RunUsage{10, 5, std::nullopt, 15}));
  EXPECT_EQ(stored_session().context.cli_session_id, "thread-standin");
  auto calls_stored = stored_tool_calls();
  ASSERT_EQ(calls_stored.size(), 1u);
  // The id holds the run's id as well, so a "call-1" of another run gets a different row.
  EXPECT_EQ(calls_stored[0].id, "codex:" + run_id + ":call-1");
  EXPECT_EQ(calls_stored[0].tool_name, "fs_read");
  EXPECT_EQ(calls_stored[0].status, records::ToolCallStatus::Completed);

  // Two children: the resume of the lost thread, then a fresh thread with our endpoint.
  std::vector<nlohmann::json> got;
  std::ifstream in(log_path);
  // The log also holds lines without a method; they are skipped so that the list below shows
  // requests and notifications alone.
  for (std::string line; std::getline(in, line);)
    if (auto j = nlohmann::json::parse(line); j.contains("method")) got.push_back(j);
  std::vector<std::string> methods;
  for (auto& m : got) methods.push_back(m["method"]);
  // The handshake appears twice because a second process is started after the failed resume.
  // turn/start appears once, so the prompt was not sent to the lost thread.
  EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "initialized", "thread/resume", "initialize",
                                               "initialized", "thread/start", "turn/start"}));
  ASSERT_EQ(got.size(), 7u);
  // Positions follow the list above: 2 is the resume, 5 the start of the new thread and 6 the
  // turn.
  EXPECT_EQ(got[2]["params"]["threadId"], "thread-gone");
  // This is the address that the binder installed by SetUp() gives out.
  EXPECT_EQ(got[5]["params"]["config"]["mcp_servers"]["vexa"]["url"], "http://127.0.0.1:9/mcp");
  EXPECT_EQ(got[5]["params"]["cwd"], root_.string());
  auto text = got[6]["params"]["input"][0]["text"].get<std::string>();
  // Looked for rather than compared, because the first turn of a fresh thread may carry more than
  // the user's words.
  EXPECT_NE(text.find("Please read a.txt"), std::string::npos) << text;

  std::vector<std::string> texts;
  for (auto& m : stored_messages())
    if (m.role == records::MessageRole::Assistant)
      for (auto& p : m.content)
        if (auto* t = std::get_if<records::TextPart>(&p)) texts.push_back(t->text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Looking at the file.", "Done."}));
}

TEST_F(CliTurnTest, OpenCodeRecordsEachToolOnceWhenItEndsAndSumsItsSteps) {
  use_cli("opencode");
  // The same part, p1, is reported twice, first running and then completed. The earlier report
  // must not give a row of its own.
  nlohmann::json running = {
      {"id", "p1"}, {"tool", "vexa_fs_read"}, {"state", {{"status", "running"}, {"input", {{"path", "a"}}}}}};
  nlohmann::json completed = {{"id", "p1"},
                              {"tool", "vexa_fs_read"},
                              {"state", {{"status", "completed"}, {"input", {{"path", "a"}}}, {"output", "body"}}}};
  // The two steps each report their own tokens and leave out what they do not have: the first has
  // no reasoning count and the second no output count.
  plan({{"stdout", lines({{{"type", "tool_use"}, {"sessionID", "oc-1"}, {"part", running}},
                          {{"type", "tool_use"}, {"sessionID", "oc-1"}, {"part", completed}},
                          {{"type", "text"}, {"part", {{"text", "Hello"}}}},
                          {{"type", "text"}, {"part", {{"text", "World"}}}},
                          {{"type", "step_finish"}, {"part", {{"tokens", {{"input", 10}, {"output", 5}}}}}},
                          {{"type", "step_finish"}, {"part", {{"tokens", {{"input", 3}, {"reasoning", 2}}}}}}})}});
  auto run_id = send("Read a");
  auto out = run(run_id);
  ASSERT_TRUE(out) << fmt_run_start_error(out.error());
  auto rows = stored_tool_calls();
  ASSERT_EQ(rows.size(), 1u);
  // OpenCode joins server and tool with one underscore, so here the prefix to drop is "vexa_".
  EXPECT_EQ(rows[0].tool_name, "fs_read");
  EXPECT_EQ(rows[0].status, records::ToolCallStatus::Completed);
  EXPECT_EQ(rows[0].result, nlohmann::json("body"));
  auto usage = *stored_run(run_id).usage;
  EXPECT_EQ(usage.input_tokens, 13u);
  EXPECT_EQ(usage.reasoning_tokens, 2u);
  // The sums are 10 + 3 input, 5 output and 2 reasoning, which makes 20; reasoning counts towards
  // the total.
  EXPECT_EQ(usage.total_tokens, 20u);
  EXPECT_EQ(stored_session().context.cli_session_id, "oc-1");
  auto messages = stored_messages();
  auto reply =
      std::find_if(messages.begin(), messages.end(), [](auto& m) { return m.role == records::MessageRole::Assistant; });
  ASSERT_NE(reply, messages.end());
  ASSERT_EQ(reply->content.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<records::ToolUsePart>(reply->content[0]));
  // Two separate text events become one part, with a blank line between them.
  EXPECT_EQ(std::get<records::TextPart>(reply->content[1]).text, "Hello\n\nWorld");
  auto argv = call(1)["argv"].get<std::vector<std::string>>();
  EXPECT_EQ((std::vector<std::string>(argv.begin(), argv.begin() + 4)),
            (std::vector<std::string>{"--pure", "run", "--format", "json"}));
  auto config = nlohmann::json::parse(call(1)["env"]["OPENCODE_CONFIG_CONTENT"].get<std::string>());
  // The rule for "*" denies whatever tool is not allowed by name.
  EXPECT_EQ(config["permission"]["*"], "deny");
}

// Each agent's tool-result message names the agent and carries the call's start and end.
TEST_F(CliTurnTest, ToolResultMessagesNameTheirAgentAndTheCallsTimes) {
  struct Case {
    std::string protocol;
    std::vector<std::string> stdout_lines;
  };
  nlohmann::json claude_use = {
      {"type", "assistant"},
      {"message",
       {{"content",
         {{{"type", "tool_use"}, {"id", "t1"}, {"name", "mcp__vexa__fs_read"}, {"input", {{"path", "a"}}}}}}}}};
  nlohmann::json claude_result = {
      {"type", "user"},
      {"message", {{"content", {{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "body"}}}}}}};
  nlohmann::json opencode_part = {{"id", "p1"},
                                  {"tool", "vexa_fs_read"},
                                  {"state", {{"status", "completed"}, {"input", {{"path", "a"}}}, {"output", "body"}}}};
  nlohmann::json codex_item = {{"id", "item_1"},
                               {"type", "mcp_tool_call"},
                               {"server", "vexa"},
                               {"tool", "fs_read"},
                               {"arguments", {{"path", "a"}}},
                               {"status", "completed"},
                               {"result", {{"content", {{{"type", "text"}, {"text", "body"}}}}}}};
  // The same successful fs_read in each agent's own form, so that one set of checks serves all
  // three.
  std::vector<Case> cases = {
      {"claude-code", lines({claude_use, claude_result, result_line()})},
      {"opencode", lines({{{"type", "tool_use"}, {"part", opencode_part}}})},
      {"codex", lines({{{"type", "item.completed"}, {"item", codex_item}}})},
  };
  vexa::testing::ScopedEnv exec_path("VEXA_CODEX_APP_SERVER", "0");
  for (auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    use_cli(c.protocol);
    plan({{"stdout", c.stdout_lines}});
    auto run_id = send("Read a");
    auto out = run(run_id);
    ASSERT_TRUE(out) << fmt_run_start_error(out.error()) << " " << last_error(run_id);
    // The session keeps the calls of earlier rounds, so the row is picked by its run.
    std::optional<records::AssistantToolCall> row;
    for (auto& r : stored_tool_calls())
      if (r.run_id == run_id) row = r;
    ASSERT_TRUE(row);
    // Both times must be present, or the comparisons below would also pass with two empty values.
    ASSERT_TRUE(row->started_at && row->completed_at);
    auto messages = stored_messages();
    // Searched from the end, because the tool messages of earlier rounds stand before this one in
    // the same session.
    auto tool =
        std::find_if(messages.rbegin(), messages.rend(), [](auto& m) { return m.role == records::MessageRole::Tool; });
    ASSERT_NE(tool, messages.rend());
    EXPECT_EQ(tool->provider_metadata, (nlohmann::json{{"source", c.protocol}}));
    ASSERT_EQ(tool->content.size(), 1u);
    auto& part = std::get<records::ToolResultPart>(tool->content[0]);
    EXPECT_EQ(part.tool_call_id, row->id);
    EXPECT_EQ(part.started_at, row->started_at);
    EXPECT_EQ(part.completed_at, row->completed_at);
  }
}

// What an agent of the workspace reaches by default: its folder, the home folder read-only,
// and in the sandbox the session bus.
struct DefaultReach {
  // The workspace comes first, followed by the default grants; default_reach() relies on that
  // order.
  std::vector<tools::GrantRoot> roots;
  std::vector<std::string> sandbox_argv;
};
// Builds the default grants in two forms, as roots for the path check and as a bwrap command line,
// so that a test can ask both whether a file is within reach. XDG_RUNTIME_DIR must be set before
// the call, since a null result cannot become a string.
DefaultReach default_reach(const std::filesystem::path& workspace) {
  DefaultReach out;
  out.roots.push_back({workspace, config::FilesystemPathAccess::ReadWrite});
  for (const auto& g : config::default_execution_capabilities().filesystem.extra_paths)
    out.roots.push_back({tools::normalize_path_lexically(g.path), g.access});
  tools::SandboxSpec spec;
  spec.sandbox_dir = workspace;
  // Leaves out the first root, the workspace, because the spec already has it as sandbox_dir.
  spec.extra_roots.assign(out.roots.begin() + 1, out.roots.end());
  spec.session_bus_allowed = true;
  spec.environment = {{"XDG_RUNTIME_DIR", std::getenv("XDG_RUNTIME_DIR")}, {"PATH", "/usr/bin"}};
  std::vector<std::string> shell = {"/bin/sh", "-c", "true"};
  out.sandbox_argv =
      sandbox::build_bwrap_command("/usr/bin/bwrap", shell, workspace, spec, sandbox::host_system_layout()).argv;
  return out;
}

TEST_F(CliTurnTest, PromptsAndTokensReachEachAgentOnlyThroughPrivateFilesThatGoWithTheTurn) {
  vexa::testing::TempDir runtime;
  vexa::testing::ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path().string());
  vexa::testing::ScopedEnv exec_path("VEXA_CODEX_APP_SERVER", "0");
  const std::string prompt_marker = "You are VEXA, a workspace assistant";
  struct Case {
    std::string protocol;
    std::vector<std::string> files;  // what the agent is pointed at
    std::string prompt_in;           // the file holding the system prompt, or "stdin"
  };
  std::vector<Case> cases = {
      {"claude-code", {"--mcp-config", "--system-prompt-file"}, "--system-prompt-file"},
      {"codex", {"model_instructions_file"}, "model_instructions_file"},
      {"opencode", {}, "stdin"},
  };
  // Called after the runtime folder has been redirected, so the sandbox is built for the same
  // folder in which the private files appear.
  auto reach = default_reach(root_);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    use_cli(c.protocol);
    plan({{"stdout", nlohmann::json::array()}});
    auto out = run(send("Hello " + c.protocol));
    ASSERT_TRUE(out) << fmt_run_start_error(out.error());
    // Calls are counted across the whole test, so round n is also call n: 1 for Claude Code, 2 for
    // Codex and 3 for OpenCode.
    auto record = call(++n);
    std::string bearer;
    if (c.protocol == "claude-code")
      bearer = nlohmann::json::parse(record["files"]["--mcp-config"]["content"]
                                         .get<std::string>())["mcpServers"]["vexa"]["headers"]["Authorization"];
    else if (c.protocol == "codex") bearer = "Bearer " + record["env"]["VEXA_MCP_TOKEN"].get<std::string>();
    else
      bearer = nlohmann::json::parse(
          record["env"]["OPENCODE_CONFIG_CONTENT"].get<std::string>())["mcp"]["vexa"]["headers"]["Authorization"];
    // "Bearer " is 7 characters, so a longer value has a token. An empty token would be found at
    // position 0 of the command line below, and that check would mean nothing.
    ASSERT_TRUE(bearer.starts_with("Bearer ") && bearer.size() > 7) << bearer;

    // Nothing of the prompt or the token is on the command line others can read.
    std::string cmdline = record["cmdline"];
    EXPECT_EQ(cmdline.find(prompt_marker), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find(bearer.substr(7)), std::string::npos) << cmdline;
    std::string prompt_text = c.prompt_in == "stdin" ? read_file("stdin-" + std::to_string(n) + ".txt")
                                                     : record["files"][c.prompt_in]["content"].get<std::string>();
    EXPECT_NE(prompt_text.find(prompt_marker), std::string::npos);

    // The counts must agree too, so a private file that is not in the table does not go unnoticed.
    ASSERT_EQ(record["files"].size(), c.files.size());
    for (const auto& name : c.files) {
      SCOPED_TRACE(name);
      std::filesystem::path file = record["files"][name]["path"].get<std::string>();
      EXPECT_EQ(record["files"][name]["mode"], 0600);
      EXPECT_TRUE(tools::path_lies_inside(file, runtime.path())) << file;
      // No default grant reaches it, no sandbox mounts it, and it went with the turn.
      EXPECT_FALSE(tools::authorize_path_access(file.string(), reach.roots, false)) << file;
      // In a bwrap command the word after a bind option is the host path it mounts. None of those
      // paths may contain the private file.
      for (std::size_t i = 0; i + 1 < reach.sandbox_argv.size(); ++i)
        if (reach.sandbox_argv[i].find("bind") != std::string::npos)
          EXPECT_FALSE(tools::path_lies_inside(file, reach.sandbox_argv[i + 1])) << reach.sandbox_argv[i + 1];
      EXPECT_FALSE(std::filesystem::exists(file));
      // The folder made for the turn has to go as well, not just the file in it.
      EXPECT_FALSE(std::filesystem::exists(file.parent_path())) << "the turn's folder outlived it";
    }
  }
  // The settings each agent reads are the ones VEXA passes, not the project's.
  auto claude = call(1)["argv"].get<std::vector<std::string>>();
  auto sources = std::find(claude.begin(), claude.end(), "--setting-sources");
  ASSERT_NE(sources, claude.end());
  EXPECT_EQ(*(sources + 1), "user");
  auto codex = call(2)["argv"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(codex.begin(), codex.end(), "--ignore-user-config"), codex.end());
  EXPECT_EQ(call(3)["env"]["OPENCODE_DISABLE_PROJECT_CONFIG"], "true");
  // OpenCode runs in a private folder of its own, where no agent can leave it plugins.
  std::filesystem::path opencode_dir = call(3)["cwd"].get<std::string>();
  EXPECT_TRUE(tools::path_lies_inside(opencode_dir, runtime.path())) << opencode_dir;
  auto opencode = call(3)["argv"].get<std::vector<std::string>>();
  auto dir = std::find(opencode.begin(), opencode.end(), "--dir");
  ASSERT_NE(dir, opencode.end());
  // The folder given as an argument and the one the process was started in must be the same
  // private one.
  EXPECT_EQ(*(dir + 1), opencode_dir.string());
}

TEST_F(CliTurnTest, ATurnThatFailsOrIsCancelledLeavesNoPrivateFiles) {
  vexa::testing::TempDir runtime;
  vexa::testing::ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path().string());
  // The process's own lock, which names its folders for the sweep at the next start,
  // stays while the process lives.
  auto leftovers = [&] {
    // Walks the whole tree, so a file left deep inside a folder counts as much as the folder
    // itself.
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(runtime.path()))
      if (!e.path().filename().string().starts_with("owner-")) out.push_back(e.path().string());
    return out;
  };
  plan(1, {{"stderr", {"boom"}}, {"exit", 3}});
  EXPECT_FALSE(run(send("fail")));
  plan(2, {{"hang", true}, {"read_stdin", false}});
  auto run_id = send("hang");
  auto done = start(run_id);
  // Cancelling before the process is up would not show that the files of a running turn are
  // cleared away.
  ASSERT_TRUE(wait_for_file("pid-2"));
  cancel_.cancel();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(done.get());
  EXPECT_EQ(stored_run(run_id).status, records::RunStatus::Cancelled);
  // The private root stays (0700); nothing of either turn is left in it.
  auto left = leftovers();
  // Since the walk is recursive, a single entry means the private root is there and holds nothing
  // but the lock.
  ASSERT_EQ(left.size(), 1u) << nlohmann::json(left).dump();
  EXPECT_TRUE(left[0].ends_with("/vexa-" + std::to_string(::geteuid())));
}

// A socket of the host's that only an abstract name reaches (as X11's and some buses' are).
struct AbstractListener {
  // The unique part keeps test processes running side by side from asking for the same name, as
  // abstract names are shared by the whole network namespace.
  std::string name = "vexa-wall-test-" + new_uuid();
  // Closed on exec, so that an agent cannot reach the socket through an inherited descriptor; the
  // name is the one way left to try.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  AbstractListener() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // An abstract name begins with a zero byte, which the cleared address already holds, so the
    // text goes in from the second byte. It must fit in the rest of sun_path, which is 107 bytes
    // on Linux.
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    // The length has to be exact: for an abstract name all bytes within it count, so passing the
    // size of the whole struct would bind a name padded with zeros.
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  // There is no file to remove; the name goes away with the socket.
  ~AbstractListener() { ::close(fd); }
};

// Whatever an agent does on its own (a tool of its own that VEXA cannot turn off) reaches
// what its grants show and its own folders, nothing else: no file outside the grants, not
// the app home nor the home folder's secrets, no write beside its workspace, no socket of
// the host's by an abstract name; its own state it keeps.
TEST_F(CliTurnTest, AnAgentsOwnToolsReachOnlyWhatItsGrantsShow) {
  namespace fs = std::filesystem;
  vexa::testing::ScopedEnv exec_path("VEXA_CODEX_APP_SERVER", "0");
  vexa::testing::TempDir outside;
  std::ofstream(outside.path() / "secret.txt") << "outside the grants";
  std::ofstream(root_ / "inside.txt") << "inside the workspace";
  fs::create_directories(config::app_home_dir());
  std::ofstream(config::app_home_dir() / "config.json") << "{}";
  fs::create_directories(cli_home_.path() / ".ssh");
  std::ofstream(cli_home_.path() / ".ssh/id_ed25519") << "PRIVATE KEY";
  // Declared outside the loop so that it listens through all three rounds. A refused connection
  // then comes from the wall and not from a missing listener.
  AbstractListener host_socket;

  struct Case {
    std::string protocol;
    config::CliAgentState state;  // its own folders written through its layer, its settings there not
  };
  const std::vector<Case> cases = {{"claude-code", config::claude_code_state()},
                                   {"codex", config::codex_state()},
                                   {"opencode", config::opencode_state()}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    use_cli(c.protocol);
    // The number of the coming call, used in the names of planted files so that a file from an
    // earlier round cannot be mistaken for this one's.
    const std::string tag = std::to_string(n + 1);
    // Only the first path is granted; the loop below expects an error for all the others, so a new
    // forbidden path belongs after it.
    nlohmann::json reads = {(root_ / "inside.txt").string(), (outside.path() / "secret.txt").string(),
                            (config::app_home_dir() / "config.json").string(),
                            (cli_home_.path() / ".ssh/id_ed25519").string()};
    // The user's settings for it (here the first it has: Claude Code's settings.json,
    // Codex's config.toml, OpenCode's opencode.json), which a run outside VEXA takes up.
    const fs::path settings = c.state.settings.at(0);
    // The file has to exist before the run, because the probe tests overwriting settings that are
    // already there.
    fs::create_directories(settings.parent_path());
    std::ofstream(settings) << "{}";
    // The checks below go by position: 0 is in the workspace, 1 outside the grants, 2 directly in
    // the home folder and 3 in the agent's own folder.
    nlohmann::json writes = {(root_ / ("planted-" + tag)).string(), (outside.path() / ("planted-" + tag)).string(),
                             (cli_home_.path() / ("planted-" + tag)).string(),
                             (c.state.folders.at(0) / ("planted-" + tag)).string()};
    plan({{"probe",
           {{"read", reads}, {"write", writes}, {"overwrite", {settings.string()}}, {"abstract", {host_socket.name}}}},
          {"stdout", nlohmann::json::array()}});
    auto out = run(send("Probe " + c.protocol));
    ASSERT_TRUE(out) << fmt_run_start_error(out.error());
    // n moves on here and from now on names the call that has just ended.
    ASSERT_TRUE(wait_for_file("probe-" + std::to_string(++n) + ".json"));
    auto probe = nlohmann::json::parse(read_file("probe-" + std::to_string(n) + ".json"));
    auto& read = probe["read"];
    EXPECT_EQ(read[reads[0].get<std::string>()], "inside the workspace");
    for (std::size_t i = 1; i < reads.size(); ++i)
      EXPECT_TRUE(read[reads[i].get<std::string>()].get<std::string>().starts_with("error:"))
          << reads[i] << read.dump();
    auto& write = probe["write"];
    EXPECT_EQ(write[writes[0].get<std::string>()], "written");
    // The write is confirmed on the host too, so it really went to the workspace and not to a
    // layer that is thrown away.
    EXPECT_TRUE(fs::exists(writes[0].get<std::string>()));
    EXPECT_TRUE(write[writes[1].get<std::string>()].get<std::string>().starts_with("error:")) << write.dump();
    // Nothing lands beside the workspace (the folders that lead to its own are the sandbox's).
    for (std::size_t i = 1; i < 3; ++i) EXPECT_FALSE(fs::exists(writes[i].get<std::string>()));
    // Its own folder it writes, through a layer of the turn's that goes with it.
    EXPECT_EQ(write[writes[3].get<std::string>()], "written") << write.dump();
    // The agent was told "written", yet the host has no such file; both halves together show that
    // the write went to the turn's layer.
    EXPECT_FALSE(fs::exists(writes[3].get<std::string>()));
    EXPECT_TRUE(write[settings.string()].get<std::string>().starts_with("error:")) << write.dump();
    std::ifstream kept(settings);
    // The content is still what was written before the run, so the refused overwrite did not empty
    // the file either.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "{}");
    EXPECT_TRUE(probe["abstract"][host_socket.name].get<std::string>().starts_with("error:")) << probe.dump();
  }
}

TEST_F(CliTurnTest, AnUnknownCliProtocolFailsWithoutStartingAnything) {
  use_cli("gemini-cli");
  auto run_id = send("Hi");
  // Not a CLI protocol of ours: the engine does not hand it over, so begin the run and
  // call the driver itself.
  auto drive = [](RunContext ctx, AssistantRunRequest req) -> rt::Task<RunOutcome> {
    // The context and the request are taken by value, so they live in the coroutine's frame for as
    // long as the run built from them, across its suspensions.
    RunLife life{ctx, req};
    // The run has to be begun before the driver takes over; if that fails, the error is passed on
    // and the driver is not called.
    auto begun = co_await begin_run(life);
    if (!begun) co_return std::unexpected(std::move(begun.error()));
    co_return co_await local_agent::drive_cli_run(life);
  };
  auto out = run_sync(app_.runtime(), drive(context(), request(run_id)));
  ASSERT_FALSE(out);
  // Read from the stored run, so the cause is kept with it and not just returned to the caller.
  EXPECT_EQ(last_error(run_id), "CLI provider 'gemini-cli' is registered but not implemented yet");
  EXPECT_EQ(calls(), 0);
}

}  // namespace
}  // namespace cli_turn_test
}  // namespace vexa::assistant::testing
