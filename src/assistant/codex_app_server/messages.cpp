#include "assistant/codex_app_server/messages.hpp"

#include <cstdlib>

#include "mcp/jsonrpc.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::codex_app_server {

json codex_jsonrpc_request(std::int64_t id, std::string_view method, json params) {
  return mcp::jsonrpc::request(id, method, std::move(params));
}

json codex_initialize_params(std::int64_t id, std::string_view version) {
  return codex_jsonrpc_request(id, "initialize",
                               json{{"clientInfo", json{{"name", "vexa"}, {"title", "VEXA"}, {"version", version}}}});
}

// Without params: the server's schema gives the notification none.
json codex_initialized_notification() { return json{{"jsonrpc", "2.0"}, {"method", "initialized"}}; }

json codex_mcp_config(std::string_view url, std::string_view token_env_var, std::int64_t tool_timeout_sec,
                      bool web_access) {
  json config{{"features",
               json{{"multi_agent", false}, {"multi_agent_v2", false}, {"shell_tool", false}, {"view_image", false}}},
              {"include_permissions_instructions", false},
              {"mcp_servers", json{{"vexa", json{{"bearer_token_env_var", token_env_var},
                                                 {"default_tools_approval_mode", "approve"},
                                                 {"enabled", true},
                                                 {"required", true},
                                                 {"tool_timeout_sec", tool_timeout_sec},
                                                 {"url", url}}}}}};
  if (!web_access) config["web_search"] = "disabled";
  return config;
}

json codex_thread_start_params(std::int64_t id, const std::optional<std::string>& cwd,
                               const std::optional<std::string>& model, std::string_view url,
                               std::string_view token_env_var, std::int64_t tool_timeout_sec,
                               std::string_view developer_instructions, bool web_access) {
  json p{{"approvalPolicy", "never"},
         {"config", codex_mcp_config(url, token_env_var, tool_timeout_sec, web_access)},
         {"developerInstructions", developer_instructions},
         {"sandbox", "read-only"}};
  if (cwd) p["cwd"] = *cwd;
  if (model) p["model"] = *model;
  return codex_jsonrpc_request(id, "thread/start", std::move(p));
}

json codex_thread_resume_params(std::int64_t id, std::string_view thread_id, const std::optional<std::string>& model,
                                std::string_view url, std::string_view token_env_var, std::int64_t tool_timeout_sec,
                                std::string_view developer_instructions, bool web_access) {
  json p{{"approvalPolicy", "never"},
         {"config", codex_mcp_config(url, token_env_var, tool_timeout_sec, web_access)},
         {"developerInstructions", developer_instructions},
         {"sandbox", "read-only"},
         {"threadId", thread_id}};
  if (model) p["model"] = *model;
  return codex_jsonrpc_request(id, "thread/resume", std::move(p));
}

json codex_turn_start_params(std::int64_t id, std::string_view thread_id, json input) {
  return codex_jsonrpc_request(id, "turn/start", json{{"input", std::move(input)}, {"threadId", thread_id}});
}

json codex_turn_steer_params(std::int64_t id, std::string_view thread_id, std::string_view expected_turn_id,
                             json input) {
  return codex_jsonrpc_request(
      id, "turn/steer",
      json{{"expectedTurnId", expected_turn_id}, {"input", std::move(input)}, {"threadId", thread_id}});
}

json codex_turn_interrupt_params(std::int64_t id, std::string_view thread_id, std::string_view turn_id) {
  return codex_jsonrpc_request(id, "turn/interrupt", json{{"threadId", thread_id}, {"turnId", turn_id}});
}

json codex_text_input_item(std::string_view text) { return json{{"text", text}, {"type", "text"}}; }
json codex_local_image_input_item(std::string_view path) { return json{{"path", path}, {"type", "localImage"}}; }

json answer_codex_server_request(json id, std::string_view method) {
  namespace rpc = mcp::jsonrpc;
  // Codex is confined to its read-only sandbox; what it asks to do beyond it is refused,
  // and it may go on another way (the denial of the older methods carries its reason).
  if (method == "applyPatchApproval" || method == "execCommandApproval")
    return rpc::result_answer(std::move(id), json{{"decision", {{"denied", {{"rejection", kApprovalRejection}}}}}});
  if (method == "item/commandExecution/requestApproval" || method == "item/fileChange/requestApproval")
    return rpc::result_answer(std::move(id), json{{"decision", "decline"}});
  return rpc::error_answer(
      std::move(id),
      rpc::error_object(rpc::kMethodNotFound, "vexa does not handle server request `" + std::string(method) + "`"));
}

std::string describe_codex_error(const std::optional<std::string>& kind, std::string message) {
  if (!kind) return message;
  auto lower = ascii_lower(message);
  if (*kind == "usageLimitExceeded" && lower.find("usage limit") == std::string::npos)
    return message + " (usage limit exceeded)";
  if (*kind == "contextWindowExceeded" && lower.find("context window") == std::string::npos)
    return message + " (context window exceeded)";
  return message;
}

bool codex_app_server_enabled_by(const char* value) {
  if (!value || !is_valid_utf8(value)) return true;
  auto v = ascii_lower(trim_white_space(value));
  return !(v.empty() || v == "0" || v == "no" || v == "off" || v == "false");
}

bool codex_app_server_enabled() { return codex_app_server_enabled_by(std::getenv("VEXA_CODEX_APP_SERVER")); }

}  // namespace vexa::assistant::codex_app_server
