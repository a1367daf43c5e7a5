/*
 * Fetches a web page by GET and returns its text, bounded in size, as a JSON object, refusing
 * hosts on private networks. Every hop, the first as well as each redirect, takes the same path:
 * test the host name, check the literal address or all resolved ones, pin the resolved ones to the
 * request, then open the stream. A redirect status yields the next URL and another round; another
 * status ends the loop. The body is then read up to a byte budget, made valid UTF-8, turned into
 * Markdown if it is HTML, and cut to the character limit, in that order.
 */
#include "assistant/tools/web_fetch.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "assistant/tools/web_common.hpp"
#include "json/codec.hpp"
#include "util/cancel.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::tools {
namespace {

constexpr std::string_view kLog = "vexa_lib";
constexpr std::size_t kInitialBodyCapacity = 16384;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Visible ASCII and tab only.
bool is_plain_header_text(std::string_view value) {
  // An empty value passes. Bytes from 0x80 up fail whether `char` is signed (they are negative) or
  // not (they exceed 0x7E).
  return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// Turns a URL's "[::1]" into "::1", the form inet_pton reads. The size test keeps front() and
// back() off an empty view.
std::string_view strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Gives the form is_local_hostname compares against: "LOCALHOST." becomes "localhost", since a
// trailing dot names the same host.
std::string host_for_name_test(std::string_view host) {
  std::string_view h = strip_brackets(host);
  while (!h.empty() && h.back() == '.') h.remove_suffix(1);
  return lowered(h);
}

bool is_loopback(const IpAddress& address) {
  if (const auto* v4 = std::get_if<Ipv4>(&address)) return (*v4)[0] == 127;
  const auto& v6 = std::get<Ipv6>(address);
  static constexpr Ipv6 kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (v6 == kLoopback) return true;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(v6.data(), kMapped, 12) == 0 && v6[12] == 127;
}

// The option exempts loopback addresses alone; other private ranges are still refused with it set.
Status check_address(const IpAddress& address, const WebFetchOptions& options) {
  if (options.allow_loopback && is_loopback(address)) return {};
  return is_private_address(address);
}

std::string address_text(const IpAddress& address) {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (const auto* v4 = std::get_if<Ipv4>(&address)) {
    inet_ntop(AF_INET, v4->data(), buffer, sizeof buffer);
    return buffer;
  }
  inet_ntop(AF_INET6, std::get<Ipv6>(address).data(), buffer, sizeof buffer);
  return fmt::format("[{}]", buffer);
}

// The system resolver's answer for (host, port), in the order it gave.
Result<std::vector<IpAddress>> resolve_host(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return fail(fmt::format("Failed to resolve URL host: {}", gai_strerror(rc)));
  // Takes ownership only after the error check, as getaddrinfo gives a list to free only on
  // success.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(list, &freeaddrinfo);
  std::vector<IpAddress> addresses;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      Ipv4 a;
      // Copied byte for byte in network order, so a[0] is the first number of the dotted form, as
      // the range checks expect.
      std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      addresses.emplace_back(a);
    } else if (ai->ai_family == AF_INET6) {
      Ipv6 a;
      std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
      addresses.emplace_back(a);
    }
  }
  return addresses;
}

// Divides before it multiplies, so a huge count ends at the maximum instead of wrapping round to a
// small budget.
std::uint64_t saturating_times4(std::uint64_t n) {
  return n > std::numeric_limits<std::uint64_t>::max() / 4 ? std::numeric_limits<std::uint64_t>::max() : n * 4;
}

// The first `max_chars` characters of valid UTF-8 text; none when it holds no more.
std::optional<std::string> cut_chars(const std::string& text, std::uint64_t max_chars) {
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. For "aéb" (4 bytes) and
    // a limit of 2, the cut comes at index 3, where "b" starts, and leaves "aé". Text of exactly
    // the limit never reaches the cut.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == max_chars) return text.substr(0, i);
    ++count;
  }
  return std::nullopt;
}

}  // namespace

