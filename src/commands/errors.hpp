#pragma once
// Small lookups and error texts that single command bodies and runners share with the UI:
// each turns an absent value or a failure into the exact text its operation reports.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "assistant/records/run.hpp"
#include "commands/workspace_records.hpp"
#include "config/workspace_config.hpp"
#include "mcp/views.hpp"
#include "util/result.hpp"

namespace vexa::commands {

// Whether the codex login status output says "Logged in" (case-sensitive, anywhere).
bool contains_logged_in_text(std::string_view text);

// The id of a tool_use block, or a fresh random UUID when the block has no string id.
std::string tool_use_id_or_new_uuid(const std::optional<std::string>& id);

Result<mcp::McpServerView> require_mcp_server_after_disconnect(std::optional<mcp::McpServerView> view);

// "run not found: <id>"
Result<assistant::records::AssistantRun> make_run_not_found_error(std::optional<assistant::records::AssistantRun> run,
                                                                  std::string_view run_id);

// A platform path as UTF-8 text, invalid sequences replaced by U+FFFD.
std::optional<std::string> clone_optional_string(const std::optional<std::filesystem::path>& path);

// `earlier` when present, else the object's "error" (or "result") member when it is a string.
std::optional<std::string> get_json_error_field(std::optional<std::string> earlier, const nlohmann::json& object);
std::optional<std::string> get_json_result_field(std::optional<std::string> earlier, const nlohmann::json& object);

// The failure text of a Claude Code "result" event with is_error: the first of its
// "errors" when that is a string, else "result", else "error", else a fixed text.
std::string claude_run_failure_text(const nlohmann::json& result_event);

// The parsed text, or an empty object when it is not JSON.
nlohmann::json parse_json_or_empty_object(std::string_view text);

// "Path not found: <path>: <error>"
Result<std::filesystem::file_status> make_path_not_found_error(
    std::expected<std::filesystem::file_status, std::error_code> metadata, std::string_view path);
// "Failed to delete <path>: <error>"
Status make_delete_failed_error(std::error_code removal, std::string_view path);
// "Failed to prepare default workspace: <error>"
Status make_prepare_default_workspace_error(std::error_code creation);

// The ids of a workspace's agents in their configured order, or the load's error.
Result<std::vector<std::string>> collect_into_vec(Result<config::WorkspaceConfig> loaded);

// Directories first, then names compared case-insensitively (full Unicode upper-casing);
// stable, so names equal but for case keep the listing's order.
void sort_dir_entries(std::vector<WorkspaceDirEntry>& entries);

}  // namespace vexa::commands
