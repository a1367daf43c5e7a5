/*
 * Builds provider requests and judges their answers. A request starts in provider_request with the
 * current limits, gets its key through add_key_header, and then goes either to open_checked_stream
 * for a streamed reply or to fetch_checked_json for a whole one. Both take only a 2xx status as
 * success and turn any other into refused_answer, whose body is redacted first. The limits are the
 * one piece of shared state in this namespace and sit behind a mutex.
 */
#include "assistant/providers/http_support.hpp"

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "assistant/providers/transport.hpp"
#include "json/bounded.hpp"
#include "json/member.hpp"
#include "util/log.hpp"
#include "util/redact.hpp"
#include "util/runtime.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::providers {
namespace {

// Guards g_settings; both accessors below take it, and any new one must as well.
std::mutex g_settings_mutex;
ProviderHttpSettings g_settings;

}  // namespace

// Gives a copy made under the lock, so a caller works with one consistent set of limits even if
// another thread replaces them.
ProviderHttpSettings provider_http_settings() {
  std::lock_guard l(g_settings_mutex);
  return g_settings;
}

void set_provider_http_settings(ProviderHttpSettings settings) {
  std::lock_guard l(g_settings_mutex);
  g_settings = settings;
}

std::string trim_trailing_slashes(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

// With path "models", the bases "api" and "api/v1//" both give "api/v1/models". Trimming comes
// first, or the suffix test would miss "api/v1/".
std::string versioned_endpoint(std::string_view base, std::string_view path) {
  std::string b = trim_trailing_slashes(base);
  if (b.ends_with("/v1")) return fmt::format("{}/{}", b, path);
  return fmt::format("{}/v1/{}", b, path);
}

std::string connection_endpoint(const std::optional<std::string>& base_url, std::string_view default_base,
                                std::string_view path) {
  return versioned_endpoint(base_url ? std::string_view(*base_url) : default_base, path);
}

std::string http_status_error(int status, std::string_view body) {
  std::string reason = http::reason_phrase(status);
  if (reason.empty()) reason = "<unknown status code>";
  return fmt::format("HTTP {} {}: {}", status, reason, body);
}

// The key is remembered before it is attached, so redaction knows it before any answer can echo
// it.
void add_key_header(http::Request& request, std::string name, std::string_view prefix, const std::string& key) {
  remember_secret(key);
  request.headers.emplace_back(std::move(name), fmt::format("{}{}", prefix, key));
}

// The limits are read once here; a later change affects only requests made after it.
http::Request provider_request(std::string method, std::string url) {
  auto settings = provider_http_settings();
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.connect_timeout = settings.connect_timeout;
  r.idle_timeout = settings.idle_timeout;
  r.follow_redirects = false;
  return r;
}

http::Task<Result<std::optional<std::string>>> read_key(std::shared_ptr<platform::CredentialStore> store,
                                                        std::string account) {
  // The job owns the store and the account name, so it needs nothing of the caller's while it runs
  // on another thread.
  auto job = [store = std::move(store), account = std::move(account)] {
    return platform::read_provider_secret(*store, account);
  };
  co_return co_await rt::blocking(std::move(job));
}

// By default dump throws on invalid UTF-8; the replace handler keeps one bad byte from failing the
// whole request.
std::string compact_json(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The pointer leads into `object` and is good only while that value lives unchanged.
const std::string* json_string(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = json::member(object, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::string joined_texts(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += t;
  return out;
}

void start_once(bool& started, std::vector<ProviderStreamEvent>& out) {
  if (started) return;
  started = true;
  out.push_back(event::Started{});
}

// "[json.exception.parse_error.101] parse error" becomes "parse error"; a text without the closing
// "] " is kept whole.
std::string json_error_text(std::string_view what) {
  if (what.starts_with('[')) {
    auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

Result<nlohmann::json> parse_json_body(std::string_view body) {
  auto value = vexa::json::parse_bounded(body);
  if (!value) return fail(ErrorKind::Other, "error decoding response body: " + json_error_text(value.error().text));
  return value;
}

http::Task<std::string> read_error_body(http::Stream& stream) {
  std::string body;
  for (;;) {
    auto chunk = co_await stream.next_chunk();
    // Three outcomes: a failed read gives up the text, an empty optional is the end, anything else
    // is data.
    if (!chunk) co_return std::string();
    if (!*chunk) break;
    // Tested before appending, so the body never passes 1048576 bytes. With 1048570 held, a chunk
    // of 6 still fits, while one of 7 cancels the stream and gives an empty text.
    if (body.size() + (*chunk)->size() > kMaxErrorBody) {
      stream.cancel();
      co_return std::string();
    }
    body += **chunk;
  }
  co_return sanitize_utf8(body);
}

ProviderError refused_answer(int status, std::string_view body) {
  std::string shown = redact_secrets(std::string(body));
  return ProviderError::refused(status, http_status_error(status, shown), shown);
}

http::Task<ProviderResult<std::unique_ptr<http::Stream>>> open_checked_stream(http::Request request) {
  auto opened = co_await http::open_stream(std::move(request), {});
  if (!opened) co_return std::unexpected(ProviderError::transport_failed(std::move(opened.error())));
  auto& stream = *opened;
  if (stream->status() < 200 || stream->status() > 299) {
    std::string body = co_await read_error_body(*stream);
    co_return std::unexpected(refused_answer(stream->status(), body));
  }
  co_return std::move(stream);
}

http::Task<ProviderResult<nlohmann::json>> fetch_checked_json(http::Request request) {
  // Made before the request is moved into the fetch, since the log lines below still need the URL.
  const std::string shown = http::redact_url(request.url);
  auto response = co_await http::fetch(std::move(request), {});
  if (!response) {
    log::error(kProvidersLog, "HTTP request failed url={} error={}", shown, response.error().text);
    co_return std::unexpected(ProviderError::unanswered(std::move(response.error().text)));
  }
  if (response->status < 200 || response->status > 299) {
    std::string body = redact_secrets(sanitize_utf8(response->body));
    log::error(kProvidersLog, "Provider returned error url={} status={} body={}", shown, response->status, body);
    co_return std::unexpected(refused_answer(response->status, body));
  }
  auto body = parse_json_body(response->body);
  if (!body) co_return std::unexpected(ProviderError::request_failed(std::move(body.error().text)));
  co_return std::move(*body);
}

}  // namespace vexa::assistant::providers
