#pragma once
// The built-in catalog of hosted MCP services connected with the browser OAuth login.
#include <vector>

#include "mcp/views.hpp"

namespace vexa::mcp {

std::vector<McpCatalogEntry> mcp_server_catalog();

}  // namespace vexa::mcp
