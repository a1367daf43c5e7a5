/*
 * Checks the configuration file as text: what an empty document turns into, which form is written
 * back, and which message and position a bad file gives. The same provider and system app records
 * are also read from already parsed values, where errors carry no position and sometimes differ in
 * wording. The last tests cover bytes that are not UTF-8, which are refused in a workspace folder
 * but replaced in a connection's name.
 */
#include <gtest/gtest.h>

#include "config/app_config.hpp"
#include "support/json_cases.hpp"

namespace vexa::config {
namespace app_config_test {
namespace {

using testing::Case;
using testing::fixture;
using testing::from_text_message;
using testing::from_value_message;

// This is compared byte for byte, so member order, the two-space indent and the lack of a final
// newline all count. An unset `aiProvider` is left out altogether, whereas unset system apps are
// written as null.
constexpr std::string_view kDefaultText = R"({
  "version": 1,
  "workspaceDirs": [
    "~/.vexa/workspaces"
  ],
  "mcpServers": [],
  "skillSources": [],
  "providerConnections": [],
  "systemApps": {
    "editor": null,
    "editorCustomCommand": null,
    "terminal": null,
    "terminalCustomCommand": null
  },
  "schedulerPaused": false
})";

TEST(AppConfigFile, EmptyObjectAndEmptyArrayReadAsTheFreshConfiguration) {
  // An array gives the members by position, so `[1]` sets the version and leaves the rest to their
  // defaults. For that input the loop checks just that it reads.
  for (std::string_view text : {"{}", "[]", " {} \n", "[1]"}) {
    auto cfg = json::from_text<AppConfig>(text);
    ASSERT_TRUE(cfg) << cfg.error();
    if (text == "[1]") continue;
    EXPECT_EQ(json::to_pretty(*cfg), kDefaultText) << text;
  }
  EXPECT_EQ(json::to_pretty(AppConfig{}), kDefaultText);
  // Unlike `to_pretty`, this writer can fail, so its result is tested before use. For a
  // configuration it accepts, both give the same text.
  auto text = app_config_text(AppConfig{});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kDefaultText);
}

TEST(AppConfigFile, FixtureWithUnknownMembersReadsAndWritesTheCanonicalForm) {
  const std::string canonical = fixture("config/fixtures/config.canonical.json");
  auto cfg = json::from_text<AppConfig>(fixture("config/fixtures/config.json"));
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(json::to_pretty(*cfg), canonical);

  // The canonical form is a fixed point: reading it and writing it again changes no byte. A member
  // that was written but not read back would show up here.
  auto again = json::from_text<AppConfig>(canonical);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(json::to_pretty(*again), canonical);

  // The key a hand edit put into a connection is not kept anywhere.
  EXPECT_EQ(canonical.find("sk-should-not-survive"), std::string::npos);
  // The size check stops the test before the indexing below could run past the end. Parsing leaves
  // an empty protocol id empty; filling it in belongs to the load in `ConfigManager`.
  ASSERT_EQ(cfg->provider_connections.size(), 2u);
  EXPECT_EQ(cfg->provider_connections[0].protocol_id, "");
  EXPECT_FALSE(cfg->provider_connections[0].base_url);
  EXPECT_EQ(cfg->provider_connections[1].auth_mode, AuthMode::WorkspaceToken);
}

TEST(AppConfigFile, ExplicitValuesStayAsGiven) {
  // An explicit empty list is a choice and does not bring back the default folder. A null provider
  // reads as unset, so it disappears on writing. The version is the largest u32, 2^32 - 1, and
  // must survive unchanged.
  auto cfg = testing::text_of<AppConfig>(R"({"workspaceDirs":[],"aiProvider":null,"version":4294967295})");
  EXPECT_TRUE(cfg.workspace_dirs.empty());
  EXPECT_FALSE(cfg.ai_provider);
  EXPECT_EQ(cfg.version, 4294967295u);
  EXPECT_EQ(json::to_compact(cfg),
            R"({"version":4294967295,"workspaceDirs":[],"mcpServers":[],"skillSources":[],"providerConnections":[],)"
            R"("systemApps":{"editor":null,"editorCustomCommand":null,"terminal":null,"terminalCustomCommand":null},)"
            R"("schedulerPaused":false})");
}

