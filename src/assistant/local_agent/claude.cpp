/*
 * Runs one turn of the Claude Code CLI and stores its output as assistant messages.
 * `run_claude_code_turn` launches the child and loops over its events; each stdout line is parsed
 * as JSON and goes to `handle_claude_stream_event`, which grows the message parts, tool calls and
 * usage in a shared `ClaudeTurnState`. While stdin is held open, messages the user queued during
 * the run are written to the live process between events, and the loop counts the replies still
 * owed before it closes stdin. Messages written but not yet marked delivered stay in `unmarked`,
 * so that they are marked later and not sent twice.
 */
#include "assistant/local_agent/claude.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "assistant/decisions/ask_user_pending.hpp"
#include "assistant/local_agent/child.hpp"
#include "assistant/local_agent/output_fields.hpp"
#include "assistant/local_agent/wall.hpp"
#include "assistant/providers/cli_events.hpp"
#include "assistant/providers/cli_host.hpp"
#include "assistant/repository/async.hpp"
#include "assistant/repository/rows.hpp"
#include "assistant/services/app_services.hpp"
#include "config/paths.hpp"
#include "json/bounded.hpp"
#include "json/member.hpp"
#include "mcp/naming.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::local_agent {

namespace {

constexpr std::string_view kClaudeLog = "vexa_lib::assistant::local_agent";

Task<Status> update_claude_tool_result(ClaudeTurnState& s, const std::string& tool_use_id,
                                       const nlohmann::json& element) {
  auto& turn = s.turn;
  auto* flag = json::member(element, "is_error");
  // A missing or non-boolean `is_error` counts as success.
  bool is_error = flag && flag->is_boolean() && flag->get<bool>();
  nlohmann::json content = nullptr;
  if (auto* c = json::member(element, "content")) content = *c;
  // Missing content stays null. A failed call gets the text of its content as the error, or a
  // fixed sentence when there is none; a successful one keeps the content itself as the result.
  CliToolEnd end{tool_use_id, is_error, std::nullopt, std::nullopt, content, "claude-code"};
  if (is_error) end.error = tool_result_content_text(content).value_or("Tool execution failed");
  else end.result = std::move(content);
  co_return co_await finish_cli_tool_call(turn.ctx, turn.session, turn.run_id, std::move(end), "Claude tool_result");
}

// Records a tool call the CLI announced: a Running row first, then the event, the message part and
// the id sets. When the insert fails nothing else has changed, so the id stays unregistered and
// the error ends the turn.
Task<Status> register_claude_tool_use(ClaudeTurnState& s, const std::string& id, const std::string& reported,
                                      nlohmann::json input) {
  auto& turn = s.turn;
  auto& st = s.stream;
  std::string name(mcp::strip_self_tool_prefix(reported));
  auto row = co_await repository::insert_assistant_tool_call(turn.ctx.db, id, turn.run_id, turn.session.id, name, input,
                                                             records::ToolCallStatus::Running);
  if (!row) co_return std::unexpected(row.error());
  turn.emit(records::ToolCallStarted{std::move(*row)});
  st.content_parts.emplace_back(records::ToolUsePart{id, name, std::move(input)});
  st.registered_tool_ids.insert(id);
  st.open_tool_ids.insert(id);

  // Saves the message while the reply is still running, so that the stored parts already include
  // this call.
  co_await flush_cli_message_mid_turn(turn.ctx, turn.session, turn.run_id, s.message.id, st.content_parts,
                                      st.last_update_emitted_at, "");
  // A result can come in before its call is registered; the `user` branch parked it. It is applied
  // now that the row exists, and the id leaves the open set first, or deliveries would go on
  // waiting for a finished call.
  if (auto early = st.early_results.find(id); early != st.early_results.end()) {
    nlohmann::json element = std::move(early->second);
    st.early_results.erase(early);
    st.open_tool_ids.erase(id);
    co_return co_await update_claude_tool_result(s, id, element);
  }
  co_return Status{};
}

void emit_delta(ClaudeTurnState& s, std::string text) {
  s.turn.emit(records::AssistantDelta{s.message.id, std::move(text)});
}

// Applies one streamed piece of a reply. Blocks are keyed by their index: a start opens a slot,
// deltas add to it, and a stop removes it. Slots hold positions in `content_parts`, not pointers,
// because the vector may reallocate; the positions stay valid since parts are only appended until
// the whole state is replaced.
Task<Status> handle_stream_event(ClaudeTurnState& s, const nlohmann::json& outer,
                                 const std::optional<std::string>& text_delta) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  const nlohmann::json* ev = json::member(outer, "event");
  if (!ev) ev = &kEmpty;
  auto kind = json_string(*ev, "type").value_or("");
  // A missing, negative or non-integer index falls back to 0.
  std::uint64_t index = 0;
  if (auto* i = json::member(*ev, "index");
      i && (i->is_number_unsigned() || (i->is_number_integer() && i->get<std::int64_t>() >= 0)))
    index = i->get<std::uint64_t>();
  auto& st = s.stream;
  auto& parts = st.content_parts;

