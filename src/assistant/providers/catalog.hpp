#pragma once
// The built-in, read-only list of model providers offered when a connection is made.
// Built from constants on every call; nothing caches or stores it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/providers/catalog_records.hpp"
#include "assistant/providers/connection.hpp"

namespace vexa::assistant::providers {

// The thirteen entries, in catalog order.
std::vector<ProviderCatalogEntry> build_provider_catalog();
// The entry whose id equals `provider_id` byte for byte.
std::optional<ProviderCatalogEntry> find_catalog_provider(std::string_view provider_id);

// Whether a connection accepts image attachments: the catalog entry's capabilities, else
// the CLI protocol's model list, else true for the two HTTP protocols only.
bool connection_supports_images(const ProviderConnection& connection);

ProviderModel new_catalog_model(std::string id, bool supports_images);
ProviderCatalogEntry new_hosted_catalog_entry(std::string id, std::string display_name, std::string description,
                                              std::string default_base_url, std::string docs_url,
                                              const std::vector<std::string>& model_ids);
ProviderCatalogEntry new_self_hosted_catalog_entry(std::string id, std::string display_name, std::string description,
                                                   std::string default_base_url, bool requires_api_key,
                                                   std::string docs_url);

}  // namespace vexa::assistant::providers
