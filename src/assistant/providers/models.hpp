#pragma once
// Model lists from a provider's separate, OpenAI-style models URL.
#include <optional>
#include <string>
#include <vector>

#include "assistant/providers/catalog_records.hpp"
#include "assistant/providers/types.hpp"
#include "util/http.hpp"

namespace vexa::assistant::providers {

// GET `url` (with "Authorization: Bearer {key}" when a key is given, no other header of
// its own); each "data" element with a string "id" is a model with the given
// capabilities (both true without them). Failures as fetch_checked_json gives them.
http::Task<ProviderResult<std::vector<ProviderModel>>> fetch_models_from_dedicated_endpoint(
    std::string url, std::optional<std::string> key, std::optional<ProviderCapabilities> capabilities);

}  // namespace vexa::assistant::providers
