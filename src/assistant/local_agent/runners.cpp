/*
 * Runs one turn through a CLI agent as a child process, with one runner for Codex exec and one for
 * OpenCode. A runner builds the input, inserts the assistant message, prepares the wall and the
 * command, and starts the child. Its event handler then turns the JSON lines into content, usage,
 * a session id or a failure, while stream_lines feeds it one line at a time and end_attempt makes
 * the outcome of what was collected. The message must be inserted before streaming because the
 * handlers refer to it by id.
 */
#include "assistant/local_agent/runners.hpp"

#include <chrono>
#include <set>

#include <fmt/format.h>

#include "assistant/local_agent/child.hpp"
#include "assistant/local_agent/codex_items.hpp"
#include "assistant/local_agent/wall.hpp"
#include "assistant/providers/cli_events.hpp"
#include "assistant/providers/cli_host.hpp"
#include "assistant/repository/async.hpp"
#include "json/bounded.hpp"
#include "json/member.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vexa::assistant::local_agent {

namespace {

// A tool call OpenCode made through our MCP server, reported once it ended: its row, the
// tool_use part and its result.
Task<Status> record_tool_call(CliTurn& turn, const records::AssistantMessage& message,
                              std::vector<records::ContentPart>& parts,
                              std::optional<std::chrono::steady_clock::time_point>& last, const std::string& id,
                              const std::string& name, const nlohmann::json& input, CliToolEnd end) {
  // The row is inserted as Running first, and finish_cli_tool_call closes it below. If the insert
  // fails, nothing is emitted and no part is added, so the content does not name a call without a
  // row.
  auto row = co_await repository::insert_assistant_tool_call(turn.ctx.db, id, turn.run_id, turn.session.id, name, input,
                                                             records::ToolCallStatus::Running);
  if (!row) co_return std::unexpected(row.error());
  turn.emit(records::ToolCallStarted{std::move(*row)});
  parts.emplace_back(records::ToolUsePart{id, name, input});
  co_await flush_cli_message_mid_turn(turn.ctx, turn.session, turn.run_id, message.id, parts, last, "OpenCode ");
  co_return co_await finish_cli_tool_call(turn.ctx, turn.session, turn.run_id, std::move(end), "OpenCode tool");
}

// What a runner does with the child once it started: the prompt is written to stdin
// (closed after it) while events are read, until the output ends, the run is cancelled
// or a line or the write fails the attempt.
struct StreamEnd {
  enum class Kind { Ended, Cancelled, Failed };
  Kind kind = Kind::Ended;
  std::string error;
};

template <class OnEvent>
Task<StreamEnd> stream_lines(CliTurn& turn, CliChild& child, std::string_view label, std::string prompt,
                             std::string_view provider, std::string_view invalid, OnEvent on_event) {
  if (!child.has_stdout())
    co_return StreamEnd{StreamEnd::Kind::Failed, fmt::format("{} stdout was not captured", label)};
  // Reading starts before the prompt is written, so a child that prints early does not have to
  // wait for the whole prompt to be taken in.
  child.start_events(turn.cancel, std::nullopt);
  if (child.has_stdin()) {
    child.start_write(std::move(prompt));
    child.close_stdin();
  }
  for (;;) {
    CliEvent e = co_await child.next_event();
    if (e.kind == CliEvent::Kind::Cancelled) {
      co_await child.kill();
      co_return StreamEnd{StreamEnd::Kind::Cancelled, {}};
    }
    if (e.kind == CliEvent::Kind::WriteFailed)
      co_return StreamEnd{StreamEnd::Kind::Failed, "Failed to write prompt: " + e.text};
    if (e.kind == CliEvent::Kind::Error) co_return StreamEnd{StreamEnd::Kind::Failed, e.text};
    if (e.kind == CliEvent::Kind::End) co_return StreamEnd{};
    // Blank lines are skipped here because they would fail as JSON below and end the attempt.
    if (e.kind != CliEvent::Kind::Line || trim_white_space(e.text).empty()) continue;
    // Logged before parsing, so a line that turns out to be malformed can still be seen in the
    // log.
    log_cli_stream_line(provider, turn.run_id, e.text);
    auto event = vexa::json::parse_bounded(e.text);
    if (!event) co_return StreamEnd{StreamEnd::Kind::Failed, std::string(invalid) + event.error().text};
    // The handler is awaited before the next event is taken, so events take effect in the order
    // printed. The handlers capture the runner's locals by reference, which holds because the
    // runner stays suspended on this coroutine.
    Status handled = co_await on_event(*event);
    if (!handled) co_return StreamEnd{StreamEnd::Kind::Failed, handled.error().text};
  }
}

// The end of an attempt once its output ended, it was cancelled or a line failed it: the
// content is saved, and a reported error or an unsuccessful exit fails it with the stderr tail.
Task<CliTurnOutcome> end_attempt(CliTurn& turn, CliChild& child, const StreamEnd& end,
                                 const records::AssistantMessage& message,
                                 const std::vector<records::ContentPart>& parts,
                                 const std::optional<records::RunUsage>& usage,
                                 const std::optional<std::string>& failure, std::string_view name) {
  if (end.kind == StreamEnd::Kind::Failed) co_return CliTurnOutcome::failed(end.error);
  platform::ExitStatus status;
  // Only a child whose output ended is waited for here. After a cancellation stream_lines has
  // already killed it, and the status is not looked at.
  if (end.kind == StreamEnd::Kind::Ended) status = co_await child.wait();
  auto saved = co_await save_cli_message_content(turn, message, parts);
  if (!saved) co_return CliTurnOutcome::failed(saved.error().text);
  if (end.kind == StreamEnd::Kind::Cancelled) co_return CliTurnOutcome::cancelled(usage);
  // This comes before either failure text reads the stderr tail, so that the last lines the child
  // wrote can be part of it.
  co_await child.settle_stderr();
  // A failure the agent reported wins over the exit status, so a run that printed an error and
  // then exited with 0 still fails.
  if (failure) co_return CliTurnOutcome::failed(append_cli_stderr_tail(*failure, child.stderr_tail()), usage);
  if (status.success()) co_return CliTurnOutcome::completed(usage);
  std::string text = fmt::format("{} exited with status {}", name, platform::exit_status_text(status));
  co_return CliTurnOutcome::failed(append_cli_stderr_tail(std::move(text), child.stderr_tail()), usage);
}

}  // namespace