  if (kind == "message_start" || kind == "message_delta") {
    // The usage may sit on the event itself or inside its `message`; the event's own comes first.
    const nlohmann::json* usage = json::member(*ev, "usage");
    if (!usage)
      if (auto* m = json::member(*ev, "message")) usage = json::member(*m, "usage");
    if (auto u = parse_claude_usage(usage)) s.usage.stream_report(*u);
    co_return Status{};
  }
  if (kind == "content_block_start") {
    const nlohmann::json* block = json::member(*ev, "content_block");
    auto btype = block ? json_string(*block, "type").value_or("") : "";
    if (btype == "text") {
      // A text block right after another continues the same part, set off by a blank line: after
      // "Done." it adds two line feeds, after "Done.\n" one, after "Done.\n\n" none. The separator
      // is also emitted, so that live listeners see the same text as the stored message.
      if (!parts.empty() && std::holds_alternative<records::TextPart>(parts.back())) {
        if (!last_text_part_ends_with(parts, "\n\n")) {
          std::string sep = last_text_part_ends_with(parts, "\n") ? "\n" : "\n\n";
          append_text_to_last_part(parts, sep);
          emit_delta(s, sep);
        }
        st.blocks[index] = {ClaudeBlockSlot::Kind::Text, parts.size() - 1, {}, {}, {}};
      } else {
        parts.emplace_back(records::TextPart{});
        st.blocks[index] = {ClaudeBlockSlot::Kind::Text, parts.size() - 1, {}, {}, {}};
      }
    } else if (btype == "thinking") {
      parts.emplace_back(records::ThinkingPart{});
      st.blocks[index] = {ClaudeBlockSlot::Kind::Thinking, parts.size() - 1, {}, {}, {}};
    } else if (btype == "tool_use") {
      // Nothing is registered yet, because the input arrives in fragments. The position is a
      // placeholder: tool slots are not read through it.
      st.blocks[index] = {ClaudeBlockSlot::Kind::ToolUse,
                          0,
                          tool_use_id_or_new_uuid(json_string(*block, "id")),
                          json_string(*block, "name").value_or(""),
                          {}};
    }
    co_return Status{};
  }
  if (kind == "content_block_delta") {
    const nlohmann::json* delta = json::member(*ev, "delta");
    if (!delta) co_return Status{};
    auto dtype = json_string(*delta, "type").value_or("");
    auto slot = st.blocks.find(index);
    if (dtype == "text_delta") {
      if (!text_delta) co_return Status{};
      std::size_t pos;
      // The block's own slot decides where the text goes. Without one, say when the start event
      // was missed, the text joins a trailing text part or opens a new part.
      if (slot != st.blocks.end() && slot->second.kind == ClaudeBlockSlot::Kind::Text) pos = slot->second.position;
      else if (!parts.empty() && std::holds_alternative<records::TextPart>(parts.back())) pos = parts.size() - 1;
      else {
        parts.emplace_back(records::TextPart{});
        pos = parts.size() - 1;
      }
      if (auto* t = std::get_if<records::TextPart>(&parts[pos])) t->text += *text_delta;
      emit_delta(s, *text_delta);
    } else if (dtype == "thinking_delta" || dtype == "signature_delta") {
      // Both delta types share this path, with the text looked up under either key; a delta that
      // has neither adds nothing.
      auto text = json_string(*delta, "thinking");
      if (!text) text = json_string(*delta, "text");
      if (!text) co_return Status{};
      std::size_t pos;
      if (slot != st.blocks.end() && slot->second.kind == ClaudeBlockSlot::Kind::Thinking) pos = slot->second.position;
      else if (!parts.empty() && std::holds_alternative<records::ThinkingPart>(parts.back())) pos = parts.size() - 1;
      else {
        parts.emplace_back(records::ThinkingPart{});
        pos = parts.size() - 1;
      }
      if (auto* t = std::get_if<records::ThinkingPart>(&parts[pos])) t->text += *text;
      s.turn.emit(records::AssistantThinkingDelta{s.message.id, *text});
    } else if (dtype == "input_json_delta") {
      auto json = json_string(*delta, "partial_json");
      // Fragments are joined unparsed, since one alone is rarely valid JSON: `{"path":` followed
      // by `"a"}` can be read only once the block stops.
      if (json && slot != st.blocks.end() && slot->second.kind == ClaudeBlockSlot::Kind::ToolUse)
        slot->second.input_json += *json;
    }
    co_return Status{};
  }
  if (kind == "content_block_stop") {
    auto slot = st.blocks.find(index);
    if (slot == st.blocks.end()) co_return Status{};
    ClaudeBlockSlot b = std::move(slot->second);
    // Removed before anything else, so a later message that uses the same index again starts from
    // a clean slot.
    st.blocks.erase(slot);
    // Text and thinking are already in their parts, so only a tool block has work left. Its id may
    // have been registered by an `assistant` event in the meantime, and a second row must not be
    // made.
    if (b.kind != ClaudeBlockSlot::Kind::ToolUse || st.registered_tool_ids.contains(b.tool_id)) co_return Status{};
    co_return co_await register_claude_tool_use(s, b.tool_id, b.tool_name, parse_json_or_empty_object(b.input_json));
  }
  co_return Status{};
}

}  // namespace

