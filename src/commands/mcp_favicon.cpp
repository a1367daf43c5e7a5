/*
 * Serves a configured MCP server's favicon by taking the server id from the request path, looking
 * up that server's URL in the config and awaiting the cached icon for it.
 */
#include "commands/mcp_favicon.hpp"

#include <variant>

#include "app/app_state.hpp"
#include "config/config_manager.hpp"
#include "mcp/favicon.hpp"
#include "platform/bridge/assets.hpp"
#include "util/task.hpp"

namespace vexa::commands {

platform::ServedFileTask serve_mcp_favicon(AppState& state, std::string path) {
  if (!path.starts_with(kMcpFaviconPrefix)) co_return std::nullopt;
  // The id is decoded only after the prefix is cut, so an escaped character in it still matches
  // the configured id.
  const std::string id = platform::percent_decode(std::string_view(path).substr(kMcpFaviconPrefix.size()));
  std::optional<std::string> url;
  // Only a server the user configured, and only its own address: the path chooses nothing else.
  for (const auto& server : state.config->snapshot().mcp_servers)
    if (server.id == id)
      if (const auto* http = std::get_if<mcp::HttpTransport>(&server.transport)) url = http->url;
  if (!url) co_return std::nullopt;
  auto icon = co_await mcp::cached_favicon(*url);
  if (!icon) co_return std::nullopt;
  co_return platform::ServedFile{std::move(icon->content_type), std::move(icon->bytes)};
}

}  // namespace vexa::commands
