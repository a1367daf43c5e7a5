#include "assistant/local_agent/runners.hpp"

#include <chrono>
#include <set>

#include <fmt/format.h>

#include "assistant/local_agent/child.hpp"
#include "assistant/providers/cli_host.hpp"
#include "assistant/repository/async.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vexa::assistant::local_agent {

namespace {

constexpr std::string_view kTarget = "vexa_lib::assistant::local_agent";
using namespace std::chrono_literals;

constexpr auto& member = json_member;
constexpr auto& str = json_string;

// Saves the parts mid-turn after a recorded tool call; the update event at most every 200 ms.
Task<void> flush_mid_turn(CliTurn& turn, const records::AssistantMessage& message,
                          const std::vector<records::ContentPart>& parts,
                          std::optional<std::chrono::steady_clock::time_point>& last, std::string_view what) {
  std::vector<records::ContentPart> kept;
  for (const auto& p : parts)
    if (auto* t = std::get_if<records::TextPart>(&p); !t || !t->text.empty()) kept.push_back(p);
  if (kept.empty()) co_return;
  auto saved = co_await repository::update_assistant_message_content(turn.ctx.db, message.id, std::move(kept));
  if (!saved) {
    log::warn(kTarget, "Failed to flush {} assistant message content mid-turn error={} message_id={}", what,
              saved.error(), message.id);
    co_return;
  }
  auto now = std::chrono::steady_clock::now();
  if (last && now - *last < 200ms) co_return;
  last = now;
  turn.emit(records::AssistantMessageUpdated{std::move(*saved)});
}

// A tool call the agent made through our MCP server: its row, the tool_use part, its result.
Task<Status> record_tool_call(CliTurn& turn, const records::AssistantMessage& message,
                              std::vector<records::ContentPart>& parts,
                              std::optional<std::chrono::steady_clock::time_point>& last, const std::string& id,
                              const std::string& name, const nlohmann::json& input, bool failed,
                              const nlohmann::json& payload, std::optional<std::string> error, std::string_view what) {
  auto row = co_await repository::insert_assistant_tool_call(turn.ctx.db, id, turn.run_id, turn.session.id, name, input,
                                                             records::ToolCallStatus::Running);
  if (!row) co_return std::unexpected(row.error());
  turn.emit(records::ToolCallStarted{std::move(*row)});
  parts.emplace_back(records::ToolUsePart{id, name, input});
  co_await flush_mid_turn(turn, message, parts, last, what);
  std::optional<nlohmann::json> result;
  if (!failed) result = payload;
  auto updated = co_await repository::update_assistant_tool_call(
      turn.ctx.db, turn.run_id, id, failed ? records::ToolCallStatus::Failed : records::ToolCallStatus::Completed,
      result, error);
  if (!updated) {
    log::warn(kTarget, "{} tool update failed even after tool_use was registered tool_call_id={} error={}", what, id,
              updated.error());
    co_return Status{};
  }
  if (failed) turn.emit(records::ToolCallFailed{*updated});
  else turn.emit(records::ToolCallCompleted{*updated});
  std::vector<records::ContentPart> rp{records::ToolResultPart{id, payload, std::nullopt, std::nullopt}};
  auto m = co_await repository::insert_assistant_message(turn.ctx.db, turn.session.id, records::MessageRole::Tool,
                                                         std::move(rp), std::nullopt);
  if (!m) co_return std::unexpected(m.error());
  turn.emit(records::MessageCreated{std::move(*m)});
  co_return Status{};
}

// What a runner does with the child after its input is written: reads events until the
// output ends, the run is cancelled or a line fails the attempt.
struct StreamEnd {
  enum class Kind { Ended, Cancelled, Failed };
  Kind kind = Kind::Ended;
  std::string error;
};

template <class OnEvent>
Task<StreamEnd> stream_lines(CliTurn& turn, CliChild& child, std::string_view provider, std::string_view invalid,
                             OnEvent on_event) {
  child.start_events(turn.cancel, std::nullopt);
  for (;;) {
    CliEvent e = co_await child.next_event();
    if (e.kind == CliEvent::Kind::Cancelled) {
      co_await child.kill();
      co_return StreamEnd{StreamEnd::Kind::Cancelled, {}};
    }
    if (e.kind == CliEvent::Kind::Error) co_return StreamEnd{StreamEnd::Kind::Failed, e.text};
    if (e.kind == CliEvent::Kind::End) co_return StreamEnd{};
    if (e.kind != CliEvent::Kind::Line || trim_white_space(e.text).empty()) continue;
    log_cli_stream_line(provider, turn.run_id, e.text);
    nlohmann::json event;
    try {
      event = nlohmann::json::parse(e.text);
    } catch (const std::exception& ex) {
      co_return StreamEnd{StreamEnd::Kind::Failed, std::string(invalid) + ex.what()};
    }
    Status handled = co_await on_event(event);
    if (!handled) co_return StreamEnd{StreamEnd::Kind::Failed, handled.error()};
  }
}

// The end of an attempt once its output ended, it was cancelled or a line failed it: the
// content is saved, and a reported error or an unsuccessful exit fails it with the stderr tail.
Task<CliTurnOutcome> end_attempt(CliTurn& turn, CliChild& child, const StreamEnd& end,
                                 const records::AssistantMessage& message, const std::vector<records::ContentPart>& parts,
                                 const std::optional<records::RunUsage>& usage,
                                 const std::optional<std::string>& failure, std::string_view name) {
  if (end.kind == StreamEnd::Kind::Failed) co_return CliTurnOutcome::failed(end.error);
  platform::ExitStatus status;
  if (end.kind == StreamEnd::Kind::Ended) status = co_await child.wait();
  auto saved = co_await save_cli_message_content(turn, message, parts);
  if (!saved) co_return CliTurnOutcome::failed(saved.error());
  if (end.kind == StreamEnd::Kind::Cancelled) co_return CliTurnOutcome::cancelled(usage);
  co_await child.settle_stderr();
  if (failure) co_return CliTurnOutcome::failed(append_cli_stderr_tail(*failure, child.stderr_tail()), usage);
  if (status.success()) co_return CliTurnOutcome::completed(usage);
  std::string text = fmt::format("{} exited with status {}", name, platform::exit_status_text(status));
  co_return CliTurnOutcome::failed(append_cli_stderr_tail(std::move(text), child.stderr_tail()), usage);
}

}  // namespace

