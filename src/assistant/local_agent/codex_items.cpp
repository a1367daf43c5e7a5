/*
 * Turns the items of a Codex turn into stored message content, tool call rows and events for the
 * page. An item is first rewritten by parse_codex_item into the snake_case form that
 * handle_codex_tool_item branches on, so the two must run in that order. MCP calls get a database
 * row when first seen and are ended once; other items become text or thinking parts when they
 * complete. The caller's CliStreamState links the calls, holding the parts collected so far and
 * the ids of tools registered and completed. The remaining functions check the input's length and
 * build the developer instructions.
 */
#include "assistant/local_agent/codex_items.hpp"

#include <fmt/format.h>

#include "assistant/events/events.hpp"
#include "assistant/local_agent/turn.hpp"
#include "assistant/providers/cli_events.hpp"
#include "assistant/repository/async.hpp"
#include "assistant/services/app_services.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vexa::assistant::local_agent {

namespace {

// A missing key, a value that is not a string and an `o` that is not an object all give the
// fallback, so callers need no type checks of their own.
std::string string_member_or(const nlohmann::json& o, const char* key, std::string fallback) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

// Takes plain strings and objects with a string `text`, and skips empty pieces so they leave no
// blank lines: ["a", {"text": ""}, {"text": "b"}] gives "a\nb". Anything but an array gives an
// empty string.
std::string pieces_of(const nlohmann::json& list) {
  std::string out;
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    std::string piece;
    if (e.is_string()) piece = e.get<std::string>();
    else if (e.is_object() && e.contains("text") && e["text"].is_string()) piece = e["text"].get<std::string>();
    if (piece.empty()) continue;
    if (!out.empty()) out += "\n";
    out += piece;
  }
  return out;
}

// The summary is used only when the content yields no text; the two are never joined.
std::string codex_item_text(const nlohmann::json& item) {
  auto text = pieces_of(item.value("content", nlohmann::json()));
  return text.empty() ? pieces_of(item.value("summary", nlohmann::json())) : text;
}

// The payload of an MCP result: its structured part when there is one, else its content.
nlohmann::json mcp_tool_result_value(const nlohmann::json& item) {
  auto r = item.find("result");
  if (r == item.end() || r->is_null()) return nullptr;
  // The first key that is present and not null wins. A result that is not an object, such as a
  // bare string, matches none and is returned whole.
  for (const char* key : {"structured_content", "structuredContent", "content"})
    if (auto v = r->find(key); r->is_object() && v != r->end() && !v->is_null()) return *v;
  return *r;
}

// The outcome is dropped on purpose: an event that cannot be emitted does not fail the turn.
void emit(const RunContext& ctx, const records::AssistantSession& session, const std::string& run_id,
          records::AssistantUiEvent event) {
  (void)emit_assistant_event(ctx.app.events, session, run_id, std::move(event));
}

rt::Task<Status> handle_mcp_item(const RunContext& ctx, const records::AssistantSession& session,
                                 const std::string& run_id, const std::string& message_id, CliStreamState& state,
                                 const nlohmann::json& item, bool completed) {
  auto id_it = item.find("id");
  std::string item_id = id_it != item.end() && id_it->is_string() && !id_it->get<std::string>().empty()
                            ? id_it->get<std::string>()
                            : new_uuid();
  // Also reached by a completion whose start was not seen, so the row exists before the call is
  // ended below.
  if (!state.registered_tool_ids.contains(item_id)) {
    // The run id keeps equal item ids of different runs apart: run "r1" and item "i3" give
    // "codex:r1:i3".
    std::string call_id = fmt::format("codex:{}:{}", run_id, item_id);
    std::string name = read_cli_mcp_tool_item(item);
    nlohmann::json arguments = item.contains("arguments") ? item["arguments"] : nlohmann::json::object();
    auto row = co_await repository::insert_assistant_tool_call(ctx.db, call_id, run_id, session.id, name, arguments,
                                                               records::ToolCallStatus::Running);
    // Leaving before the state is touched keeps a tool part without a row out of the message.
    if (!row) co_return fail(std::move(row.error()));
    emit(ctx, session, run_id, records::ToolCallStarted{std::move(*row)});
    state.content.push_back(records::ToolUsePart{call_id, name, arguments});
    // These ids outlive the content, which a steer clears when it opens a new message: a call
    // started before it still completes under its own call id and adds no second part.
    state.registered_tool_ids.insert(item_id);
    state.tool_call_ids[item_id] = call_id;
    co_await flush_cli_message_mid_turn(ctx, session, run_id, message_id, state.content, state.last_update_emitted_at,
                                        "Codex ");
  }
  if (!completed) co_return Status{};

  if (id_it == item.end() || !id_it->is_string()) co_return fail(ErrorKind::Other, "Codex MCP tool item missing id");
  // A repeated completion ends here, so a call is finished once.
  if (!state.completed_tool_ids.insert(item_id).second) co_return Status{};
  auto mapped = state.tool_call_ids.find(item_id);
  std::string call_id =
      mapped != state.tool_call_ids.end() ? mapped->second : fmt::format("codex:{}:{}", run_id, item_id);
  std::optional<std::string> error;
  if (auto e = item.find("error"); e != item.end() && e->is_object())
    if (auto m = e->find("message"); m != e->end() && m->is_string()) error = m->get<std::string>();
  // Either sign is enough: an error message, or the status "failed", which without a message gets
  // the generic text below.
  bool failed = error || string_member_or(item, "status", "") == "failed";
  nlohmann::json payload =
      failed ? nlohmann::json{{"error", error.value_or("MCP tool execution failed")}} : mcp_tool_result_value(item);
  // `payload` is copied here, which is why it can still be moved into the result on success; a
  // failed call's result stays unset.
  CliToolEnd end{call_id, failed, std::nullopt, error, payload, "codex"};
  if (!failed) end.result = std::move(payload);
  co_return co_await finish_cli_tool_call(ctx, session, run_id, std::move(end), "Codex MCP tool");
}

}  // namespace

