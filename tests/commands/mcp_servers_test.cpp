// The MCP server commands: secrets only in the credential store, views with hints,
// replaced secrets deleted only after the new record is saved, references removed on delete.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "mcp/client_map.hpp"
#include "platform/credential_store.hpp"
#include "commands/workspace_fixture.hpp"

namespace vexa::commands {
namespace mcp_servers_test {
namespace {

using json = nlohmann::json;

// Each test gets a fresh fixture. The helpers look at the server commands from two sides: `ok` and
// `err` send JSON text through `call`, while `secret` and `config_text` read the credential store
// and the config file directly, so a test can compare what a command answers with what was really
// stored.
struct McpCommands : ::testing::Test, testing::WorkspaceApp {
  json ok(const std::string& name, const json& body) {
    auto out = call(name, body.dump());
    EXPECT_TRUE(out.ok) << name << ": " << out.json;
    return json::parse(out.json);
  }
  // A failed command answers with a bare JSON string, not an object. Should the command succeed
  // with an object, the expectation is recorded first and `get` then throws, which ends the test.
  std::string err(const std::string& name, const json& body) {
    auto out = call(name, body.dump());
    EXPECT_FALSE(out.ok) << name;
    return json::parse(out.json).get<std::string>();
  }
  // A failed read and an absent entry both come back as nullopt.
  std::optional<std::string> secret(const std::string& account) {
    auto r = platform::read_mcp_secret(*state().credentials, account);
    return r ? *r : std::nullopt;
  }
  // The raw text is searched rather than parsed fields, so a secret is found wherever in the file
  // it might have landed.
  std::string config_text() {
    std::ifstream in(state().config->path());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(McpCommands, CreateStoresSecretsAndTheViewShowsOnlyHints) {
  // The env entries cover three cases: a secret with a value, a secret with none, and a plain
  // value that carries a reference to another server's credential.
  json req = {{"name", "Files"},
              {"enabled", true},
              {"transport",
               {{"type", "stdio"},
                {"command", "definitely-not-installed-vexa"},
                {"args", {"-y"}},
                {"env",
                 {{{"key", "TOKEN"}, {"value", "abcdefgh1234"}, {"secret", true}},
                  {{"key", "EMPTY"}, {"secret", true}},
                  {{"key", "MODE"}, {"value", "fast"}, {"secretRef", "mcp-server::other::env::X"}}}}}}};
  auto view = ok("create_mcp_server", {{"request", req}});
  std::string id = view["id"];
  // A command missing from PATH does not stop the creation: the server still gets its id and the
  // answer carries a warning.
  EXPECT_EQ(view["warning"],
            "`definitely-not-installed-vexa` was not found on PATH \u2014 the server may fail to start. "
            "Use the full path to the binary if it is installed.");
  json env = view["transport"]["env"];
  ASSERT_EQ(env.size(), 2u);  // the secret without a value is dropped
  // The hint is the end of the stored value, "1234" of "abcdefgh1234"; the value itself comes back
  // as null.
  EXPECT_EQ(env[0], json({{"key", "TOKEN"}, {"value", nullptr}, {"secret", true}, {"hint", "1234"}}));
  // MODE was sent without a `secret` flag, which counts as not secret, so its value is shown and
  // it needs no hint.
  EXPECT_EQ(env[1], json({{"key", "MODE"}, {"value", "fast"}, {"secret", false}, {"hint", nullptr}}));
  EXPECT_EQ(secret("mcp-server::" + id + "::env::TOKEN"), "abcdefgh1234");
  auto text = config_text();
  EXPECT_EQ(text.find("abcdefgh1234"), std::string::npos);
  EXPECT_EQ(text.find("mcp-server::other"), std::string::npos);  // a submitted reference is never taken over
  // The client table has an entry from creation on, before any session names the server.
  EXPECT_TRUE(state().mcp_clients->table.contains(id));
}

TEST_F(McpCommands, UpdateKeepsResubmittedSecretsAndDeletesDroppedOnesAfterSaving) {
  json transport = {{"type", "http"},
                    {"url", "https://example.com/mcp"},
                    {"headers",
                     {{{"key", "X-Api"}, {"value", "first-secret"}, {"secret", true}},
                      {{"key", "X-Old"}, {"value", "old-secret"}, {"secret", true}}}}};
  auto view = ok("create_mcp_server", {{"request",
                                        {{"name", "R"},
                                         {"enabled", true},
                                         {"transport", transport},
                                         {"auth", {{"type", "bearer_token"}, {"token", "  tok  "}}}}}});
  std::string id = view["id"];
  // An http transport has no command to look up on PATH, hence no warning.
  EXPECT_FALSE(view.contains("warning"));
  EXPECT_EQ(view["auth"], json({{"type", "bearer_token"}, {"has_secret", true}}));
  // The token was sent as "  tok  " and is trimmed before it is stored.
  EXPECT_EQ(secret("mcp-server::" + id + "::bearer"), "tok");

  // On an update, a secret without a value means "keep what is stored", so X-Api survives. X-Old
  // is left out altogether, which deletes it. The bearer auth in the next request omits its token
  // for the same reason and keeps "tok".
  json kept = {
      {"type", "http"}, {"url", "https://example.com/mcp"}, {"headers", {{{"key", "X-Api"}, {"secret", true}}}}};
  view = ok(
      "update_mcp_server",
      {{"request",
        {{"id", id}, {"name", "R2"}, {"enabled", false}, {"transport", kept}, {"auth", {{"type", "bearer_token"}}}}}});
  EXPECT_EQ(view["name"], "R2");
  EXPECT_EQ(secret("mcp-server::" + id + "::header::X-Api"), "first-secret");
  EXPECT_EQ(secret("mcp-server::" + id + "::header::X-Old"), std::nullopt);
  EXPECT_EQ(secret("mcp-server::" + id + "::bearer"), "tok");

  // Switching to OAuth deletes the bearer token; to none, the OAuth entries.
  view = ok("update_mcp_server",
            {{"request",
              {{"id", id},
               {"name", "R2"},
               {"enabled", true},
               {"transport", kept},
               {"auth", {{"type", "oauth"}, {"client_secret", " cs "}, {"scopes", {" a ", "", "a"}}}}}}});
  EXPECT_EQ(secret("mcp-server::" + id + "::bearer"), std::nullopt);
  EXPECT_EQ(secret("mcp-server::" + id + "::oauth-client-secret"), "cs");
  // Scopes are trimmed and blank ones dropped, but duplicates stay: " a ", "" and "a" become "a",
  // "a".
  EXPECT_EQ(view["auth"]["scopes"], json({"a", "a"}));
  EXPECT_EQ(view["auth"]["needs_login"], true);
  EXPECT_EQ(view["auth"]["client_secret_configured"], true);

  // Two spaces trim to an empty token, and the switch to OAuth has already deleted the stored one,
  // so there is nothing to keep and the update is refused.
  EXPECT_EQ(err("update_mcp_server", {{"request",
                                       {{"id", id},
                                        {"name", "R2"},
                                        {"enabled", true},
                                        {"transport", kept},
                                        {"auth", {{"type", "bearer_token"}, {"token", "  "}}}}}}),
            "Bearer token is required when enabling bearer_token auth");
  // A refused update must not touch the secrets of the auth still in force.
  EXPECT_EQ(secret("mcp-server::" + id + "::oauth-client-secret"), "cs");
  // Leaving `auth` out means no authentication, so the client secret goes too.
  ok("update_mcp_server", {{"request", {{"id", id}, {"name", "R2"}, {"enabled", true}, {"transport", kept}}}});
  EXPECT_EQ(secret("mcp-server::" + id + "::oauth-client-secret"), std::nullopt);
  EXPECT_EQ(err("disconnect_mcp_oauth", {{"id", id}}), "MCP server is not configured for OAuth: " + id);
}

TEST_F(McpCommands, AFailedSaveLeavesTheOldSecretsInPlace) {
  json transport = {{"type", "stdio"},
                    {"command", "/bin/true"},
                    {"env", {{{"key", "K"}, {"value", "old-value-1"}, {"secret", true}}}}};
  auto view = ok("create_mcp_server", {{"request", {{"name", "S"}, {"enabled", true}, {"transport", transport}}}});
  std::string id = view["id"];
  EXPECT_FALSE(view.contains("warning"));
  // The configuration can no longer be written: its folder is replaced by a file.
  auto home = state().config->path().parent_path();
  auto moved = home.string() + ".moved";
  // The folder must move away before the file is made, as both use the same path.
  std::filesystem::rename(home, moved);
  {
    std::ofstream(home.string()) << "x";
  }
  // The empty env drops K, so this update would delete its secret if the save went through.
  json dropped = {{"type", "stdio"}, {"command", "/bin/true"}, {"env", json::array()}};
  auto update_error =
      err("update_mcp_server", {{"request", {{"id", id}, {"name", "S"}, {"enabled", true}, {"transport", dropped}}}});
  auto delete_error = err("delete_mcp_server", {{"id", id}});
  // The save's own error: the page puts its command's context before it, once.
  for (const std::string& error : {update_error, delete_error})
    EXPECT_TRUE(error.starts_with("Failed to create temp config file: ")) << error;
  // Either command would have removed K on success, so this one check after both covers the update
  // and the delete.
  EXPECT_EQ(secret("mcp-server::" + id + "::env::K"), "old-value-1");
  // The file has to go first: a directory cannot be renamed onto a regular file.
  std::filesystem::remove(home);
  std::filesystem::rename(moved, home);
}

TEST_F(McpCommands, DeleteRemovesTheServerItsSecretsAndTheAgentsReferences) {
  std::string ws = create();
  json transport = {
      {"type", "stdio"}, {"command", "/bin/true"}, {"env", {{{"key", "K"}, {"value", "value-123"}, {"secret", true}}}}};
  std::string id =
      ok("create_mcp_server", {{"request", {{"name", "S"}, {"enabled", true}, {"transport", transport}}}})["id"];
  auto saved = config::edit_workspace_config(root_of(ws), [&](config::WorkspaceConfig& c) -> Status {
    config::WorkspaceAgent a;
    a.id = "agent-1";
    a.name = "A";
    // The server is listed twice with another in between, so the removal has to take out every
    // match, not just the first, and leave "other" in place.
    a.selected_mcp_servers = {{id, false}, {"other", false}, {id, true}};
    c.agents.push_back(a);
    return {};
  });
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(ok("delete_mcp_server", {{"id", id}}).is_null());
  auto agents = config_of(ws).agents;
  auto agent = std::find_if(agents.begin(), agents.end(), [](const auto& a) { return a.id == "agent-1"; });
  ASSERT_NE(agent, agents.end());
  ASSERT_EQ(agent->selected_mcp_servers.size(), 1u);
  EXPECT_EQ(agent->selected_mcp_servers[0].id, "other");
  EXPECT_EQ(secret("mcp-server::" + id + "::env::K"), std::nullopt);
  EXPECT_FALSE(state().mcp_clients->table.contains(id));
  // A second delete is an error, while reading a server that is gone succeeds with null.
  EXPECT_EQ(err("delete_mcp_server", {{"id", id}}), "MCP server not found: " + id);
  EXPECT_TRUE(ok("get_mcp_server", {{"id", id}}).is_null());
}

TEST_F(McpCommands, TheCatalogListsTenHostedServers) {
  auto catalog = ok("get_mcp_server_catalog", json::object());
  ASSERT_EQ(catalog.size(), 10u);
  EXPECT_EQ(catalog[0]["id"], "linear");
  EXPECT_EQ(catalog[9]["id"], "netlify");
  for (const auto& e : catalog) {
    EXPECT_EQ(e["logoAsset"], "mcp-catalog/" + e["id"].get<std::string>() + ".svg");
    EXPECT_EQ(e["suggestedScopes"], json::array());
    EXPECT_TRUE(e["notes"].is_string());
    // `rfind` with position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(e["endpointUrl"].get<std::string>().rfind("https://", 0), 0u);
  }
}

}  // namespace
}  // namespace mcp_servers_test
}  // namespace vexa::commands
