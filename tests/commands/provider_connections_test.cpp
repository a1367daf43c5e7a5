// The provider connection commands through the dispatcher: keys kept in the credential
// store and out of config.json, the checks and texts of each command, and the key and
// configuration kept consistent when one of the two writes fails.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "assistant/providers/provider_support.hpp"
#include "config/workspace_file.hpp"
#include "support/test_app.hpp"
#include "util/uuid.hpp"

namespace vexa::commands {
namespace provider_connections_test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace ap = assistant::providers;

// The in-memory store, with failure switches, a list of live accounts and a hook run
// before each write.
class WatchedStore final : public platform::CredentialStore {
 public:
  bool fail_read = false;
  bool fail_write = false;
  bool fail_remove = false;
  std::function<void()> before_write;

  Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override {
    if (fail_read) return fail(ErrorKind::Other, "the keyring is locked");
    return inner_->read(service, account);
  }
  Status write(std::string_view service, std::string_view account, std::string_view secret) override {
    if (before_write) std::exchange(before_write, nullptr)();
    if (fail_write) return fail(ErrorKind::Other, "the keyring is locked");
    std::lock_guard l(mutex_);
    live_.insert(std::string(account));
    return inner_->write(service, account, secret);
  }
  Status remove(std::string_view service, std::string_view account) override {
    if (fail_remove) return fail(ErrorKind::Other, "the keyring is locked");
    std::lock_guard l(mutex_);
    live_.erase(std::string(account));
    return inner_->remove(service, account);
  }
  std::set<std::string> live() {
    std::lock_guard l(mutex_);
    return live_;
  }
  std::optional<std::string> key(std::string_view account) {
    auto v = inner_->read(platform::kProviderSecretService, account);
    return v ? *v : std::nullopt;
  }

 private:
  std::shared_ptr<platform::CredentialStore> inner_ = platform::memory_store();
  std::mutex mutex_;
  std::set<std::string> live_;
};

class ProviderCommands : public vexa::testing::ModelServerSuite {
 protected:
  void SetUp() override {
    ModelServerSuite::SetUp();
    app_.state().credentials = store_;
  }

  // The result JSON, or "error:<text>".
  std::string call(const std::string& name, const json& args = json::object()) {
    auto out = app_.call(name, args.dump());
    if (out.ok) return out.json;
    return "error:" + json::parse(out.json).get<std::string>();
  }
  json ok(const std::string& name, const json& args = json::object()) {
    auto text = call(name, args);
    EXPECT_THAT(text, Not(StartsWith("error:"))) << name << " " << args.dump();
    return text.starts_with("error:") ? json() : json::parse(text);
  }

  json create(json request) { return ok("provider_connection_create", {{"request", std::move(request)}}); }
  json openai_connection(const std::string& key = "sk-live-abcdef123456") {
    return create({{"name", "Local"},
                   {"protocolId", "openai"},
                   {"providerId", "custom-openai"},
                   {"modelId", "stand-in-model"},
                   {"apiKey", key},
                   {"baseUrl", server().url("/v1")}});
  }