// With 100 tokens finished and 40 reported for the current reply, a result with its own 45 gives
// 145 and one without usage gives 140. Clearing `reply` afterwards keeps it from being counted
// again in `total`.
void ClaudeUsage::result_report(const std::optional<records::RunUsage>& u) {
  // The result closes the reply: its own usage stands for the reply's when it has one.
  if (u) finished = add_usage(finished, *u);
  else if (reply) finished = add_usage(finished, *reply);
  reply.reset();
}

// Includes a reply that has not reached its result, so a cancelled run still reports what was
// streamed so far.
std::optional<records::RunUsage> ClaudeUsage::total() const {
  if (!reply) return finished;
  return add_usage(finished, *reply);
}

Task<Status> handle_claude_stream_event(ClaudeTurnState& s, const nlohmann::json& event,
                                        const providers::CliOutputEvent& said) {
  const auto& type = said.type;
  // Done for each event before the branches, so a failure is noted whatever its type. The caller
  // takes it back when its own interrupt was the cause.
  providers::note_cli_failure(said, s.failure);
  if (type == "user") {
    const nlohmann::json* message = json::member(event, "message");
    const nlohmann::json* content = message ? json::member(*message, "content") : nullptr;
    if (!content || !content->is_array()) co_return Status{};
    for (const auto& el : *content) {
      if (json_string(el, "type") != "tool_result") continue;
      auto id = json_string(el, "tool_use_id");
      // Without an id the result cannot be matched to a call, so it is skipped and the rest of the
      // array still handled.
      if (!id || id->empty()) continue;
      if (s.stream.registered_tool_ids.contains(*id)) {
        s.stream.open_tool_ids.erase(*id);
        auto r = co_await update_claude_tool_result(s, *id, el);
        if (!r) co_return r;
      } else {
        // The call is not known yet. The result waits for `register_claude_tool_use`; a second one
        // for the same id replaces the first.
        s.stream.early_results[*id] = el;
      }
    }
    co_return Status{};
  }
  if (type == "result") {
    s.usage.result_report(parse_claude_usage(json::member(event, "usage")));
    if (const auto& result = said.result) {
      // The final text is used only when the reply has no text so far; otherwise it would repeat
      // what the deltas already brought.
      bool has_text = std::any_of(s.stream.content_parts.begin(), s.stream.content_parts.end(), [](const auto& p) {
        auto* t = std::get_if<records::TextPart>(&p);
        return t && !t->text.empty();
      });
      if (!has_text) {
        s.stream.content_parts.emplace_back(records::TextPart{*result});
        emit_delta(s, *result);
      }
    }
    co_return Status{};
  }
  if (type == "assistant") {
    const nlohmann::json* message = json::member(event, "message");
    const nlohmann::json* content = message ? json::member(*message, "content") : nullptr;
    if (!content || !content->is_array()) co_return Status{};
    for (const auto& el : *content) {
      // Only tool calls are taken from whole `assistant` messages; text and thinking come through
      // `stream_event`. Calls already registered from the stream are skipped, so whichever source
      // comes first makes the row.
      if (json_string(el, "type") != "tool_use") continue;
      auto id = json_string(el, "id");
      if (!id || id->empty() || s.stream.registered_tool_ids.contains(*id)) continue;
      nlohmann::json input = nlohmann::json::object();
      if (auto* i = json::member(el, "input")) input = *i;
      auto r = co_await register_claude_tool_use(s, *id, json_string(el, "name").value_or(""), std::move(input));
      if (!r) co_return r;
    }
    co_return Status{};
  }
  if (type == "stream_event") co_return co_await handle_stream_event(s, event, said.text);
  co_return Status{};
}

