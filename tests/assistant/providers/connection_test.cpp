/*
 * Checks how provider connections and the requests about them are read from JSON, and how the
 * stored record is written back. Records are read from text, so their errors end in a line and
 * column, while requests are read from a value already parsed and their errors carry no position.
 * Most tests walk a table that pairs an input with the exact message expected, or "ok" when it
 * reads. Objects and positional arrays are both accepted, and the array rows show which slots may
 * be left off the end. The auth mode reader is also tried by itself, with its result compared as
 * well as its errors.
 */
#include <gtest/gtest.h>

#include "assistant/providers/connection.hpp"
#include "support/json_cases.hpp"

namespace vexa::assistant::providers {
namespace connection_test {
namespace {

using vexa::testing::Case;
using vexa::testing::from_text_message;
using vexa::testing::from_value_message;
using vexa::testing::value_of;

// Serves as both the input and the expected output of the write test, so member order and the lack
// of spaces matter here. The negative `createdAt` shows that times are signed.
constexpr const char* kFull =
    R"({"id":"p","name":"N","protocolId":"openai","providerId":"openai","authMode":"developer_api_key",)"
    R"("baseUrl":"https://api.example.com/v1","secretRef":"provider-connection::p","modelId":"m","accountLabel":"me",)"
    R"("enabled":true,"createdAt":-1,"updatedAt":2})";

// The optional members without a value are left out, not written as null: dropping the base URL
// and the account label takes the twelve members down to ten and leaves the order of the rest
// alone.
TEST(ProviderConnectionRecord, WritesTenOrTwelveMembersInOrder) {
  auto full = vexa::testing::text_of<ProviderConnection>(kFull);
  EXPECT_EQ(json::to_compact(full), kFull);
  full.base_url.reset();
  full.account_label.reset();
  EXPECT_EQ(json::to_compact(full),
            R"({"id":"p","name":"N","protocolId":"openai","providerId":"openai","authMode":"developer_api_key",)"
            R"("secretRef":"provider-connection::p","modelId":"m","enabled":true,"createdAt":-1,"updatedAt":2})");
  // Several lenient readings at once: a missing `protocolId` becomes an empty string, a null
  // optional counts as absent, and the auth mode may be a map of one name to null. The `apiKey`,
  // which the record has no member for, does not make it fail.
  auto nulls = vexa::testing::text_of<ProviderConnection>(
      R"({"id":"p","name":"N","providerId":"openai","authMode":{"subscription_login":null},"baseUrl":null,)"
      R"("accountLabel":null,"secretRef":"s","modelId":"m","enabled":false,"createdAt":0,"updatedAt":0,"apiKey":"sk-1"})");
  EXPECT_EQ(nulls.protocol_id, "");
  EXPECT_FALSE(nulls.base_url);
  EXPECT_EQ(nulls.auth_mode, AuthMode::SubscriptionLogin);
  // A key that strays into the stored JSON must not survive a read and a write.
  EXPECT_EQ(json::to_compact(nulls).find("sk-1"), std::string::npos);
}

TEST(ProviderConnectionRecord, FileErrors) {
  // The column is where reading stopped. For the duplicate it is 37, the closing quote of the
  // second `secretRef` name, before its value is read; for 1.0 it is 25, the end of the number. In
  // an array, "invalid length" gives the index of the first slot that cannot be missing: two
  // elements report 4, as slots 2 and 3 have defaults and the auth mode has none. `baseUrl` may be
  // absent from an object, yet its array slot must be there, if only as null.
  const Case cases[] = {
      {R"({"id":"p","name":"N","secretRef":"s","modelId":"m","enabled":true,"createdAt":1,"updatedAt":1})",
       "missing field `authMode` at line 1 column 94"},
      {R"({"id":"p","name":"N","authMode":"developer_api_key","secretRef":"s","modelId":"m","createdAt":1,"updatedAt":1})",
       "missing field `enabled` at line 1 column 110"},
      {R"({"id":"p","name":"N","authMode":"api_key"})",
       "unknown variant `api_key`, expected one of `subscription_login`, `subscription_api_key`, `developer_api_key`, "
       "`workspace_token` at line 1 column 41"},
      {R"({"id":"p","secretRef":"a","secretRef":"b"})", "duplicate field `secretRef` at line 1 column 37"},
      {R"({"id":"p","createdAt":1.0})", "invalid type: floating point `1.0`, expected i64 at line 1 column 25"},
      {R"(["p","N","","","developer_api_key"])",
       "invalid length 5, expected struct ProviderConnection with 12 elements at line 1 column 35"},
      {R"(["p","N"])", "invalid length 4, expected struct ProviderConnection with 12 elements at line 1 column 9"},
      {R"(["p","N","","","developer_api_key",null,"s","m",null,true,1,2])", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_text_message<ProviderConnection>(c.json), c.expected) << c.json;
}

TEST(ProviderConnectionRequests, CreateUpdateAndProbe) {
  // With two elements the array fails at length 6, not 2, because slots 2 to 5 may be missing and
  // `modelId` in slot 6 may not. Seven elements are enough, since the last slot is optional. An
  // `apiKey` of the wrong type is refused without repeating its value, so a key cannot reach an
  // error message; other members, such as `authMode`, do show theirs.
  const Case create[] = {
      {R"({"name":"n","protocolId":"openai","modelId":"m"})", "ok"},
      {R"({"name":"n","protocolId":"openai","modelId":"m","authMode":null})", "ok"},
      {R"({"name":"n","protocolId":"openai","modelId":"m","authMode":"DEVELOPER_API_KEY"})",
       "unknown variant `DEVELOPER_API_KEY`, expected one of `subscription_login`, `subscription_api_key`, "
       "`developer_api_key`, `workspace_token`"},
      {R"({"name":"n","protocolId":"openai","modelId":"m","authMode":3})",
       "invalid type: integer `3`, expected string or map"},
      {R"({"name":"n","protocolId":"openai","modelId":"m","authMode":{}})",
       "invalid value: map, expected map with a single key"},
      {R"({"name":"n","protocolId":"openai"})", "missing field `modelId`"},
      {R"(["n","openai"])", "invalid length 6, expected struct CreateProviderConnectionRequest with 8 elements"},
      {R"(["n"])", "invalid length 1, expected struct CreateProviderConnectionRequest with 8 elements"},
      {R"(["n","openai",null,null,null,null,"m"])", "ok"},
      {R"({"name":"n","protocolId":"openai","modelId":"m","apiKey":123456789})",
       "invalid type: a value that is not shown, expected a string"},
      {R"({"name":"n","protocolId":"openai","modelId":"m","secretRef":"provider-connection::other"})", "ok"},
  };
  for (const auto& c : create)
    EXPECT_EQ(from_value_message<CreateProviderConnectionRequest>(c.json), c.expected) << c.json;
  // An empty key is no error at this stage and stays an empty string.
  auto blank = value_of<CreateProviderConnectionRequest>(R"({"name":"n","protocolId":"o","modelId":"m","apiKey":""})");
  EXPECT_EQ(blank.api_key, "");

  // An update also needs `id` and `enabled`. The leading `id` moves `modelId` to slot 7, hence
  // length 7 for three elements, and `enabled` sits in slot 9. An eleventh element is refused even
  // though the first ten read well.
  const Case update[] = {
      {R"({"name":"n","protocolId":"o","modelId":"m"})", "missing field `id`"},
      {R"({"id":"i","name":"n","protocolId":"o","modelId":"m"})", "missing field `enabled`"},
      {R"({"id":"i","name":"n","protocolId":"o","modelId":"m","enabled":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"(["i","n","o"])", "invalid length 7, expected struct UpdateProviderConnectionRequest with 10 elements"},
      {R"(["i","n","o",null,null,null,null,"m",null])",
       "invalid length 9, expected struct UpdateProviderConnectionRequest with 10 elements"},
      {R"(["i","n","o",null,null,null,null,"m",null,true,1])", "invalid length 11, expected fewer elements in array"},
  };
  for (const auto& c : update)
    EXPECT_EQ(from_value_message<UpdateProviderConnectionRequest>(c.json), c.expected) << c.json;

  // Only the first of the five slots is required, so one element is a full request and an empty
  // array fails at length 0.
  auto probe = value_of<ProbeModelsRequest>(R"(["anthropic"])");
  EXPECT_EQ(probe.protocol_id, "anthropic");
  EXPECT_FALSE(probe.connection_id);
  EXPECT_EQ(from_value_message<ProbeModelsRequest>("[]"),
            "invalid length 0, expected struct ProbeModelsRequest with 5 elements");
}

TEST(ProviderConnectionRequests, AuthModeReader) {
  struct AuthCase {
    const char* json;
    // Empty in two situations: JSON null, which reads well as no mode, and the rows with an
    // `error`, where it is not looked at.
    std::optional<AuthMode> mode;
    const char* error;
  };
  // Names must match exactly, so hyphens in place of underscores make an unknown variant. The map
  // form takes one key only.
  const AuthCase cases[] = {
      {"null", std::nullopt, nullptr},
      {R"("workspace_token")", AuthMode::WorkspaceToken, nullptr},
      {R"({"subscription_api_key":null})", AuthMode::SubscriptionApiKey, nullptr},
      {R"("developer-api-key")", std::nullopt,
       "unknown variant `developer-api-key`, expected one of `subscription_login`, `subscription_api_key`, "
       "`developer_api_key`, `workspace_token`"},
      {R"({"a":null,"b":null})", std::nullopt, "invalid value: map, expected map with a single key"},
      {"[]", std::nullopt, "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    auto doc = json::parse(c.json, json::Mode::Value);
    ASSERT_TRUE(doc);
    auto r = deserialize_auth_mode(doc->root);
    if (c.error) {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().text, c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.mode) << c.json;
    }
  }
  // The same form as the `secretRef` in `kFull`: a fixed prefix, then the connection's id.
  EXPECT_EQ(provider_secret_ref("abc"), "provider-connection::abc");
}

}  // namespace
}  // namespace connection_test
}  // namespace vexa::assistant::providers
