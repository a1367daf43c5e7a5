#include "assistant/providers/models.hpp"

#include <nlohmann/json.hpp>

#include "assistant/providers/http_support.hpp"
#include "util/log.hpp"
#include "util/redact.hpp"
#include "util/runtime.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::providers {

http::Task<Result<std::vector<ProviderModel>>> fetch_models_from_dedicated_endpoint(
    std::string url, std::optional<std::string> key, std::optional<ProviderCapabilities> capabilities) {
  const std::string shown = http::redact_url(url);
  log::info(kProvidersLog, "Fetching models from dedicated models endpoint url={}", shown);
  auto request = provider_request("GET", url);
  if (key) add_key_header(request, "Authorization", "Bearer ", *key);
  auto response = co_await http::fetch(std::move(request), {});
  if (!response) {
    log::error(kProvidersLog, "HTTP request failed url={} error={}", shown, response.error().text);
    co_return fail(std::move(response.error()));
  }
  if (response->status < 200 || response->status > 299) {
    std::string body = redact_secrets(sanitize_utf8(response->body));
    log::error(kProvidersLog, "Provider returned error url={} status={} body={}", shown, response->status, body);
    co_return fail(ErrorKind::Other, http_status_error(response->status, body));
  }
  auto json = parse_json_body(response->body);
  if (!json) co_return fail(json.error());
  auto data = json->is_object() ? json->find("data") : json->end();
  if (!json->is_object() || data == json->end()) co_return std::vector<ProviderModel>{};
  co_return provider_models_from_listing(*data, capabilities);
}

}  // namespace vexa::assistant::providers
