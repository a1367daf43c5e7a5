#include "assistant/local_agent/codex_items.hpp"

#include <fmt/format.h>

#include "assistant/events.hpp"
#include "assistant/repository/async.hpp"
#include "assistant/repository/sequences.hpp"
#include "assistant/services.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"

namespace vexa::assistant::local_agent {

namespace {

constexpr std::string_view kLog = "vexa_lib::assistant::local_agent";
constexpr auto kUpdateInterval = std::chrono::milliseconds(200);

std::optional<std::uint64_t> counter(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return v;
  }
  auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

std::string string_member(const json& o, const char* key, std::string fallback) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

std::string pieces_of(const json& list) {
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

std::string codex_item_text(const json& item) {
  auto text = pieces_of(item.value("content", json()));
  return text.empty() ? pieces_of(item.value("summary", json())) : text;
}

// The payload of an MCP result: its structured part when there is one, else its content.
json mcp_tool_result_value(const json& item) {
  auto r = item.find("result");
  if (r == item.end() || r->is_null()) return nullptr;
  for (const char* key : {"structured_content", "structuredContent", "content"})
    if (auto v = r->find(key); r->is_object() && v != r->end() && !v->is_null()) return *v;
  return *r;
}

void emit(const RunContext& ctx, const records::AssistantSession& session, const std::string& run_id,
          records::AssistantUiEvent event) {
  (void)emit_assistant_event(ctx.app.events, session, run_id, std::move(event));
}

rt::Task<void> flush_mid_turn(const RunContext& ctx, const records::AssistantSession& session,
                              const std::string& run_id, const std::string& message_id, CliStreamState& state) {
  auto parts = repository::collect_cli_turn_parts(state.content);
  if (parts.empty()) co_return;
  auto stored = co_await repository::update_assistant_message_content(ctx.db, message_id, std::move(parts));
  if (!stored) {
    log::warn(kLog, "Failed to flush Codex assistant message content mid-turn error={} message_id={}", stored.error(),
              message_id);
    co_return;
  }
  auto now = std::chrono::steady_clock::now();
  if (state.last_update_emitted_at && now - *state.last_update_emitted_at < kUpdateInterval) co_return;
  state.last_update_emitted_at = now;
  emit(ctx, session, run_id, records::AssistantMessageUpdated{std::move(*stored)});
}

rt::Task<Status> handle_mcp_item(const RunContext& ctx, const records::AssistantSession& session,
                                 const std::string& run_id, const std::string& message_id, CliStreamState& state,
                                 const json& item, bool completed) {
  auto id_it = item.find("id");
  std::string item_id = id_it != item.end() && id_it->is_string() && !id_it->get<std::string>().empty()
                            ? id_it->get<std::string>()
                            : new_uuid();
  if (!state.registered_tool_ids.contains(item_id)) {
    std::string call_id = fmt::format("codex:{}:{}", run_id, item_id);
    std::string name = read_cli_mcp_tool_item(item);
    json arguments = item.contains("arguments") ? item["arguments"] : json::object();
    auto row = co_await repository::insert_assistant_tool_call(ctx.db, call_id, run_id, session.id, name, arguments,
                                                               records::ToolCallStatus::Running);
    if (!row) co_return fail(std::move(row.error()));
    emit(ctx, session, run_id, records::ToolCallStarted{std::move(*row)});
    state.content.push_back(records::ToolUsePart{call_id, name, arguments});
    state.registered_tool_ids.insert(item_id);
    state.tool_call_ids[item_id] = call_id;
    co_await flush_mid_turn(ctx, session, run_id, message_id, state);
  }
  if (!completed) co_return Status{};

  if (id_it == item.end() || !id_it->is_string()) co_return fail("Codex MCP tool item missing id");
  if (!state.completed_tool_ids.insert(item_id).second) co_return Status{};
  auto mapped = state.tool_call_ids.find(item_id);
  std::string call_id =
      mapped != state.tool_call_ids.end() ? mapped->second : fmt::format("codex:{}:{}", run_id, item_id);
  std::optional<std::string> error;
  if (auto e = item.find("error"); e != item.end() && e->is_object())
    if (auto m = e->find("message"); m != e->end() && m->is_string()) error = m->get<std::string>();
  bool failed = error || string_member(item, "status", "") == "failed";
  json payload = failed ? json{{"error", error.value_or("MCP tool execution failed")}} : mcp_tool_result_value(item);
  // Named, not written inside the co_await: g++ 12 destroys a conditional's temporary there twice.
  auto status = failed ? records::ToolCallStatus::Failed : records::ToolCallStatus::Completed;
  std::optional<json> result;
  if (!failed) result = payload;
  auto updated = co_await repository::update_assistant_tool_call(ctx.db, run_id, call_id, status, std::move(result), error);
  if (!updated) {
    log::warn(kLog, "Codex MCP tool update failed even after tool_use was registered tool_call_id={} error={}", call_id,
              updated.error());
    co_return Status{};
  }
  auto started_at = updated->started_at;
  auto completed_at = updated->completed_at;
  if (failed) emit(ctx, session, run_id, records::ToolCallFailed{std::move(*updated)});
  else emit(ctx, session, run_id, records::ToolCallCompleted{std::move(*updated)});
  std::vector<records::ContentPart> parts{records::ToolResultPart{call_id, payload, started_at, completed_at}};
  // Named, not braced inside the co_await: g++ 12 miscompiles initializer lists there.
  json metadata{{"source", "codex"}};
  auto message = co_await repository::insert_assistant_message(ctx.db, session.id, records::MessageRole::Tool,
                                                               std::move(parts), std::move(metadata));
  if (!message) co_return fail(std::move(message.error()));
  emit(ctx, session, run_id, records::MessageCreated{std::move(*message)});
  co_return Status{};
}

}  // namespace

std::optional<json> parse_codex_item(const json& item) {
  if (!item.is_object()) return std::nullopt;
  std::string type = string_member(item, "type", "");
  if (type == "agentMessage") return json{{"text", item.value("text", json())}, {"type", "agent_message"}};
  if (type == "reasoning") {
    auto text = codex_item_text(item);
    if (text.empty()) return std::nullopt;
    return json{{"text", std::move(text)}, {"type", "reasoning"}};
  }
  static const std::map<std::string, std::string> renamed{{"commandExecution", "command_execution"},
                                                          {"fileChange", "file_change"},
                                                          {"mcpToolCall", "mcp_tool_call"},
                                                          {"webSearch", "web_search"}};
  auto it = renamed.find(type);
  if (it == renamed.end()) return std::nullopt;
  json out = item;
  out["type"] = it->second;
  return out;
}

std::optional<records::RunUsage> parse_codex_token_usage(const json& token_usage) {
  if (!token_usage.is_object()) return std::nullopt;
  auto t = token_usage.find("total");
  if (t == token_usage.end() || !t->is_object()) return std::nullopt;
  records::RunUsage u{counter(*t, "inputTokens"), counter(*t, "outputTokens"), counter(*t, "reasoningOutputTokens"),
                      counter(*t, "totalTokens")};
  if (!u.input_tokens && !u.output_tokens && !u.reasoning_tokens && !u.total_tokens) return std::nullopt;
  if (!u.total_tokens)
    u.total_tokens = u.input_tokens.value_or(0) + u.output_tokens.value_or(0) + u.reasoning_tokens.value_or(0);
  return u;
}

std::optional<std::string> classify_codex_item_type(const json& item) {
  std::string type = string_member(item, "type", "");
  std::string status = string_member(item, "status", "completed");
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

std::string read_cli_mcp_tool_item(const json& item) {
  std::string server = string_member(item, "server", "mcp");
  std::string tool = string_member(item, "tool", "unknown");
  return server == "vexa" ? tool : server + "/" + tool;
}

void append_text_block(std::vector<records::ContentPart>& content, const std::string& text) {
  if (text.empty()) return;
  if (!content.empty())
    if (auto* last = std::get_if<records::TextPart>(&content.back())) {
      if (!last->text.empty() && !last->text.ends_with('\n')) last->text += "\n\n";
      last->text += text;
      return;
    }
  content.push_back(records::TextPart{text});
}

rt::Task<Status> handle_codex_tool_item(const RunContext& ctx, const records::AssistantSession& session,
                                        const std::string& run_id, const std::string& message_id,
                                        CliStreamState& state, const json& item, bool completed) {
  std::string type = string_member(item, "type", "");
  if (type == "mcp_tool_call") co_return co_await handle_mcp_item(ctx, session, run_id, message_id, state, item, completed);
  if (!completed) co_return Status{};
  if (type == "agent_message") {
    auto t = item.find("text");
    if (t == item.end() || !t->is_string()) co_return Status{};
    append_text_block(state.content, t->get<std::string>());
    emit(ctx, session, run_id, records::AssistantDelta{message_id, t->get<std::string>()});
  } else if (type == "reasoning") {
    auto t = item.find("text");
    if (t == item.end() || !t->is_string()) co_return Status{};
    state.content.push_back(records::ThinkingPart{t->get<std::string>(), std::nullopt});
    emit(ctx, session, run_id, records::AssistantThinkingDelta{message_id, t->get<std::string>()});
  } else if (type == "error") {
    auto m = item.find("message");
    if (m != item.end() && m->is_string()) state.content.push_back(records::ThinkingPart{m->get<std::string>(), std::nullopt});
  } else if (type == "command_execution" || type == "file_change" || type == "web_search") {
    if (auto title = classify_codex_item_type(item)) {
      state.content.push_back(records::ThinkingPart{*title, std::nullopt});
      emit(ctx, session, run_id, records::AssistantThinkingDelta{message_id, *title});
    }
  }
  co_return Status{};
}

}  // namespace vexa::assistant::local_agent
