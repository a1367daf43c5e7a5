#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"
#include "util/fs.hpp"
#include "util/workspace_state.hpp"

namespace vexa {
namespace workspace_state_test {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// What reading <root>/.vexa/config.json and opening <root>/.vexa give, for a workspace whose
// folders and files are plain or links of each kind: the plain way and the guard's long way
// must answer alike.
TEST(WorkspaceState, FilesAndFoldersOpenAsTheirRealPlaceAllows) {
  struct Case {
    const char* name;
    void (*make)(const fs::path& dir, const fs::path& ws);
    const char* file;  // what the configuration reads as, or the start of the refusal
    bool folder_opens;
  };
  static const Case cases[] = {
      {"plain", [](const fs::path&, const fs::path& ws) { std::ofstream(ws / ".vexa/config.json") << "mine"; }, "mine",
       true},
      {"configuration linked inside",
       [](const fs::path&, const fs::path& ws) {
         std::ofstream(ws / ".vexa/real.json") << "linked";
         fs::create_symlink("real.json", ws / ".vexa/config.json");
       },
       "linked", true},
      {"configuration linked outside",
       [](const fs::path& dir, const fs::path& ws) {
         std::ofstream(dir / "secret.json") << "secret";
         fs::create_symlink(dir / "secret.json", ws / ".vexa/config.json");
       },
       "Refusing to use", true},
      {"state folder a link",
       [](const fs::path& dir, const fs::path& ws) {
         fs::create_directories(dir / "elsewhere");
         std::ofstream(dir / "elsewhere/config.json") << "elsewhere";
         fs::remove_all(ws / ".vexa");
         fs::create_directory_symlink(dir / "elsewhere", ws / ".vexa");
       },
       "Refusing to use", false},
      {"configuration missing", [](const fs::path&, const fs::path&) {}, "No such file", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path dir = fs::canonical(tmp.path());
    const fs::path ws = dir / "ws";
    fs::create_directories(ws / ".vexa");
    c.make(dir, ws);
    // The same workspace reached through a link to its folder answers the same.
    fs::create_directory_symlink(ws, dir / "ws-link");
    for (const fs::path& root : {ws, dir / "ws-link"}) {
      SCOPED_TRACE(root.string());
      auto fd = open_workspace_state_file(root, "config.json");
      std::string got = fd ? read_fd(fd->get()).value_or("<unreadable>") : fd.error().text;
      EXPECT_NE(got.find(c.file), std::string::npos) << got;
      EXPECT_EQ(static_cast<bool>(open_workspace_state_dir(root)), c.folder_opens);
    }
  }
}

}  // namespace
}  // namespace workspace_state_test
}  // namespace vexa