// ------------------------------------------------------------------ Codex exec

Task<CliTurnOutcome> run_codex_exec_turn(CliTurn& turn) {
  std::optional<std::string> resume_id = turn.session.context.cli_session_id;
  auto input = co_await build_cli_turn_input(turn, CliProtocol::Codex, !resume_id);
  if (!input) co_return CliTurnOutcome::failed(input.error());
  std::string developer = co_await build_cli_system_prompt(turn);
  auto chars = utf8_length(*input);
  log::info("vexa::cli_session",
            "Prepared separate Codex developer instructions and user input run_id={} transport=exec "
            "developer_instruction_chars={} user_input_chars={}",
            turn.run_id, utf8_length(developer), chars);
  if (chars > 1048576)
    co_return CliTurnOutcome::failed(fmt::format(
        "Codex turn input exceeds the maximum length of 1048576 characters (input_too_large, actual_chars={}). VEXA "
        "can recover by compacting the conversation and retrying; if this error repeats, run `/compact` or start a new "
        "thread before retrying.",
        chars));
  // One argument cannot hold very long instructions: they lead the prompt instead.
  std::string prompt = *input;
  if (developer.size() > kMaxArgumentBytes) {
    prompt = "Developer instructions for this VEXA run:\n" + developer + "\n\nUser/task prompt:\n" + *input;
    developer.clear();
  }
  auto message = co_await insert_cli_turn_message(turn, "codex");
  if (!message) co_return CliTurnOutcome::failed(message.error());

  std::string program = cli_program(turn.connection, "codex");
  auto command = providers::build_host_command(program, {{"VEXA_MCP_TOKEN", turn.mcp.token}, {"MCP_TIMEOUT", "3600000"}},
                                               turn.workspace_root);
  command.argv.push_back("exec");
  if (resume_id) command.argv.push_back("resume");
  codex_exec_args(command.argv, turn.connection, turn.mcp.url, developer, !resume_id, turn.workspace_root);
  if (resume_id) command.argv.push_back(*resume_id);
  auto images = co_await resolve_codex_images(turn);
  for (auto& path : images) command.argv.insert(command.argv.end(), {"--image", path});
  command.argv.push_back("-");

  auto started = CliChild::start(std::move(command), "Codex", turn.run_id);
  if (!started)
    co_return CliTurnOutcome::failed(
        fmt::format("Failed to launch `{}`: {}. Is Codex CLI installed and on PATH?", program, started.error()));
  CliChild& child = **started;
  if (child.has_stdin()) {
    auto written = co_await child.write(prompt);
    if (!written) co_return CliTurnOutcome::failed("Failed to write prompt: " + written.error());
    child.close_stdin();
  }
  if (!child.has_stdout()) co_return CliTurnOutcome::failed("Codex stdout was not captured");

  std::vector<records::ContentPart> parts;
  std::optional<std::chrono::steady_clock::time_point> last;
  std::set<std::string> recorded;
  std::optional<records::RunUsage> usage;
  std::optional<std::string> failure;
  auto on_event = [&](const nlohmann::json& ev) -> Task<Status> {
    auto type = str(ev, "type").value_or("");
    if (type == "thread.started") {
      if (auto id = str(ev, "thread_id")) co_return co_await store_cli_session_id(turn, *id, "codex");
    } else if (type == "turn.completed") {
      if (auto u = parse_codex_exec_usage(member(ev, "usage"))) usage = u;
    } else if (type == "turn.failed") {
      auto* e = member(ev, "error");
      failure = (e ? str(*e, "message") : std::nullopt).value_or("Codex run failed");
    } else if (type == "error") {
      failure = str(ev, "message").value_or("Codex stream error");
    } else if (type == "item.completed" || type == "item.started" || type == "item.updated") {
      auto* item = member(ev, "item");
      if (!item || type != "item.completed") co_return Status{};
      auto itype = str(*item, "type").value_or("");
      if (itype == "agent_message") {
        if (auto text = str(*item, "text")) {
          append_text_block(parts, *text);
          turn.emit(records::AssistantDelta{message->id, *text});
        }
      } else if (itype == "reasoning") {
        if (auto text = str(*item, "text"); text && !text->empty()) {
          parts.emplace_back(records::ThinkingPart{*text, std::nullopt});
          turn.emit(records::AssistantThinkingDelta{message->id, *text});
        }
      } else if (itype == "mcp_tool_call") {
        std::string item_id = str(*item, "id").value_or(new_uuid());
        if (!recorded.insert(item_id).second) co_return Status{};
        std::string server = str(*item, "server").value_or("mcp");
        std::string tool = str(*item, "tool").value_or("unknown");
        std::string name = server == "vexa" ? tool : server + "/" + tool;
        nlohmann::json args = nlohmann::json::object();
        if (auto* a = member(*item, "arguments")) args = *a;
        nlohmann::json payload = nullptr;
        if (auto* r = member(*item, "result"); r && !r->is_null()) {
          if (auto* sc = member(*r, "structured_content"); sc && !sc->is_null()) payload = *sc;
          else if (auto* c = member(*r, "content"); c && !c->is_null()) payload = *c;
          else payload = *r;
        }
        std::optional<std::string> error;
        if (auto* e = member(*item, "error"); e && !e->is_null()) error = json_error_text(*e);
        bool failed = error || str(*item, "status") == "failed";
        if (failed && payload.is_null()) payload = {{"error", error.value_or("Codex tool call failed")}};
        std::string call_id = "codex:" + turn.run_id + ":" + item_id;
        auto recorded_call = co_await record_tool_call(turn, *message, parts, last, call_id, name, args, failed, payload,
                                                       error, "Codex");
        co_return recorded_call;
      }
    }
    co_return Status{};
  };
  auto end = co_await stream_lines(turn, child, "codex", "Invalid Codex JSONL event: ", on_event);
  co_return co_await end_attempt(turn, child, end, *message, parts, usage, failure, "Codex");
}