  std::string config_text() {
    std::ifstream in(app_.state().config->path());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The next configuration write fails: its temporary file cannot be created.
  void break_config_writes() { std::filesystem::create_directory(app_.state().config->path().string() + ".tmp"); }
  void repair_config_writes() { std::filesystem::remove(app_.state().config->path().string() + ".tmp"); }

  vexa::testing::TestApp app_;
  std::shared_ptr<WatchedStore> store_ = std::make_shared<WatchedStore>();
};

TEST_F(ProviderCommands, CreateKeepsTheKeyInTheStoreOnly) {
  auto c = create({{"name", "  My server "},
                   {"protocolId", "openai"},
                   {"modelId", " gpt-x "},
                   {"apiKey", "  sk-live-abcdef123456 "},
                   {"baseUrl", "   "},
                   {"accountLabel", " me "}});
  const std::string id = c["id"];
  EXPECT_EQ(parse_uuid(id), id);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(c["secretRef"], "provider-connection::" + id);
  EXPECT_EQ(c["name"], "My server");
  EXPECT_EQ(c["providerId"], "openai");
  EXPECT_EQ(c["authMode"], "developer_api_key");
  EXPECT_EQ(c["modelId"], "gpt-x");
  EXPECT_EQ(c["accountLabel"], "me");
  EXPECT_FALSE(c.contains("baseUrl"));
  EXPECT_EQ(c["enabled"], true);
  EXPECT_EQ(c["createdAt"], c["updatedAt"]);

  EXPECT_EQ(store_->key("provider-connection::" + id), "sk-live-abcdef123456");
  EXPECT_THAT(config_text(), Not(HasSubstr("sk-live")));
  EXPECT_THAT(config_text(), HasSubstr(id));

  EXPECT_EQ(ok("provider_connection_list"), json::array({c}));
  EXPECT_EQ(ok("provider_connection_get", {{"id", id}}), c);
  EXPECT_EQ(call("provider_connection_get", {{"id", "nope"}}), "null");
  EXPECT_EQ(call("provider_connection_get", {{"id", " " + id}}), "null");
}

TEST_F(ProviderCommands, CreateChecksProtocolModeAndKey) {
  struct Case {
    json request;
    std::string expected;  // an error text, or "ok"
  };
  const json base = {{"name", "n"}, {"modelId", "m"}};
  auto with = [&](json extra) {
    json r = base;
    r.update(extra);
    return r;
  };
  const Case cases[] = {
      {with({{"protocolId", "gemini"}, {"apiKey", "k"}}), "Unsupported provider: gemini"},
      {with({{"protocolId", " openai"}, {"apiKey", "k"}}), "Unsupported provider:  openai"},
      {with({{"protocolId", "claude-code"}}), "Provider 'claude-code' does not support the requested auth mode"},
      {with({{"protocolId", "openai"}, {"authMode", "subscription_api_key"}, {"apiKey", "k"}}),
       "Provider 'openai' does not support the requested auth mode"},
      {with({{"protocolId", "openai"}}), "API key is required for this provider"},
      {with({{"protocolId", "openai"}, {"apiKey", "   "}}), "API key is required for this provider"},
      {with({{"protocolId", "openai"}, {"providerId", "no-such-entry"}}), "API key is required for this provider"},
      {with({{"protocolId", "openai"}, {"providerId", "ollama"}}), "ok"},
      {with({{"protocolId", "claude-code"}, {"authMode", "subscription_login"}, {"apiKey", "ignored-key"}}), "ok"},
  };
  for (const auto& c : cases) {
    auto text = call("provider_connection_create", {{"request", c.request}});
    if (c.expected == "ok") EXPECT_THAT(text, Not(StartsWith("error:"))) << c.request.dump();
    else EXPECT_EQ(text, "error:" + c.expected) << c.request.dump();
  }
  // Only the two successful creates exist, and neither stored a key.
  EXPECT_EQ(ok("provider_connection_list").size(), 2u);
  EXPECT_TRUE(store_->live().empty());
  auto cli = ok("provider_connection_list")[1];
  EXPECT_EQ(cli["secretRef"], "provider-connection::" + cli["id"].get<std::string>());
  EXPECT_EQ(call("provider_connection_create", {}),
            "error:invalid args `request` for command `provider_connection_create`: command provider_connection_create "
            "missing required key request");
}

TEST_F(ProviderCommands, CreateLeavesNothingBehindWhenAWriteFails) {
  store_->fail_write = true;
  EXPECT_EQ(call("provider_connection_create",
                 {{"request", {{"name", "n"}, {"protocolId", "openai"}, {"modelId", "m"}, {"apiKey", "sk-1"}}}}),
            "error:Failed to store provider credential: the keyring is locked");
  EXPECT_EQ(ok("provider_connection_list"), json::array());

  store_->fail_write = false;
  break_config_writes();
  auto text = call("provider_connection_create",
                   {{"request", {{"name", "n"}, {"protocolId", "openai"}, {"modelId", "m"}, {"apiKey", "sk-1"}}}});
  EXPECT_THAT(text, StartsWith("error:Failed to create provider connection: "));
  // The key that was stored for it is taken back out.
  EXPECT_TRUE(store_->live().empty());
  EXPECT_EQ(ok("provider_connection_list"), json::array());
}

TEST_F(ProviderCommands, UpdateKeepsIdentityAndKey) {
  auto c = openai_connection();
  const std::string id = c["id"];
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  auto u = ok(
      "provider_connection_update",
      {{"request",
        {{"id", id}, {"name", " renamed "}, {"protocolId", "anthropic"}, {"modelId", "claude"}, {"enabled", false}}}});
  EXPECT_EQ(u["id"], id);
  EXPECT_EQ(u["secretRef"], c["secretRef"]);
  EXPECT_EQ(u["createdAt"], c["createdAt"]);
  EXPECT_GT(u["updatedAt"].get<std::int64_t>(), c["updatedAt"].get<std::int64_t>());
  EXPECT_EQ(u["name"], "renamed");
  EXPECT_EQ(u["providerId"], "custom-openai");  // the stored one, none was given
  EXPECT_EQ(u["enabled"], false);
  EXPECT_FALSE(u.contains("baseUrl"));  // an update without it clears it
  EXPECT_EQ(store_->key(c["secretRef"].get<std::string>()), "sk-live-abcdef123456");
  EXPECT_EQ(ok("provider_connection_get", {{"id", id}}), u);

  ok("provider_connection_update", {{"request",
                                     {{"id", id},
                                      {"name", "n"},
                                      {"protocolId", "openai"},
                                      {"modelId", "m"},
                                      {"enabled", true},
                                      {"apiKey", " sk-new-1 "}}}});
  EXPECT_EQ(store_->key(c["secretRef"].get<std::string>()), "sk-new-1");

  EXPECT_EQ(call("provider_connection_update", {{"request",
                                                 {{"id", id},
                                                  {"name", "n"},
                                                  {"protocolId", "openai"},
                                                  {"modelId", "m"},
                                                  {"enabled", true},
                                                  {"authMode", "subscription_login"}}}}),
            "error:Provider 'openai' does not support the requested auth mode");
  EXPECT_EQ(call("provider_connection_update",
                 {{"request",
                   {{"id", "ghost"}, {"name", "n"}, {"protocolId", "openai"}, {"modelId", "m"}, {"enabled", true}}}}),
            "error:Provider connection not found: ghost");
}

TEST_F(ProviderCommands, UpdateOfAConnectionDeletedMeanwhileAnswersNotFound) {
  auto c = openai_connection();
  const std::string id = c["id"];
  // The connection goes while the update is storing its new key.
  store_->before_write = [&] { ASSERT_TRUE(app_.state().config->remove_provider_connection(id)); };
  EXPECT_EQ(call("provider_connection_update", {{"request",
                                                 {{"id", id},
                                                  {"name", "n"},
                                                  {"protocolId", "openai"},
                                                  {"modelId", "m"},
                                                  {"enabled", true},
                                                  {"apiKey", "sk-late"}}}}),
            "error:Provider connection not found: " + id);
  EXPECT_EQ(ok("provider_connection_list"), json::array());
  EXPECT_FALSE(store_->key(c["secretRef"].get<std::string>()));
}

TEST_F(ProviderCommands, UpdateRestoresTheOldKeyWhenTheConfigurationCannotBeWritten) {
  auto c = openai_connection("sk-old-key");
  break_config_writes();
  auto text = call("provider_connection_update", {{"request",
                                                   {{"id", c["id"]},
                                                    {"name", "n"},
                                                    {"protocolId", "openai"},
                                                    {"modelId", "m"},
                                                    {"enabled", true},
                                                    {"apiKey", "sk-new-key"}}}});
  EXPECT_THAT(text, StartsWith("error:Failed to update provider connection: "));
  EXPECT_EQ(store_->key(c["secretRef"].get<std::string>()), "sk-old-key");
  EXPECT_EQ(ok("provider_connection_get", {{"id", c["id"]}}), c);
}

TEST_F(ProviderCommands, DeleteChecksUsageAndKeepsKeyAndConfigurationTogether) {
  auto c = openai_connection();
  const std::string id = c["id"];
  const std::string ref = c["secretRef"];

  // Two agents in two workspaces list it (one of them twice); a third workspace only prefers it.
  auto add_workspace = [&](const std::string& ws, std::vector<std::vector<std::string>> agent_lists) {
    auto root = app_.dir() / ws;
    config::WorkspaceConfig cfg;
    cfg.id = ws;
    cfg.title = ws;
    cfg.preferred_provider_connection_id = id;
    for (std::size_t i = 0; i < agent_lists.size(); ++i) {
      config::WorkspaceAgent a;
      a.id = ws + "-agent-" + std::to_string(i);
      a.provider_connection_ids = agent_lists[i];
      cfg.agents.push_back(a);
    }
    ASSERT_FALSE(config::save_workspace_config(root, cfg));
    std::unique_lock lock(app_.state().workspace_registry->lock);
    upsert_workspace_entry(app_.state().workspace_registry->registry, root, cfg);
    rebuild_workspace_order(app_.state().workspace_registry->registry);
  };
  add_workspace("ws-a", {{id, "other", id}, {"other"}});
  add_workspace("ws-b", {{"x", id}});
  EXPECT_EQ(call("provider_connection_delete", {{"id", id}}),
            "error:Cannot delete provider connection while used by 2 agent(s)");
  EXPECT_EQ(store_->key(ref), "sk-live-abcdef123456");

  for (const char* ws : {"ws-a", "ws-b"}) {
    auto root = app_.dir() / ws;
    ASSERT_TRUE(config::edit_workspace_config(root, [](config::WorkspaceConfig& cfg) -> Status {
      cfg.agents.clear();
      return {};
    }));
  }
  EXPECT_EQ(call("provider_connection_delete", {{"id", "unknown"}}), "false");

  store_->fail_remove = true;
  EXPECT_EQ(call("provider_connection_delete", {{"id", id}}),
            "error:Failed to clear provider credential: the keyring is locked");
  EXPECT_EQ(ok("provider_connection_list").size(), 1u);
  store_->fail_remove = false;

  break_config_writes();
  EXPECT_THAT(call("provider_connection_delete", {{"id", id}}),
              StartsWith("error:Failed to delete provider connection: "));
  // The connection stays, and so does its key.
  EXPECT_EQ(ok("provider_connection_list").size(), 1u);
  EXPECT_EQ(store_->key(ref), "sk-live-abcdef123456");

  repair_config_writes();
  EXPECT_EQ(call("provider_connection_delete", {{"id", id}}), "true");
  EXPECT_FALSE(store_->key(ref));
  EXPECT_THAT(config_text(), Not(HasSubstr(id)));
  EXPECT_EQ(ok("provider_connection_list"), json::array());
}

TEST_F(ProviderCommands, ProbeUsesATemporaryKeyAndRemovesIt) {
  json probe = {{"protocolId", "openai"},
                {"providerId", "custom-openai"},
                {"baseUrl", server().url("/v1")},
                {"apiKey", " sk-probe-1234 "}};
  auto models = ok("provider_catalog_probe_models", {{"request", probe}});
  EXPECT_EQ(models.dump(),
            R"([{"displayName":"stand-in-model","id":"stand-in-model","supportsImages":true,"supportsTools":true}])");
  auto r = requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["headers"]["authorization"], "Bearer sk-probe-1234");
  EXPECT_TRUE(store_->live().empty());

