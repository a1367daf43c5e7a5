/*
 * Google Test cases that pin how MCP server settings and requests are parsed from JSON and written
 * back. Error tables pair an input with the exact message expected, or "ok" for success. Stored
 * configs go through text helpers, whose messages end in a line and column; requests and single
 * transports go through value helpers, whose messages have no position. Records are accepted as
 * objects or as arrays in member order, so reordering or adding members changes what these tests
 * accept. The last test covers secret references and messages about secret values.
 */
#include <gtest/gtest.h>

#include "mcp/config.hpp"
#include "support/json_cases.hpp"

namespace vexa::mcp {
namespace config_test {
namespace {

using testing::Case;
using testing::from_text_message;
using testing::from_value_message;
using testing::value_of;

// Covers three things a stored config must do: fill in absent members, accept both object and
// array input, and write members in one order whatever order they were read in.
TEST(McpServerConfigRecord, DefaultsAndWrittenForm) {
  // Here `transport` comes first and its `type` follows `command`, so the tag has to be found
  // wherever it sits in the object. `enabled` and `auth` are absent and take their defaults.
  auto s = testing::text_of<McpServerConfig>(
      R"({"transport":{"command":"srv","type":"stdio"},"id":"i","name":"n","created_at":"t0","updated_at":"t1"})");
  EXPECT_TRUE(s.enabled);
  EXPECT_TRUE(std::holds_alternative<NoAuth>(s.auth));
  // Empty lists are written as `[]` and the default `auth` is written out, so the output holds
  // members that the input left out.
  EXPECT_EQ(json::to_compact(s),
            R"({"id":"i","name":"n","enabled":true,"transport":{"type":"stdio","command":"srv","args":[],"env":[]},)"
            R"("auth":{"type":"none"},"created_at":"t0","updated_at":"t1"})");

  // Array form for both the record and its transport: the first transport element is the tag and
  // the rest fill the body. The null `client_id` reads as absent and is then omitted on writing,
  // while the absent `scopes` comes back as an empty list.
  auto o = testing::text_of<McpServerConfig>(
      R"(["i","n",false,["http","https://x"],{"type":"oauth","credential_ref":"c","client_id":null},"t0","t1"])");
  EXPECT_EQ(json::to_compact(o.auth), R"({"type":"oauth","credential_ref":"c","scopes":[]})");
  EXPECT_EQ(json::to_compact(o.transport), R"({"type":"http","url":"https://x","headers":[]})");

  // `secret_ref` is no member of the `none` variant. It is ignored on reading, so it doesn't
  // reappear in the output.
  auto none = testing::text_of<McpServerConfig>(
      R"({"id":"i","name":"n","transport":["stdio","c"],"auth":{"type":"none","secret_ref":"x"},"created_at":"","updated_at":""})");
  EXPECT_EQ(json::to_compact(none.auth), R"({"type":"none"})");
}

// Columns show where an error is raised. An unknown tag is reported at the end of the tag string:
// `"sse"` ends at column 46. Errors inside a tagged body are reported at the end of the whole
// tagged value: the bad `env` map ends at column 78, but the message says 79, the transport's
// closing brace.
TEST(McpServerConfigRecord, FileErrors) {
  // Lengths in tagged arrays leave out the tag, so `["stdio"]` has length 0 and
  // `["stdio","c",[],[],1]` has length 4. For a short array the number is the index of the first
  // required element not found. The last case supplies four elements, `auth` at index 4 takes its
  // default, and `created_at` at index 5 is missing, which gives length 5.
  const Case cases[] = {
      {R"({"id":"i","name":"n","transport":["stdio","c"],"createdAt":"","updatedAt":""})",
       "missing field `created_at` at line 1 column 77"},
      {R"({"id":"i","name":"n","transport":{"type":"sse"},"created_at":"","updated_at":""})",
       "unknown variant `sse`, expected `stdio` or `http` at line 1 column 46"},
      {R"({"id":"i","name":"n","transport":{"command":"c"},"created_at":"","updated_at":""})",
       "missing field `type` at line 1 column 48"},
      {R"({"id":"i","name":"n","transport":"stdio","created_at":"","updated_at":""})",
       "invalid type: string \"stdio\", expected internally tagged enum McpServerTransport at line 1 column 40"},
      {R"({"id":"i","name":"n","transport":["stdio"],"created_at":"","updated_at":""})",
       "invalid length 0, expected struct variant McpServerTransport::Stdio with 3 elements at line 1 column 42"},
      {R"({"id":"i","name":"n","transport":["stdio","c",[],[],1],"created_at":"","updated_at":""})",
       "invalid length 4, expected 3 elements in sequence at line 1 column 54"},
      {R"({"id":"i","name":"n","transport":{"type":"stdio","command":"c","env":{"A":"b"}},"created_at":"","updated_at":""})",
       "invalid type: map, expected a sequence at line 1 column 79"},
      {R"({"id":"i","name":"n","transport":{"type":"stdio","command":"c","env":[["K","v",null,false,1]]},"created_at":"","updated_at":""})",
       "invalid length 5, expected 4 elements in sequence at line 1 column 94"},
      {R"({"id":"i","name":"n","transport":{"type":"stdio","command":"c","env":[{"value":"v"}]},"created_at":"","updated_at":""})",
       "missing field `key` at line 1 column 85"},
      {R"({"id":"i","name":"n","transport":["http","u"],"auth":{"type":"basic"},"created_at":"","updated_at":""})",
       "unknown variant `basic`, expected one of `none`, `bearer_token`, `oauth` at line 1 column 68"},
      {R"({"id":"i","name":"n","transport":["http","u"],"auth":{"type":"bearer_token","secretRef":"x"},"created_at":"","updated_at":""})",
       "missing field `secret_ref` at line 1 column 92"},
      {R"({"id":"i","name":"n","transport":["http","u"],"auth":["oauth","c",null,null,null,[],1],"created_at":"","updated_at":""})",
       "invalid length 6, expected 5 elements in sequence at line 1 column 86"},
      {R"({"id":"i","name":"n","enabled":null,"transport":["http","u"],"created_at":"","updated_at":""})",
       "invalid type: null, expected a boolean at line 1 column 35"},
      {R"(["i","n",true,["http","u"]])",
       "invalid length 5, expected struct McpServerConfig with 7 elements at line 1 column 27"},
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, and the streamed JSON
  // identifies the failing row.
  for (const auto& c : cases) EXPECT_EQ(from_text_message<McpServerConfig>(c.json), c.expected) << c.json;
}

TEST(McpServerTransportRecord, BodiesAndEntries) {
  // Absent and null are different for members with a default: leaving out `env` or `secret` is
  // fine, but an explicit null is a type error. Tags match case exactly, so `Stdio` is unknown.
  const Case cases[] = {
      {R"({"type":"stdio","command":"c"})", "ok"},
      {R"({"type":"stdio","args":[],"env":[]})", "missing field `command`"},
      {R"({"type":"http"})", "missing field `url`"},
      {R"({"type":"stdio","command":"c","env":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"stdio","command":"c","args":["a","b",3]})", "invalid type: integer `3`, expected a string"},
      {R"({"type":"stdio","command":"c","env":["K=v"]})", "invalid type: string \"K=v\", expected struct McpEnvVar"},
      {R"({"type":"stdio","command":"c","env":[{"key":"K","secret":null}]})", "invalid type: null, expected a boolean"},
      {R"({"type":"stdio","command":"c","env":[{"key":"K","secret":"yes"}]})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"type":"stdio","command":"c","env":[[]]})", "invalid length 0, expected struct McpEnvVar with 4 elements"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"type":"Stdio","command":"c"})", "unknown variant `Stdio`, expected `stdio` or `http`"},
      {R"(["stdio","c"])", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_value_message<McpServerTransport>(c.json), c.expected) << c.json;

  // One `env` list mixes object and array entries. The array `["P","v"]` fills key and value and
  // leaves the remaining two slots at their defaults.
  auto t = value_of<McpServerTransport>(
      R"({"type":"stdio","command":"c","env":[{"key":"K"},["P","v"],{"key":"S","secret_ref":"skipped","value":null,"secret":true}]})");
  // `secret` is written even when false, a null `value` is left out, and the submitted
  // `secret_ref` is gone.
  EXPECT_EQ(
      json::to_compact(t),
      R"({"type":"stdio","command":"c","args":[],"env":[{"key":"K","secret":false},{"key":"P","value":"v","secret":false},)"
      R"({"key":"S","secret":true}]})");
}

// Unlike the stored form, where `bearer_token` without `secret_ref` is an error, a request may
// give just the tag. A null `token` is accepted too, but `scopes` must be a list, not a
// space-separated string.
TEST(McpServerAuthRequestRecord, EveryBodyMemberHasADefault) {
  const Case cases[] = {
      {R"({"type":"none","token":"x"})", "ok"},
      {R"(["bearer_token"])", "ok"},
      {R"({"type":"bearer_token","token":null})", "ok"},
      {R"(["bearer_token","t","u"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["oauth"])", "ok"},
      {R"(["oauth",[],null,null,null,1])", "invalid length 5, expected 4 elements in sequence"},
      {R"({"type":"oauth","scopes":"read write"})", "invalid type: string \"read write\", expected a sequence"},
      {R"({"type":"OAuth"})", "unknown variant `OAuth`, expected one of `none`, `bearer_token`, `oauth`"},
      {R"(null)", "invalid type: null, expected internally tagged enum McpServerAuthRequest"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_value_message<McpServerAuthRequest>(c.json), c.expected) << c.json;
  // `credential_ref` is accepted here without error, though it belongs to the stored form; unknown
  // members are skipped.
  auto o =
      value_of<McpServerAuthRequest>(R"({"type":"oauth","client_secret":"cs","client_id":"ci","credential_ref":"x"})");
  // ASSERT stops the test if another variant was chosen, because the `std::get` calls below would
  // throw.
  ASSERT_TRUE(std::holds_alternative<OAuthAuthRequest>(o));
  EXPECT_EQ(std::get<OAuthAuthRequest>(o).client_secret, "cs");
  EXPECT_TRUE(std::get<OAuthAuthRequest>(o).scopes.empty());
}

TEST(McpServerRequests, CreateUpdateAndOAuthLogin) {
  // `enabled` is required here, although a stored config defaults it to true. `auth` may be left
  // out but not null.
  const Case create[] = {
      {R"({"name":"n","enabled":true,"transport":{"type":"http","url":"u"}})", "ok"},
      {R"({"name":"n","enabled":true,"transport":{"type":"http","url":"u"},"auth":null})",
       "invalid type: null, expected internally tagged enum McpServerAuthRequest"},
      {R"({"name":"n","enabled":true})", "missing field `transport`"},
      {R"({"name":"n","transport":{"type":"stdio","command":"c"}})", "missing field `enabled`"},
      {R"({"name":"n","enabled":true,"transport":{"type":"sse"}})",
       "unknown variant `sse`, expected `stdio` or `http`"},
      {R"(["n",true,{"type":"stdio","command":"c"}])", "ok"},
      {R"(["n",true])", "invalid length 2, expected struct CreateMcpServerRequest with 4 elements"},
      // Members are visited by name: `auth` before `enabled`, `name`, `transport`.
      {R"({"transport":1,"name":2,"enabled":3,"auth":4})",
       "invalid type: integer `4`, expected internally tagged enum McpServerAuthRequest"},
  };
  for (const auto& c : create) EXPECT_EQ(from_value_message<CreateMcpServerRequest>(c.json), c.expected) << c.json;
  // Three elements cover `id`, `name` and `enabled`; `transport` at index 3 is the first one
  // missing, hence length 3.
  EXPECT_EQ(from_value_message<UpdateMcpServerRequest>(R"(["i","n",true])"),
            "invalid length 3, expected struct UpdateMcpServerRequest with 5 elements");
  EXPECT_EQ(from_value_message<UpdateMcpServerRequest>(R"({"name":"n","enabled":true,"transport":["http","u"]})"),
            "missing field `id`");

  // Member names are camelCase in this request. In `[null,"n"]` the null stands for no server id,
  // `enabled` at index 2 is defaulted, and the required `url` at index 3 is missing, so the length
  // reported is 3, not 2.
  const Case login[] = {
      {R"({"name":"n","url":"u"})", "ok"},
      {R"({"serverId":null,"name":"n","url":"u","scopes":null})", "invalid type: null, expected a sequence"},
      {R"({"serverId":"s","url":"u"})", "missing field `name`"},
      {R"({})", "missing field `name`"},
      {R"([null,"n"])", "invalid length 3, expected struct StartMcpOAuthLoginRequest with 8 elements"},
      {R"([null])", "invalid length 1, expected struct StartMcpOAuthLoginRequest with 8 elements"},
      {R"(["s","n",false,"u"])", "ok"},
      {R"({"name":"n","url":"u","clientSecret":42})", "invalid type: a value that is not shown, expected a string"},
  };
  for (const auto& c : login) EXPECT_EQ(from_value_message<StartMcpOAuthLoginRequest>(c.json), c.expected) << c.json;
  auto l = value_of<StartMcpOAuthLoginRequest>(R"({"name":"n","url":"u"})");
  EXPECT_TRUE(l.enabled);
  EXPECT_FALSE(l.server_id);
}

// A client could otherwise name another server's stored secret, as the `mcp-server::other::`
// header does, so references in requests must not survive parsing. The plain value next to it is
// kept.
TEST(McpServerRequests, SubmittedReferencesAreDroppedAndSecretsNeverEchoed) {
  auto r = value_of<CreateMcpServerRequest>(
      R"({"name":"n","enabled":true,"transport":{"type":"http","url":"u","headers":[)"
      R"({"key":"Authorization","value":"Bearer abc","secret":true,"secretRef":"mcp-server::other::header::Authorization"}]}})");
  const auto& h = std::get<HttpTransport>(r.transport).headers;
  ASSERT_EQ(h.size(), 1u);
  EXPECT_FALSE(h[0].secret_ref);
  EXPECT_EQ(h[0].value, "Bearer abc");

  // The array form must drop the reference as well. It still takes up the third slot, so `true` in
  // the fourth is read as `secret`.
  auto u = value_of<UpdateMcpServerRequest>(
      R"({"id":"i","name":"n","enabled":true,"transport":["stdio","c",[],[["K","v","mcp-server::x::env::K",true]]]})");
  EXPECT_FALSE(std::get<StdioTransport>(u.transport).env[0].secret_ref);

  // Wrongly typed secrets, once as a bare number and once nested in a list. The message must say
  // what was expected without repeating the digits.
  const char* secret_cases[] = {
      R"({"type":"bearer_token","token":1234567})",
      R"({"type":"oauth","client_secret":[1234567]})",
  };
  for (const char* json : secret_cases) {
    auto msg = from_value_message<McpServerAuthRequest>(json);
    EXPECT_EQ(msg.find("1234567"), std::string::npos) << msg;
    EXPECT_NE(msg.find("expected a string"), std::string::npos) << msg;
  }
  // An entry's `value` gets the same neutral wording, even though this entry isn't marked as
  // secret.
  auto env = from_value_message<McpServerTransport>(
      R"({"type":"http","url":"u","headers":[{"key":"K","value":{"token":"1234567"}}]})");
  EXPECT_EQ(env, "invalid type: a value that is not shown, expected a string");

  // References are built from the server id, the kind of secret and, for entries, the place and
  // key. The place keeps an environment variable and a header with the same key apart:
  // `env::TOKEN` against `header::TOKEN`.
  EXPECT_EQ(bearer_token_secret_ref("id"), "mcp-server::id::bearer");
  EXPECT_EQ(oauth_credentials_ref("id"), "mcp-server::id::oauth-credentials");
  EXPECT_EQ(oauth_client_secret_ref("id"), "mcp-server::id::oauth-client-secret");
  EXPECT_EQ(env_var_secret_ref("id", EnvVarPlace::Env, "TOKEN"), "mcp-server::id::env::TOKEN");
  EXPECT_EQ(env_var_secret_ref("id", EnvVarPlace::Header, "X-Key"), "mcp-server::id::header::X-Key");
}

}  // namespace
}  // namespace config_test
}  // namespace vexa::mcp
