// The skill source commands and views through the dispatcher, and the selected skills
// reaching the model: the stand-in sees them in the system prompt of the request.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "commands/assistant_fixture.hpp"
#include "config/paths.hpp"
#include "config/skills.hpp"
#include "support/temp_dir.hpp"
#include "support/vexa_process.hpp"

namespace vexa::testing {
namespace skills_commands_test {
namespace {
namespace fs = std::filesystem;

// The folders are made first because an ofstream does not create them, and the file is closed when
// the statement ends, so it is complete for whoever reads it next.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// One local source goes through its whole life, and the steps build on each other: the id from
// adding it is used until the deletion, and the catalog read early supplies the bundled source's
// id later.
TEST(SkillSourceCommands, AddListRefreshEnableDelete) {
  WorkspaceApp app;
  std::string ws = app.create();
  write(app.dir() / "mine/pdf/SKILL.md", "---\nname: PDF\ndescription: Reads PDFs\n---\nbody\n");
  // Both the name and the kind are bad here, which shows that the name is checked first.
  EXPECT_EQ(app.call_error("skill_source_add", R"({"request":{"name":"  ","kind":"svn"}})"),
            "Skill source name is required.");
  // The message quotes "svn" for the "SVN" sent, so the kind is put in lower case before it is
  // judged.
  EXPECT_EQ(app.call_error("skill_source_add", R"({"request":{"name":"x","kind":"SVN"}})"),
            "Unsupported skill source kind 'svn'. Expected 'local' or 'git'.");
  // " GIT " is trimmed and lowered to a valid kind, so the check gets as far as the missing URI.
  EXPECT_EQ(app.call_error("skill_source_add", R"({"request":{"name":"x","kind":" GIT "}})"),
            "Git skill source URI is required.");
  // No kind is sent, which means local, and the name loses its outer blanks.
  auto added =
      app.call_json("skill_source_add",
                    nlohmann::json{{"request", {{"name", " Mine "}, {"path", (app.dir() / "mine").string()}}}}.dump());
  EXPECT_EQ(added["name"], "Mine");
  EXPECT_EQ(added["source"]["kind"], "local");
  std::string id = added["id"];

  auto catalog = app.call_json("skills_catalog");
  ASSERT_EQ(catalog["sources"].size(), 2u);  // the bundled source first
  EXPECT_EQ(catalog["sources"][0]["managedKind"], "bundled");
  EXPECT_TRUE(catalog["sources"][1]["managedKind"].is_null());
  EXPECT_TRUE(catalog["sources"][1]["readOnly"].get<bool>());
  ASSERT_EQ(catalog["skills"].size(), 1u);
  // A skill's id is the source's id, a colon and the folder name: the folder pdf gives "<id>:pdf",
  // although the skill calls itself PDF.
  EXPECT_EQ(catalog["skills"][0]["id"], id + ":pdf");
  EXPECT_EQ(app.call_json("skills_list").size(), 1u);
  EXPECT_EQ(app.call_json("skill_sources_list").size(), 2u);

  auto off =
      app.call_json("skill_source_set_enabled", nlohmann::json{{"request", {{"id", id}, {"enabled", false}}}}.dump());
  EXPECT_FALSE(off["enabled"].get<bool>());
  // A disabled source keeps its entry but its skills leave the list; it is enabled again before
  // the refresh below.
  EXPECT_EQ(app.call_json("skills_list").size(), 0u);
  app.call_json("skill_source_set_enabled", nlohmann::json{{"request", {{"id", id}, {"enabled", true}}}}.dump());
  EXPECT_EQ(app.call_error("skill_source_refresh", R"({"id":"nope"})"), "Skill source not found: nope");
  EXPECT_EQ(app.call_json("skill_source_refresh", nlohmann::json{{"id", id}}.dump())["id"], id);

  // An agent that selected the source's skill and another loses only that one.
  app.edit(ws, [&](config::WorkspaceConfig& c) {
    // The second reference belongs to no source known here. It has to survive the deletion, so
    // references are removed by the deleted source's id and not for failing to resolve.
    c.agents[0].selected_skills = {config::PersonalSkillRef{id + ":pdf"}, config::PersonalSkillRef{"keep:this"}};
  });
  std::string bundled = catalog["sources"][0]["id"];
  EXPECT_EQ(app.call_error("skill_source_delete", nlohmann::json{{"id", bundled}}.dump()),
            "The default VEXA skills source is app-managed and cannot be deleted.");
  EXPECT_TRUE(app.call("skill_source_delete", nlohmann::json{{"id", id}}.dump()).ok);
  // The workspace's configuration is read again, because the deletion changes the stored agents
  // and not any copy held by the test.
  auto skills = app.config_of(ws).agents[0].selected_skills;
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(std::get<config::PersonalSkillRef>(skills[0]).slug, "keep:this");
  EXPECT_EQ(app.call_error("skill_source_delete", nlohmann::json{{"id", id}}.dump()), "Skill source not found: " + id);
}

TEST(SkillSourceCommands, AGitSourceOverFileIsClonedAndAFailedOneIsNotStored) {
  WorkspaceApp app;
  fs::path work = app.dir() / "upstream";
  write(work / "lint/SKILL.md", "# Lint\nRun the linter.\n");
  // The author and the branch name are passed on the command line, so the commit works on a
  // machine whose git has no user configured.
  std::string git =
      "git -c user.name=t -c user.email=t@example.invalid -c init.defaultBranch=main -C '" + work.string() + "' ";
  // Chained with &&, so a failure in any of the three steps gives a non-zero status.
  ASSERT_EQ(std::system((git + "init -q && " + git + "add -A && " + git + "commit -q -m one").c_str()), 0);
  auto added = app.call_json(
      "skill_source_add",
      nlohmann::json{
          {"request", {{"name", "Team"}, {"kind", "git"}, {"uri", "file://" + work.string()}, {"reference", "   "}}}}
          .dump());
  // The blank reference sent above must count as none; a missing key and a null are both accepted.
  EXPECT_FALSE(added["source"].contains("reference") && !added["source"]["reference"].is_null());
  fs::path clone = added["source"]["local_path"].get<std::string>();
  // The clone lies in the cache folder under the source's id, so two sources with the same name
  // cannot share a folder.
  EXPECT_EQ(clone, config::skill_sources_cache_dir() / added["id"].get<std::string>());
  EXPECT_TRUE(fs::exists(clone / "lint/SKILL.md"));
  // The times are compared as text, which orders them correctly as long as both are written in the
  // same fixed-width format.
  EXPECT_LE(added["createdAt"].get<std::string>(), added["updatedAt"].get<std::string>());
  // With no front matter in the file, the listed name is "Lint", as in the heading, and not the
  // folder's "lint".
  EXPECT_EQ(app.call_json("skills_list")[0]["name"], "Lint");

  auto before = app.call_json("skill_sources_list").size();
  auto err = app.call_error(
      "skill_source_add",
      nlohmann::json{{"request", {{"name", "Broken"}, {"kind", "git"}, {"uri", "file:///no/such/repo"}}}}.dump());
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(app.call_json("skill_sources_list").size(), before);
  // One folder is expected, the clone of "Team" made earlier, so a second one can only come from
  // the attempt that failed.
  std::size_t folders = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(config::skill_sources_cache_dir())) ++folders;
  EXPECT_EQ(folders, 1u) << "the failed clone left a folder behind";
}

TEST(SelectedSkills, TheModelSeesThemInTheSystemPrompt) {
  AssistantApp app;
  app.add_model_connection("c1");
  std::string ws = app.create();
  write(app.dir() / "skills/review/SKILL.md", "---\nname: Code review\n---\nAlways check the tests first.\n");
  auto added =
      app.call_json("skill_source_add",
                    nlohmann::json{{"request", {{"name", "Local"}, {"path", (app.dir() / "skills").string()}}}}.dump());
  std::string skill_id = added["id"].get<std::string>() + ":review";
  app.edit(ws, [&](config::WorkspaceConfig& c) {
    for (auto& a : c.agents)
      if (a.id == c.default_agent_id) {
        // The description and the skill are put on the default agent alone, before the session is
        // made, so that they are in place when the message is sent.
        a.description = "You keep the repository tidy.";
        // Turns the skill's id into the form of reference that an agent's configuration stores.
        a.selected_skills = config::resolve_skill_refs(app.state().config->snapshot(), {skill_id});
      }
  });
  std::string session = app.session_of(ws);
  app.send_ok(session, "hello", "c1");
  // The request is waited for first, as sending the message does not mean that the model has been
  // called yet.
  app.wait_requests(1);
  auto body = app.chat_requests()[0]["json"];
  // Content that is not a plain string is dumped, so that a failing check can print it instead of
  // the conversion throwing.
  std::string system = body["messages"][0]["content"].is_string() ? body["messages"][0]["content"].get<std::string>()
                                                                  : body["messages"][0]["content"].dump();
  EXPECT_NE(system.find("You keep the repository tidy.\n\n## Selected Skills\n"), std::string::npos) << system;
  // The skill's file is quoted whole, front matter included, under its display name and its path
  // relative to the source's folder.
  EXPECT_NE(
      system.find(
          "### Code review\nSource: review/SKILL.md\n\n---\nname: Code review\n---\nAlways check the tests first.\n"),
      std::string::npos)
      << system;
}

// Finds a source's entry by id and not by position; without one the result is JSON null.
nlohmann::json diagnostic_of(const nlohmann::json& catalog, const std::string& source_id) {
  for (const auto& d : catalog["diagnostics"])
    if (d["sourceId"] == source_id) return d;
  return nullptr;
}

// A git source whose clone is gone and cannot be made again says so in the catalog, in
// git's words, until a refresh succeeds; the refresh itself still answers git's own text.
TEST(SkillSourceCommands, AGitSourceThatCannotBeDownloadedSaysWhyUntilARefreshSucceeds) {
  WorkspaceApp app;
  fs::path work = app.dir() / "upstream";
  write(work / "lint/SKILL.md", "# Lint\nRun the linter.\n");
  std::string git =
      "git -c user.name=t -c user.email=t@example.invalid -c init.defaultBranch=main -C '" + work.string() + "' ";
  ASSERT_EQ(std::system((git + "init -q && " + git + "add -A && " + git + "commit -q -m one").c_str()), 0);
  auto added = app.call_json(
      "skill_source_add",
      nlohmann::json{{"request", {{"name", "Team"}, {"kind", "git"}, {"uri", "file://" + work.string()}}}}.dump());
  std::string id = added["id"];
  // Both steps are needed: a clone left in place would still provide the skills, and a repository
  // left in place could simply be cloned again.
  fs::remove_all(added["source"]["local_path"].get<std::string>());
  fs::rename(work, app.dir() / "moved");

  std::string refused = app.call_error("skill_source_refresh", nlohmann::json{{"id", id}}.dump());
  // The command hands on git's text, in which the sentence is one part; the catalog wraps that
  // same sentence in wording of its own.
  EXPECT_NE(refused.find("does not appear to be a git repository"), std::string::npos) << refused;
  auto d = diagnostic_of(app.call_json("skills_catalog"), id);
  EXPECT_FALSE(d["ok"].get<bool>());
  EXPECT_EQ(d["message"],
            "The skills could not be downloaded: '" + work.string() + "' does not appear to be a git repository.");

  // Bringing the repository back is the whole repair, so the refresh has to make the missing clone
  // anew.
  fs::rename(app.dir() / "moved", work);
  EXPECT_EQ(app.call_json("skill_source_refresh", nlohmann::json{{"id", id}}.dump())["id"], id);
  d = diagnostic_of(app.call_json("skills_catalog"), id);
  EXPECT_TRUE(d["ok"].get<bool>());
  // A success must clear the earlier message as well as set ok, or the catalog would go on showing
  // the old failure.
  EXPECT_TRUE(d["message"].is_null()) << d.dump();
  EXPECT_EQ(d["skillCount"], 1);
}

// Started without a network (every HTTPS request goes to a proxy that no resolver knows),
// the application's own skill source says that its download failed and why, not that its
// folder does not exist.
TEST(SkillSourcesHeadless, OfflineTheBundledSourceSaysItsDownloadFailedAndWhy) {
  TempDir dir;
  // Both spellings of the proxy variable are set, so it does not matter which one is read. Names
  // under .invalid are reserved and never resolve, so the failure is the same with or without a
  // network.
  auto vexa = VexaProcess::start(dir / "home", {{"GIT_ALLOW_PROTOCOL", "file:https"},
                                                {"https_proxy", "http://offline.invalid:9"},
                                                {"HTTPS_PROXY", "http://offline.invalid:9"}});
  ASSERT_TRUE(vexa) << vexa.error();
  nlohmann::json d;
  // Until the start-up download has ended.
  for (int i = 0; i < 3000; ++i) {
    auto catalog = (*vexa)->call("skills_catalog").json();
    ASSERT_TRUE(catalog.is_object()) << catalog.dump();
    d = diagnostic_of(catalog, catalog["sources"][0]["id"]);
    auto message = d.value("message", nlohmann::json());
    // The source may report something else while the download is still running, so the loop ends
    // on this wording and not on the first message it sees. If it never appears, the checks below
    // fail with the last entry read.
    if (message.is_string() && message.get<std::string>().starts_with("The skills could not be downloaded")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(d["ok"].get<bool>());
  EXPECT_EQ(d["message"], "The skills could not be downloaded: Could not resolve proxy: offline.invalid.");
  (*vexa)->stop();
}

}  // namespace
}  // namespace skills_commands_test
}  // namespace vexa::testing
