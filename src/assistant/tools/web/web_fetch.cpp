/*
 * Fetches a page over http or https and answers with a JSON object holding its text, with HTML
 * turned into Markdown. The URL is normalized, then a loop checks the hop, opens the request and
 * follows redirects until another status arrives; a target goes through the same parsing and
 * address checks as the first URL. The body is read up to a byte budget, made valid UTF-8,
 * converted if it is HTML and finally cut to the character limit. Failures along the way end the
 * call with an error instead of a partial answer.
 */
#include "assistant/tools/web/web_fetch.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "assistant/tools/web/web_common.hpp"
#include "json/codec.hpp"
#include "util/cancel.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::tools {
namespace {

constexpr std::string_view kWebFetchLog = "vexa_lib";
// Reserved up front at most; a large budget costs memory only when the body really grows.
constexpr std::size_t kInitialBodyCapacity = 16384;

// Visible ASCII and tab only.
bool is_plain_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// Stops at the largest value instead of wrapping, since a wrapped product would turn a huge limit
// into a tiny one. The factor is the most bytes a UTF-8 character can take.
std::uint64_t saturating_times4(std::uint64_t n) {
  return n > std::numeric_limits<std::uint64_t>::max() / 4 ? std::numeric_limits<std::uint64_t>::max() : n * 4;
}

// The first `max_chars` characters of valid UTF-8 text; none when it holds no more.
std::optional<std::string> cut_chars(const std::string& text, std::uint64_t max_chars) {
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes (10xxxxxx) belong to the character before them. With a limit of 2, "aéb"
    // counts a and é, skips é's second byte and is cut at byte 3, before b.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == max_chars) return text.substr(0, i);
    ++count;
  }
  return std::nullopt;
}

}  // namespace

// A requested value is lowered to its maximum and a missing one gets the default. The body budget
// follows from the character limit: 1000 characters allow 4000 bytes, unless kWebFetchMaxBodyBytes
// is lower.
WebFetchLimits effective_limits(const WebFetchParams& params) {
  WebFetchLimits limits;
  limits.max_content_chars =
      params.max_content_chars ? std::min(*params.max_content_chars, kWebFetchMaxChars) : kWebFetchDefaultChars;
  limits.timeout_ms =
      params.timeout_ms ? std::min(*params.timeout_ms, kWebFetchMaxTimeoutMs) : kWebFetchDefaultTimeoutMs;
  limits.body_budget = std::min(saturating_times4(limits.max_content_chars), kWebFetchMaxBodyBytes);
  return limits;
}

Result<boost::urls::url> parse_fetch_url(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return fail(ErrorKind::Other, "URL must be an absolute http:// or https:// URL");
  boost::urls::url url(*parsed);
  // A port past 65535 does not parse.
  if (url.has_port()) {
    // Leading zeros go first, so that "00080" counts as 80. Text order equals number order only at
    // equal length, hence the separate test for five digits: "65536" is refused, "65535" passes.
    auto digits = url.port();
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (digits.size() > 5 || (digits.size() == 5 && digits > "65535"))
      return fail(ErrorKind::Other, "URL must be an absolute http:// or https:// URL");
  }
  // Schemes and host names ignore case, so both are lowered here; later comparisons with "https"
  // are exact.
  url.normalize_scheme();
  if (url.has_authority()) {
    if (url.host_type() == boost::urls::host_type::name)
      url.set_encoded_host(boost::urls::pct_string_view(ascii_lower(url.encoded_host())));
    if (url.encoded_path().empty()) url.set_path_absolute(true);
  }
  if (auto scheme = check_http_scheme(url); !scheme) return fail(scheme.error());
  return url;
}

// The comparison is case-sensitive; parse_fetch_url normalizes the scheme before it calls this.
Status check_http_scheme(const boost::urls::url& url) {
  if (url.scheme() == "http" || url.scheme() == "https") return {};
  return fail(ErrorKind::Other, "URL must start with http:// or https://");
}

Result<boost::urls::url> redirect_target(const boost::urls::url& current, std::optional<std::string_view> location,
                                         int status, bool https_origin) {
  if (!location) return fail(ErrorKind::Other, fmt::format("Fetch returned HTTP {} without a Location header", status));
  if (!is_plain_header_text(*location)) return fail(ErrorKind::Other, "Redirect location is not valid UTF-8");
  auto reference = boost::urls::parse_uri_reference(*location);
  if (!reference)
    return fail(ErrorKind::Other, fmt::format("Invalid redirect location: {}", reference.error().message()));
  boost::urls::url joined;
  if (auto resolved = boost::urls::resolve(current, *reference, joined); !resolved)
    return fail(ErrorKind::Other, fmt::format("Invalid redirect location: {}", resolved.error().message()));
  // Checked before parse_fetch_url so that a wrong scheme is reported in its own words, without
  // the "Invalid redirect location" prefix.
  if (auto scheme = check_http_scheme(joined); !scheme) return fail(scheme.error());
  auto next = parse_fetch_url(joined.buffer());
  if (!next) return fail(ErrorKind::Other, fmt::format("Invalid redirect location: {}", next.error()));
  // `https_origin` describes the first URL of the chain, not the previous hop.
  if (https_origin && next->scheme() != "https")
    return fail(ErrorKind::Other, "Refusing to follow an https->http redirect (transport downgrade)");
  return next;
}