  script({{"route", "models"}, {"status", 500}, {"body", "boom"}});
  EXPECT_EQ(call("provider_catalog_probe_models", {{"request", probe}}),
            "error:provider request failed: HTTP 500 Internal Server Error: boom");
  EXPECT_TRUE(store_->live().empty());

  store_->fail_write = true;
  EXPECT_EQ(call("provider_catalog_probe_models", {{"request", probe}}),
            "error:Failed to store probe credential: the keyring is locked");
  store_->fail_write = false;

  EXPECT_EQ(call("provider_catalog_probe_models", {{"request", {{"protocolId", "gemini"}}}}),
            "error:provider is not configured");
}

TEST_F(ProviderCommands, ProbeWithASavedConnectionSendsItsKeyOnlyToItsEndpoint) {
  auto c = openai_connection();
  ASSERT_TRUE(server().reset());
  ok("provider_catalog_probe_models",
     {{"request", {{"protocolId", "openai"}, {"connectionId", " " + c["id"].get<std::string>() + " "}}}});
  auto r = requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["path"], "/v1/models");
  EXPECT_EQ(r[0]["headers"]["authorization"], "Bearer sk-live-abcdef123456");

  // A changed base URL without a new key: the saved key stays home.
  ASSERT_TRUE(server().reset());
  ok("provider_catalog_probe_models",
     {{"request", {{"protocolId", "openai"}, {"connectionId", c["id"]}, {"baseUrl", server().url("/other/v1")}}}});
  r = requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["path"], "/other/v1/models");
  EXPECT_FALSE(r[0]["headers"].contains("authorization"));

  EXPECT_EQ(
      call("provider_catalog_probe_models", {{"request", {{"protocolId", "openai"}, {"connectionId", " ghost "}}}}),
      "error:Provider connection not found: ghost");
  // A blank connection id is none: the default endpoint would be asked, so give a base.
  ASSERT_TRUE(server().reset());
  ok("provider_catalog_probe_models", {{"request",
                                        {{"protocolId", "openai"},
                                         {"connectionId", "  "},
                                         {"providerId", "ollama"},
                                         {"baseUrl", server().url("/v1")}}}});
  EXPECT_FALSE(requests()[0]["headers"].contains("authorization"));
}