TEST(AppConfigFile, ReadErrorsNameTheProblemAndItsPosition) {
  // Columns count from 1 and mostly point at the last character read. In `{"version":-1}` the
  // number fills columns 12 and 13, so 13 is reported; a duplicate key is reported at its closing
  // quote, before its value is read. A custom provider without a command is noticed after its
  // whole object: the brace is at column 31 and the error at 32. The fifth system app is refused
  // at its first character, column 36, as trailing characters.
  const Case cases[] = {
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"version":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 14"},
      {R"({"schedulerPaused":null})", "invalid type: null, expected a boolean at line 1 column 23"},
      {R"({"mcpServers":null})", "invalid type: null, expected a sequence at line 1 column 18"},
      {R"({"version":1,"version":2})", "duplicate field `version` at line 1 column 22"},
      {R"("config")", "invalid type: string \"config\", expected struct AppConfig at line 1 column 8"},
      {R"({"aiProvider":{"type":"custom"}})", "missing field `command` at line 1 column 32"},
      {R"({"aiProvider":{"type":"Claude"}})",
       "unknown variant `Claude`, expected one of `opencode`, `claude`, `gemini`, `codex`, `custom` at line 1 "
       "column 30"},
      {R"({"aiProvider":"claude"})",
       "invalid type: string \"claude\", expected internally tagged enum AiProvider at line 1 column 22"},
      {"{\"aiProvider\": {\"type\": \"custom\"} ,\n \"version\": 1}", "missing field `command` at line 1 column 34"},
      {R"({"systemApps":{"editor":5}})", "invalid type: integer `5`, expected a string at line 1 column 25"},
      {R"({"systemApps":[null,null,null,null,null]})", "trailing characters at line 1 column 36"},
      {R"({"skillSources":[{"id":"a","name":"b","source":{"kind":"svn"},"createdAt":"","updatedAt":""}]})",
       "unknown variant `svn`, expected `local` or `git` at line 1 column 60"},
      {R"({"skillSources":[{"id":"a","name":"b","source":{"kind":"local"},"createdAt":"","updatedAt":""}]})",
       "missing field `path` at line 1 column 63"},
      {R"({"skillSources":[{"id":"a","name":"b","source":"local","createdAt":"","updatedAt":""}]})",
       "invalid type: string \"local\", expected internally tagged enum SkillSourceKind at line 1 column 54"},
      {R"({"skillSources":[{"id":"a","name":"b","createdAt":"","updatedAt":""}]})",
       "missing field `source` at line 1 column 68"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{\"version\":1}\n", "ok"},
      {"{\"version\":1,}", "trailing comma at line 1 column 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_text_message<AppConfig>(c.json), c.expected) << c.json;
}

TEST(AppConfigFile, TooDeepNestingFailsEvenInsideAnUnknownMember) {
  // The outer object counts as a level too, so 126 arrays make 127 levels, which pass, and 127
  // arrays make 128, which do not. The prefix `{"x":` takes five columns, which puts the failing
  // bracket at 5 + 127 = 132. Skipped members must obey the limit as well.
  std::string ok = "{\"x\":" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_EQ(from_text_message<AppConfig>(ok), "ok");
  std::string deep = "{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(from_text_message<AppConfig>(deep), "recursion limit exceeded at line 1 column 132");
}

TEST(AiProviderRecord, ReadsAsTheCommandArgument) {
  // For an object the tag may stand anywhere, and members the chosen variant lacks are skipped
  // unchecked, as with `args` for `opencode`. When both `command` and `args` are wrong, `args` is
  // reported because members are visited by name. In an array the first element is the tag and is
  // not counted: `["codex","m","x"]` has length 2, and `["custom"]` has length 0.
  const Case cases[] = {
      {R"({"type":"claude"})", "ok"},
      {R"({"type":"claude","model":null})", "ok"},
      {R"({"type":"claude","model":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"opencode","command":"x","args":[1]})", "ok"},
      {R"({"type":"custom"})", "missing field `command`"},
      {R"({"type":"custom","command":"x","args":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"custom","command":"x","args":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"custom","command":5,"args":null})", "invalid type: null, expected a sequence"},
      {R"({"model":"m"})", "missing field `type`"},
      {R"({"type":null})", "invalid type: null, expected variant identifier"},
      {R"(["codex"])", "ok"},
      {R"(["codex","m"])", "ok"},
      {R"(["codex","m","x"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["custom"])", "invalid length 0, expected struct variant AiProvider::Custom with 3 elements"},
      {R"(["custom","run"])", "ok"},
      {R"(["custom","run",[],null,1])", "invalid length 4, expected 3 elements in sequence"},
      {R"([])", "missing field `type`"},
      {R"(null)", "invalid type: null, expected internally tagged enum AiProvider"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_value_message<AiProvider>(c.json), c.expected) << c.json;

  // The input order is not kept: the tag is written first, then the members in a fixed order. An
  // empty `args` is still written.
  auto custom = testing::value_of<AiProvider>(R"({"model":"m","type":"custom","command":"run"})");
  EXPECT_EQ(json::to_compact(custom), R"({"type":"custom","command":"run","args":[],"model":"m"})");
  // A null model is the same as none and is dropped, but an empty string is a value and stays.
  EXPECT_EQ(json::to_compact(testing::value_of<AiProvider>(R"({"type":"claude","model":null})")),
            R"({"type":"claude"})");
  EXPECT_EQ(json::to_compact(testing::value_of<AiProvider>(R"({"type":"gemini","model":""})")),
            R"({"type":"gemini","model":""})");
}

TEST(SystemAppsRecord, FourOptionalTextsAlwaysWritten) {
  // Each text may be missing or null, so even `[]` reads. A fifth element fails although it is
  // null, with a message other than the "trailing characters" that the text reader gives for the
  // same array.
  const Case cases[] = {
      {R"({"editor":null})", "ok"},
      {R"([])", "ok"},
      {R"(["vim","x","wt"])", "ok"},
      {R"([null,null,null,null,null])", "invalid length 5, expected fewer elements in array"},
      {R"({"editor":5})", "invalid type: integer `5`, expected a string"},
      {R"(true)", "invalid type: boolean `true`, expected struct SystemAppsConfig"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_value_message<SystemAppsConfig>(c.json), c.expected) << c.json;
  // The unknown member `zzz` is lost on writing, while the three unset texts appear as null.
  auto s = testing::value_of<SystemAppsConfig>(R"({"editor":"vim","zzz":1})");
  EXPECT_EQ(json::to_compact(s),
            R"({"editor":"vim","editorCustomCommand":null,"terminal":null,"terminalCustomCommand":null})");
}

TEST(AppConfigFile, WriterRefusesAWorkspaceFolderThatIsNotUtf8) {
  AppConfig cfg;
  // The byte 0xFF cannot occur in UTF-8. Replacing it would save a path to a different folder, so
  // the whole write is refused.
  cfg.workspace_dirs = {"/ok", "/bad\xff"};
  auto text = app_config_text(cfg);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text, "path contains invalid UTF-8 characters");
}

TEST(AppConfigFile, InvalidUtf8ReachingTheWriterIsReplaced) {
  AppConfig cfg;
  ProviderConnection c;
  c.id = "p";
  c.name = "bad \xC3 name \xFF";
  cfg.provider_connections.push_back(c);
  std::string text = json::to_compact(cfg);
  // Each bad byte becomes U+FFFD, whose UTF-8 form is EF BF BD. 0xC3 opens a two-byte sequence,
  // but the space after it is no continuation byte, so just 0xC3 is replaced and the space is
  // kept.
  EXPECT_NE(text.find("\"name\":\"bad \xEF\xBF\xBD name \xEF\xBF\xBD\""), std::string::npos);
  EXPECT_TRUE(json::from_text<AppConfig>(text));
}

}  // namespace
}  // namespace app_config_test
}  // namespace vexa::config