// True means nothing is left to mark. On a failure the list is kept, so a later call can try
// again; an empty answer from the store clears it without an event.
Task<bool> mark_delivered_again(CliTurn& turn, std::vector<records::AssistantMessage>& unmarked) {
  if (unmarked.empty()) co_return true;
  auto marked =
      co_await repository::mark_sent_queued_messages_delivered(turn.ctx.db, turn.session.id, turn.run_id, unmarked);
  if (!marked) co_return false;
  if (!marked->empty()) turn.emit(records::QueuedMessagesDelivered{std::move(*marked)});
  unmarked.clear();
  co_return true;
}

Task<DeliveryFlags> deliver_queued_messages_to_claude(CliTurn& turn, CliChild& child, bool in_progress,
                                                      std::vector<records::AssistantMessage>& unmarked) {
  // Messages that reached the process but could not be marked are marked first and never
  // written again, unless edited since.
  (void)co_await mark_delivered_again(turn, unmarked);
  // No queued message is sent while a question to the user is pending in this session.
  if (decisions::has_pending_ask_user(turn.session.id)) co_return DeliveryFlags{};
  auto pending = co_await repository::list_pending_queued_messages(turn.ctx.db, turn.session.id);
  if (!pending) {
    log::warn(kClaudeLog, "Mid-run delivery: queue read failed run_id={} error={}", turn.run_id, pending.error());
    co_return DeliveryFlags{};
  }
  std::string lines;
  std::vector<records::AssistantMessage> sent;
  for (auto& q : *pending) {
    // Messages queued for another connection stay in the queue.
    if (q.connection_id != turn.connection.id) continue;
    if (std::any_of(unmarked.begin(), unmarked.end(), [&](const auto& m) { return m.id == q.message.id; })) continue;
    std::string text = repository::message_plain_text(q.message);
    auto images = resolve_cli_images(turn.workspace_root, q.message.content);
    // A message with neither text nor images adds nothing to the input but still joins `sent`, so
    // it is marked and does not come up again at each tick.
    if (!trim_white_space(text).empty() || !images.empty()) lines += claude_user_message_json(text, images);
    sent.push_back(std::move(q.message));
  }
  if (sent.empty()) co_return DeliveryFlags{};
  auto out = claude_interrupt_request(std::move(lines), in_progress);
  if (out.delivered) {
    // Written first, marked after: a failed write leaves the messages queued for a later attempt,
    // whereas marking first could lose them.
    auto written = co_await child.write(out.bytes);
    if (!written) {
      log::warn(kClaudeLog, "Mid-run delivery: stdin write failed; leaving messages queued run_id={} error={}",
                turn.run_id, written.error());
      co_return DeliveryFlags{};
    }
  }
  const std::size_t count = sent.size();
  // Marked only as written: a message edited meanwhile waits on with its new text.
  auto marked =
      co_await repository::mark_sent_queued_messages_delivered(turn.ctx.db, turn.session.id, turn.run_id, sent);
  if (!marked) {
    log::warn(kClaudeLog,
              "Mid-run delivery: messages reached the live process but marking delivered failed; marking again "
              "before the run ends run_id={} error={}",
              turn.run_id, marked.error());
    // The CLI has these already. Keeping them here makes the next delivery skip them and lets
    // `mark_delivered_again` repeat just the marking.
    std::move(sent.begin(), sent.end(), std::back_inserter(unmarked));
  } else if (!marked->empty()) {
    turn.emit(records::QueuedMessagesDelivered{std::move(*marked)});
  }
  if (out.delivered)
    log::info(kClaudeLog, "Delivered queued user message(s) to the live Claude run run_id={} count={} interrupted={}",
              turn.run_id, count, out.interrupted);
  else
    log::warn(kClaudeLog,
              "Queued user message(s) had no text and no resolvable images; marked delivered without reaching the CLI "
              "run_id={} count={}",
              turn.run_id, count);
  co_return DeliveryFlags{out.interrupted, out.delivered};
}

