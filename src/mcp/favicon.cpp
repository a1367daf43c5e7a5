/*
 * Finds the icon for a server address by reducing the address to its origin, which is both the
 * cache key and the limit on redirects. A lookup tries the cache, waits for its turn on that
 * origin, tries the cache again and only then fetches; the outcome, icon or failure, is stored
 * before the turn ends. The cache is one process-wide object whose plain mutex is held just for
 * map access, never while a coroutine is suspended.
 */
#include "mcp/favicon.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "platform/bridge/assets.hpp"
#include "util/async_mutex.hpp"
#include "util/log.hpp"

namespace vexa::mcp {
namespace {

constexpr std::string_view k_log = "vexa_lib::mcp::favicon";
constexpr auto k_retry_after = std::chrono::minutes(10);
constexpr int k_max_redirects = 3;

// scheme://host[:port], lower-cased by the URL's own normalisation; none unless http(s).
std::optional<std::string> origin_of(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::nullopt;
  boost::urls::url u(*parsed);
  u.normalize_scheme();
  u.normalize_authority();
  if ((u.scheme() != "http" && u.scheme() != "https") || u.encoded_host().empty()) return std::nullopt;
  return fmt::format("{}://{}", std::string_view(u.scheme()), std::string_view(u.encoded_host_and_port()));
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

http::Task<Result<Favicon>> fetch_favicon(std::string url) {
  const auto origin = origin_of(url);
  if (!origin) co_return fail(ErrorKind::Other, "Not an http or https address");
  // Hops 0 to 3 make at most four requests: three redirects are followed, and a fourth ends the
  // fetch.
  for (int hop = 0;; ++hop) {
    http::Request request;
    request.url = url;
    request.headers = {{"Accept", "image/*"}};
    request.connect_timeout = std::chrono::seconds(5);
    request.idle_timeout = std::chrono::seconds(10);
    request.total_timeout = std::chrono::seconds(15);
    request.max_body = kFaviconMaxBytes;
    auto response = co_await http::fetch(std::move(request), CancellationToken());
    if (!response) co_return fail(std::move(response.error()));
    if (!is_redirect(response->status)) co_return favicon_from(*response);
    if (hop == k_max_redirects) co_return fail(ErrorKind::Other, "Too many redirects");
    auto location = http::find_header(response->headers, "location");
    if (!location) co_return fail(ErrorKind::Other, "Redirect without a location");
    auto reference = boost::urls::parse_uri_reference(*location);
    if (!reference) co_return fail(ErrorKind::Other, "Redirect without a usable location");
    boost::urls::url next;
    if (auto base = boost::urls::parse_absolute_uri(url); !base || !boost::urls::resolve(*base, *reference, next))
      co_return fail(ErrorKind::Other, "Redirect without a usable location");
    // Checked before the next request is made, so the other host is never contacted. The scheme
    // counts too: going from http to https is refused.
    if (origin_of(next.buffer()) != origin) co_return fail(ErrorKind::Other, "Redirected to another origin");
    url = std::string(next.buffer());
  }
}

struct Entry {
  // None records a failed fetch.
  std::optional<Favicon> icon;
  std::chrono::steady_clock::time_point fetched_at;
};

struct Cache {
  std::mutex lock;
  std::map<std::string, Entry> by_origin;
  // One fetch per origin at a time; later askers find its outcome.
  std::map<std::string, std::shared_ptr<rt::AsyncMutex>> fetching;
};

Cache& cache() {
  static Cache c;
  return c;
}

// The cached outcome when it still holds: a favicon always, a failure for a while.
std::optional<std::optional<Favicon>> cached(const std::string& origin) {
  auto& c = cache();
  std::lock_guard hold(c.lock);
  auto it = c.by_origin.find(origin);
  // The outer none means "not known, fetch it"; an inner none is a remembered failure, which
  // callers return without fetching.
  if (it == c.by_origin.end()) return std::nullopt;
  if (!it->second.icon && std::chrono::steady_clock::now() - it->second.fetched_at >= k_retry_after)
    return std::nullopt;
  return it->second.icon;
}

}  // namespace

Result<Favicon> favicon_from(const http::Response& response) {
  if (response.status != 200) return fail(ErrorKind::Other, fmt::format("HTTP {}", response.status));
  if (response.body.size() > kFaviconMaxBytes) return fail(ErrorKind::Other, "Too large");
  if (auto declared = http::find_header(response.headers, "content-type")) {
    std::string type = declared->substr(0, declared->find(';'));
    // Lower-cased so that the prefix test ignores case: "Image/PNG; q=1" is compared as
    // "image/png".
    for (auto& ch : type) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    while (!type.empty() && type.back() == ' ') type.pop_back();
    // The generic binary type passes because the bytes themselves are examined next.
    if (!type.starts_with("image/") && type != "application/octet-stream")
      return fail(ErrorKind::Other, fmt::format("Not an image ({})", type));
  }
  std::string_view kind = platform::sniffed_content_type(response.body);
  if (!kind.starts_with("image/")) return fail(ErrorKind::Other, "Not an icon, PNG, GIF, JPEG or WebP image");
  return Favicon{std::string(kind), response.body};
}

http::Task<std::optional<Favicon>> cached_favicon(std::string server_url) {
  auto origin = origin_of(server_url);
  if (!origin) co_return std::nullopt;
  if (auto hit = cached(*origin)) co_return std::move(*hit);
  std::shared_ptr<rt::AsyncMutex> turn;
  {
    auto& c = cache();
    std::lock_guard hold(c.lock);
    // Slots are created on first use and stay in the map, so callers for one origin share the same
    // mutex.
    auto& slot = c.fetching[*origin];
    if (!slot) slot = std::make_shared<rt::AsyncMutex>();
    turn = slot;
  }
  auto guard = co_await turn->lock();
  // Whoever held the turn before may have stored an outcome meanwhile; without this second look
  // each waiter would fetch again.
  if (auto hit = cached(*origin)) co_return std::move(*hit);
  auto fetched = co_await fetch_favicon(*origin + "/favicon.ico");
  if (!fetched) log::debug(k_log, "No favicon from {}: {}", *origin, fetched.error());
  std::optional<Favicon> icon;
  if (fetched) icon = std::move(*fetched);
  {
    auto& c = cache();
    std::lock_guard hold(c.lock);
    // Failures are stored as well, with the time that starts their retry delay.
    c.by_origin[*origin] = Entry{icon, std::chrono::steady_clock::now()};
  }
  co_return icon;
}

void clear_favicon_cache() {
  auto& c = cache();
  std::lock_guard hold(c.lock);
  // The per-origin mutexes are kept, so a fetch under way still excludes others and stores its
  // outcome afterwards.
  c.by_origin.clear();
}

}  // namespace vexa::mcp
