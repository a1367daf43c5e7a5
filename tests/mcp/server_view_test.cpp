/*
 * Checks that server configurations turn into views that say whether secrets exist without giving
 * them away, and that the list and get commands return such views as JSON. A configuration holds
 * references, and the credential store holds the secrets under them, so the tests fill an
 * in-memory store first and then build the view. Connection state is derived from the store at
 * each build, so changing the stored text changes the next view of an unchanged configuration. The
 * command test goes through a whole test app and compares the JSON it answers with.
 */
#include <gtest/gtest.h>

#include "mcp/server_view.hpp"
#include "platform/credential_store.hpp"
#include "support/test_app.hpp"

namespace vexa::mcp {
namespace server_view_test {
namespace {

// Fills the fields these tests don't vary, so a case differs just in id, transport and auth. Both
// timestamps are the same fixed text, which keeps the result independent of the clock.
McpServerConfig server(std::string id, McpServerTransport t, McpServerAuth a) {
  McpServerConfig c;
  c.id = std::move(id);
  c.name = "S";
  c.transport = std::move(t);
  c.auth = std::move(a);
  c.created_at = "2026-01-01T00:00:00+00:00";
  c.updated_at = c.created_at;
  return c;
}

TEST(McpServerView, SecretsBecomeFlagsAndHints) {
  auto store = platform::memory_store();
  // The hint needs a long enough secret. Eight characters, "abcd1234", give the last four, "1234";
  // the seven of "abc1234" below give no hint, because four shown characters would be more than
  // half of it.
  ASSERT_TRUE(platform::store_mcp_secret(*store, "mcp-server::a::env::K8", "abcd1234"));
  ASSERT_TRUE(platform::store_mcp_secret(*store, "mcp-server::a::env::K7", "abc1234"));
  // Three spaces are stored successfully, yet the bearer view further down reports has_secret as
  // false: a blank secret counts as none.
  ASSERT_TRUE(platform::store_mcp_secret(*store, "mcp-server::b::bearer", "   "));
  // Eight characters, but blank: no hint either.
  ASSERT_TRUE(platform::store_mcp_secret(*store, "mcp-server::a::env::BLANK", " \t      "));
  // The order matters, as the checks below go by index. PLAIN carries a reference to a real stored
  // secret but is marked as not secret, so its own value is shown and the reference yields no
  // hint. NOREF is marked secret but has nothing to look up, so it must come out without a hint
  // instead of failing.
  StdioTransport stdio{
      "npx",
      {"-y", "srv"},
      {McpEnvVar{"K8", std::nullopt, "mcp-server::a::env::K8", true},
       McpEnvVar{"K7", std::nullopt, "mcp-server::a::env::K7", true},
       McpEnvVar{"PLAIN", "v", "mcp-server::a::env::K8", false}, McpEnvVar{"NOREF", std::nullopt, std::nullopt, true},
       McpEnvVar{"BLANK", std::nullopt, "mcp-server::a::env::BLANK", true}}};
  auto v = build_mcp_server_view(*store, server("a", stdio, NoAuth{}));
  const auto& env = std::get<StdioTransportView>(v.transport).env;
  ASSERT_EQ(env.size(), 5u);
  EXPECT_EQ(env[0].hint, "1234");
  EXPECT_FALSE(env[0].value);
  EXPECT_FALSE(env[1].hint);
  EXPECT_EQ(env[2].value, "v");
  EXPECT_FALSE(env[2].hint);
  EXPECT_FALSE(env[3].hint);
  EXPECT_FALSE(env[4].hint);
  // Searches the whole serialised view, so the secret would be found in whichever member it leaked
  // through. The hint "1234" may appear; the full "abcd1234" may not.
  auto text = json::to_compact(v);
  EXPECT_EQ(text.find("abcd1234"), std::string::npos);

  auto bearer = build_mcp_server_view(
      *store, server("b", HttpTransport{"https://x", {}}, BearerTokenAuth{"mcp-server::b::bearer"}));
  EXPECT_FALSE(std::get<BearerTokenAuthStatus>(bearer.auth).has_secret);

  OAuthAuth oauth{"mcp-server::c::oauth-credentials", std::nullopt, std::string(""), std::nullopt, {"read"}};
  // Nothing is stored under this reference yet, so the first view asks for a login. The same
  // configuration is viewed twice more below, with just the stored text changed.
  auto before = build_mcp_server_view(*store, server("c", HttpTransport{"https://x", {}}, oauth));
  const auto& a = std::get<OAuthAuthStatus>(before.auth);
  EXPECT_FALSE(a.connected);
  EXPECT_TRUE(a.needs_login);
  EXPECT_TRUE(a.client_id_configured);
  ASSERT_TRUE(
      platform::store_mcp_secret(*store, "mcp-server::c::oauth-credentials",
                                 R"({"client_id":"x","token_response":{"access_token":"t","token_type":"Bearer"}})"));
  EXPECT_TRUE(
      std::get<OAuthAuthStatus>(build_mcp_server_view(*store, server("c", HttpTransport{"https://x", {}}, oauth)).auth)
          .connected);
  // Storing again under the same reference replaces the good record. Text that doesn't parse as
  // JSON must bring the view back to needs_login, not make building it fail.
  ASSERT_TRUE(platform::store_mcp_secret(*store, "mcp-server::c::oauth-credentials", "{not json"));
  EXPECT_TRUE(
      std::get<OAuthAuthStatus>(build_mcp_server_view(*store, server("c", HttpTransport{"https://x", {}}, oauth)).auth)
          .needs_login);
}

// Stored credentials count as a sign-in only where the client, connecting, would use them.
TEST(McpServerView, ConnectedOnlyWithCredentialsTheClientSignsInWith) {
  // The stored text is the raw credential record, and the description is printed when a case
  // fails. Together the cases require a client id and a textual access_token; token_type may be
  // missing, but granted_scopes, if present, must be a list.
  const struct {
    const char* what;
    const char* stored;
    bool connected;
  } cases[] = {
      {"a whole sign-in", R"({"client_id":"x","token_response":{"access_token":"t","token_type":"Bearer"}})", true},
      {"its scopes and time besides",
       R"({"client_id":"x","token_response":{"access_token":"t"},"granted_scopes":["read"],"token_received_at":1})",
       true},
      {"no client id", R"({"token_response":{"access_token":"t","token_type":"Bearer"}})", false},
      {"a token response without its token", R"({"client_id":"x","token_response":{"token_type":"Bearer"}})", false},
      {"a token that is no text", R"({"client_id":"x","token_response":{"access_token":7}})", false},
      {"scopes that are no list", R"({"client_id":"x","token_response":{"access_token":"t"},"granted_scopes":"read"})",
       false},
      {"a registration without a sign-in yet", R"({"client_id":"x"})", false},
      {"no record", "[]", false},
  };
  OAuthAuth oauth{"mcp-server::c::oauth-credentials", std::nullopt, std::nullopt, std::nullopt, {}};
  for (const auto& c : cases) {
    // A fresh store for each case keeps an earlier complete sign-in from making a later broken
    // record look connected.
    auto store = platform::memory_store();
    ASSERT_TRUE(platform::store_mcp_secret(*store, oauth.credential_ref, c.stored));
    auto view = build_mcp_server_view(*store, server("c", HttpTransport{"https://x", {}}, oauth));
    const auto& a = std::get<OAuthAuthStatus>(view.auth);
    EXPECT_EQ(a.connected, c.connected) << c.what;
    // The two flags are opposites for these records: a record that can't be used must lead to a
    // login prompt, not to a state with neither flag set.
    EXPECT_EQ(a.needs_login, !c.connected) << c.what;
  }
}

TEST(McpServerCommands, ListAndGet) {
  testing::TestApp app;
  // These compare raw JSON text: no servers is an empty array, and an unknown id is null, not an
  // error.
  EXPECT_EQ(app.call("get_mcp_servers").json, "[]");
  EXPECT_EQ(app.call("get_mcp_server", R"({"id":"none"})").json, "null");
  // Adds the server straight through the configuration, so the test covers the two reading
  // commands without relying on one that writes.
  ASSERT_TRUE(
      app.state().config->add_mcp_server_config(server("s1", HttpTransport{"https://mcp.example", {}}, NoAuth{})));
  auto list = nlohmann::json::parse(app.call("get_mcp_servers").json);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["transport"]["type"], "http");
  EXPECT_EQ(list[0]["auth"]["type"], "none");
  // A missing warning is left out altogether, not written as null, so the check is for the key
  // itself.
  EXPECT_FALSE(list[0].contains("warning"));
  EXPECT_EQ(nlohmann::json::parse(app.call("get_mcp_server", R"({"id":"s1"})").json)["id"], "s1");
}

}  // namespace
}  // namespace server_view_test
}  // namespace vexa::mcp