http::Task<Result<nlohmann::json>> web_fetch(const nlohmann::json& arguments) {
  auto params = json::from_json<WebFetchParams>(arguments);
  if (!params) co_return fail(params.error());
  co_return co_await web_fetch(std::move(*params), WebFetchOptions{});
}

http::Task<Result<nlohmann::json>> web_fetch(WebFetchParams params, WebFetchOptions options) {
  const WebFetchLimits limits = effective_limits(params);
  auto parsed = parse_fetch_url(trim_white_space(params.url));
  if (!parsed) co_return fail(parsed.error());
  boost::urls::url url = std::move(*parsed);
  // Taken before the loop, which overwrites `url` with each redirect target.
  const bool https_origin = url.scheme() == "https";

  CancellationToken never;
  std::unique_ptr<http::Stream> stream;
  for (int redirects = 0;;) {
    // Repeated for each hop, because a public page can redirect to a private address.
    auto pins = co_await check_web_hop(url, options.allow_loopback);
    if (!pins) co_return fail(pins.error());

    http::Request request;
    request.url = std::string(url.buffer());
    request.headers = {{"User-Agent", std::string(kWebUserAgent)}, {"Accept", std::string(kWebFetchAccept)}};
    // curl reads a zero timeout as none at all.
    auto timeout = std::chrono::milliseconds(std::max<std::uint64_t>(limits.timeout_ms, 1));
    // The limit applies to one request. A redirect starts a new one with the full time again, so a
    // chain can last longer than `timeout_ms`.
    request.total_timeout = timeout;
    request.connect_timeout = std::min(request.connect_timeout, timeout);
    // Ties the connection to the addresses just checked, so the name is not looked up again with
    // another result.
    request.pins = std::move(*pins);
    log::debug(kWebFetchLog, "web_fetch GET {}", http::redact_url(request.url));
    auto opened = co_await http::open_stream(std::move(request), never);
    if (!opened) co_return fail(ErrorKind::Other, fmt::format("Fetch failed: {}", opened.error()));
    stream = std::move(*opened);

    const int status = stream->status();
    if (!is_redirect_status(status)) break;
    // Tested before counting up: exactly kWebFetchMaxRedirects redirects are followed, and one
    // more fails the call.
    if (redirects == kWebFetchMaxRedirects) co_return fail(ErrorKind::Other, "Fetch exceeded redirect limit");
    ++redirects;
    const auto location = stream->header("location");
    auto next = redirect_target(url, location, status, https_origin);
    if (!next) co_return fail(next.error());
    url = std::move(*next);
    // Dropped only after the Location header has been used, and before the next hop opens its own
    // stream.
    stream.reset();
  }

  const int status = stream->status();
  // Redirect statuses never get here, but others outside 2xx do, 304 among them.
  if (status < 200 || status > 299) co_return fail(ErrorKind::Other, fmt::format("Fetch returned HTTP {}", status));
  std::string content_type;
  // A header with other bytes leaves the type empty, and the body is then treated as plain text.
  if (auto header = stream->header("content-type"); header && is_plain_header_text(*header)) content_type = *header;

  const std::size_t budget = static_cast<std::size_t>(limits.body_budget);
  std::string body;
  body.reserve(std::min(budget, kInitialBodyCapacity));
  bool body_cut = false;
  for (;;) {
    auto chunk = co_await stream->next_chunk();
    if (!chunk) co_return fail(ErrorKind::Other, fmt::format("Failed to read response body: {}", chunk.error()));
    // An empty optional marks the end of the body; an empty piece does not and is skipped.
    if (!*chunk) break;
    const std::string& piece = **chunk;
    if (piece.empty()) continue;
    // Cannot wrap, since `body` never grows past `budget`. With a budget of 4000 and 3900 bytes
    // held, a piece of 250 adds 100 and sets `body_cut`; a piece of exactly 100 fits, and reading
    // goes on to learn whether more follows.
    std::size_t room = budget - body.size();
    if (piece.size() <= room) {
      body += piece;
      continue;
    }
    body.append(piece, 0, room);
    body_cut = true;
    break;
  }
  stream.reset();

  // The byte cut may have split a character, and cut_chars relies on valid UTF-8.
  std::string text = sanitize_utf8(body);
  body = {};
  // A substring search, so parameters such as "; charset=utf-8" do no harm and
  // "application/xhtml+xml" matches as well.
  if (content_type.find("text/html") != std::string::npos || content_type.find("xhtml") != std::string::npos)
    text = html_to_markdown(text);
  bool chars_cut = false;
  // The limit applies to the text after conversion, so markup that was dropped does not use it up.
  if (auto cut = cut_chars(text, limits.max_content_chars)) {
    text = std::move(*cut);
    chars_cut = true;
  }

  nlohmann::json answer = nlohmann::json::object();
  answer["url"] = std::string(url.buffer());
  answer["contentType"] = content_type;
  // Counts the bytes of the returned text, not the size the server sent. It must be read before
  // the next line moves `text` away.
  answer["contentLength"] = text.size();
  answer["content"] = std::move(text);
  answer["truncated"] = body_cut || chars_cut;
  co_return answer;
}

}  // namespace vexa::assistant::tools
