/*
 * Fetches a model listing from a URL of its own, with an optional bearer key, and leaves the
 * status and JSON checks to fetch_checked_json.
 */
#include "assistant/providers/models.hpp"

#include <nlohmann/json.hpp>

#include "assistant/providers/http_support.hpp"
#include "util/log.hpp"

namespace vexa::assistant::providers {

http::Task<ProviderResult<std::vector<ProviderModel>>> fetch_models_from_dedicated_endpoint(
    std::string url, std::optional<std::string> key, std::optional<ProviderCapabilities> capabilities) {
  log::info(kProvidersLog, "Fetching models from dedicated models endpoint url={}", http::redact_url(url));
  auto request = provider_request("GET", std::move(url));
  if (key) add_key_header(request, "Authorization", "Bearer ", *key);
  auto json = co_await fetch_checked_json(std::move(request));
  if (!json) co_return std::unexpected(std::move(json.error()));
  auto data = json->is_object() ? json->find("data") : json->end();
  // JSON that is not an object, or has no "data", counts as a provider without models, not as a
  // failure.
  if (!json->is_object() || data == json->end()) co_return std::vector<ProviderModel>{};
  co_return provider_models_from_listing(*data, capabilities);
}

}  // namespace vexa::assistant::providers