WebFetchLimits effective_limits(const WebFetchParams& params) {
  WebFetchLimits limits;
  limits.max_content_chars =
      params.max_content_chars ? std::min(*params.max_content_chars, kWebFetchMaxChars) : kWebFetchDefaultChars;
  limits.timeout_ms = params.timeout_ms ? std::min(*params.timeout_ms, kWebFetchMaxTimeoutMs) : kWebFetchDefaultTimeoutMs;
  // A UTF-8 character takes at most 4 bytes, so 1000 characters need no more than 4000 bytes; the
  // fixed maximum still applies on top.
  limits.body_budget = std::min(saturating_times4(limits.max_content_chars), kWebFetchMaxBodyBytes);
  return limits;
}

// Takes full literals only. A short form such as "127.1" gives none here and so goes to the
// resolver, whose answers are checked in turn.
std::optional<IpAddress> parse_ip_address(std::string_view text) {
  std::string s(text);
  Ipv4 v4;
  if (inet_pton(AF_INET, s.c_str(), v4.data()) == 1) return v4;
  Ipv6 v6;
  if (inet_pton(AF_INET6, s.c_str(), v6.data()) == 1) return v6;
  return std::nullopt;
}

bool is_non_public_ipv4(const Ipv4& a) {
  const unsigned b0 = a[0], b1 = a[1], b2 = a[2];
  if (b0 == 0 && b1 == 0 && b2 == 0 && a[3] == 0) return true;
  if (b0 == 10 || b0 == 127 || b0 >= 224) return true;
  if (b0 == 100 && (b1 & 0xC0) == 64) return true;
  if (b0 == 169 && b1 == 254) return true;
  // Second bytes 16 to 31 match: 20 & 0xF0 is 16, but 32 & 0xF0 is 32.
  if (b0 == 172 && (b1 & 0xF0) == 16) return true;
  if (b0 == 192 && b1 == 0 && (b2 == 0 || b2 == 2)) return true;
  if (b0 == 192 && b1 == 168) return true;
  if (b0 == 198 && (b1 & 0xFE) == 18) return true;
  if (b0 == 198 && b1 == 51 && b2 == 100) return true;
  if (b0 == 203 && b1 == 0 && b2 == 113) return true;
  return false;
}

// Success means the address may be fetched; a private one comes back as an error holding the
// refusal text. IPv6 forms that carry an IPv4 address are judged by that address where it can be
// read from the last four bytes.
Status is_private_address(const IpAddress& address) {
  auto verdict = [](bool refused) -> Status {
    if (refused) return fail(std::string(kPrivateUrlRefused));
    return {};
  };
  if (const auto* v4 = std::get_if<Ipv4>(&address)) return verdict(is_non_public_ipv4(*v4));
  const auto& a = std::get<Ipv6>(address);
  auto embedded = [&] { return Ipv4{a[12], a[13], a[14], a[15]}; };
  auto zero = [&](std::size_t from, std::size_t to) {
    return std::all_of(a.begin() + static_cast<std::ptrdiff_t>(from), a.begin() + static_cast<std::ptrdiff_t>(to),
                       [](unsigned char b) { return b == 0; });
  };
  if (zero(0, 10) && a[10] == 0xff && a[11] == 0xff) return verdict(is_non_public_ipv4(embedded()));
  bool nat64 = a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xff && a[3] == 0x9b;
  if (nat64 && a[4] == 0x00 && a[5] == 0x01) return verdict(true);
  // The well-known NAT64 prefix: 64:ff9b::a00:1 ends in the bytes 10, 0, 0, 1 and is refused as
  // 10.0.0.1.
  if (nat64 && zero(4, 12)) return verdict(is_non_public_ipv4(embedded()));
  if (zero(0, 15) && a[15] <= 1) return verdict(true);
  if (a[0] == 0xff) return verdict(true);
  if ((a[0] & 0xFE) == 0xFC) return verdict(true);
  // Matches fe80 to feff, which takes in both link-local and the old site-local addresses.
  if (a[0] == 0xFE && (a[1] & 0x80) == 0x80) return verdict(true);
  if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0d && a[3] == 0xb8) return verdict(true);
  // 6to4 addresses hold an IPv4 address in bytes 2 to 5; the whole prefix is refused without
  // looking at it.
  if (a[0] == 0x20 && a[1] == 0x02) return verdict(true);
  return {};
}

// Expects a lower-case name without a trailing dot, as host_for_name_test gives. The dot in each
// suffix keeps "mylocalhost" from matching.
bool is_local_hostname(std::string_view host) {
  return host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local") ||
         host.ends_with(".internal");
}

