// The folders a VEXA process keeps beside other processes' (a CLI turn's with its bearer
// token, a summarizer's, a sandbox's, a CLI agent's layer of its sign-in and sessions): a
// start removes those of processes that are gone, as their lock tells, and nothing of one
// that runs, of another program, of an older build, or through a link.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/scratch.hpp"
#include "support/line_child.hpp"
#include "support/temp_dir.hpp"
#include "support/vexa_process.hpp"

namespace vexa::config {
namespace owned_folders_test {
namespace {

namespace fs = std::filesystem;

struct Owner {
  testing::LineChild child;
  std::vector<fs::path> folders;  // turn, summary, sandbox, a CLI agent's layer
  std::string mark;
};

// A process that makes its folders in `runtime` and its layer in `layers` as VEXA does and
// holds them.
Owner start_owner(const fs::path& runtime, const fs::path& layers) {
  const char* bin_dir = std::getenv("VEXA_BIN_DIR");
  auto exe = fs::path(bin_dir ? bin_dir : VEXA_BINARY_DIR) / "owned_folders";
  auto child = testing::LineChild::start({exe.string(), runtime.string(), layers.string()});
  EXPECT_TRUE(child) << child.error();
  Owner owner{std::move(*child), {}, {}};
  for (int i = 0; i < 4; ++i) {
    auto line = owner.child.read_line();
    EXPECT_TRUE(line) << "the owner made no folders";
    if (line) owner.folders.emplace_back(*line);
  }
  // `<kind>-<mark>-<random>`
  if (!owner.folders.empty()) {
    std::string name = owner.folders[0].filename().string();
    owner.mark = name.substr(5, 16);
  }
  return owner;
}

void kill_owner(Owner& owner) {
  ::kill(owner.child.process().pid(), SIGKILL);
  owner.child.process().wait_blocking();
}

TEST(OwnedFolders, AStartRemovesWhatGoneProcessesLeftAndNothingElse) {
  testing::TempDir dir;
  const fs::path runtime = dir / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const fs::path private_dir = runtime / ("vexa-" + std::to_string(::geteuid()));
  // The CLI agents' layers of the app home the start below uses.
  const fs::path layers = dir / "home" / "cache" / "agent-layers";
  fs::create_directories(layers);

  Owner gone = start_owner(runtime, layers);
  Owner alive = start_owner(runtime, layers);
  ASSERT_EQ(gone.folders.size(), 4u);
  ASSERT_EQ(alive.folders.size(), 4u);
  EXPECT_EQ(gone.folders[0].parent_path(), private_dir);
  EXPECT_EQ(gone.folders[2].parent_path(), runtime);
  EXPECT_EQ(gone.folders[3].parent_path(), layers);
  EXPECT_TRUE(fs::exists(gone.folders[0] / "mcp.json"));
  EXPECT_TRUE(fs::exists(gone.folders[3] / "0" / "upper" / "auth.json"));
  kill_owner(gone);

  // Beside them: a link named as the gone owner's folder, and one inside its sandbox
  // folder, both to a folder elsewhere; an older build's turn folder; another program's
  // folder of the same shape in the runtime folder.
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep") << "kept";
  const fs::path named_link = private_dir / ("turn-" + gone.mark + "-0badc0de");
  fs::create_directory_symlink(outside, named_link);
  fs::create_directory_symlink(outside, gone.folders[2] / "escape");
  const fs::path older = private_dir / "turn-5f0c1b9e-2d7a-4c1e-9a3b-1c2d3e4f5a6b";
  fs::create_directories(older);
  const fs::path other = runtime / ("other-" + gone.mark + "-12345678");
  fs::create_directories(other);

  auto swept = sweep_owned_folders(private_dir, {{runtime, kSandboxFolderKind}, {layers, kAgentLayerKind}});
  EXPECT_EQ(swept.removed, 4u);
  for (const auto& f : gone.folders) EXPECT_FALSE(fs::exists(fs::symlink_status(f))) << f;
  for (const auto& f : alive.folders) EXPECT_TRUE(fs::is_directory(f)) << f;
  EXPECT_FALSE(fs::exists(private_dir / ("owner-" + gone.mark + ".lock")));
  EXPECT_TRUE(fs::exists(private_dir / ("owner-" + alive.mark + ".lock")));
  EXPECT_TRUE(fs::is_symlink(named_link));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_TRUE(fs::is_directory(older));
  EXPECT_TRUE(fs::is_directory(other));

  // Once the other owner ends too, the next start takes its folders and its lock.
  alive.child.close_input();
  alive.child.process().wait_blocking();
  Owner killed = start_owner(runtime, layers);
  ASSERT_EQ(killed.folders.size(), 4u);
  kill_owner(killed);
  // An earlier build's layer, named by its process's id: a number now in use again (ours)
  // says nothing of the process that made it.
  const fs::path by_pid = layers / (std::to_string(::getpid()) + "-5f0c1b9e-2d7a-4c1e-9a3b-1c2d3e4f5a6b");
  fs::create_directories(by_pid / "0" / "upper");
  std::ofstream(by_pid / "0" / "upper" / "auth.json") << "{}";
  auto vexa = testing::VexaProcess::start(dir / "home", {{"XDG_RUNTIME_DIR", runtime.string()}});
  ASSERT_TRUE(vexa) << vexa.error();
  for (const auto* owner : {&alive, &killed}) {
    for (const auto& f : owner->folders) EXPECT_FALSE(fs::exists(f)) << f;
    EXPECT_FALSE(fs::exists(private_dir / ("owner-" + owner->mark + ".lock")));
  }
  EXPECT_FALSE(fs::exists(by_pid));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  (*vexa)->stop();
}

}  // namespace
}  // namespace owned_folders_test
}  // namespace vexa::config
