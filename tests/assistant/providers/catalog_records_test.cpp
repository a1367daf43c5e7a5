#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "assistant/providers/catalog_records.hpp"

namespace vexa::assistant {
namespace catalog_records_test {
namespace {

using namespace providers;

TEST(ProviderCatalog, EntriesWriteNullsHeadersAndEndpointStyles) {
  ProviderCatalogEntry e;
  e.id = "local";
  e.display_name = "Local";
  e.description = "A server on this machine.";
  e.category = ProviderCategory::SelfHosted;
  e.protocol_id = "openai";
  e.logo_asset = "local.svg";
  e.models_endpoint_style = StandardModelsEndpoint{};
  e.capabilities = ProviderCapabilities{true, false};
  EXPECT_EQ(json::to_compact(e),
            R"({"id":"local","displayName":"Local","description":"A server on this machine.","category":"self_hosted",)"
            R"("protocolId":"openai","defaultBaseUrl":null,"baseUrlLocked":false,"requiresApiKey":false,)"
            R"("logoAsset":"local.svg","curatedModels":[],"docsUrl":null,"extraHeaders":[],)"
            R"("modelsEndpointStyle":"standard","capabilities":{"supportsTools":true,"supportsImages":false}})");
  e.extra_headers = {{"HTTP-Referer", "https://vexa.app"}, {"X-Title", "VEXA"}};
  e.models_endpoint_style = OpenAiCompatibleModelsEndpoint{"https://models.example/v1/models"};
  e.curated_models.push_back({"m", "M", true, true});
  auto text = json::to_compact(e);
  EXPECT_NE(text.find(R"("curatedModels":[{"id":"m","displayName":"M","supportsTools":true,"supportsImages":true}])"),
            std::string::npos);
  EXPECT_NE(text.find(R"("extraHeaders":[["HTTP-Referer","https://vexa.app"],["X-Title","VEXA"]],)"
                      R"("modelsEndpointStyle":{"open_ai_compatible":{"url":"https://models.example/v1/models"}})"),
            std::string::npos)
      << text;
  EXPECT_EQ(json::to_compact(ModelsEndpointStyle{NoModelsEndpoint{}}), R"("none")");
}

TEST(ProviderCatalog, DescriptorsDetectionsAndStatus) {
  ProviderDescriptor d{"claude-code", "Claude Code", ProtocolFamily::Custom, {AuthMode::SubscriptionLogin},
                       false,         true};
  EXPECT_EQ(json::to_compact(d), R"({"id":"claude-code","displayName":"Claude Code","protocolFamily":"custom",)"
                                 R"("supportedAuthModes":["subscription_login"],"configurableBaseUrl":false,)"
                                 R"("isCliBacked":true})");
  EXPECT_EQ(json::to_compact(ProtocolFamily::OpenAiCompatible), R"("open_ai_compatible")");

  AiProviderDetection found{config::CodexProvider{}, "OpenAI Codex", "codex", std::nullopt, false, std::nullopt};
  auto text = json::to_compact(found);
  EXPECT_EQ(text.find("version"), std::string::npos);
  EXPECT_EQ(text.find("error"), std::string::npos);
  EXPECT_NE(text.find(R"(,"name":"OpenAI Codex","command":"codex","available":false})"), std::string::npos) << text;

  EXPECT_EQ(json::to_compact(AiProviderStatus{}), R"({"provider":null,"is_configured":false})");
  config::AiProvider custom = config::CustomProvider{"my-agent", {"--fast"}, std::nullopt};
  AiProviderStatus set{custom, ai_provider_name(custom), true};
  EXPECT_EQ(json::to_compact(set), R"({"provider":{"type":"custom","command":"my-agent","args":["--fast"]},)"
                                   R"("name":"my-agent","is_configured":true})");
  EXPECT_EQ(ai_provider_name(config::GeminiProvider{}), "Gemini CLI");
  EXPECT_EQ(ai_provider_name(config::ClaudeProvider{"opus"}), "Claude Code");
  EXPECT_EQ(json::to_compact(ModelOption{"o", "O", "best", true}),
            R"({"id":"o","name":"O","description":"best","recommended":true})");
}

TEST(ProviderCatalog, ModelsFromAListing) {
  auto listing = nlohmann::json::parse(R"([{"id":"b"},{"name":"no id"},{"id":7},"x",{"id":"a","owned_by":"me"}])");
  auto models = provider_models_from_listing(listing, std::nullopt);
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].id, "b");
  EXPECT_EQ(models[0].display_name, "b");
  EXPECT_TRUE(models[0].supports_tools && models[0].supports_images);
  EXPECT_EQ(models[1].id, "a");
  auto limited = provider_models_from_listing(listing, ProviderCapabilities{false, true});
  EXPECT_FALSE(limited[0].supports_tools);
  EXPECT_TRUE(limited[0].supports_images);
  EXPECT_TRUE(provider_models_from_listing(nlohmann::json::array(), std::nullopt).empty());
}

}  // namespace
}  // namespace catalog_records_test
}  // namespace vexa::assistant
