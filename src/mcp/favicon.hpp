#pragma once
// The favicon of an HTTP MCP server: "/favicon.ico" of the server's own origin, fetched by
// the native side once and kept, so that the page, which loads images of its own origin
// only, can show it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/http.hpp"
#include "util/result.hpp"

namespace vexa::mcp {

struct Favicon {
  std::string content_type;  // from the bytes' signature
  std::string bytes;
};

inline constexpr std::size_t kFaviconMaxBytes = 256 * 1024;

// The image a favicon response carries: status 200, at most kFaviconMaxBytes, a declared
// type (if any) of an image, and bytes that are an ICO, PNG, GIF, JPEG or WebP image. SVG
// is refused: it is a document too.
Result<Favicon> favicon_from(const http::Response& response);

// The favicon of the server at `server_url`, fetched from its own origin alone (a redirect
// elsewhere is refused) without the server's credentials. Each origin is asked once; a
// failure is asked again after ten minutes. None when there is no favicon to show.
http::Task<std::optional<Favicon>> cached_favicon(std::string server_url);

// Forgets every cached favicon (tests).
void clear_favicon_cache();

}  // namespace vexa::mcp
