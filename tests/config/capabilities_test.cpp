/*
 * Checks the execution capability records: the defaults for absent members, the messages for bad
 * values, and the optional origin of a filesystem grant. Input goes through the JSON value reader,
 * and where the full result matters it is written back in compact form and compared. Objects and
 * positional arrays are accepted at every level tried here, so many cases give the same record in
 * both shapes.
 */
#include <gtest/gtest.h>

#include "config/capabilities.hpp"
#include "support/json_cases.hpp"

namespace vexa::config {
namespace capabilities_test {
namespace {

using testing::Case;
using testing::from_value_message;
using testing::value_of;

// The defaults leave the shell and web off but the sandbox network on. The block list is not empty
// even with the shell off, so switching the mode alone brings these prefixes along. Changing a
// default or the member order means changing this text.
constexpr std::string_view kDefaultCompact =
    R"({"sandbox":{"network":"enabled","sessionBus":"allow"},"filesystem":{"extraPaths":[]},)"
    R"("shell":{"mode":"off","allowedCommandPrefixes":[],"blockedCommandPrefixes":["rm","sudo","chmod","chown","dd",)"
    R"("mkfs","mount","umount","shutdown","reboot"]},"web":{"enabled":false}})";

TEST(ExecutionCapabilities, MissingMembersTakeTheDefaults) {
  // The inputs leave members out at different depths. `[{},[],{}]` covers sandbox, filesystem and
  // shell by position and has no element for `web`, which then takes its default.
  for (std::string_view in : {"{}", "[]", R"({"shell":{},"sandbox":[],"web":{},"filesystem":{}})", R"([{},[],{}])"}) {
    EXPECT_EQ(json::to_compact(value_of<ExecutionCapabilityConfig>(in)), kDefaultCompact) << in;
  }
  EXPECT_EQ(json::to_compact(ExecutionCapabilityConfig{}), kDefaultCompact);
  EXPECT_EQ(json::to_compact(json::from_text<ExecutionCapabilityConfig>("{ }").value()), kDefaultCompact);

  // The default block list stands in for an absent member and is not merged with a given one. An
  // explicit empty list therefore blocks nothing, and `["git push"]` replaces the ten defaults
  // with that one prefix.
  auto only_mode = value_of<ShellCapabilityConfig>(R"({"mode":"full"})");
  EXPECT_EQ(only_mode.blocked_command_prefixes, default_blocked_command_prefixes());
  EXPECT_TRUE(value_of<ShellCapabilityConfig>(R"({"blockedCommandPrefixes":[]})").blocked_command_prefixes.empty());
  EXPECT_EQ(value_of<ShellCapabilityConfig>(R"({"blockedCommandPrefixes":["git push"]})").blocked_command_prefixes,
            std::vector<std::string>{"git push"});
  // Within the sandbox each member falls back by itself: giving one does not reset or require the
  // other.
  EXPECT_EQ(value_of<ExecutionSandboxConfig>(R"({"sessionBus":"deny"})").network, SandboxNetworkMode::Enabled);
  EXPECT_EQ(value_of<ExecutionSandboxConfig>(R"({"network":"disabled"})").session_bus, SessionBusPolicy::Allow);
  // A variant without data may also be written as a map from its name to null. Other contents,
  // such as `true` or `{}`, are refused in the error table below.
  EXPECT_EQ(value_of<ShellCapabilityConfig>(R"({"mode":{"full":null}})").mode, ShellMode::Full);
  EXPECT_TRUE(value_of<WebCapabilityConfig>("[true]").enabled);
}

TEST(ExecutionCapabilities, ValueErrors) {
  // Variant names are case-sensitive. Null does not stand for a default in these records: it is an
  // error of type for the members tried here. Unknown members are skipped whatever they hold, as
  // `future` shows, but surplus array elements are refused.
  const Case cases[] = {
      {R"({"shell":{"mode":"Full"}})", "unknown variant `Full`, expected one of `off`, `restricted`, `full`"},
      {R"({"shell":{"mode":null}})", "invalid type: null, expected string or map"},
      {R"({"shell":{"mode":{"full":true}}})", "invalid type: boolean `true`, expected unit"},
      {R"({"shell":{"mode":{"full":{}}}})", "invalid type: map, expected unit"},
      {R"({"shell":{"allowedCommandPrefixes":["a",1]}})", "invalid type: integer `1`, expected a string"},
      {R"({"sandbox":null})", "invalid type: null, expected struct ExecutionSandboxConfig"},
      {R"({"sandbox":{"network":"Enabled"}})", "unknown variant `Enabled`, expected `enabled` or `disabled`"},
      {R"({"sandbox":{"sessionBus":"none"}})", "unknown variant `none`, expected `deny` or `allow`"},
      {R"({"web":[true,false]})", "invalid length 2, expected fewer elements in array"},
      {R"({"web":{"enabled":null}})", "invalid type: null, expected a boolean"},
      {R"({"filesystem":{"extraPaths":null}})", "invalid type: null, expected a sequence"},
      {R"({"filesystem":{"extraPaths":["/x"]}})", "invalid type: string \"/x\", expected struct FilesystemPathGrant"},
      {R"({"filesystem":{"extraPaths":[["/x"]]}})",
       "invalid length 1, expected struct FilesystemPathGrant with 3 elements"},
      {R"({"filesystem":{"extraPaths":[{"path":"/x","access":"write"}]}})",
       "unknown variant `write`, expected `read_only` or `read_write`"},
      {R"({"filesystem":{"extraPaths":[{"access":"read_only"}]}})", "missing field `path`"},
      {R"({"filesystem":{"extraPaths":[{}]}})", "missing field `path`"},
      // Members are visited by name: `filesystem` before `sandbox`, `shell` and `web`.
      {R"({"web":1,"sandbox":2,"filesystem":3})",
       "invalid type: integer `3`, expected struct FilesystemCapabilityConfig"},
      {R"(true)", "invalid type: boolean `true`, expected struct ExecutionCapabilityConfig"},
      {R"([{},{},{},{},{}])", "invalid length 5, expected fewer elements in array"},
      {R"({"shell":{"future":{"any":[1]}}})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_value_message<ExecutionCapabilityConfig>(c.json), c.expected) << c.json;
}

TEST(GrantOrigins, TagAndApprovalBody) {
  // A missing or null `origin` is fine, but one that is given needs a `kind`. A stray `reason`
  // beside `manual` is skipped in an object, yet refused in an array, where the variant takes no
  // elements. The time must be an i64: 9223372036854775808 is one above the largest, and `1e3`
  // counts as floating point although it is whole. With both approval members wrong,
  // `grantedAtUnixMs` is reported because it sorts before `reason`.
  const Case cases[] = {
      {R"({"path":"/x","access":"read_write","origin":null})", "ok"},
      {R"(["/x","read_only"])", "ok"},
      {R"(["/x","read_only",{"kind":"credentialsPreset"}])", "ok"},
      {R"({"path":"/x","access":"read_only","origin":{"kind":"manual","reason":"stray"}})", "ok"},
      {R"({"path":"/x","access":"read_only","origin":{"reason":"r","grantedAtUnixMs":5,"kind":"approval"}})", "ok"},
      {R"({"path":"/x","access":"read_only","origin":{"reason":"r"}})", "missing field `kind`"},
      {R"({"path":"/x","access":"read_only","origin":{"kind":"Manual"}})",
       "unknown variant `Manual`, expected one of `manual`, `credentialsPreset`, `approval`"},
      {R"({"path":"/x","access":"read_only","origin":"manual"})",
       "invalid type: string \"manual\", expected internally tagged enum GrantOrigin"},
      {R"({"path":"/x","access":"read_only","origin":{"kind":"approval","reason":"r"}})",
       "missing field `grantedAtUnixMs`"},
      {R"({"path":"/x","access":"read_only","origin":{"kind":"approval"}})", "missing field `reason`"},
      {R"({"path":"/x","access":"read_only","origin":{"kind":"approval","reason":"r","grantedAtUnixMs":9223372036854775808}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"path":"/x","access":"read_only","origin":{"kind":"approval","reason":"r","grantedAtUnixMs":1e3}})",
       "invalid type: floating point `1000.0`, expected i64"},
      {R"({"path":"/x","access":"read_only","origin":{"kind":"approval","reason":5,"grantedAtUnixMs":"x"}})",
       "invalid type: string \"x\", expected i64"},
      {R"({"path":"/x","access":"read_only","origin":["approval","r"]})",
       "invalid length 1, expected struct variant GrantOrigin::Approval with 2 elements"},
      {R"({"path":"/x","access":"read_only","origin":["manual","r"]})",
       "invalid length 1, expected 0 elements in sequence"},
      {R"({"path":"/x","access":"read_only","origin":[]})", "missing field `kind`"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_value_message<FilesystemPathGrant>(c.json), c.expected) << c.json;

  // The members come in another order than they are written, and a negative time is accepted,
  // since the field is signed.
  auto g = value_of<FilesystemPathGrant>(
      R"({"path":"/x","access":"read_only","origin":{"grantedAtUnixMs":-7,"reason":"r","kind":"approval"}})");
  EXPECT_EQ(json::to_compact(g),
            R"({"path":"/x","access":"read_only","origin":{"kind":"approval","reason":"r","grantedAtUnixMs":-7}})");
  // An absent origin is left out on writing, not written as null.
  EXPECT_EQ(json::to_compact(value_of<FilesystemPathGrant>(R"(["/x","read_only",null])")),
            R"({"path":"/x","access":"read_only"})");
}

}  // namespace
}  // namespace capabilities_test
}  // namespace vexa::config