Result<boost::urls::url> parse_fetch_url(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return fail("URL must be an absolute http:// or https:// URL");
  boost::urls::url url(*parsed);
  // A port past 65535 does not parse.
  if (url.has_port()) {
    auto digits = url.port();
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    // Leading zeros are gone, so two five-digit strings compare as their numbers do: "65536" is
    // refused, while "00443" was already reduced to "443".
    if (digits.size() > 5 || (digits.size() == 5 && digits > "65535"))
      return fail("URL must be an absolute http:// or https:// URL");
  }
  url.normalize_scheme();
  if (url.has_authority()) {
    if (url.host_type() == boost::urls::host_type::name)
      url.set_encoded_host(boost::urls::pct_string_view(lowered(url.encoded_host())));
    if (url.encoded_path().empty()) url.set_path_absolute(true);
  }
  if (auto scheme = check_http_scheme(url); !scheme) return fail(scheme.error());
  return url;
}

Status check_http_scheme(const boost::urls::url& url) {
  if (url.scheme() == "http" || url.scheme() == "https") return {};
  return fail("URL must start with http:// or https://");
}

Result<boost::urls::url> redirect_target(const boost::urls::url& current, std::optional<std::string_view> location,
                                         int status, bool https_origin) {
  if (!location) return fail(fmt::format("Fetch returned HTTP {} without a Location header", status));
  if (!is_plain_header_text(*location)) return fail("Redirect location is not valid UTF-8");
  auto reference = boost::urls::parse_uri_reference(*location);
  if (!reference) return fail(fmt::format("Invalid redirect location: {}", reference.error().message()));
  boost::urls::url joined;
  if (auto resolved = boost::urls::resolve(current, *reference, joined); !resolved)
    return fail(fmt::format("Invalid redirect location: {}", resolved.error().message()));
  if (auto scheme = check_http_scheme(joined); !scheme) return fail(scheme.error());
  auto next = parse_fetch_url(joined.buffer());
  if (!next) return fail(fmt::format("Invalid redirect location: {}", next.error()));
  // `https_origin` describes the first URL of the chain, not the hop before this one.
  if (https_origin && next->scheme() != "https")
    return fail("Refusing to follow an https->http redirect (transport downgrade)");
  return next;
}

// g++ 12 warns wrongly about the coroutine frame's delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

http::Task<Result<nlohmann::json>> web_fetch(const nlohmann::json& arguments) {
  auto params = json::from_json<WebFetchParams>(arguments);
  if (!params) co_return fail(params.error());
  co_return co_await web_fetch(std::move(*params), WebFetchOptions{});
}

