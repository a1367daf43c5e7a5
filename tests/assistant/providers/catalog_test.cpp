#include "assistant/providers/catalog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "assistant/providers/cli.hpp"
#include "assistant/providers/cli_host.hpp"
#include "assistant/providers/models.hpp"
#include "assistant/providers/provider_support.hpp"
#include "assistant/providers/registry.hpp"

namespace vexa::assistant::providers {
namespace catalog_test {
namespace {

using ::testing::ElementsAre;
using vexa::testing::run_sync;

TEST(ProviderCatalog, ThirteenEntriesInOrder) {
  auto catalog = build_provider_catalog();
  std::vector<std::string> ids;
  for (const auto& e : catalog) {
    ids.push_back(e.id);
    EXPECT_EQ(e.logo_asset, "provider-catalog/" + e.id + ".svg");
    EXPECT_NE(e.category, ProviderCategory::Cli) << e.id;
    for (const auto& m : e.curated_models) {
      EXPECT_EQ(m.display_name, m.id);
      EXPECT_TRUE(m.supports_tools);
    }
  }
  EXPECT_THAT(ids, ElementsAre("openai", "deepseek", "perplexity", "zai", "openrouter", "anthropic", "minimax",
                               "litellm", "ollama", "lmstudio", "vllm", "custom-openai", "custom-anthropic"));
  EXPECT_EQ(catalog[6].protocol_id, "anthropic");
  EXPECT_TRUE(std::holds_alternative<OpenAiCompatibleModelsEndpoint>(catalog[6].models_endpoint_style));
  EXPECT_EQ(
      json::to_compact(catalog[11]),
      R"x({"id":"custom-openai","displayName":"Custom (OpenAI-compatible)","description":"Any OpenAI-compatible )x"
      R"(endpoint.","category":"custom","protocolId":"openai","defaultBaseUrl":null,"baseUrlLocked":false,)"
      R"("requiresApiKey":true,"logoAsset":"provider-catalog/custom-openai.svg","curatedModels":[],"docsUrl":null,)"
      R"("extraHeaders":[],"modelsEndpointStyle":"standard","capabilities":null})");
  EXPECT_EQ(json::to_compact(catalog[8].default_base_url), R"("http://localhost:11434/v1")");
  EXPECT_FALSE(catalog[8].requires_api_key);
}

TEST(ProviderCatalog, LookupIsExact) {
  EXPECT_EQ(find_catalog_provider("openai")->display_name, "OpenAI");
  for (const char* id : {"OpenAI", " openai", "", "claude-code"}) EXPECT_FALSE(find_catalog_provider(id)) << id;
}

TEST(ProviderCatalog, WhichConnectionsAcceptImages) {
  struct Case {
    std::string provider_id;
    std::string protocol_id;
    std::string model_id;
    bool expected;
  };
  const Case cases[] = {
      {"minimax", "anthropic", "MiniMax-M2", false},
      {"openai", "openai", "", true},
      {"unknown", "openai", "", true},
      {"unknown", "anthropic", "", true},
      {"unknown", "gemini", "", false},
      {"codex", "codex", "not-a-codex-model", true},
      {"opencode", "opencode", "anything", false},
      {"claude-code", "claude-code", " sonnet ", true},
  };
  for (const auto& c : cases) {
    ProviderConnection conn;
    conn.provider_id = c.provider_id;
    conn.protocol_id = c.protocol_id;
    conn.model_id = c.model_id;
    EXPECT_EQ(connection_supports_images(conn), c.expected) << c.provider_id << "/" << c.protocol_id;
  }
}

TEST(ProtocolRegistry, ResolvesOnlyTheFiveExactIds) {
  auto store = platform::memory_store();
  for (const char* id : {"openai", "anthropic", "claude-code", "codex", "opencode"}) {
    auto t = resolve_provider_transport(id, store);
    ASSERT_TRUE(t) << id;
    EXPECT_EQ((*t)->protocol_id(), id);
  }
  EXPECT_EQ((*resolve_provider_transport("openai", store))->protocol_family(), ProtocolFamily::OpenAiCompatible);
  EXPECT_EQ((*resolve_provider_transport("anthropic", store))->protocol_family(), ProtocolFamily::Anthropic);
  EXPECT_EQ((*resolve_provider_transport("codex", store))->protocol_family(), ProtocolFamily::Custom);
  for (const char* id : {"OpenAI", "openai ", "", "claude"}) {
    auto t = resolve_provider_transport(id, store);
    ASSERT_FALSE(t) << id;
    EXPECT_EQ(fmt_provider_error(t.error()), "provider is not configured");
    EXPECT_FALSE(is_cli_protocol(id));
  }
  for (const char* id : {"claude-code", "codex", "opencode"}) EXPECT_TRUE(is_cli_protocol(id));
  for (const char* id : {"openai", "anthropic"}) EXPECT_FALSE(is_cli_protocol(id));
  EXPECT_EQ(fmt_provider_error(ProviderError::request_failed("")), "provider request failed: ");
}

TEST(ProtocolRegistry, DescriptorsInOrder) {
  EXPECT_EQ(json::to_compact(list_protocol_descriptors()),
            R"([{"id":"openai","displayName":"OpenAI-Compatible","protocolFamily":"open_ai_compatible",)"
            R"("supportedAuthModes":["developer_api_key"],"configurableBaseUrl":true,"isCliBacked":false},)"
            R"({"id":"anthropic","displayName":"Anthropic-Compatible","protocolFamily":"anthropic",)"
            R"("supportedAuthModes":["developer_api_key"],"configurableBaseUrl":true,"isCliBacked":false},)"
            R"({"id":"claude-code","displayName":"Claude Code","protocolFamily":"custom",)"
            R"("supportedAuthModes":["subscription_login"],"configurableBaseUrl":true,"isCliBacked":true},)"
            R"({"id":"codex","displayName":"Codex CLI","protocolFamily":"custom",)"
            R"("supportedAuthModes":["subscription_login"],"configurableBaseUrl":true,"isCliBacked":true},)"
            R"({"id":"opencode","displayName":"OpenCode","protocolFamily":"custom",)"
            R"("supportedAuthModes":["subscription_login"],"configurableBaseUrl":true,"isCliBacked":true}])");
}

TEST(CliTransport, ListsFixedModelsAndStreamsNothing) {
  rt::Runtime runtime(1, 1);
  ProviderConnection c;
  auto codex = new_cli_transport(CliKind::Codex);
  auto models = run_sync(runtime, codex->list_models(c));
  ASSERT_TRUE(models);
  EXPECT_EQ(models->size(), 4u);
  EXPECT_EQ(cli_protocol_models("claude-code")->size(), 3u);
  EXPECT_EQ(json::to_compact(*cli_protocol_models("opencode")),
            R"([{"id":"default","displayName":"Default","supportsTools":true,"supportsImages":false}])");
  EXPECT_FALSE(cli_protocol_models("Codex"));

  auto opened = run_sync(runtime, codex->stream_chat(c, {}));
  ASSERT_FALSE(opened);
  EXPECT_EQ(fmt_provider_error(opened.error()), "provider transport is not implemented yet");
  ProviderChatRequest with_tool;
  with_tool.tools.push_back({"t", "", nlohmann::json::object()});
  auto summary = run_sync(runtime, codex->complete(c, with_tool, "/tmp"));
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().kind, ProviderError::Kind::NotImplemented);
}

class DedicatedModelsEndpoint : public vexa::testing::ModelServerSuite {};

TEST_F(DedicatedModelsEndpoint, ModelsTakeTheProviderCapabilities) {
  script({{"route", "models"}, {"body", {{"data", {{{"id", "a"}}, {{"name", "x"}}, {{"id", 3}}, {{"id", "d"}}}}}}});
  auto models = run_sync(runtime_, fetch_models_from_dedicated_endpoint(server().url("/v1/models"), "sk-dedicated",
                                                                        ProviderCapabilities{true, false}));
  ASSERT_TRUE(models) << models.error().message;
  EXPECT_EQ(json::to_compact(*models), R"([{"id":"a","displayName":"a","supportsTools":true,"supportsImages":false},)"
                                       R"({"id":"d","displayName":"d","supportsTools":true,"supportsImages":false}])");
  auto r = requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["headers"]["authorization"], "Bearer sk-dedicated");

  struct Case {
    nlohmann::json entry;
    std::string expected;
  };
  const Case cases[] = {
      {{{"body", nlohmann::json::object()}}, "ok:0"},
      {{{"body", "<html>"}}, "error decoding response body: "},
      {{{"status", 401}, {"body", "bad key sk-dedicated"}}, "HTTP 401 Unauthorized: bad key [redacted]"},
  };
  for (const auto& c : cases) {
    auto entry = c.entry;
    entry["route"] = "models";
    script(entry);
    auto got = run_sync(runtime_,
                        fetch_models_from_dedicated_endpoint(server().url("/v1/models"), "sk-dedicated", std::nullopt));
    EXPECT_THAT(got ? "ok:" + std::to_string(got->size()) : got.error().message, ::testing::StartsWith(c.expected));
  }
  ASSERT_TRUE(server().reset());
  models =
      run_sync(runtime_, fetch_models_from_dedicated_endpoint(server().url("/v1/models"), std::nullopt, std::nullopt));
  ASSERT_TRUE(models);
  EXPECT_TRUE(models->front().supports_images);
  EXPECT_FALSE(requests()[0]["headers"].contains("authorization"));
}

}  // namespace
}  // namespace catalog_test
}  // namespace vexa::assistant::providers