// ------------------------------------------------------------------ Codex exec

Task<CliTurnOutcome> run_codex_exec_turn(CliTurn& turn) {
  // This id decides the form of the command: "exec resume <options> <id> … -" with one, "exec
  // <options> … -" without. It also tells build_cli_turn_input whether the session is a new one.
  std::optional<std::string> resume_id = turn.session.context.cli_session_id;
  auto input = co_await build_cli_turn_input(turn, CliProtocol::Codex, !resume_id);
  if (!input) co_return CliTurnOutcome::failed(input.error().text);
  std::string system_prompt = co_await build_cli_system_prompt(turn);
  std::string developer = codex_developer_instructions(system_prompt);
  log::info("vexa::cli_session",
            "Prepared separate Codex developer instructions and user input run_id={} transport=exec "
            "developer_instruction_chars={} user_input_chars={}",
            turn.run_id, utf8_length(developer), utf8_length(*input));
  // Checked before the assistant message is inserted, so an input that is too long leaves no empty
  // message behind.
  if (auto refused = codex_input_limit_error(*input))
    co_return CliTurnOutcome::failed_with(ErrorKind::TooLarge, std::move(*refused));
  // The file lies in the turn's private folder and Codex gets its path, so turn.files has to live
  // as long as the child may read it.
  auto instructions = turn.files->write("codex-instructions-", ".md", developer);
  if (!instructions)
    co_return CliTurnOutcome::failed("Failed to write the Codex instructions file: " + instructions.error().text);
  auto message = co_await insert_cli_turn_message(turn, "codex");
  if (!message) co_return CliTurnOutcome::failed(message.error().text);

  auto wall = co_await cli_wall_for(turn, CliProtocol::Codex, cli_program(turn.connection, "codex"), "Codex CLI");
  if (!wall) co_return CliTurnOutcome::failed(wall.error().text);
  // Its rollout is kept for the next turn: the session resumed, or the one it starts.
  auto layer = wall->state;
  // The layer is held apart from the wall because the wall is moved into the child below, while
  // the event handler still needs the layer to keep a session reported later.
  if (resume_id) layer->keep_session(*resume_id);
  std::optional<std::filesystem::path> folder;
  // Without a workspace root `folder` stays empty, although the child still runs in
  // wall->working_dir.
  if (turn.workspace_root) folder = wall->working_dir;
  // The bearer token is passed in the environment; codex_exec_args gets only the URL, so the token
  // does not show on the command line.
  auto command = providers::build_host_command(
      wall->program.string(), {{"VEXA_MCP_TOKEN", turn.mcp.token}, {"MCP_TIMEOUT", "3600000"}}, wall->working_dir);
  command.argv.push_back("exec");
  if (resume_id) command.argv.push_back("resume");
  codex_exec_args(command.argv, turn.connection, turn.mcp.url, *instructions, !resume_id, folder,
                  turn.session.context.execution.web.enabled);
  if (resume_id) command.argv.push_back(*resume_id);
  auto images = co_await resolve_codex_images(turn);
  for (auto& path : images) command.argv.insert(command.argv.end(), {"--image", path});
  // The "-" makes Codex read the prompt from stdin, where stream_lines writes it.
  command.argv.push_back("-");

  auto started =
      co_await start_cli_child_in_wall(std::move(command), std::move(*wall), "Codex", "Codex CLI", turn.run_id);
  if (!started) co_return CliTurnOutcome::failed(started.error().text);
  CliChild& child = **started;

  CliStreamState stream;
  std::optional<records::RunUsage> usage;
  std::optional<providers::CliFailure> failed;
  // Its "turn.completed" tells the thread's total: the run's own usage is that less the
  // total kept at the thread's last turn, taken before this one keeps its own.
  const auto kept = turn.session.context.cli_session_total;
  auto on_event = [&](const nlohmann::json& ev) -> Task<Status> {
    auto said = providers::read_cli_event(providers::CliKind::Codex, ev);
    const auto& type = said.type;
    // A failure is only noted here and reading goes on, so content and usage that follow are still
    // collected before end_attempt fails the run.
    providers::note_cli_failure(said, failed);
    if (said.session_id) {
      // The rollout is marked for keeping before the id is stored, so a failed store does not undo
      // it.
      layer->keep_session(*said.session_id);
      co_return co_await store_cli_session_id(turn, *said.session_id, "codex");
    } else if (type == "turn.completed") {
      if (auto total = parse_codex_exec_usage(json::member(ev, "usage"))) {
        // The usage is replaced, not added, because Codex reports a running total of the thread.
        // With 1000 input tokens kept and 1500 reported, this run used 500.
        usage = subtract_usage(*total, records::kept_total_of(kept, turn.session.context.cli_session_id));
        co_await keep_cli_session_total(turn, *total);
      }
    } else if (type == "item.completed" || type == "item.started" || type == "item.updated") {
      // All three item events share `stream`, whose content end_attempt saves; the last argument
      // is true only for the event that completes the item.
      if (auto* item = json::member(ev, "item"))
        co_return co_await handle_codex_tool_item(turn.ctx, turn.session, turn.run_id, message->id, stream, *item,
                                                  type == "item.completed");
    }
    co_return Status{};
  };
  auto end =
      co_await stream_lines(turn, child, "Codex", std::move(*input), "codex", "Invalid Codex JSONL event: ", on_event);
  std::optional<std::string> failure;
  // The agent's own words are used when it gave any; the fallback depends on whether the failure
  // was marked as a stream error.
  if (failed) failure = failed->text_or(failed->stream ? "Codex stream error" : "Codex run failed");
  co_return co_await end_attempt(turn, child, end, *message, stream.content, usage, failure, "Codex");
}

