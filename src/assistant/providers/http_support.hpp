#pragma once
// What the HTTP adapters share: endpoint URLs, refused-request texts, key reads and the
// request settings. Keys never enter a log record or an error text.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/providers/types.hpp"
#include "platform/credential_store.hpp"
#include "util/http.hpp"
#include "util/result.hpp"

namespace vexa::assistant::providers {

inline constexpr std::string_view kProvidersLog = "vexa_lib::assistant::providers";

// Every trailing "/" removed (a base of only slashes becomes empty).
std::string trim_trailing_slashes(std::string_view base);

// "{base}/{path}" when the trimmed base already ends in "/v1", else "{base}/v1/{path}",
// so the version segment is never doubled.
std::string versioned_endpoint(std::string_view base, std::string_view path);

// versioned_endpoint of a connection's base URL, or of `default_base` when it has none.
std::string connection_endpoint(const std::optional<std::string>& base_url, std::string_view default_base,
                                std::string_view path);

// "HTTP {status} {reason}: {body}"; "<unknown status code>" stands for a missing reason.
std::string http_status_error(int status, std::string_view body);

// Adds a header that carries a key ("{prefix}{key}") and remembers the key, so that
// whatever the service echoes of it is redacted (util/redact).
void add_key_header(http::Request& request, std::string name, std::string_view prefix, const std::string& key);

// A request with the provider limits; redirects are never followed, so a key is only
// ever sent to the host it was configured for.
http::Request provider_request(std::string method, std::string url);

// The key under `account`, read off the I/O threads. None when there is no entry.
http::Task<Result<std::optional<std::string>>> read_key(std::shared_ptr<platform::CredentialStore> store,
                                                        std::string account);

// `v` on one line, invalid UTF-8 replaced.
std::string compact_json(const nlohmann::json& v);

// The member `key` of an object when it is a string, else null.
const std::string* json_string(const nlohmann::json& object, std::string_view key);

// The texts one after the other.
std::string joined_texts(const std::vector<std::string>& texts);

// Adds the Started event to `out` the first time (`started` remembers it).
void start_once(bool& started, std::vector<ProviderStreamEvent>& out);

// A JSON reader's message without the library's "[json.exception...]" tag.
std::string json_error_text(std::string_view what);

// A 2xx body as JSON; "error decoding response body: {cause}" when it is not JSON.
Result<nlohmann::json> parse_json_body(std::string_view body);

// An error body for its text: at most this much is read; a longer one counts as unreadable.
inline constexpr std::size_t kMaxErrorBody = 1 << 20;

// The rest of a refused response as text (invalid UTF-8 replaced; empty when unreadable).
http::Task<std::string> read_error_body(http::Stream& stream);

// A refused answer as the adapters report it: "HTTP {status} {reason}: {body}" (keys
// redacted), with the status and what it and the body say (error_kind_of_status).
ProviderError refused_answer(int status, std::string_view body);

// The one opening of a streaming request: the stream once a 2xx status came, else the
// failure, a refused answer with its body read.
http::Task<ProviderResult<std::unique_ptr<http::Stream>>> open_checked_stream(http::Request request);

// The one fetch of a JSON answer (a model list): its 2xx body as JSON, else the failure
// (no answer, a refused answer with its body, or a body that is not JSON), logged.
http::Task<ProviderResult<nlohmann::json>> fetch_checked_json(http::Request request);

}  // namespace vexa::assistant::providers
