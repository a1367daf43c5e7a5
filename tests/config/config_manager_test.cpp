/*
 * Runs the configuration manager on real files in temporary folders, from the first start through
 * refused files to failed saves. A load may write: it creates a missing file, adds the bundled
 * skill source and saves migrated protocol ids, but a file it cannot read or parse must stay as it
 * was. The tests therefore look at both the snapshot in memory and the bytes on disk. The bundled
 * source repair and the path helpers are also tested directly.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "config/bundled_skill_source.hpp"
#include "config/config_manager.hpp"
#include "config/paths.hpp"
#include "support/temp_dir.hpp"
#include "util/fs.hpp"
#include "vexa/build_info.hpp"

namespace vexa::config {
namespace config_manager_test {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// A failed read gives a marker text, so a comparison fails with something readable and the test
// goes on.
std::string slurp(const std::filesystem::path& p) { return read_file(p).value_or("<missing>"); }

TEST(ConfigManager, FirstStartWritesDefaultsWithTheBundledSource) {
  TempDir home;
  // `load` finds its file through this variable, so it must be set first. The folder `app` does
  // not exist yet; the load has to create it.
  ScopedEnv env("VEXA_HOME", (home / "app").string());
  auto mgr = ConfigManager::load();
  ASSERT_TRUE(mgr) << mgr.error().text();
  auto cfg = (*mgr)->snapshot();
  EXPECT_EQ(cfg.version, 1u);
  EXPECT_EQ(cfg.workspace_dirs, std::vector<std::string>{"~/.vexa/workspaces"});
  // A default `AppConfig` has no skill sources, so the one found here was added by the load.
  ASSERT_EQ(cfg.skill_sources.size(), 1u);
  EXPECT_EQ(cfg.skill_sources[0].name, "VEXA Skills");
  auto text = slurp(home / "app" / "config.json");
  EXPECT_NE(text.find("\"workspaceDirs\": [\n    \"~/.vexa/workspaces\"\n  ]"), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');
  struct stat st;
  ASSERT_EQ(::stat((home / "app").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the folder and the file are open
  // to their owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((home / "app" / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second load of the same, correct file does not rewrite it.
  auto before = slurp(home / "app" / "config.json");
  auto again = ConfigManager::load();
  ASSERT_TRUE(again);
  EXPECT_EQ(slurp(home / "app" / "config.json"), before);
}

TEST(ConfigManager, BrokenFileStopsTheLoadAndIsLeftAlone) {
  TempDir home;
  auto file = home / "config.json";
  {
    // The stream is a temporary, destroyed at the end of the statement, so the text is on disk
    // before the load. It is 16 characters long, hence the end of input at column 16 below.
    std::ofstream(file) << "{ \"version\": 1, ";
  }
  auto mgr = ConfigManager::load_from(file);
  ASSERT_FALSE(mgr);
  EXPECT_EQ(mgr.error().text(), "Failed to parse config: EOF while parsing a value at line 1 column 16");
  EXPECT_EQ(slurp(file), "{ \"version\": 1, ");
}

// JSON text holds no byte-order mark: a file an editor saved with one is refused as before,
// and the cause says what is wrong with it.
TEST(ConfigManager, AFileStartingWithAByteOrderMarkIsRefusedForIt) {
  const std::string bom_note = "the file starts with a UTF-8 byte-order mark, which JSON does not allow (";
  struct Case {
    std::string text;
    std::string cause;
  } cases[] = {
      {"\xEF\xBB\xBF{\"version\": 1}", bom_note + "expected value at line 1 column 1)"},
      {"\xEF\xBB\xBF", bom_note + "expected value at line 1 column 1)"},
      {"{\"version\": 1}\xEF\xBB\xBF", "trailing characters at line 1 column 15"},
      {"{\"version\": \"\xEF\xBB\xBF\"}", "invalid type: string \"\xEF\xBB\xBF\", expected u32 at line 1 column 17"},
  };
  for (const auto& c : cases) {
    TempDir home;
    auto file = home / "config.json";
    std::ofstream(file) << c.text;
    auto mgr = ConfigManager::load_from(file);
    ASSERT_FALSE(mgr) << c.text;
    EXPECT_EQ(mgr.error().text(), "Failed to parse config: " + c.cause);
    EXPECT_EQ(slurp(file), c.text);
  }
}

TEST(ConfigManager, UnreadableFileIsNotReplacedByDefaults) {
  // Root ignores permission bits, so the read would succeed and there would be no failure to test.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  TempDir home;
  auto file = home / "config.json";
  {
    std::ofstream(file) << "{}";
  }
  ::chmod(file.c_str(), 0);
  auto mgr = ConfigManager::load_from(file);
  ASSERT_FALSE(mgr);
  EXPECT_EQ(mgr.error().text().rfind("Failed to read config file: ", 0), 0u);
  ::chmod(file.c_str(), 0600);
  // If a failed read were taken for a missing file, the defaults would have replaced this text.
  EXPECT_EQ(slurp(file), "{}");
}

TEST(ConfigManager, ProtocolIdsAreMigratedAndSaved) {
  TempDir home;
  auto file = home / "config.json";
  {
    // The protocol id is empty and the provider id is `openai`, which is enough for the load to
    // fill in the protocol.
    std::ofstream(file) << R"({"providerConnections":[{"id":"c1","name":"A","protocolId":"","providerId":"openai",
      "authMode":"developer_api_key","secretRef":"provider-connection::c1","modelId":"m","enabled":true,
      "createdAt":1,"updatedAt":2}]})";
  }
  auto mgr = ConfigManager::load_from(file);
  ASSERT_TRUE(mgr) << mgr.error().text();
  EXPECT_EQ((*mgr)->snapshot().provider_connections.at(0).protocol_id, "openai");
  // The filled-in id must reach the disk too, not just the snapshot.
  EXPECT_NE(slurp(file).find("\"protocolId\": \"openai\""), std::string::npos);
}

TEST(ConfigManager, FailedSaveLeavesMemoryUnchanged) {
  TempDir home;
  auto dir = home / "cfg";
  ASSERT_TRUE(create_dirs(dir));
  // The first load has to succeed, so the obstacle for the temporary file is put in place after
  // it.
  auto mgr = ConfigManager::load_from(dir / "config.json");
  ASSERT_TRUE(mgr);
  // A directory in place of the temporary file makes the save fail.
  ASSERT_TRUE(create_dirs(dir / "config.json.tmp"));
  auto s = (*mgr)->set_scheduler_paused_config(true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text.rfind("Failed to create temp config file: ", 0), 0u) << s.error();
  // A change takes effect in memory only if it was saved; otherwise the running program and its
  // file would disagree.
  EXPECT_FALSE((*mgr)->snapshot().scheduler_paused);
}

TEST(ConfigManager, ReplacingAnUnknownConnectionIsNotFound) {
  TempDir home;
  auto mgr = ConfigManager::load_from(home / "config.json");
  ASSERT_TRUE(mgr);
  ProviderConnection c;
  c.id = "nope";
  // Replacing does not insert: an unknown id is an error. Removing one, below, succeeds and
  // returns false, so callers must look at the value as well as at the result.
  auto s = (*mgr)->replace_provider_connection(c);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(ErrorKind::NotFound));
  EXPECT_EQ(s.error().text, "Provider connection not found: nope");
  auto removed = (*mgr)->remove_provider_connection("nope");
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
}

TEST(BundledSkillSource, RepairsLegacyAddressAndDropsDuplicates) {
  TempDir home;
  ScopedEnv env("VEXA_HOME", home.path().string());
  AppConfig cfg;
  SkillSourceConfig legacy;
  legacy.id = "keep";
  legacy.name = "Old name";
  legacy.enabled = false;
  // The spaces and the final slash check that the address is tidied before it is compared.
  legacy.source =
      GitSkillSource{"  " + std::string(vexa::build_info::skills_legacy_repo_url) + "/ ", "main", std::nullopt};
  legacy.updated_at = "old";
  SkillSourceConfig dup = legacy;
  dup.id = "dup";
  SkillSourceConfig mine;
  mine.id = "mine";
  // This address merely begins with the bundled one. It belongs to another source and must not be
  // taken over or dropped.
  mine.source = GitSkillSource{std::string(vexa::build_info::skills_repo_url) + "/extra", std::nullopt, std::nullopt};
  cfg.skill_sources = {legacy, mine, dup};
  EXPECT_TRUE(ensure_bundled_skill_source(cfg));
  ASSERT_EQ(cfg.skill_sources.size(), 2u);
  // The first match stays in place and the later one goes. It keeps its id and its disabled state,
  // while the name, address, reference, local path and update time are set anew.
  const auto& b = cfg.skill_sources[0];
  EXPECT_EQ(b.id, "keep");
  EXPECT_FALSE(b.enabled);
  EXPECT_EQ(b.name, "VEXA Skills");
  const auto& git = std::get<GitSkillSource>(b.source);
  EXPECT_EQ(git.uri, bundled_skills_canonical_uri());
  EXPECT_FALSE(git.reference);
  EXPECT_EQ(*git.local_path, (home.path() / "cache" / "skill-sources" / "vexa-skills").string());
  EXPECT_NE(b.updated_at, "old");
  EXPECT_EQ(cfg.skill_sources[1].id, "mine");
  // A second call finds nothing to repair and reports no change.
  EXPECT_FALSE(ensure_bundled_skill_source(cfg));
}

TEST(Paths, HomeExpansionAndAppHome) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  {
    // An empty variable counts as unset, so the folder falls back to `.vexa` under the home
    // folder.
    ScopedEnv v("VEXA_HOME", "");
    EXPECT_EQ(app_home_dir(), home.path() / ".vexa");
  }
  {
    ScopedEnv v("VEXA_HOME", "/data/app~");
    EXPECT_EQ(app_home_dir(), std::filesystem::path("/data/app~"));
  }
  EXPECT_EQ(expand_home_path("~"), home.path());
  EXPECT_EQ(expand_home_path("~/Documents/ws"), home.path() / "Documents/ws");
  // A tilde is expanded when it stands alone or before a slash at the start. Another user's home,
  // a tilde further in and one before a backslash stay as they are.
  for (const char* same : {"", "~user/x", "a/~/b", "~\\x"})
    EXPECT_EQ(expand_home_path(same), std::filesystem::path(same));
  // A final or doubled slash makes no difference to the comparison, but letter case does.
  EXPECT_TRUE(same_path("/a/b/", "/a/b"));
  EXPECT_TRUE(same_path("/a//b", "/a/b"));
  EXPECT_FALSE(same_path("/a/B", "/a/b"));
}

}  // namespace
}  // namespace config_manager_test
}  // namespace vexa::config
