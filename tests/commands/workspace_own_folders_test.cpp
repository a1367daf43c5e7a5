// A workspace's own folder (.vexa and what lies below it) through the real program: a link
// planted there, pointing out of the workspace, never carries the app's writes along.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"
#include "support/vexa_process.hpp"

namespace vexa {
namespace workspace_own_folders_test {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using testing::VexaProcess;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The folder of the workspace with this id, wherever the app put it below `home`.
fs::path find_workspace_root(const fs::path& home, const std::string& id) {
  for (const auto& e : fs::recursive_directory_iterator(home))
    if (e.is_directory() && e.path().filename() == id) return e.path();
  return {};
}

// Replaces `inside` with a link to `outside`, which gets a copy of what was there; undone
// with the object.
struct PlantedLink {
  fs::path inside, outside, saved;
  PlantedLink(fs::path in, fs::path out) : inside(std::move(in)), outside(std::move(out)) {
    saved = inside.string() + ".saved";
    fs::create_directories(outside.parent_path());
    if (fs::is_directory(inside)) fs::copy(inside, outside, fs::copy_options::recursive);
    else fs::copy_file(inside, outside);
    fs::rename(inside, saved);
    fs::create_symlink(outside, inside);
  }
  ~PlantedLink() {
    fs::remove(inside);
    fs::rename(saved, inside);
  }
};

TEST(WorkspaceOwnFolders, LinksOutOfTheWorkspaceAreRefusedAndNothingOutsideChanges) {
  TempDir dir;
  auto vexa = VexaProcess::start(dir / "home");
  ASSERT_TRUE(vexa) << vexa.error();
  auto& v = **vexa;
  auto created = v.call("workspace_create", R"({"title":null})");
  ASSERT_EQ(created.status, 200) << created.body;
  std::string id = created.json().get<std::string>();
  fs::path root = find_workspace_root(dir / "home", id);
  ASSERT_FALSE(root.empty());
  const std::string ws = R"("workspaceId":")" + id + R"(")";
  const std::string set_title = "{" + ws + R"(,"title":"Hijacked"})";
  const std::string snapshot = "{" + ws + R"(,"options":null})";

  struct Case {
    std::string linked;  // below the workspace folder
    std::string command;
    std::string body;
    std::string refusal;    // part of the error text
    std::string untouched;  // below the link's target: must stay as it was, or stay missing
  } cases[] = {
      {".vexa", "workspace_set_title", set_title, "a workspace's .vexa folder must not be a symbolic link",
       "config.json"},
      {".vexa", "workspace_get_snapshot", snapshot, "a workspace's .vexa folder must not be a symbolic link",
       "memory/journal"},
      {".vexa/config.json", "workspace_set_title", set_title, "leads outside the workspace folder", ""},
      {".vexa/memory", "workspace_get_snapshot", snapshot, "leads outside the workspace folder", "journal"},
      {".vexa/memory", "workspace_get_or_create_session", "{" + ws + "}", "leads outside the workspace folder",
       "journal"},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path outside = dir / ("outside-" + std::to_string(n++)) / "target";
    PlantedLink link(root / c.linked, outside);
    fs::path watched = c.untouched.empty() ? outside : outside / c.untouched;
    // A folder the link leads to loses what it held, so its absence can show a create.
    if (fs::is_directory(watched)) fs::remove_all(watched);
    bool existed = fs::exists(watched);
    std::string before = existed ? slurp(watched) : "";

    auto reply = v.call(c.command, c.body);
    EXPECT_EQ(reply.status, 400) << c.linked << " " << c.command << ": " << reply.body;
    EXPECT_NE(reply.json().value("error", "").find(c.refusal), std::string::npos) << c.linked << ": " << reply.body;
    EXPECT_EQ(fs::exists(watched), existed) << c.linked << " " << c.command;
    if (existed) {
      EXPECT_EQ(slurp(watched), before) << c.linked << " " << c.command;
    }
  }

  // With the links gone the same commands work again.
  EXPECT_EQ(v.call("workspace_set_title", set_title).status, 200);
  EXPECT_NE(slurp(root / ".vexa/config.json").find("Hijacked"), std::string::npos);
  EXPECT_EQ(v.call("workspace_get_snapshot", snapshot).status, 200);

  // The database is opened by name at start-up: a dangling link in its place is refused
  // rather than followed to create a database outside.
  ASSERT_TRUE(v.stop().success());
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(root / (std::string(".vexa/data.sqlite") + suffix));
  fs::path outside_db = dir / "outside-db" / "data.sqlite";
  fs::create_directories(outside_db.parent_path());
  fs::create_symlink(outside_db, root / ".vexa/data.sqlite");
  auto again = VexaProcess::start(dir / "home");
  ASSERT_TRUE(again) << again.error();
  auto reply = (*again)->call("workspace_get_or_create_session", "{" + ws + "}");
  EXPECT_EQ(reply.status, 400) << reply.body;
  EXPECT_NE(reply.body.find("leads outside the workspace folder"), std::string::npos) << reply.body;
  EXPECT_TRUE(fs::is_empty(outside_db.parent_path()));
}

}  // namespace
}  // namespace workspace_own_folders_test
}  // namespace vexa
