// The scratch folder that every start empties, under another user's tricks: a link put in
// its place or inside it leads the clearing nowhere else, and the folders are the user's
// alone whatever the umask.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>

#include "support/reliability_report.hpp"
#include "support/temp_dir.hpp"
#include "support/vexa_process.hpp"

namespace vexa {
namespace {

namespace fs = std::filesystem;
using testing::VexaProcess;

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Starts vexa over `home` and stops it again once it serves: the clearing is done by then.
std::string start_and_stop(const fs::path& home, std::vector<std::string> argv = {}) {
  auto vexa = VexaProcess::start(home, {}, std::move(argv));
  EXPECT_TRUE(vexa) << (vexa ? "" : vexa.error());
  if (!vexa) return {};
  EXPECT_EQ((*vexa)->call("workspace_list", "{}").status, 200);
  std::string log = (*vexa)->log();
  (*vexa)->stop();
  return log;
}

TEST(ScratchFolder, LinksAreRemovedNeverFollowed) {
  testing::TempDir dir;
  // What another user points the links at: a folder of the user's own documents.
  fs::path documents = dir / "documents";
  fs::create_directories(documents / "project");
  std::ofstream(documents / "notes.txt") << "keep me";
  std::ofstream(documents / "project" / "plan.txt") << "keep me too";
  auto documents_intact = [&] {
    return fs::exists(documents / "notes.txt") && fs::exists(documents / "project" / "plan.txt");
  };

  // The scratch folder itself replaced by a link: refused and left as it is.
  fs::path home = dir / "home-linked";
  fs::path tmp = home / "xdg" / "vexa" / "tmp";
  fs::create_directories(tmp.parent_path());
  fs::create_directory_symlink(documents, tmp);
  std::string log = start_and_stop(home);
  EXPECT_TRUE(documents_intact());
  EXPECT_TRUE(fs::is_symlink(tmp));
  EXPECT_NE(log.find("Refusing to clear the scratch folder: " + tmp.string() + " is a symbolic link"), std::string::npos)
      << log;

  // Links inside a real scratch folder: they go, what they point at stays.
  home = dir / "home-inside";
  tmp = home / "xdg" / "vexa" / "tmp";
  fs::create_directories(tmp / "old-turn");
  std::ofstream(tmp / "old-turn" / "claude-mcp.json") << "{}";
  fs::create_directory_symlink(documents, tmp / "old-turn" / "docs");
  fs::create_symlink(documents / "notes.txt", tmp / "notes-link");
  start_and_stop(home);
  EXPECT_TRUE(documents_intact());
  EXPECT_TRUE(fs::is_directory(tmp));
  EXPECT_TRUE(fs::is_empty(tmp));

  testing::report_summary("scratch_folder", "scratch folder: a link in its place refused, links inside removed "
                                            "unfollowed, linked files kept");
}

TEST(ScratchFolder, TheFoldersAreTheUsersAloneWhateverTheUmask) {
  testing::TempDir dir;
  fs::path home = dir / "home";
  start_and_stop(home, {"/bin/bash", "-c", "umask 000 && exec \"$0\" --headless", testing::vexa_binary().string()});
  fs::path vexa_dir = home / "xdg" / "vexa";
  EXPECT_EQ(mode_of(vexa_dir), 0700u);
  EXPECT_EQ(mode_of(vexa_dir / "tmp"), 0700u);

  // A folder an earlier build left open to everyone is narrowed.
  ::chmod(vexa_dir.c_str(), 0777);
  start_and_stop(home);
  EXPECT_EQ(mode_of(vexa_dir), 0700u);
}

}  // namespace
}  // namespace vexa