// ------------------------------------------------------------------ OpenCode

Task<CliTurnOutcome> run_opencode_turn(CliTurn& turn) {
  auto input = co_await build_cli_turn_input(turn, CliProtocol::OpenCode, !turn.session.context.cli_session_id);
  if (!input) co_return CliTurnOutcome::failed(input.error());
  std::string system_prompt = co_await build_cli_system_prompt(turn);
  std::string prompt = "System instructions for this VEXA run:\n" + system_prompt +
                       "\n\nUse only the connected `vexa` MCP tools for workspace work, shell execution, file access, "
                       "web access, and user interaction. OpenCode native tools are disabled for this run.\n\nUser/task "
                       "prompt:\n" +
                       *input;
  auto message = co_await insert_cli_turn_message(turn, "opencode");
  if (!message) co_return CliTurnOutcome::failed(message.error());
  std::string program = cli_program(turn.connection, "opencode");
  std::vector<std::pair<std::string, std::string>> env = {{"OPENCODE_CONFIG_CONTENT", opencode_config_json(turn.mcp)}};
  for (const char* v : {"OPENCODE_DISABLE_AUTOUPDATE", "OPENCODE_DISABLE_PRUNE", "OPENCODE_DISABLE_CLAUDE_CODE",
                        "OPENCODE_DISABLE_CLAUDE_CODE_PROMPT", "OPENCODE_DISABLE_CLAUDE_CODE_SKILLS",
                        "OPENCODE_DISABLE_DEFAULT_PLUGINS", "OPENCODE_DISABLE_LSP_DOWNLOAD"})
    env.emplace_back(v, "true");
  env.emplace_back("MCP_TIMEOUT", "3600000");
  auto command = providers::build_host_command(program, env, turn.workspace_root);
  command.argv.insert(command.argv.end(), {"--pure", "run", "--format", "json"});
  if (auto& id = turn.session.context.cli_session_id) command.argv.insert(command.argv.end(), {"--session", *id});
  if (auto model = cli_model(turn.connection, true); !model.empty())
    command.argv.insert(command.argv.end(), {"--model", model});
  if (turn.workspace_root) command.argv.insert(command.argv.end(), {"--dir", turn.workspace_root->string()});

  auto started = CliChild::start(std::move(command), "OpenCode", turn.run_id);
  if (!started)
    co_return CliTurnOutcome::failed(
        fmt::format("Failed to launch `{}`: {}. Is OpenCode installed and on PATH?", program, started.error()));
  CliChild& child = **started;
  if (child.has_stdin()) {
    auto written = co_await child.write(prompt);
    if (!written) co_return CliTurnOutcome::failed("Failed to write prompt: " + written.error());
    child.close_stdin();
  }
  if (!child.has_stdout()) co_return CliTurnOutcome::failed("OpenCode stdout was not captured");

  std::vector<records::ContentPart> parts;
  std::optional<std::chrono::steady_clock::time_point> last;
  std::set<std::string> handled;
  std::optional<records::RunUsage> usage;
  std::optional<std::string> failure;
  auto on_event = [&](const nlohmann::json& ev) -> Task<Status> {
    if (auto sid = str(ev, "sessionID")) {
      auto stored = co_await store_cli_session_id(turn, *sid, "opencode");
      if (!stored) co_return stored;
    }
    auto type = str(ev, "type").value_or("");
    const nlohmann::json* part = member(ev, "part");
    if (type == "text" || type == "reasoning") {
      auto text = part ? str(*part, "text") : std::nullopt;
      if (!text || text->empty()) co_return Status{};
      if (type == "text") {
        append_text_block(parts, *text);
        turn.emit(records::AssistantDelta{message->id, *text});
      } else {
        parts.emplace_back(records::ThinkingPart{*text, std::nullopt});
        turn.emit(records::AssistantThinkingDelta{message->id, *text});
      }
    } else if (type == "error") {
      failure = opencode_error_text(ev);
    } else if (type == "step_finish") {
      if (auto u = parse_opencode_usage(part)) usage = add_usage(usage, *u);
    } else if (type == "tool_use" && part) {
      const nlohmann::json* state = member(*part, "state");
      auto status = state ? str(*state, "status") : std::nullopt;
      // A tool still pending or running has no output yet: it is recorded once it ends.
      if (status && (*status == "pending" || *status == "running")) co_return Status{};
      std::string part_id = str(*part, "id").value_or("");
      if (part_id.empty()) part_id = new_uuid();
      if (!handled.insert(part_id).second) co_return Status{};
      std::optional<std::string> error;
      if (auto* e = state ? member(*state, "error") : nullptr) error = json_error_text(*e);
      else if (auto* pe = member(*part, "error")) error = json_error_text(*pe);
      bool failed = status == "error" || error.has_value();
      nlohmann::json payload = failed ? nlohmann::json{{"error", error.value_or("OpenCode tool execution failed")}}
                                      : opencode_tool_output(*part);
      std::string call_id = "opencode:" + turn.run_id + ":" + part_id;
      std::string name = opencode_tool_name(*part);
      nlohmann::json input = opencode_tool_input(*part);
      auto recorded_call = co_await record_tool_call(turn, *message, parts, last, call_id, name, input, failed, payload,
                                                     error, "OpenCode");
      co_return recorded_call;
    }
    co_return Status{};
  };
  auto end = co_await stream_lines(turn, child, "opencode", "Invalid OpenCode JSONL event: ", on_event);
  co_return co_await end_attempt(turn, child, end, *message, parts, usage, failure, "OpenCode");
}

}  // namespace vexa::assistant::local_agent