bool claude_mid_run_input_enabled() {
  // Read once per process; changing the variable later has no effect on a running program.
  static const bool on = !env_switch_on("VEXA_DISABLE_MIDRUN_INPUT");
  return on;
}

// Prepares the input and prompt file, starts the walled child, loops over its events until stdout
// ends, then turns the exit status and any noted failure into the outcome. The early returns after
// the start rely on the child's handle, which kills the whole group as it goes out of scope.
Task<CliTurnOutcome> run_claude_code_turn(CliTurn& turn, const ClaudeAttempt& attempt) {
  auto input = co_await build_cli_turn_input(turn, CliProtocol::ClaudeCode, attempt.fresh_session);
  if (!input) co_return CliTurnOutcome::failed(input.error().text);
  std::string system_prompt = co_await build_cli_system_prompt(turn);
  auto first = co_await insert_cli_turn_message(turn, "claude-code");
  if (!first) co_return CliTurnOutcome::failed(first.error().text);
  const bool mid_run = claude_mid_run_input_enabled();

  ClaudeLaunch launch;
  launch.mid_run_input = mid_run;
  launch.fresh_session = attempt.fresh_session;
  launch.session_id = attempt.session_id;
  launch.mcp_config = attempt.mcp_config;
  launch.model = cli_model(turn.connection, false);
  auto prompt_file = turn.files->write("claude-prompt-", ".txt", system_prompt);
  if (!prompt_file)
    co_return CliTurnOutcome::failed("Failed to write the system prompt file: " + prompt_file.error().text);
  launch.system_prompt_file = *prompt_file;
  static const bool debug = env_switch_on("VEXA_CC_DEBUG");
  if (debug)
    if (auto dir = private_cli_root()) {
      launch.debug_file = *dir / fmt::format("claude-debug-{}.log", turn.run_id);
      log::info("vexa::mcp", "Claude Code debug logging enabled (--debug-file) path={}", launch.debug_file->string());
    }

  std::string first_input;
  // With mid-run input the CLI reads JSON messages, so the prompt is wrapped together with its
  // images; otherwise it goes as plain text.
  if (mid_run) {
    auto images = co_await collect_cli_turn_images(turn);
    first_input = claude_user_message_json(*input, images);
  } else {
    first_input = *input;
  }

  std::vector<std::filesystem::path> own;
  // The debug log outlives the turn: made beforehand, so that it can be shown writable.
  if (launch.debug_file && !write_file_atomically(*launch.debug_file, launch.debug_file->string() + ".tmp", "", 0600))
    own.push_back(*launch.debug_file);
  auto wall =
      co_await cli_wall_for(turn, CliProtocol::ClaudeCode, cli_program(turn.connection, "claude"), "Claude Code", own);
  if (!wall) co_return CliTurnOutcome::failed(wall.error().text);
  // Has to come before `wall` is moved into the child below.
  wall->state->keep_session(launch.session_id);
  auto command = providers::build_host_command(
      wall->program.string(),
      {{"MCP_TIMEOUT", "3600000"}, {"CLAUDE_CODE_MCP_TOOL_IDLE_TIMEOUT", "86400000"}, {"ENABLE_TOOL_SEARCH", "false"}},
      wall->working_dir);
  auto args = claude_code_args(launch);
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  auto started =
      co_await start_cli_child_in_wall(std::move(command), std::move(*wall), "Claude Code", "Claude Code", turn.run_id);
  if (!started) co_return CliTurnOutcome::failed(started.error().text);
  CliChild& child = **started;
  // Asked before `start_events`, which takes the pipe and makes `has_stdout` false from then on.
  if (!child.has_stdout()) co_return CliTurnOutcome::failed("Claude stdout was not captured");

  // The output and the cancellation are watched before the first input goes, which is
  // written on a task of its own: a child that does not read cannot hold the turn.
  bool stdin_held = child.has_stdin() && mid_run;
  child.start_events(
      turn.cancel,
      stdin_held ? std::optional(std::chrono::steady_clock::duration(std::chrono::milliseconds(1200))) : std::nullopt);
  bool first_write_pending = child.has_stdin();
  if (first_write_pending) {
    child.start_write(std::move(first_input));
    // The write is already claimed at this point, so the close waits for it and the CLI then sees
    // the end of its input.
    if (!mid_run) child.close_stdin();
  }

  ClaudeTurnState s{turn, *first, {}, {}, std::nullopt};
  // A segment runs from the first event after a result up to the next result.
  // `delivered_in_segment` says that queued messages went in since it began, and `pending_replies`
  // counts the replies still owed for such deliveries.
  bool turn_in_progress = false, interrupt_pending = false, seen_result = false, delivered_in_segment = false;
  std::uint32_t pending_replies = 0;
  std::vector<records::AssistantMessage> unmarked;

  auto deliver = [&](bool in_progress) -> Task<void> {
    auto flags = co_await deliver_queued_messages_to_claude(turn, child, in_progress, unmarked);
    if (flags.interrupted) interrupt_pending = true;
    // Several deliveries within one segment count as one reply owed; counting each would leave
    // `pending_replies` above zero and stdin open for good.
    if (flags.delivered && !delivered_in_segment) {
      ++pending_replies;
      delivered_in_segment = true;
    }
  };

  for (;;) {
    CliEvent e = co_await child.next_event();
    if (e.kind == CliEvent::Kind::Cancelled) {
      // Killed before the save, so the child does no further work while the parts received so far
      // are stored.
      co_await child.kill();
      auto saved = co_await save_cli_message_content(turn, s.message, s.stream.content_parts);
      (void)co_await mark_delivered_again(turn, unmarked);
      if (!saved) co_return CliTurnOutcome::failed(saved.error().text);
      co_return CliTurnOutcome::cancelled(s.usage.total());
    }
    if (e.kind == CliEvent::Kind::Written) {
      first_write_pending = false;
      continue;
    }
    if (e.kind == CliEvent::Kind::WriteFailed) co_return CliTurnOutcome::failed("Failed to write prompt: " + e.text);
    // Deliveries wait for the first input: never two writes at once.
    if (e.kind == CliEvent::Kind::Tick) {
      // A delivery can interrupt the reply, so it waits until no registered tool call is still
      // open. A tick skipped here costs nothing, as the next one looks at the queue again.
      if (stdin_held && !first_write_pending && s.stream.open_tool_ids.empty()) co_await deliver(turn_in_progress);
      continue;
    }
    if (e.kind == CliEvent::Kind::Error) co_return CliTurnOutcome::failed(e.text);
    if (e.kind == CliEvent::Kind::End) break;

    if (trim_white_space(e.text).empty()) continue;
    log_cli_stream_line("claude-code", turn.run_id, e.text);
    auto parsed = vexa::json::parse_bounded(e.text);
    // A line that is not valid JSON ends the turn, because the state built from the stream could
    // no longer be relied on.
    if (!parsed) co_return CliTurnOutcome::failed("Invalid Claude stream-json event: " + parsed.error().text);
    nlohmann::json event = std::move(*parsed);
    auto said = providers::read_cli_event(providers::CliKind::ClaudeCode, event);
    const std::string& type = said.type;
    if (type == "user" || type == "system" || type == "assistant" || type == "stream_event") {
      // The first event after a result opens a new segment, which may owe a reply of its own.
      if (!turn_in_progress) delivered_in_segment = false;
      turn_in_progress = true;
    } else if (type == "result") {
      turn_in_progress = false;
    }
    // Worked out before `interrupt_pending` is cleared below. An interrupt makes the CLI close the
    // reply with a failed result, and that failure is ours.
    bool interrupted_result = interrupt_pending && type == "result" && said.failure;
    auto handled = co_await handle_claude_stream_event(s, event, said);
    if (!handled) co_return CliTurnOutcome::failed(handled.error().text);
    if (interrupted_result) {
      // Left in place, it would make the whole run end as failed, although the reply to the
      // delivered message is still to come.
      s.failure.reset();
      log::info(kClaudeLog, "Interrupted the in-flight turn to deliver a mid-run user message run_id={} subtype={}",
                turn.run_id, json_string(event, "subtype").value_or(""));
    }
    if (type != "result") continue;

    interrupt_pending = false;
    // The first result answers the prompt, not a delivery, so it does not count down. Example: a
    // delivery during the first reply sets the count to 1, the first result leaves it there, and
    // the second brings it to 0.
    if (seen_result && pending_replies > 0) --pending_replies;
    seen_result = true;
    if (!stdin_held) continue;
    // A last look at the queue before stdin closes, for messages that came in since the latest
    // tick. If some are sent, the count rises to 1, the check below fails and the CLI stays alive
    // for them.
    if (pending_replies == 0 && !first_write_pending) co_await deliver(false);
    if (pending_replies == 0) {
      // Nothing is pending: the CLI may finish.
      child.close_stdin();
      stdin_held = false;
    } else if (delivered_in_segment) {
      // The reply so far ends here and the answer to the delivered messages gets a row of its own,
      // so the user's message stands between the two. The finished parts must be saved before
      // `s.message` moves on.
      auto saved = co_await save_cli_message_content(turn, s.message, s.stream.content_parts);
      if (!saved) co_return CliTurnOutcome::failed(saved.error().text);
      turn.slot.reset();
      auto next = co_await insert_cli_turn_message(turn, "claude-code");
      if (!next) co_return CliTurnOutcome::failed(next.error().text);
      s.message = *next;
      // Slots, tool ids and parts belong to the old row; carried over, they would write its
      // content into the new message.
      s.stream = ClaudeStreamState{};
    }
  }

  // Reached when stdout has ended, which does not yet give an exit status.
  auto status = co_await child.wait();
  auto saved = co_await save_cli_message_content(turn, s.message, s.stream.content_parts);
  (void)co_await mark_delivered_again(turn, unmarked);
  if (!saved) co_return CliTurnOutcome::failed(saved.error().text);
  // The stderr tail is used only in error texts, so a successful run does not wait for its reader.
  if (s.failure || !status.success()) co_await child.settle_stderr();
  // A failure the CLI reported outranks its exit status: a run that exits with 0 after a failed
  // result still fails, with the usage it has run up.
  if (s.failure) {
    auto text = s.failure->text_or(s.failure->stream ? "Claude Code stream error" : "Claude Code run failed");
    co_return CliTurnOutcome::failed(append_cli_stderr_tail(std::move(text), child.stderr_tail()), s.usage.total());
  }
  if (status.success()) co_return CliTurnOutcome::completed(s.usage.total());
  co_return CliTurnOutcome::failed(
      append_cli_stderr_tail("Claude Code exited with status " + platform::exit_status_text(status),
                             child.stderr_tail()),
      s.usage.total());
}

}  // namespace vexa::assistant::local_agent
