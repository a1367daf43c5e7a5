#pragma once
// Small lookups and error texts that single command bodies share with the UI: each turns
// an absent value or a failure into the exact text its operation reports.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/workspace_config.hpp"
#include "config/workspace_file.hpp"
#include "mcp/config.hpp"
#include "util/result.hpp"
#include "workspace/file_ops.hpp"

namespace vexa::commands {

// Whether the codex login status output says "Logged in" (case-sensitive, anywhere).
bool contains_logged_in_text(std::string_view text);

Result<mcp::McpServerConfig> require_mcp_server_after_disconnect(std::optional<mcp::McpServerConfig> server);

// Takes the outcome of a file operation (its error the system's text) and gives it back,
// or the failure as the command reports it (the file commands' own: workspace/file_ops.hpp).
// "Failed to prepare default workspace: <error>"
Status make_prepare_default_workspace_error(Status creation);

}  // namespace vexa::commands
