#pragma once
// The small, transport-free rules of the bridge wire: tokens, request checks,
// frames and the page's content security policy.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/result.hpp"

namespace vexa::platform {

// A browser cannot give its event socket headers: it offers the subprotocols
// "vexa-bridge" and "vexa-token.<token>", and the bridge answers with "vexa-bridge".
inline constexpr std::string_view k_socket_protocol = "vexa-bridge";
inline constexpr std::string_view k_token_protocol_prefix = "vexa-token.";

// 256 random bits, hex.
Result<std::string> new_bridge_token();

// Constant time in the length of `expected`.
bool token_matches(std::string_view given, std::string_view expected);

// The token offered as "vexa-token.<token>" in a Sec-WebSocket-Protocol list, if any.
std::optional<std::string_view> protocol_token(std::string_view protocols);

// The credentials of "Authorization: Bearer <token>", if that is the scheme.
std::optional<std::string_view> bearer_token(std::string_view authorization);

// "127.0.0.1:<port>" or "localhost:<port>" (any case for the name).
bool is_bridge_host(std::string_view host, std::uint16_t port);

// The Origin of a page served from `host` (already checked with is_bridge_host).
bool is_same_origin(std::string_view origin, std::string_view host);

// A page names itself when it opens its event socket ("/ipc/events?page=<id>") and makes
// its channel ids "<id>:<anything>": their frames then go to that page alone. An id is 1
// to 64 letters, digits, '-' or '_'.
bool is_page_id(std::string_view id);
// The page that made `channel`, when its id has that form.
std::optional<std::string_view> channel_owner(std::string_view channel);

// A name an uploaded file may take: one path component of 1 to 255 bytes of UTF-8, not
// "." or "..", without '/', NUL or other control characters.
bool is_plain_file_name(std::string_view name);

std::string event_frame(std::string_view event, std::string_view payload_json);
// A channel frame is its head, the message and then k_channel_frame_tail: sent in those
// three pieces, a message of megabytes is never copied into a frame of its own.
std::string channel_frame_head(std::string_view channel, std::uint64_t index);
inline constexpr std::string_view k_channel_frame_tail = "}";
std::string channel_end_frame(std::string_view channel);

// {"error": <error_json>, "kind": "<error_kind_name>"}
std::string error_body(std::string_view error_json, ErrorKind kind = ErrorKind::Other);
std::string json_string(std::string_view text);

std::string content_security_policy(std::uint16_t port);

}  // namespace vexa::platform
