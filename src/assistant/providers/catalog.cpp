/*
 * Builds the provider catalog as plain values and answers questions about it. One helper per kind
 * of entry (hosted, self-hosted, custom) fills in the fields that kind shares, and
 * build_provider_catalog then overwrites the few that differ before it appends the entry. Lookups
 * build the whole list again and hand out one entry by value, so there is no shared state and a
 * caller may change what it gets. The image check starts from such a lookup and falls back to what
 * the connection's protocol says.
 */
#include "assistant/providers/catalog.hpp"

#include <algorithm>

#include "assistant/providers/cli_host.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::providers {
namespace {

// The application's web site, sent to OpenRouter as the referring page.
constexpr const char* kAppSiteUrl = "https://vexa.app";

// The logo path follows from the id alone: "zai" gives "provider-catalog/zai.svg". Renaming an id
// therefore also changes the asset that is asked for.
std::string logo_of(std::string_view id) { return "provider-catalog/" + std::string(id) + ".svg"; }

// Leaves the default base URL, docs link, curated models and capabilities unset, since the
// endpoint is unknown until the user enters one.
ProviderCatalogEntry custom_entry(std::string id, std::string display_name, std::string description,
                                  std::string protocol_id) {
  ProviderCatalogEntry e;
  // The logo must be derived before the next line moves the id away; after the move the string's
  // content is unspecified. The other two entry helpers depend on the same order.
  e.logo_asset = logo_of(id);
  e.id = std::move(id);
  e.display_name = std::move(display_name);
  e.description = std::move(description);
  e.category = ProviderCategory::Custom;
  e.protocol_id = std::move(protocol_id);
  e.base_url_locked = false;
  e.requires_api_key = true;
  e.models_endpoint_style = StandardModelsEndpoint{};
  return e;
}

}  // namespace

// The id doubles as the display name, so it is copied there before it is moved. Tool support is
// always on; only image support varies by caller.
ProviderModel new_catalog_model(std::string id, bool supports_images) {
  ProviderModel m;
  m.display_name = id;
  m.id = std::move(id);
  m.supports_tools = true;
  m.supports_images = supports_images;
  return m;
}

// Starts every hosted entry on the "openai" protocol with a locked base URL and a required key.
// Each id in model_ids becomes a model that takes images; an entry that needs other flags passes
// an empty list and sets its models afterwards.
ProviderCatalogEntry new_hosted_catalog_entry(std::string id, std::string display_name, std::string description,
                                              std::string default_base_url, std::string docs_url,
                                              const std::vector<std::string>& model_ids) {
  ProviderCatalogEntry e;
  e.logo_asset = logo_of(id);
  e.id = std::move(id);
  e.display_name = std::move(display_name);
  e.description = std::move(description);
  e.category = ProviderCategory::Hosted;
  e.protocol_id = "openai";
  e.default_base_url = std::move(default_base_url);
  e.base_url_locked = true;
  e.requires_api_key = true;
  for (const auto& m : model_ids) e.curated_models.push_back(new_catalog_model(m, true));
  e.docs_url = std::move(docs_url);
  e.models_endpoint_style = StandardModelsEndpoint{};
  return e;
}

// The base URL stays unlocked here, so the default is only a starting value, such as a local port.
// No models are curated.
ProviderCatalogEntry new_self_hosted_catalog_entry(std::string id, std::string display_name, std::string description,
                                                   std::string default_base_url, bool requires_api_key,
                                                   std::string docs_url) {
  ProviderCatalogEntry e;
  e.logo_asset = logo_of(id);
  e.id = std::move(id);
  e.display_name = std::move(display_name);
  e.description = std::move(description);
  e.category = ProviderCategory::SelfHosted;
  e.protocol_id = "openai";
  e.default_base_url = std::move(default_base_url);
  e.base_url_locked = false;
  e.requires_api_key = requires_api_key;
  e.docs_url = std::move(docs_url);
  e.models_endpoint_style = StandardModelsEndpoint{};
  return e;
}

