#pragma once
// Codex's work items turned into our records: the content of the turn's assistant
// message, the live events, and a tool-call row with its result message for every MCP
// tool call. Also the reader of the app-server's item shape.
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/engine/run/run_context.hpp"
#include "assistant/local_agent/records.hpp"
#include "assistant/records/message.hpp"
#include "assistant/records/run.hpp"
#include "assistant/records/session.hpp"
#include "util/result.hpp"
#include "util/task.hpp"

namespace vexa::assistant::local_agent {

// What both Codex paths send: the longest turn input, the refusal of a longer one (a text
// the context-limit recovery recognises), and the developer instructions around the prompt.
inline constexpr std::size_t kCodexMaxInputChars = 0x100000;
std::optional<std::string> codex_input_limit_error(std::string_view input);
std::string codex_developer_instructions(std::string_view system_prompt);

// The parse state of one assistant message of a Codex turn.
struct CliStreamState {
  std::vector<records::ContentPart> content;
  std::optional<std::chrono::steady_clock::time_point> last_update_emitted_at;
  std::set<std::string> registered_tool_ids;
  std::set<std::string> completed_tool_ids;  // a repeated completion stores nothing again
  std::map<std::string, std::string> tool_call_ids;
};

// An app-server item in the form the handler reads ("agentMessage" -> "agent_message",
// ...); none for kinds we ignore or a reasoning item without text.
std::optional<nlohmann::json> parse_codex_item(const nlohmann::json& item);

// "Codex command `ls` completed" and the like; none for other kinds.
std::optional<std::string> classify_codex_item_type(const nlohmann::json& item);
// The bare tool for our own server "vexa", else "<server>/<tool>".
std::string read_cli_mcp_tool_item(const nlohmann::json& item);

// One item, reported started (`completed` false) or completed. Errors are storage errors
// (and "Codex MCP tool item missing id"); the state keeps what was done before.
rt::Task<Status> handle_codex_tool_item(const RunContext& ctx, const records::AssistantSession& session,
                                        const std::string& run_id, const std::string& message_id, CliStreamState& state,
                                        const nlohmann::json& item, bool completed);

}  // namespace vexa::assistant::local_agent