// A custom server without a Base URL has no address: the typed key goes nowhere, not to
// the vendor's own host, and nothing is stored for it.
TEST_F(ProviderCommands, ProbeWithoutABaseUrlOfACustomServerAsksForIt) {
  const std::string refused = "error:" + std::string(
                                             "Enter the Base URL of your server before loading its models: a "
                                             "custom connection has no address of its own.");
  const std::vector<json> requests_without_base = {
      {{"protocolId", "openai"}, {"providerId", "custom-openai"}, {"apiKey", "sk-typed-1234"}},
      {{"protocolId", "anthropic"}, {"providerId", "custom-anthropic"}, {"apiKey", "sk-ant-typed"}, {"baseUrl", "  "}},
      {{"protocolId", "openai"}, {"providerId", "my-own-server"}, {"apiKey", "sk-typed-1234"}},
  };
  for (const auto& r : requests_without_base) {
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(call("provider_catalog_probe_models", {{"request", r}}), refused);
    EXPECT_TRUE(store_->live().empty());
  }
  // A saved custom connection without one is refused the same way, its key kept home.
  auto saved = create({{"name", "mine"},
                       {"protocolId", "openai"},
                       {"providerId", "custom-openai"},
                       {"apiKey", "sk-live-abcdef123456"},
                       {"modelId", "m"}});
  EXPECT_EQ(
      call("provider_catalog_probe_models", {{"request", {{"protocolId", "openai"}, {"connectionId", saved["id"]}}}}),
      refused);
  EXPECT_TRUE(requests().empty());
}

