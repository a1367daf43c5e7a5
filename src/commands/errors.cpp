/*
 * Turns an absent server record or a failed status into the error a command reports, and lets a
 * present value or a success through unchanged.
 */
#include "commands/errors.hpp"

namespace vexa::commands {

bool contains_logged_in_text(std::string_view text) { return text.find("Logged in") != std::string_view::npos; }

Result<mcp::McpServerConfig> require_mcp_server_after_disconnect(std::optional<mcp::McpServerConfig> server) {
  if (!server) return fail(ErrorKind::NotFound, "MCP server not found after disconnect");
  return std::move(*server);
}

Status make_prepare_default_workspace_error(Status creation) {
  if (!creation) return fail("Failed to prepare default workspace: " + creation.error());
  return {};
}

}  // namespace vexa::commands
