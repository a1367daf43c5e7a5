// The folders a CLI agent's program is shown from inside its wall.
#include <gtest/gtest.h>

#include <fstream>

#include "assistant/sandbox/cli_wall.hpp"
#include "support/temp_dir.hpp"

namespace vexa::assistant::sandbox {
namespace {

namespace fs = std::filesystem;

TEST(CliProgramFolders, ThePackageTreeAndTheSearchPathButNothingThatHoldsTheHomeOrAHiddenFolder) {
  vexa::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path home = root / "home", tree = root / "lib/node_modules";
  for (const auto& p : {tree / "@openai/codex/bin", tree / "@openai/codex-linux-x64/vendor/bin", root / "opt/agent",
                        home / ".local/bin", home / ".vexa/bin", root / "tools/bin"})
    fs::create_directories(p);
  fs::create_symlink(root / "tools", root / "tools-link");
  const fs::path codex = tree / "@openai/codex-linux-x64/vendor/bin/codex";
  std::ofstream(codex) << "binary";
  const std::vector<fs::path> hidden = {home / ".vexa"};
  struct Case {
    fs::path program;
    std::string path;
    std::vector<fs::path> shown;
  };
  const std::vector<Case> cases = {
      // A package's binary: the whole node_modules tree, its siblings with it.
      {codex, "", {tree}},
      // Another program: its own folder, and each folder of the search path where it really is.
      {root / "opt/agent/claude",
       (home / ".local/bin").string() + ":" + (root / "tools-link/bin").string(),
       {root / "opt/agent", home / ".local/bin", root / "tools/bin"}},
      // Not the home folder or what holds it, not a folder holding a hidden one, no relative
      // entry, and a folder inside another one already shown is not shown twice.
      {root / "opt/agent/claude",
       home.string() + ":" + root.string() + ":/:bin:" + (home / ".vexa/bin").string() + ":" + (root / "opt").string(),
       {root / "opt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(cli_program_folders(c.program, c.path, home, hidden), c.shown);
  }
}

}  // namespace
}  // namespace vexa::assistant::sandbox