// Counts characters, not bytes, and an input of exactly the limit passes. No value means the input
// may be sent.
std::optional<std::string> codex_input_limit_error(std::string_view input) {
  std::size_t chars = utf8_length(input);
  if (chars <= kCodexMaxInputChars) return std::nullopt;
  return fmt::format(
      "Codex turn input exceeds the maximum length of {} characters (input_too_large, actual_chars={}). VEXA can "
      "recover by compacting the conversation and retrying; if this error repeats, run `/compact` or start a new "
      "thread before retrying.",
      kCodexMaxInputChars, chars);
}

std::string codex_developer_instructions(std::string_view system_prompt) {
  return "System instructions for this VEXA run:\n" + std::string(system_prompt) +
         "\n\nUse the connected `vexa` MCP tools for workspace work, shell execution, file access, and user "
         "interaction.";
}

// No value means the item is to be skipped: an unknown type, or reasoning without text. Only the
// camelCase names are recognised, so an item already rewritten must not be passed again.
std::optional<nlohmann::json> parse_codex_item(const nlohmann::json& item) {
  if (!item.is_object()) return std::nullopt;
  std::string type = string_member_or(item, "type", "");
  if (type == "agentMessage")
    return nlohmann::json{{"text", item.value("text", nlohmann::json())}, {"type", "agent_message"}};
  if (type == "reasoning") {
    auto text = codex_item_text(item);
    if (text.empty()) return std::nullopt;
    return nlohmann::json{{"text", std::move(text)}, {"type", "reasoning"}};
  }
  static const std::map<std::string, std::string> renamed{{"commandExecution", "command_execution"},
                                                          {"fileChange", "file_change"},
                                                          {"mcpToolCall", "mcp_tool_call"},
                                                          {"webSearch", "web_search"}};
  auto it = renamed.find(type);
  if (it == renamed.end()) return std::nullopt;
  // Everything but the type is kept, since the handler still reads fields such as `command`,
  // `query`, `status` and `arguments`.
  nlohmann::json out = item;
  out["type"] = it->second;
  return out;
}

// Makes the title shown as a thinking part. A missing status reads as completed, so the command
// "ls" alone gives "Codex command `ls` completed"; a command or search without its text gives no
// title.
std::optional<std::string> classify_codex_item_type(const nlohmann::json& item) {
  std::string type = string_member_or(item, "type", "");
  std::string status = string_member_or(item, "status", "completed");
  if (type == "command_execution") {
    auto c = item.find("command");
    if (c == item.end() || !c->is_string()) return std::nullopt;
    return fmt::format("Codex command `{}` {}", c->get<std::string>(), status);
  }
  if (type == "file_change") return fmt::format("Codex file change {}", status);
  if (type == "web_search") {
    auto q = item.find("query");
    if (q == item.end() || !q->is_string()) return std::nullopt;
    return fmt::format("Codex web search `{}`", q->get<std::string>());
  }
  return std::nullopt;
}

// Tools of the `vexa` server keep their bare name, others carry their server's: "files" and "read"
// give "files/read".
std::string read_cli_mcp_tool_item(const nlohmann::json& item) {
  std::string server = string_member_or(item, "server", "mcp");
  std::string tool = string_member_or(item, "tool", "unknown");
  return server == "vexa" ? tool : server + "/" + tool;
}

rt::Task<Status> handle_codex_tool_item(const RunContext& ctx, const records::AssistantSession& session,
                                        const std::string& run_id, const std::string& message_id, CliStreamState& state,
                                        const nlohmann::json& item, bool completed) {
  std::string type = string_member_or(item, "type", "");
  if (type == "mcp_tool_call")
    co_return co_await handle_mcp_item(ctx, session, run_id, message_id, state, item, completed);
  // Only MCP calls are shown while they run. Other items wait for completion, so a start and an
  // end do not add the same part twice.
  if (!completed) co_return Status{};
  if (auto text = providers::codex_agent_message_text(item)) {
    // The text is appended before the event takes it by move; swapping the two would store an
    // emptied string.
    append_text_block(state.content, *text);
    emit(ctx, session, run_id, records::AssistantDelta{message_id, std::move(*text)});
  } else if (type == "reasoning") {
    auto t = item.find("text");
    if (t == item.end() || !t->is_string()) co_return Status{};
    state.content.push_back(records::ThinkingPart{t->get<std::string>(), std::nullopt});
    emit(ctx, session, run_id, records::AssistantThinkingDelta{message_id, t->get<std::string>()});
  } else if (type == "error") {
    // Kept in the message only; unlike reasoning, no delta is emitted for it here.
    auto m = item.find("message");
    if (m != item.end() && m->is_string())
      state.content.push_back(records::ThinkingPart{m->get<std::string>(), std::nullopt});
  } else if (type == "command_execution" || type == "file_change" || type == "web_search") {
    if (auto title = classify_codex_item_type(item)) {
      state.content.push_back(records::ThinkingPart{*title, std::nullopt});
      emit(ctx, session, run_id, records::AssistantThinkingDelta{message_id, *title});
    }
  }
  co_return Status{};
}

}  // namespace vexa::assistant::local_agent