// A Base URL where nothing answers says so and what to do, not only the HTTP library's words.
TEST_F(ProviderCommands, ProbeOfAnAddressWhereNothingListensSaysWhatToCheck) {
  // Bound but not listening: connections to it are refused, and no other test can take it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/v1";
  auto error = call("provider_catalog_probe_models",
                    {{"request", {{"protocolId", "openai"}, {"providerId", "custom-openai"}, {"baseUrl", base}}}});
  ::close(fd);
  EXPECT_THAT(error, StartsWith("error:Could not reach " + base +
                                ". Check the Base URL and that the server is running there, then load the models "
                                "again. (Details: "));
  EXPECT_TRUE(store_->live().empty());
}

TEST_F(ProviderCommands, FixedModelListsNeedNoCredentialOrProcess) {
  store_->fail_read = store_->fail_write = store_->fail_remove = true;
  EXPECT_EQ(
      ok("provider_catalog_probe_models", {{"request", {{"protocolId", "codex"}, {"connectionId", "unknown"}}}}).size(),
      4u);
  EXPECT_EQ(ok("provider_descriptor_models", {{"providerId", "codex"}}).size(), 4u);
  EXPECT_EQ(ok("provider_descriptor_models", {{"providerId", "claude-code"}}).size(), 3u);
  EXPECT_EQ(ok("provider_descriptor_models", {{"providerId", "opencode"}}).size(), 1u);
  for (const char* id : {"openai", "Codex"})
    EXPECT_EQ(call("provider_descriptor_models", {{"providerId", id}}),
              std::string("error:No static model list for provider '") + id + "'");

  auto cli = create({{"name", "cc"},
                     {"protocolId", "claude-code"},
                     {"authMode", "subscription_login"},
                     {"modelId", "sonnet"},
                     {"baseUrl", "/nonexistent/claude"}});
  EXPECT_EQ(ok("provider_connection_list_models", {{"id", cli["id"]}}).size(), 3u);
  EXPECT_EQ(call("provider_connection_secret_hint", {{"id", cli["id"]}}), "null");
}

