#pragma once
// The JSON-RPC messages we send to a `codex app-server` child: its requests, the turn
// input items, the override that connects it to our local MCP endpoint, and our answers
// to the requests it sends us. Pure builders; members come out in name order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vexa::assistant::codex_app_server {

using json = nlohmann::json;

inline constexpr std::string_view kClientVersion = "26.8.14";
inline constexpr std::string_view kTokenEnvVar = "VEXA_MCP_TOKEN";
inline constexpr std::int64_t kToolTimeoutSec = 86400;

json codex_jsonrpc_request(std::int64_t id, std::string_view method, json params);

json codex_initialize_params(std::int64_t id, std::string_view version = kClientVersion);
// The notification that tells the server its `initialize` was answered and others may follow.
json codex_initialized_notification();
json codex_thread_start_params(std::int64_t id, const std::optional<std::string>& cwd,
                               const std::optional<std::string>& model, std::string_view url,
                               std::string_view token_env_var, std::int64_t tool_timeout_sec,
                               std::string_view developer_instructions, bool web_access = false);
json codex_thread_resume_params(std::int64_t id, std::string_view thread_id, const std::optional<std::string>& model,
                                std::string_view url, std::string_view token_env_var, std::int64_t tool_timeout_sec,
                                std::string_view developer_instructions, bool web_access = false);
json codex_turn_start_params(std::int64_t id, std::string_view thread_id, json input);
json codex_turn_steer_params(std::int64_t id, std::string_view thread_id, std::string_view expected_turn_id,
                             json input);
// The turn is named as turn/start's answer or turn/started gave it.
json codex_turn_interrupt_params(std::int64_t id, std::string_view thread_id, std::string_view turn_id);

json codex_text_input_item(std::string_view text);
json codex_local_image_input_item(std::string_view path);

// Codex's own tools that read or run beyond our grants stay off (its sub-agents, which
// take local images and audio, and its image viewer), and so does its hosted web search
// unless the agent has web access.
json codex_mcp_config(std::string_view url, std::string_view token_env_var, std::int64_t tool_timeout_sec,
                      bool web_access = false);

// Approvals are refused at once ({"denied": {"rejection": kApprovalRejection}} for the older
// methods, "decline" for the item ones): Codex stays in its read-only sandbox. Any other
// request is refused with -32601.
inline constexpr std::string_view kApprovalRejection =
    "VEXA keeps Codex to its read-only sandbox; use VEXA's tools to change files or run commands.";
json answer_codex_server_request(json id, std::string_view method);

// The message with " (usage limit exceeded)" or " (context window exceeded)" added when the
// kind is one of those and the message does not already say so.
std::string describe_codex_error(const std::optional<std::string>& kind, std::string message);

// VEXA_CODEX_APP_SERVER: off for "", "0", "no", "off", "false" (any case, trimmed).
bool codex_app_server_enabled();
bool codex_app_server_enabled_by(const char* value);

}  // namespace vexa::assistant::codex_app_server
