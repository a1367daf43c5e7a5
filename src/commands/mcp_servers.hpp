#pragma once
// The MCP server commands of the settings screen.
#include "lib/dispatcher.hpp"

namespace vexa::commands {

CommandOutcome get_mcp_servers(CommandCall& c);
CommandOutcome get_mcp_server(CommandCall& c);

}  // namespace vexa::commands
