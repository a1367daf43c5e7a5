/*
 * Holds the catalog records' code that the header's description tables cannot express: the
 * hand-written JSON form of the endpoint style, the CLI agent names, and the reading of a model
 * listing.
 */
#include "assistant/providers/catalog_records.hpp"

#include <nlohmann/json.hpp>

namespace vexa::json {

void Codec<ap::ModelsEndpointStyle>::write(Writer& w, const ap::ModelsEndpointStyle& v) {
  if (std::holds_alternative<ap::StandardModelsEndpoint>(v)) {
    w.string("standard");
  } else if (std::holds_alternative<ap::NoModelsEndpoint>(v)) {
    // The last branch takes whatever is left to be the URL form; a fourth alternative without its
    // own branch would make std::get throw.
    w.string("none");
  } else {
    w.begin_object();
    w.key("open_ai_compatible");
    w.begin_object();
    w.key("url");
    w.string(std::get<ap::OpenAiCompatibleModelsEndpoint>(v).url);
    w.end_object();
    w.end_object();
  }
}

}  // namespace vexa::json

namespace vexa::assistant::providers {

std::string ai_provider_name(const config::AiProvider& p) {
  // std::visit needs a call operator for every alternative, so a new provider kind does not
  // compile until it is named here.
  struct Name {
    std::string operator()(const config::OpenCodeProvider&) const { return "OpenCode"; }
    std::string operator()(const config::ClaudeProvider&) const { return "Claude Code"; }
    std::string operator()(const config::GeminiProvider&) const { return "Gemini CLI"; }
    std::string operator()(const config::CodexProvider&) const { return "OpenAI Codex"; }
    std::string operator()(const config::CustomProvider& c) const { return c.command; }
  };
  return std::visit(Name{}, p);
}

std::vector<ProviderModel> provider_models_from_listing(const nlohmann::json& entries,
                                                        const std::optional<ProviderCapabilities>& capabilities) {
  // Absent capabilities mean both true, unlike ProviderModel's own defaults of false.
  const ProviderCapabilities caps = capabilities.value_or(ProviderCapabilities{});
  std::vector<ProviderModel> out;
  if (!entries.is_array()) return out;
  for (const auto& e : entries) {
    if (!e.is_object()) continue;
    auto id = e.find("id");
    // Checked first because get_ref throws when the value is not a string.
    if (id == e.end() || !id->is_string()) continue;
    const auto& s = id->get_ref<const std::string&>();
    // Filled by position: id, display name, tools, images. Swapping the two flags would still
    // compile. Repeated ids are kept.
    out.push_back(ProviderModel{s, s, caps.supports_tools, caps.supports_images});
  }
  return out;
}

}  // namespace vexa::assistant::providers
