/*
 * Holds the text rules of the bridge: how a token is made, found in a header value and compared,
 * which hosts and origins count as its own, and how JSON frames and error bodies are built. The
 * functions keep no state between calls. Those that return an optional `string_view` point into
 * their argument, so the text passed in must outlive the result.
 */
#include "platform/bridge/wire.hpp"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include "util/random.hpp"
#include "util/utf8.hpp"

#include <array>
#include <cctype>

#include <fmt/format.h>

namespace vexa::platform {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// A payload the caller left empty is sent as null rather than breaking the frame.
std::string_view json_or_null(std::string_view json) { return json.empty() ? std::string_view("null") : json; }

}  // namespace

// Two hex digits per byte, high half first, so 32 random bytes give 64 characters; 0xa7 becomes
// "a7". Without randomness it fails rather than return a token of zeros.
Result<std::string> new_bridge_token() {
  std::array<unsigned char, 32> bytes{};
  if (!fill_random(bytes.data(), bytes.size())) return fail(ErrorKind::Other, "No randomness for the bridge token.");
  static constexpr char k_hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(k_hex[b >> 4]);
    out.push_back(k_hex[b & 0xf]);
  }
  return out;
}

bool token_matches(std::string_view given, std::string_view expected) {
  // An empty expected token matches nothing. Equal lengths must be settled first because
  // `CRYPTO_memcmp` reads that many bytes from both sides, in a time that does not depend on where
  // they differ.
  if (expected.empty() || given.size() != expected.size()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

std::optional<std::string_view> protocol_token(std::string_view protocols) {
  while (!protocols.empty()) {
    auto comma = protocols.find(',');
    // Without a comma `substr(0, npos)` takes all that is left, so the last item is looked at too.
    auto item = trim(protocols.substr(0, comma));
    protocols = comma == std::string_view::npos ? std::string_view{} : protocols.substr(comma + 1);
    if (item.starts_with(k_token_protocol_prefix)) return item.substr(k_token_protocol_prefix.size());
  }
  return std::nullopt;
}

std::optional<std::string_view> bearer_token(std::string_view authorization) {
  authorization = trim(authorization);
  auto space = authorization.find(' ');
  if (space == std::string_view::npos || !iequals(authorization.substr(0, space), "Bearer")) return std::nullopt;
  return trim(authorization.substr(space + 1));
}

bool is_bridge_host(std::string_view host, std::uint16_t port) {
  auto colon = host.rfind(':');
  // The port must be present and written just as `to_string` prints it: for port 8080,
  // "LOCALHOST:8080" passes but "localhost" and "localhost:08080" do not.
  if (colon == std::string_view::npos || host.substr(colon + 1) != std::to_string(port)) return false;
  auto name = host.substr(0, colon);
  return name == "127.0.0.1" || iequals(name, "localhost");
}

bool is_same_origin(std::string_view origin, std::string_view host) {
  constexpr std::string_view scheme = "http://";
  return origin.size() == scheme.size() + host.size() && iequals(origin.substr(0, scheme.size()), scheme) &&
         iequals(origin.substr(scheme.size()), host);
}

std::string json_string(std::string_view text) {
  // Invalid UTF-8 is replaced with U+FFFD; the default handler would throw instead.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string event_frame(std::string_view event, std::string_view payload_json) {
  // The payload goes in unparsed, so it must already be valid JSON text.
  return fmt::format(R"({{"kind":"event","event":{},"payload":{}}})", json_string(event), json_or_null(payload_json));
}

// Leaves the object open after `"message":`; the message's JSON and a closing brace must follow to
// make it whole.
std::string channel_frame_head(std::string_view channel, std::uint64_t index) {
  return fmt::format(R"({{"kind":"channel","channel":{},"index":{},"message":)", json_string(channel), index);
}

std::string channel_end_frame(std::string_view channel) {
  return fmt::format(R"({{"kind":"channel_end","channel":{}}})", json_string(channel));
}

std::string error_body(std::string_view error_json, ErrorKind kind) {
  return fmt::format(R"({{"error":{},"kind":"{}"}})", json_or_null(error_json), error_kind_name(kind));
}

std::string content_security_policy(std::uint16_t port) {
  // Styles allow inline because the UI sets style attributes; scripts never do.
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
      "font-src 'self' data:; connect-src 'self' ws://127.0.0.1:{0} ws://localhost:{0}; frame-src 'self' blob:; "
      "object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'",
      port);
}

bool is_plain_file_name(std::string_view name) {
  // The length is in bytes, so a two-byte letter counts twice towards the 255.
  if (name.empty() || name.size() > 255 || name == "." || name == ".." || !is_valid_utf8(name)) return false;
  for (unsigned char c : name)
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  return true;
}

bool is_page_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

std::optional<std::string_view> channel_owner(std::string_view channel) {
  auto colon = channel.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto owner = channel.substr(0, colon);
  // The part before the first colon must be a valid page id: "ab:7" belongs to "ab", while ":7"
  // and "a.b:7" have no owner.
  if (!is_page_id(owner)) return std::nullopt;
  return owner;
}

}  // namespace vexa::platform
