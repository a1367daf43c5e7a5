// What the next start finds on disk, through the real binary: an interrupted fork comes back
// whole or not at all, half-made forks and skill clones are removed, and a workspace whose
// configuration cannot be read stays listed as broken.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "support/temp_dir.hpp"
#include "support/test_files.hpp"
#include "support/vexa_process.hpp"
#include "util/uuid.hpp"

namespace vexa {
namespace workspace_restart_headless_test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;
using testing::VexaProcess;

// The source workspace gets 40 x 100 = 4000 files, and a listed fork counts as whole only with all
// 4000. The size also gives the copy some length: with few files the kill would more easily land
// after the fork is done.
constexpr int kFolders = 40, kFilesPerFolder = 100;

// Where the app keeps its workspaces below a given home. The tests use it to plant and inspect
// files directly, past the commands.
fs::path workspaces_of(const fs::path& home) { return home / "user" / ".vexa" / "workspaces"; }

// Counts regular files at any depth. The error_code forms make a missing folder count as 0 instead
// of throwing, so a fork without its "files" folder fails the comparison with a plain number.
std::size_t files_below(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  // An error while walking ends the loop and leaves the count reached so far.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) ++n;
  return n;
}

// Looser than what start-up removes: ".notes.partial-x" matches here, yet the test below expects
// the app to keep it. That does no harm in the fork test, which plants no such folder.
bool is_staging(const std::string& name) {
  return name.starts_with(".") && name.find(".partial-") != std::string::npos;
}

// Each of the five rounds starts the app, forks on a second thread, kills the process, restarts it
// and compares the workspace list with the disk. All rounds share one home, so forks that survived
// earlier rounds are checked again in later ones.
TEST(ForkHeadless, AForkKilledAtAnyPointComesBackWholeOrNotAtAll) {
  TempDir dir;
  fs::path home = dir / "home";
  std::string source;
  {
    auto vexa = VexaProcess::start(home);
    ASSERT_TRUE(vexa) << vexa.error();
    auto created = (*vexa)->call("workspace_create", R"({"title":"Big source"})");
    ASSERT_EQ(created.status, 200) << created.body;
    source = created.json().get<std::string>();
    // Written straight to disk as files/<folder>/<number>, each holding one byte.
    for (int d = 0; d < kFolders; ++d)
      for (int f = 0; f < kFilesPerFolder; ++f)
        testing::write_test_file(workspaces_of(home) / source / "files" / std::to_string(d) / std::to_string(f), "x");
    EXPECT_TRUE((*vexa)->stop().success());
  }
  // Kill points vary by round; a fixed seed keeps every run of the test the same.
  std::mt19937 rng(20260812);
  for (int round = 0; round < 5; ++round) {
    {
      auto vexa = VexaProcess::start(home);
      ASSERT_TRUE(vexa) << vexa.error();
      auto& v = **vexa;
      // The names present before the fork starts. It must be taken before the thread is launched
      // and anew each round, or a fork left by an earlier round would pass for the new one.
      auto known = [&] {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(workspaces_of(home))) names.insert(e.path().filename().string());
        return names;
      }();
      // The call waits for its reply, so it needs its own thread for the kill to happen meanwhile.
      // The reply is dropped, since the kill may cut it off.
      std::thread caller([&] { v.call("workspace_fork", json{{"request", {{"workspaceId", source}}}}.dump()); });
      // Once the fork's folder shows, a little later or at once.
      for (int i = 0; i < 60'000; ++i) {
        // Any new name ends the wait, a staging name as well as a final one. If none shows within
        // 60,000 polls of at least 1 ms each, the round goes on and kills the process anyway.
        bool appeared = false;
        for (const auto& e : fs::directory_iterator(workspaces_of(home)))
          appeared |= !known.contains(e.path().filename().string());
        if (appeared) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // Adds 0 to 39,999 microseconds, so the kill falls anywhere from at once to just under 40 ms
      // after the folder was seen.
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40'000));
      // Kill first, then join: joining first would wait for the fork to finish and leave nothing
      // to interrupt. The join must still come before the scope ends, because the thread uses `v`
      // and destroying a joinable std::thread terminates the program.
      v.kill();
      caller.join();
    }
    auto vexa = VexaProcess::start(home);
    ASSERT_TRUE(vexa) << vexa.error();
    auto list = (*vexa)->call("workspace_list").json();
    std::set<std::string> listed;
    // No fork has to be listed, as a kill may come too early for one. A fork that is listed under
    // the expected title must hold every file.
    for (const auto& item : list) {
      std::string id = item["id"];
      listed.insert(id);
      if (item["title"] == "Big source (Fork)")
        EXPECT_EQ(files_below(workspaces_of(home) / id / "files"), std::size_t{kFolders * kFilesPerFolder})
            << "round " << round;
    }
    EXPECT_TRUE(listed.contains(source));
    // The other direction: whatever lies on disk must be listed, so a leftover cannot hide under a
    // staging name or an ordinary one.
    for (const auto& e : fs::directory_iterator(workspaces_of(home))) {
      std::string name = e.path().filename().string();
      EXPECT_FALSE(is_staging(name)) << "round " << round << ": " << name;
      EXPECT_TRUE(listed.contains(name)) << "round " << round << ": " << name;
    }
    EXPECT_TRUE((*vexa)->stop().success());
  }
}

// The leftovers are planted before the app has ever run on this home, so the one start below has
// to deal with them.
TEST(StartUpHeadless, HalfMadeForksAndSkillClonesAreRemovedAndOthersKept) {
  TempDir dir;
  fs::path home = dir / "home";
  fs::path workspaces = workspaces_of(home);
  fs::path skills = home / "cache" / "skill-sources";
  // Leftovers carry a UUID after ".partial-". The look-alikes below end in "x" instead, and that
  // difference must be enough to keep them.
  std::string fork_left = "." + new_uuid() + ".partial-" + new_uuid();
  std::string clone_left = ".team-skills.partial-" + new_uuid();
  testing::write_test_file(workspaces / fork_left / ".vexa" / "config.json", "{}");
  testing::write_test_file(workspaces / fork_left / "files" / "a.txt", "a");
  testing::write_test_file(skills / clone_left / ".git" / "HEAD", "ref: refs/heads/main\n");
  testing::write_test_file(skills / clone_left / "pdf" / "SKILL.md", "partial");
  // Look-alikes that are not ours to remove.
  testing::write_test_file(workspaces / ".notes.partial-x" / "keep.txt", "k");
  testing::write_test_file(skills / "team-skills" / "pdf" / "SKILL.md", "whole");
  testing::write_test_file(skills / ".team-skills.partial-x" / "keep.txt", "k");

  auto vexa = VexaProcess::start(home);
  ASSERT_TRUE(vexa) << vexa.error();
  (*vexa)->call("workspace_list");
  EXPECT_FALSE(fs::exists(workspaces / fork_left));
  EXPECT_FALSE(fs::exists(skills / clone_left));
  EXPECT_EQ(testing::read_test_file(workspaces / ".notes.partial-x" / "keep.txt"), "k");
  EXPECT_EQ(testing::read_test_file(skills / "team-skills" / "pdf" / "SKILL.md"), "whole");
  EXPECT_EQ(testing::read_test_file(skills / ".team-skills.partial-x" / "keep.txt"), "k");
}

// Breaks one of two workspaces while the app is stopped, then checks that the next start lists
// both and leaves the broken one's files alone.
TEST(StartUpHeadless, AWorkspaceWithAnUnreadableConfigurationIsListedAsBrokenAndKept) {
  TempDir dir;
  fs::path home = dir / "home";
  std::string broken, fine;
  {
    auto vexa = VexaProcess::start(home);
    ASSERT_TRUE(vexa) << vexa.error();
    broken = (*vexa)->call("workspace_create", R"({"title":"Typed wrong"})").json().get<std::string>();
    fine = (*vexa)->call("workspace_create", R"({"title":"Fine"})").json().get<std::string>();
    EXPECT_TRUE((*vexa)->stop().success());
  }
  fs::path config = workspaces_of(home) / broken / ".vexa" / "config.json";
  auto doc = json::parse(testing::read_test_file(config));
  ASSERT_EQ(doc["title"], "Typed wrong");
  // A number where text is expected keeps the file valid JSON, so reading fails on the type and
  // not on the syntax. The "invalid type" check below depends on that.
  doc["title"] = 12345;
  std::string text = doc.dump(2);
  testing::write_test_file(config, text);
  testing::write_test_file(workspaces_of(home) / broken / "notes.md", "kept");

  auto vexa = VexaProcess::start(home);
  ASSERT_TRUE(vexa) << vexa.error();
  auto& v = **vexa;
  auto list = v.call("workspace_list").json();
  // Stays null if the broken workspace is not in the list, and then the is_object() assertion
  // stops the test and prints the list.
  json item;
  bool fine_listed = false;
  for (const auto& i : list) {
    if (i["id"] == broken) item = i;
    fine_listed |= i["id"] == fine;
  }
  EXPECT_TRUE(fine_listed);
  ASSERT_TRUE(item.is_object()) << list.dump();
  EXPECT_EQ(item["broken"]["path"], config.string());
  // Kept whole, because the snapshot command must later answer exactly the same text.
  std::string error = item["broken"]["error"];
  EXPECT_TRUE(error.starts_with("Failed to parse " + config.string() + ": ")) << error;
  EXPECT_NE(error.find("invalid type"), std::string::npos) << error;
  EXPECT_FALSE(list[0].contains("broken")) << "broken workspaces come after the others";
  // Commands on it answer the reader's error; nothing of it is changed.
  auto snapshot = v.call("workspace_get_snapshot", json{{"workspaceId", broken}}.dump());
  EXPECT_EQ(snapshot.status, 400);
  EXPECT_EQ(snapshot.json()["error"], error);
  auto rename = v.call("workspace_set_title", json{{"workspaceId", broken}, {"title", "x"}}.dump());
  EXPECT_NE(rename.status, 200);
  // Compared with the exact text written above, so even a mere reformatting of the file by the app
  // would fail.
  EXPECT_EQ(testing::read_test_file(config), text);
  EXPECT_EQ(testing::read_test_file(workspaces_of(home) / broken / "notes.md"), "kept");
  EXPECT_NE(v.log().find("Workspace configuration cannot be read; listed as broken"), std::string::npos);
}

}  // namespace
}  // namespace workspace_restart_headless_test
}  // namespace vexa