// ------------------------------------------------------------------ OpenCode

Task<CliTurnOutcome> run_opencode_turn(CliTurn& turn) {
  auto input = co_await build_cli_turn_input(turn, CliProtocol::OpenCode, !turn.session.context.cli_session_id);
  if (!input) co_return CliTurnOutcome::failed(input.error().text);
  std::string system_prompt = co_await build_cli_system_prompt(turn);
  // The system instructions go in front of the user's prompt and the whole text is written to
  // stdin, so neither part appears among the arguments.
  std::string prompt =
      "System instructions for this VEXA run:\n" + system_prompt +
      "\n\nUse only the connected `vexa` MCP tools for workspace work, shell execution, file access, "
      "web access, and user interaction. OpenCode native tools are disabled for this run.\n\nUser/task "
      "prompt:\n" +
      *input;
  auto message = co_await insert_cli_turn_message(turn, "opencode");
  if (!message) co_return CliTurnOutcome::failed(message.error().text);
  // Not the workspace folder: the agent may have put plugins there.
  auto dir = opencode_run_dir(records::session_workspace_id(turn.session.context));
  if (!dir) co_return CliTurnOutcome::failed("Failed to prepare OpenCode's folder: " + dir.error().text);
  auto wall =
      co_await cli_wall_for(turn, CliProtocol::OpenCode, cli_program(turn.connection, "opencode"), "OpenCode", {*dir});
  if (!wall) co_return CliTurnOutcome::failed(wall.error().text);
  // Set so that the wall, the host command and the --dir argument all name the same folder.
  wall->working_dir = *dir;
  auto command = providers::build_host_command(wall->program.string(), opencode_environment(turn.mcp), *dir);
  command.argv.insert(command.argv.end(), {"--pure", "run", "--format", "json"});
  if (auto& id = turn.session.context.cli_session_id) command.argv.insert(command.argv.end(), {"--session", *id});
  // A blank model or "default" gives an empty string here, and --model is then left out so that
  // OpenCode chooses for itself.
  if (auto model = cli_model(turn.connection, true); !model.empty())
    command.argv.insert(command.argv.end(), {"--model", model});
  command.argv.insert(command.argv.end(), {"--dir", dir->string()});

  auto started =
      co_await start_cli_child_in_wall(std::move(command), std::move(*wall), "OpenCode", "OpenCode", turn.run_id);
  if (!started) co_return CliTurnOutcome::failed(started.error().text);
  CliChild& child = **started;

  std::vector<records::ContentPart> parts;
  std::optional<std::chrono::steady_clock::time_point> last;
  // Part ids of the tool calls already recorded; a second report of an ended call is ignored, so
  // no second row is inserted for it.
  std::set<std::string> handled;
  std::optional<records::RunUsage> usage;
  std::optional<std::string> failure;
  auto on_event = [&](const nlohmann::json& ev) -> Task<Status> {
    auto said = providers::read_cli_event(providers::CliKind::OpenCode, ev);
    if (said.session_id) {
      // Unlike in the Codex handler, a successful store does not end the handling, because the
      // same event may also carry text, usage or a tool part.
      auto stored = co_await store_cli_session_id(turn, *said.session_id, "opencode");
      if (!stored) co_return stored;
    }
    const auto& type = said.type;
    const nlohmann::json* part = json::member(ev, "part");
    if (said.text) {
      if (said.text->empty()) co_return Status{};
      append_text_block(parts, *said.text);
      turn.emit(records::AssistantDelta{message->id, *said.text});
    } else if (type == "reasoning") {
      auto text = part ? json_string(*part, "text") : std::nullopt;
      if (!text || text->empty()) co_return Status{};
      // Reasoning becomes a part of its own, so text that follows starts a new text part instead
      // of joining the one before it.
      parts.emplace_back(records::ThinkingPart{*text, std::nullopt});
      turn.emit(records::AssistantThinkingDelta{message->id, *text});
    } else if (said.failure) {
      // A later failure overwrites an earlier one, and the stream is read on to its end.
      failure = said.failure->text_or("OpenCode stream error");
    } else if (type == "step_finish") {
      // Each finished step brings its own counters, so they are added up: steps of 100 and 40
      // input tokens give 140. This differs from the thread total that Codex reports.
      if (auto u = parse_opencode_usage(part)) usage = add_usage(usage, *u);
    } else if (type == "tool_use" && part) {
      const nlohmann::json* state = json::member(*part, "state");
      auto status = state ? json_string(*state, "status") : std::nullopt;
      // A tool still pending or running has no output yet: it is recorded once it ends.
      if (status && (*status == "pending" || *status == "running")) co_return Status{};
      std::string part_id = json_string(*part, "id").value_or("");
      // A part without an id gets a fresh one, so two such parts are not mistaken for duplicates
      // of each other.
      if (part_id.empty()) part_id = new_uuid();
      if (!handled.insert(part_id).second) co_return Status{};
      std::optional<std::string> error;
      // An error inside the state is preferred; the part's own error member is read only when the
      // state has none.
      if (auto* e = state ? json::member(*state, "error") : nullptr) error = providers::cli_error_text(*e);
      else if (auto* pe = json::member(*part, "error")) error = providers::cli_error_text(*pe);
      // Either sign is enough: the status "error" without a text, or an error text under another
      // status. In the first case the payload carries the fallback message.
      bool failed = status == "error" || error.has_value();
      nlohmann::json payload = failed ? nlohmann::json{{"error", error.value_or("OpenCode tool execution failed")}}
                                      : opencode_tool_output(*part);
      // The run id is part of the key, so the same part id seen in two runs gives two different
      // call ids, such as "opencode:r1:p7" and "opencode:r2:p7".
      std::string call_id = "opencode:" + turn.run_id + ":" + part_id;
      std::string name = opencode_tool_name(*part);
      nlohmann::json input = opencode_tool_input(*part);
      CliToolEnd tool_end{call_id, failed, std::nullopt, error, payload, "opencode"};
      // The result is set only on success; a failed call carries its error text and the error
      // payload instead.
      if (!failed) tool_end.result = payload;
      auto recorded_call =
          co_await record_tool_call(turn, *message, parts, last, call_id, name, input, std::move(tool_end));
      co_return recorded_call;
    }
    co_return Status{};
  };
  auto end = co_await stream_lines(turn, child, "OpenCode", std::move(prompt), "opencode",
                                   "Invalid OpenCode JSONL event: ", on_event);
  // `failure` is passed separately from `end`, because a stream can end normally after the agent
  // has reported an error.
  co_return co_await end_attempt(turn, child, end, *message, parts, usage, failure, "OpenCode");
}

}  // namespace vexa::assistant::local_agent