// Ids must stay unique, because find_catalog_provider returns the first match and a later
// duplicate could never be reached.
std::vector<ProviderCatalogEntry> build_provider_catalog() {
  std::vector<ProviderCatalogEntry> out;
  out.push_back(new_hosted_catalog_entry("openai", "OpenAI", "GPT models from OpenAI.", "https://api.openai.com/v1",
                                         "https://platform.openai.com/api-keys",
                                         {"gpt-5.1", "gpt-5.1-mini", "gpt-4.1", "o4-mini"}));
  out.push_back(new_hosted_catalog_entry("deepseek", "DeepSeek", "DeepSeek chat and reasoning models.",
                                         "https://api.deepseek.com/v1", "https://platform.deepseek.com/api_keys",
                                         {"deepseek-chat", "deepseek-reasoner"}));
  out.push_back(new_hosted_catalog_entry("perplexity", "Perplexity", "Sonar models with built-in web search.",
                                         "https://api.perplexity.ai", "https://www.perplexity.ai/settings/api",
                                         {"sonar", "sonar-pro", "sonar-reasoning"}));
  out.push_back(new_hosted_catalog_entry("zai", "Z.ai (GLM)", "Zhipu GLM models via the OpenAI-compatible endpoint.",
                                         "https://api.z.ai/api/paas/v4", "https://z.ai/manage-apikey/apikey-list",
                                         {"glm-4.6", "glm-4.5-air"}));
  auto openrouter =
      new_hosted_catalog_entry("openrouter", "OpenRouter", "One key, hundreds of models routed across providers.",
                               "https://openrouter.ai/api/v1", "https://openrouter.ai/keys", {});
  openrouter.extra_headers = {{"HTTP-Referer", kAppSiteUrl}, {"X-Title", "VEXA"}};
  out.push_back(std::move(openrouter));

  auto anthropic = new_hosted_catalog_entry("anthropic", "Anthropic", "Claude models from Anthropic.",
                                            "https://api.anthropic.com", "https://console.anthropic.com/settings/keys",
                                            {"claude-sonnet-4-5", "claude-opus-4-1", "claude-haiku-4-5"});
  // Replaces the "openai" that the hosted helper set; without this the entry would select the
  // wrong wire protocol.
  anthropic.protocol_id = "anthropic";
  out.push_back(std::move(anthropic));
  auto minimax = new_hosted_catalog_entry("minimax", "MiniMax", "MiniMax models via the Anthropic-compatible endpoint.",
                                          "https://api.minimax.io/anthropic", "https://platform.minimax.io", {});
  minimax.protocol_id = "anthropic";
  minimax.curated_models = {new_catalog_model("MiniMax-M2", false)};
  // The model list has its own full URL because it does not lie under the base URL above, which
  // ends in "/anthropic".
  minimax.models_endpoint_style = OpenAiCompatibleModelsEndpoint{"https://api.minimax.io/v1/models"};
  // Tools yes, images no. These entry-wide capabilities are what connection_supports_images reads;
  // the flag on the curated model alone would not reach it, and the "anthropic" protocol would
  // then answer true.
  minimax.capabilities = ProviderCapabilities{true, false};
  out.push_back(std::move(minimax));

  out.push_back(new_self_hosted_catalog_entry(
      "litellm", "LiteLLM", "Self-hosted proxy exposing many providers via one OpenAI-compatible endpoint.",
      "http://localhost:4000", true, "https://docs.litellm.ai/docs/simple_proxy"));
  out.push_back(new_self_hosted_catalog_entry("ollama", "Ollama", "Run open models locally.",
                                              "http://localhost:11434/v1", false, "https://ollama.com"));
  out.push_back(new_self_hosted_catalog_entry("lmstudio", "LM Studio",
                                              "Local model runner with an OpenAI-compatible server.",
                                              "http://localhost:1234/v1", false, "https://lmstudio.ai"));
  out.push_back(new_self_hosted_catalog_entry("vllm", "vLLM", "High-throughput self-hosted inference server.",
                                              "http://localhost:8000/v1", false, "https://docs.vllm.ai"));
  out.push_back(
      custom_entry("custom-openai", "Custom (OpenAI-compatible)", "Any OpenAI-compatible endpoint.", "openai"));
  out.push_back(custom_entry("custom-anthropic", "Custom (Anthropic-compatible)", "Any Anthropic-compatible endpoint.",
                             "anthropic"));
  return out;
}

// The list is local to this call, so moving the match out of it is harmless and saves a copy. An
// unknown id gives nullopt.
std::optional<ProviderCatalogEntry> find_catalog_provider(std::string_view provider_id) {
  for (auto& e : build_provider_catalog())
    if (e.id == provider_id) return std::move(e);
  return std::nullopt;
}

// The first source that can answer wins. An entry without capabilities, such as "openai", does not
// end the search but falls through to the protocol checks.
bool connection_supports_images(const ProviderConnection& connection) {
  if (auto entry = find_catalog_provider(connection.provider_id); entry && entry->capabilities)
    return entry->capabilities->supports_images;
  if (auto models = cli_protocol_models(connection.protocol_id)) {
    // Blanks around the model id are ignored for the comparison.
    std::string_view model = trim_white_space(connection.model_id);
    if (!model.empty())
      for (const auto& m : *models)
        if (m.id == model) return m.supports_images;
    // With no model chosen, or one that is not in the list, images are accepted only if every
    // listed model takes them. An empty list counts as true, as all_of does.
    return std::all_of(models->begin(), models->end(), [](const ProviderModel& m) { return m.supports_images; });
  }
  return connection.protocol_id == "openai" || connection.protocol_id == "anthropic";
}

}  // namespace vexa::assistant::providers
