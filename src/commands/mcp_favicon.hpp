#pragma once
// MCP server favicons for the page: "/mcp-favicons/<server id>" answers the favicon of that
// configured HTTP server's origin, fetched once by the native side.
#include <optional>
#include <string>
#include <string_view>

#include "platform/bridge/bridge.hpp"

namespace vexa {
struct AppState;
}

namespace vexa::commands {

inline constexpr std::string_view kMcpFaviconPrefix = "/mcp-favicons/";

// None when the path names no configured HTTP server or its origin has no usable favicon.
platform::ServedFileTask serve_mcp_favicon(AppState& state, std::string path);

}  // namespace vexa::commands
