// The scratch folder that every start empties, under another user's tricks: a link put in
// its place or inside it leads the clearing nowhere else, and the folders are the user's
// alone whatever the umask.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/reliability_report.hpp"
#include "support/temp_dir.hpp"
#include "support/vexa_process.hpp"

namespace vexa {
namespace scratch_folder_test {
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
  EXPECT_TRUE(vexa) << (vexa ? "" : vexa.error().text);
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
  const bool refused =
      log.find("Refusing to clear the scratch folder: " + tmp.string() + " is a symbolic link") != std::string::npos;
  EXPECT_TRUE(refused) << log;

  // Links inside a real scratch folder: they go, what they point at stays.
  home = dir / "home-inside";
  tmp = home / "xdg" / "vexa" / "tmp";
  fs::create_directories(tmp / "old-turn");
  std::ofstream(tmp / "old-turn" / "claude-mcp.json") << "{}";
  fs::create_directory_symlink(documents, tmp / "old-turn" / "docs");
  fs::create_symlink(documents / "notes.txt", tmp / "notes-link");
  const auto entries = std::distance(fs::recursive_directory_iterator(tmp), fs::recursive_directory_iterator());
  start_and_stop(home);
  EXPECT_TRUE(documents_intact());
  EXPECT_TRUE(fs::is_directory(tmp));
  EXPECT_TRUE(fs::is_empty(tmp));
  const auto left = fs::is_directory(tmp) ? std::distance(fs::directory_iterator(tmp), fs::directory_iterator()) : -1;

  testing::report_summary(
      "scratch_folder",
      fmt::format("scratch folder: a link in its place {}; inside it {} of {} entries removed "
                  "(2 links), the linked documents {}",
                  refused ? "refused" : "not refused", entries - left, entries, documents_intact() ? "kept" : "LOST"));
}

// In place of the scratch folder, something that is not the user's own folder: vexa says
// why it will not clear it, and leaves it and what it holds as they are.
TEST(ScratchFolder, WhatIsNotTheUsersOwnFolderIsRefusedAndLeftAlone) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    const char* why;
    // Puts the thing in place of `tmp`; answers an empty text, or why it cannot here.
    std::function<std::string(const fs::path& tmp)> make;
    std::function<bool(const fs::path& tmp)> intact;
  };
  const Case cases[] = {
      {"a file", "is not a folder",
       [](const fs::path& tmp) {
         std::ofstream(tmp) << "keep me";
         return std::string();
       },
       [](const fs::path& tmp) { return fs::is_regular_file(tmp) && fs::file_size(tmp) == 7; }},
      {"another user's folder", "belongs to another user",
       [](const fs::path& tmp) {
         fs::create_directory(tmp);
         std::ofstream(tmp / "theirs.txt") << "keep me";
         // Only root may give a folder away.
         if (::chown(tmp.c_str(), 54321, 54321) != 0)
           return fmt::format("cannot give a folder to another user here: {}", std::strerror(errno));
         return std::string();
       },
       [](const fs::path& tmp) { return fs::exists(tmp / "theirs.txt"); }},
  };
  std::vector<std::string> outcomes;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path home = dir / fmt::format("home-{}", outcomes.size());
    fs::path tmp = home / "xdg" / "vexa" / "tmp";
    fs::create_directories(tmp.parent_path());
    if (auto cannot = c.make(tmp); !cannot.empty()) {
      outcomes.push_back(fmt::format("{} skipped ({})", c.name, cannot));
      continue;
    }
    std::string log = start_and_stop(home);
    const bool said =
        log.find("Refusing to clear the scratch folder: " + tmp.string() + " " + c.why) != std::string::npos;
    EXPECT_TRUE(said) << log;
    const bool left = c.intact(tmp);
    EXPECT_TRUE(left);
    outcomes.push_back(
        fmt::format("{} {}{}", c.name, said ? "refused" : "NOT refused", left ? " and left" : ", TOUCHED"));
  }
  testing::report_summary("scratch_refusals", fmt::format("scratch folder replaced by {}", fmt::join(outcomes, "; ")));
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
}  // namespace scratch_folder_test
}  // namespace vexa
