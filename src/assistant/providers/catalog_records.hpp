#pragma once
// How the native side describes model providers to the UI beside the configured
// connections: protocol kinds, the built-in catalog, model lists, CLI agent detection.
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "assistant/providers/connection.hpp"
#include "config/app_config.hpp"
#include "json/codec.hpp"

namespace vexa::assistant::providers {

enum class ProtocolFamily { OpenAiCompatible, Anthropic, Custom };

struct ProviderDescriptor {
  std::string id;  // protocol id
  std::string display_name;
  ProtocolFamily protocol_family = ProtocolFamily::Custom;
  std::vector<AuthMode> supported_auth_modes;
  bool configurable_base_url = false;
  bool is_cli_backed = false;
};

enum class ProviderCategory { Hosted, SelfHosted, Cli, Custom };

// Written externally tagged: "standard", "none", or {"open_ai_compatible":{"url":...}}.
struct StandardModelsEndpoint {};
struct NoModelsEndpoint {};
struct OpenAiCompatibleModelsEndpoint {
  std::string url;
};
using ModelsEndpointStyle = std::variant<StandardModelsEndpoint, NoModelsEndpoint, OpenAiCompatibleModelsEndpoint>;

struct ProviderCapabilities {
  bool supports_tools = true;
  bool supports_images = true;
};

struct ProviderModel {
  std::string id;
  std::string display_name;
  bool supports_tools = false;
  bool supports_images = false;
};

struct ProviderCatalogEntry {
  std::string id;
  std::string display_name;
  std::string description;
  ProviderCategory category = ProviderCategory::Hosted;
  std::string protocol_id;
  std::optional<std::string> default_base_url;
  bool base_url_locked = false;
  bool requires_api_key = false;
  std::string logo_asset;
  std::vector<ProviderModel> curated_models;
  std::optional<std::string> docs_url;
  std::vector<std::pair<std::string, std::string>> extra_headers;  // name, value
  ModelsEndpointStyle models_endpoint_style;
  std::optional<ProviderCapabilities> capabilities;  // JSON null when absent
};

struct AiProviderDetection {
  config::AiProvider provider;
  std::string name;
  std::string command;
  std::optional<std::string> version;
  bool available = false;
  std::optional<std::string> error;
};

struct ModelOption {
  std::string id;
  std::string name;
  std::string description;
  bool recommended = false;
};

struct AiProviderStatus {
  std::optional<config::AiProvider> provider;  // null when none is set
  std::optional<std::string> name;             // left out when none is set
  bool is_configured = false;
};

// The name shown for a configured CLI agent kind: "OpenCode", "Claude Code", "Gemini CLI",
// "OpenAI Codex", or a custom provider's command.
std::string ai_provider_name(const config::AiProvider& p);

// The models of a models-endpoint listing (its array of entries): each entry whose "id" is
// a string gives a model named after it, with the provider's capabilities (both true when
// the provider has none); other entries are skipped; the listing's order is kept.
std::vector<ProviderModel> provider_models_from_listing(const nlohmann::json& entries,
                                                        const std::optional<ProviderCapabilities>& capabilities);

}  // namespace vexa::assistant::providers

namespace vexa::json {

namespace ap = vexa::assistant::providers;

template <>
inline constexpr auto describe<ap::ProtocolFamily> =
    enumeration<ap::ProtocolFamily>("ProtocolFamily", {"open_ai_compatible", "anthropic", "custom"});
template <>
inline constexpr auto describe<ap::ProviderCategory> =
    enumeration<ap::ProviderCategory>("ProviderCategory", {"hosted", "self_hosted", "cli", "custom"});

template <>
inline constexpr auto describe<ap::ProviderDescriptor> =
    record<ap::ProviderDescriptor>("ProviderDescriptor", req("id", &ap::ProviderDescriptor::id),
                                   req("displayName", &ap::ProviderDescriptor::display_name),
                                   req("protocolFamily", &ap::ProviderDescriptor::protocol_family),
                                   req("supportedAuthModes", &ap::ProviderDescriptor::supported_auth_modes),
                                   req("configurableBaseUrl", &ap::ProviderDescriptor::configurable_base_url),
                                   req("isCliBacked", &ap::ProviderDescriptor::is_cli_backed));

// External tagging is a form the tables do not have; no one reads it back.
template <>
struct Codec<ap::ModelsEndpointStyle> {
  static void write(Writer& w, const ap::ModelsEndpointStyle& v);
};

template <>
inline constexpr auto describe<ap::ProviderCapabilities> = record<ap::ProviderCapabilities>(
    "ProviderCapabilities", req("supportsTools", &ap::ProviderCapabilities::supports_tools),
    req("supportsImages", &ap::ProviderCapabilities::supports_images));

template <>
inline constexpr auto describe<ap::ProviderModel> = record<ap::ProviderModel>(
    "ProviderModel", req("id", &ap::ProviderModel::id), req("displayName", &ap::ProviderModel::display_name),
    req("supportsTools", &ap::ProviderModel::supports_tools),
    req("supportsImages", &ap::ProviderModel::supports_images));

template <>
inline constexpr auto describe<ap::ProviderCatalogEntry> = record<ap::ProviderCatalogEntry>(
    "ProviderCatalogEntry", req("id", &ap::ProviderCatalogEntry::id),
    req("displayName", &ap::ProviderCatalogEntry::display_name),
    req("description", &ap::ProviderCatalogEntry::description), req("category", &ap::ProviderCatalogEntry::category),
    req("protocolId", &ap::ProviderCatalogEntry::protocol_id),
    opt("defaultBaseUrl", &ap::ProviderCatalogEntry::default_base_url),
    req("baseUrlLocked", &ap::ProviderCatalogEntry::base_url_locked),
    req("requiresApiKey", &ap::ProviderCatalogEntry::requires_api_key),
    req("logoAsset", &ap::ProviderCatalogEntry::logo_asset),
    req("curatedModels", &ap::ProviderCatalogEntry::curated_models),
    opt("docsUrl", &ap::ProviderCatalogEntry::docs_url), req("extraHeaders", &ap::ProviderCatalogEntry::extra_headers),
    req("modelsEndpointStyle", &ap::ProviderCatalogEntry::models_endpoint_style),
    opt("capabilities", &ap::ProviderCatalogEntry::capabilities));

template <>
inline constexpr auto describe<ap::AiProviderDetection> = record<ap::AiProviderDetection>(
    "AiProviderDetection", req("provider", &ap::AiProviderDetection::provider),
    req("name", &ap::AiProviderDetection::name), req("command", &ap::AiProviderDetection::command),
    opt("version", &ap::AiProviderDetection::version).skip_none(),
    req("available", &ap::AiProviderDetection::available), opt("error", &ap::AiProviderDetection::error).skip_none());

template <>
inline constexpr auto describe<ap::ModelOption> = record<ap::ModelOption>(
    "ModelOption", req("id", &ap::ModelOption::id), req("name", &ap::ModelOption::name),
    req("description", &ap::ModelOption::description), req("recommended", &ap::ModelOption::recommended));

template <>
inline constexpr auto describe<ap::AiProviderStatus> = record<ap::AiProviderStatus>(
    "AiProviderStatus", opt("provider", &ap::AiProviderStatus::provider),
    opt("name", &ap::AiProviderStatus::name).skip_none(), req("is_configured", &ap::AiProviderStatus::is_configured));

}  // namespace vexa::json
