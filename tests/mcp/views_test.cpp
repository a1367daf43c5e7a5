/*
 * Pins the exact JSON that the view types serialise to, including member names, member order and
 * how absent values appear. The tests fill plain structs and compare the compact text, so renaming
 * or reordering a member fails here even if the data is the same. Absent optionals are mostly
 * written as null, while a server's warning is omitted. Naming is mixed on the wire, with
 * createdAt beside has_secret, and readers of this JSON depend on both spellings.
 */
#include <gtest/gtest.h>

#include "mcp/views.hpp"

namespace vexa::mcp {
namespace views_test {
namespace {

TEST(McpViews, ServerViewWithoutWarningHasSevenMembers) {
  McpServerView v;
  v.id = "fs";
  v.name = "Files";
  v.enabled = true;
  // The three variables cover the combinations a reader must tell apart: a plain value, a plain
  // variable without a value, and a secret whose value stays null while its hint is shown.
  v.transport = StdioTransportView{"npx",
                                   {"-y", "server"},
                                   {{"HOME", "/h", false, std::nullopt},
                                    {"EMPTY", std::nullopt, false, std::nullopt},
                                    {"TOKEN", std::nullopt, true, "wxyz"}}};
  v.auth = NoAuthStatus{};
  v.created_at = "2026-01-01T00:00:00Z";
  v.updated_at = "2026-01-02T00:00:00Z";
  // Comparing the whole text also proves that no eighth member, such as a null warning, is
  // written.
  EXPECT_EQ(json::to_compact(v),
            R"({"id":"fs","name":"Files","enabled":true,"transport":{"type":"stdio","command":"npx",)"
            R"("args":["-y","server"],"env":[{"key":"HOME","value":"/h","secret":false,"hint":null},)"
            R"({"key":"EMPTY","value":null,"secret":false,"hint":null},)"
            R"({"key":"TOKEN","value":null,"secret":true,"hint":"wxyz"}]},"auth":{"type":"none"},)"
            R"("createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-02T00:00:00Z"})");
  // The same view is reused with another transport and auth, so both must switch their "type" tag
  // along with their members. An empty header list is still written, as [].
  v.warning = "Command not found on PATH";
  v.transport = HttpTransportView{"https://mcp.example/mcp", {}};
  v.auth = BearerTokenAuthStatus{false};
  auto text = json::to_compact(v);
  EXPECT_NE(text.find(R"("transport":{"type":"http","url":"https://mcp.example/mcp","headers":[]},)"
                      R"("auth":{"type":"bearer_token","has_secret":false},)"),
            std::string::npos);
  // The comma before and the closing brace after show that the warning comes last, behind the
  // seven fixed members.
  EXPECT_NE(text.find(R"(,"warning":"Command not found on PATH"})"), std::string::npos);
}

TEST(McpViews, OAuthStatusWritesEveryMember) {
  // Held as the variant type, not as OAuthAuthStatus, so the "type" tag is covered too. A default
  // status already says needs_login, so code that fills in nothing reports a server that still has
  // to be signed in to.
  McpAuthStatus s = OAuthAuthStatus{};
  EXPECT_EQ(json::to_compact(s),
            R"({"type":"oauth","connected":false,"needs_login":true,"authorization_server_issuer":null,)"
            R"("scopes":[],"client_id_configured":false,"client_secret_configured":false,)"
            R"("client_metadata_url":null,"last_error":null,"needed_scopes":[]})");
}

TEST(McpViews, LoginAndCatalogEntries) {
  EXPECT_EQ(json::to_compact(McpOAuthLogin{"l", "s", "https://auth/x", "2026-01-01T00:10:00Z"}),
            R"({"loginId":"l","serverId":"s","authorizationUrl":"https://auth/x","expiresAt":"2026-01-01T00:10:00Z"})");
  // Empty scopes and missing notes are chosen to show the difference: the list is written as [],
  // the optional as null.
  McpCatalogEntry e{"stripe",
                    "Stripe",
                    "Payments API.",
                    "Payments",
                    "https://mcp.stripe.example",
                    "oauth",
                    "mcp-catalog/stripe.svg",
                    {},
                    std::nullopt};
  EXPECT_EQ(json::to_compact(e),
            R"({"id":"stripe","displayName":"Stripe","description":"Payments API.","category":"Payments",)"
            R"("endpointUrl":"https://mcp.stripe.example","authMode":"oauth","logoAsset":"mcp-catalog/stripe.svg",)"
            R"("suggestedScopes":[],"notes":null})");
}

}  // namespace
}  // namespace views_test
}  // namespace vexa::mcp
