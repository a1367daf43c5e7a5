/*
 * Covers the two steps that decide whether this installation can update itself.
 * gather_update_environment reads the environment variables, the program's own path and the file
 * system into a plain struct, and decide_update_support turns that struct into the answer shown to
 * the user. The table feeds the second step hand-made structs, while the other tests set up real
 * files, links and permissions for the first. Those tests change variables of the whole process,
 * so they must not run at the same time as other threads that read them.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_dir.hpp"
#include "updates/support.hpp"

namespace vexa::updates {
namespace support_test {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(UpdateSupport, RulesDecideInOrder) {
  struct Case {
    const char* what;
    // Filled by position: installer kind, Flatpak flag, AppImage path, whether its folder is
    // writable, and a flag that is enough by itself for the package-manager answer. Members left
    // out keep their defaults.
    UpdateEnvironment env;
    // Two separate answers: Flatpak and package installations can look for a new version although
    // they cannot install it.
    bool supported, can_check;
    const char* channel;
    std::optional<std::string> bundle;
    std::optional<std::string> reason;
  };
  // The file need not exist, since writability is given as a flag; the folder part of the path
  // appears in the read-only reason.
  const std::filesystem::path app = "/home/u/Apps/VEXA.AppImage";
  // The first row meets the condition of several rules at once, so it fails if Flatpak is not
  // asked first. An AppImage path without a kind is reported as "appimage", whereas the kind
  // "appimage" without a path is refused: there is no file to replace.
  const Case cases[] = {
      {"flatpak wins over everything",
       {"deb", true, app, true, true},
       false,
       true,
       "flatpak",
       "deb",
       "This Flatpak build updates through \"flatpak update\", not through VEXA itself."},
      {"flatpak without a kind",
       {std::nullopt, true},
       false,
       true,
       "flatpak",
       std::nullopt,
       "This Flatpak build updates through \"flatpak update\", not through VEXA itself."},
      {"AppImage in a writable folder",
       {std::nullopt, false, app, true},
       true,
       true,
       "native",
       "appimage",
       std::nullopt},
      {"AppImage in a read-only folder",
       {"appimage", false, app, false},
       false,
       false,
       "native",
       "appimage",
       "This AppImage cannot replace itself: its folder /home/u/Apps is not writable."},
      {"AppImage build without its file",
       {"appimage"},
       false,
       false,
       "native",
       "appimage",
       "This AppImage build was not started from its AppImage file, so it cannot replace itself."},
      {"deb package",
       {"deb"},
       false,
       true,
       "linux_pkg",
       "deb",
       "This VEXA installation is managed by the system's package manager; install updates through it."},
      {"rpm package in /usr",
       {"rpm", false, std::nullopt, false, true},
       false,
       true,
       "linux_pkg",
       "rpm",
       "This VEXA installation is managed by the system's package manager; install updates through it."},
      {"distribution package without a kind",
       {std::nullopt, false, std::nullopt, false, true},
       false,
       true,
       "linux_pkg",
       std::nullopt,
       "This VEXA installation is managed by the system's package manager; install updates through it."},
      {"build from source",
       {},
       false,
       false,
       "development",
       std::nullopt,
       "This VEXA build was made from source; it does not update itself."},
  };
  for (const auto& c : cases) {
    auto s = decide_update_support(c.env);
    EXPECT_EQ(s.supported, c.supported) << c.what;
    EXPECT_EQ(s.can_check, c.can_check) << c.what;
    EXPECT_EQ(s.channel, c.channel) << c.what;
    EXPECT_EQ(s.bundle_type, c.bundle) << c.what;
    EXPECT_EQ(s.reason, c.reason) << c.what;
    EXPECT_EQ(s.platform, "linux");
    EXPECT_EQ(s.arch, kArch);
  }
}

// The test program plays the running AppImage: $APPIMAGE names a file, $APPDIR the folder
// the program runs from.
TEST(UpdateSupport, AppImageIsRecognisedOnlyWhenItIsThisProgram) {
  TempDir dir;
  auto file = dir / "VEXA.AppImage";
  std::ofstream(file) << "image";
  auto link = dir / "link.AppImage";
  std::filesystem::create_symlink(file, link);
  // Resolves to the real folder of the running test binary. Used as $APPDIR, it makes the program
  // look as if it was started from the AppImage.
  auto exe_dir = std::filesystem::canonical("/proc/self/exe").parent_path();
  {
    ScopedEnv image("APPIMAGE", link.string());
    ScopedEnv appdir("APPDIR", exe_dir.string());
    auto env = gather_update_environment("deb");
    EXPECT_EQ(env.appimage, std::filesystem::canonical(file)) << "links resolve to the file that is replaced";
    EXPECT_EQ(env.bundle_type, "deb");
    // True needs two things: the folder of the resolved file is writable, and the AppImage rule
    // comes before the one for the "deb" kind.
    EXPECT_TRUE(decide_update_support(env).supported);
  }
  {
    // Inherited from another AppImage application: its folder does not hold this program.
    ScopedEnv image("APPIMAGE", file.string());
    ScopedEnv appdir("APPDIR", dir.path().string());
    EXPECT_FALSE(gather_update_environment(std::nullopt).appimage);
  }
  {
    // $APPDIR is right this time, so the missing file alone must rule the AppImage out.
    ScopedEnv image("APPIMAGE", (dir / "missing.AppImage").string());
    ScopedEnv appdir("APPDIR", exe_dir.string());
    EXPECT_FALSE(gather_update_environment(std::nullopt).appimage);
  }
  ::unsetenv("APPIMAGE");
  auto plain = gather_update_environment("msi");
  EXPECT_FALSE(plain.appimage);
  EXPECT_FALSE(plain.bundle_type) << "only Linux installer kinds are recorded";
}

TEST(UpdateSupport, ReadOnlyFolderIsNoticed) {
  // Permission bits do not stop root, so the folder would still count as writable.
  if (::geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  TempDir dir;
  auto sub = dir / "ro";
  std::filesystem::create_directories(sub);
  // Must be written before the folder loses its write permission, as no file can be created in it
  // afterwards.
  std::ofstream(sub / "VEXA.AppImage") << "image";
  ::chmod(sub.c_str(), 0555);
  ScopedEnv image("APPIMAGE", (sub / "VEXA.AppImage").string());
  ScopedEnv appdir("APPDIR", std::filesystem::canonical("/proc/self/exe").parent_path().string());
  // Gathered while the folder is read-only. The permission is given back before the assertions,
  // because a failing ASSERT leaves the test at once and files in a read-only folder cannot be
  // deleted.
  auto env = gather_update_environment(std::nullopt);
  ::chmod(sub.c_str(), 0755);
  ASSERT_TRUE(env.appimage);
  EXPECT_FALSE(env.appimage_dir_writable);
}

}  // namespace
}  // namespace support_test
}  // namespace vexa::updates