TEST_F(ProviderCommands, ListModelsOfASavedConnection) {
  auto c = openai_connection();
  EXPECT_EQ(ok("provider_connection_list_models", {{"id", c["id"]}})[0]["id"], "stand-in-model");
  EXPECT_EQ(call("provider_connection_list_models", {{"id", "ghost"}}), "error:Provider connection not found: ghost");
  script({{"route", "models"}, {"status", 401}, {"body", "no"}});
  EXPECT_EQ(call("provider_connection_list_models", {{"id", c["id"]}}),
            "error:provider request failed: HTTP 401 Unauthorized: no");

  ap::ProviderConnection odd;
  odd.id = "odd";
  odd.protocol_id = "gemini";
  odd.provider_id = "gemini";
  odd.secret_ref = ap::provider_secret_ref("odd");
  ASSERT_TRUE(app_.state().config->add_provider_connection(odd));
  EXPECT_EQ(call("provider_connection_list_models", {{"id", "odd"}}), "error:provider is not configured");
}

TEST_F(ProviderCommands, SecretHintShowsTheLastFourCharacters) {
  struct Case {
    std::string key;
    std::string expected;
  };
  const Case cases[] = {
      {"sk-12345", "\"2345\""},
      {"sk-1234", "null"},
      {"sk-abcd\xC3\xA9\xC3\xA8\xE2\x82\xAC\xF0\x9F\x94\x91", "\"\xC3\xA9\xC3\xA8\xE2\x82\xAC\xF0\x9F\x94\x91\""},
  };
  for (const auto& c : cases) {
    auto conn = openai_connection(c.key);
    EXPECT_EQ(call("provider_connection_secret_hint", {{"id", conn["id"]}}), c.expected) << c.key;
  }
  auto conn = openai_connection();
  store_->fail_read = true;
  EXPECT_EQ(call("provider_connection_secret_hint", {{"id", conn["id"]}}), "null");
  EXPECT_EQ(call("provider_connection_secret_hint", {{"id", "ghost"}}), "null");
}

TEST_F(ProviderCommands, ProtocolsAndCatalog) {
  auto available = ok("provider_connection_list_available");
  ASSERT_EQ(available.size(), 5u);
  EXPECT_EQ(available[0]["id"], "openai");
  EXPECT_EQ(available[4]["id"], "opencode");
  auto catalog = ok("provider_catalog_list");
  ASSERT_EQ(catalog.size(), 13u);
  EXPECT_EQ(catalog[4]["extraHeaders"], json::parse(R"([["HTTP-Referer","https://vexa.app"],["X-Title","VEXA"]])"));
  EXPECT_EQ(catalog[6]["capabilities"], json::parse(R"({"supportsTools":true,"supportsImages":false})"));
}

TEST(ProviderCommandsSecretService, CreateAndDeleteWithTheRealStore) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    GTEST_SKIP() << "No D-Bus session: run under scripts/test.sh (dbus-run-session + gnome-keyring)";
  vexa::testing::TestApp app;
  app.state().credentials = platform::secret_service_store();
  auto out = app.call("provider_connection_create",
                      R"({"request":{"name":"k","protocolId":"openai","modelId":"m","apiKey":"sk-keyring-98765"}})");
  ASSERT_TRUE(out.ok) << out.json;
  auto c = json::parse(out.json);
  const std::string ref = c["secretRef"];
  auto stored = platform::read_provider_secret(*app.state().credentials, ref);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, "sk-keyring-98765");
  EXPECT_EQ(app.call("provider_connection_secret_hint", json{{"id", c["id"]}}.dump()).json, "\"8765\"");
  EXPECT_EQ(app.call("provider_connection_delete", json{{"id", c["id"]}}.dump()).json, "true");
  stored = platform::read_provider_secret(*app.state().credentials, ref);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_FALSE(*stored);
}

}  // namespace
}  // namespace provider_connections_test
}  // namespace vexa::commands