// Both parameters are taken by value, so the coroutine frame owns them across every suspension.
http::Task<Result<nlohmann::json>> web_fetch(WebFetchParams params, WebFetchOptions options) {
  const WebFetchLimits limits = effective_limits(params);
  auto parsed = parse_fetch_url(trim_white_space(params.url));
  if (!parsed) co_return fail(parsed.error());
  boost::urls::url url = std::move(*parsed);
  const bool https_origin = url.scheme() == "https";

  CancellationToken never;
  std::unique_ptr<http::Stream> stream;
  for (int redirects = 0;;) {
    if (auto scheme = check_http_scheme(url); !scheme) co_return fail(scheme.error());
    if (!url.has_authority() || url.encoded_host().empty()) co_return fail("URL must include a host");
    const std::string host(url.encoded_host());
    if (is_local_hostname(host_for_name_test(host))) co_return fail(std::string(kPrivateUrlRefused));

    std::uint16_t port = url.scheme() == "https" ? 443 : 80;
    if (url.has_port() && !url.port().empty()) port = url.port_number();
    if (port == 0) co_return fail("URL must include a valid port");

    std::vector<std::string> pins;
    if (auto literal = parse_ip_address(strip_brackets(host))) {
      if (auto allowed = check_address(*literal, options); !allowed) co_return fail(allowed.error());
    } else {
      // Captures by reference only: g++ 12 mishandles temporaries with destructors inside co_await.
      auto lookup = [&host, port] { return resolve_host(host, port); };
      // getaddrinfo blocks its thread, so it is handed to rt::blocking. `host` and `port` live in
      // the frame until the await ends, which keeps the captured references valid.
      auto resolved = co_await rt::blocking(lookup);
      if (!resolved) co_return fail(resolved.error());
      // One refused address fails the whole fetch, even if the others are public, because any of
      // them could be the one connected to.
      for (const auto& address : *resolved)
        if (auto allowed = check_address(address, options); !allowed) co_return fail(allowed.error());
      if (resolved->empty()) co_return fail("URL host did not resolve to any address");
      // Builds an entry in the style of curl's CURLOPT_RESOLVE: for example.com, port 443 and
      // addresses A and B it is "example.com:443:A,B". This ties the request to the addresses just
      // checked rather than to a second lookup.
      std::string pin = host_for_name_test(host) + ":" + std::to_string(port) + ":";
      for (std::size_t i = 0; i < resolved->size(); ++i) pin += (i ? "," : "") + address_text((*resolved)[i]);
      pins.push_back(std::move(pin));
    }

    http::Request request;
    request.url = std::string(url.buffer());
    request.headers = {{"User-Agent", std::string(kWebUserAgent)}, {"Accept", std::string(kWebFetchAccept)}};
    // curl reads a zero timeout as none at all.
    auto timeout = std::chrono::milliseconds(std::max<std::uint64_t>(limits.timeout_ms, 1));
    // Set anew for each hop, so a chain of redirects can take longer in total than the limit.
    request.total_timeout = timeout;
    request.connect_timeout = std::min(request.connect_timeout, timeout);
    request.pins = std::move(pins);
    log::debug(kLog, "web_fetch GET {}", http::redact_url(request.url));
    auto opened = co_await http::open_stream(std::move(request), never);
    if (!opened) co_return fail(fmt::format("Fetch failed: {}", opened.error()));
    stream = std::move(*opened);

    const int status = stream->status();
    if (!is_redirect_status(status)) break;
    // Tested before counting: with a limit of 3, three redirects are followed and a fourth fails.
    if (redirects == kWebFetchMaxRedirects) co_return fail("Fetch exceeded redirect limit");
    ++redirects;
    const auto location = stream->header("location");
    auto next = redirect_target(url, location, status, https_origin);
    if (!next) co_return fail(next.error());
    url = std::move(*next);
    stream.reset();
  }

  const int status = stream->status();
  if (status < 200 || status > 299) co_return fail(fmt::format("Fetch returned HTTP {}", status));
  std::string content_type;
  if (auto header = stream->header("content-type"); header && is_plain_header_text(*header)) content_type = *header;

  const std::size_t budget = static_cast<std::size_t>(limits.body_budget);
  std::string body;
  body.reserve(std::min(budget, kInitialBodyCapacity));
  bool body_cut = false;
  for (;;) {
    auto chunk = co_await stream->next_chunk();
    if (!chunk) co_return fail(fmt::format("Failed to read response body: {}", chunk.error()));
    if (!*chunk) break;
    const std::string& piece = **chunk;
    if (piece.empty()) continue;
    // Cannot wrap below zero, as `body` never grows past `budget`.
    std::size_t room = budget - body.size();
    if (piece.size() <= room) {
      body += piece;
      continue;
    }
    // With a budget of 4000 and 3900 bytes held, a piece of 300 adds 100 and marks the body cut. A
    // body that exactly fills the budget is not marked unless another non-empty piece follows.
    body.append(piece, 0, room);
    body_cut = true;
    break;
  }
  stream.reset();

  // The byte cut may have split a character, and cut_chars needs valid UTF-8.
  std::string text = sanitize_utf8(body);
  body = {};
  if (content_type.find("text/html") != std::string::npos || content_type.find("xhtml") != std::string::npos)
    text = html_to_markdown(text);
  bool chars_cut = false;
  // Applied after the Markdown conversion, so the limit counts characters of the final text and
  // not of the markup.
  if (auto cut = cut_chars(text, limits.max_content_chars)) {
    text = std::move(*cut);
    chars_cut = true;
  }

  nlohmann::json answer = nlohmann::json::object();
  answer["url"] = std::string(url.buffer());
  answer["contentType"] = content_type;
  // Counts bytes, not characters, and must be read before `text` is moved out on the next line.
  answer["contentLength"] = text.size();
  answer["content"] = std::move(text);
  answer["truncated"] = body_cut || chars_cut;
  co_return answer;
}

#pragma GCC diagnostic pop

}  // namespace vexa::assistant::tools
