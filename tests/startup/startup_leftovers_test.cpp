// What a killed save or a killed workspace creation leaves behind, met by the next start of
// the real vexa: its own temporary files go, a folder that may hold the user's files stays.
#include <gtest/gtest.h>

#include <fstream>

#include "config/templates.hpp"
#include "config/workspace_file.hpp"
#include "support/conversation.hpp"
#include "support/temp_dir.hpp"
#include "support/vexa_process.hpp"
#include "util/uuid.hpp"

namespace vexa {
namespace startup_leftovers_test {
namespace {
using testing::TempDir;
using testing::VexaProcess;

void write(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

TEST(StartupLeftovers, StaleTemporaryFilesGoAndAHalfMadeWorkspaceFolderStays) {
  TempDir dir;
  auto home = dir / "home";
  auto workspaces = home / "user" / ".vexa" / "workspaces";
  const std::string id = new_uuid();
  ASSERT_FALSE(
      config::save_workspace_config(workspaces / id, config::new_workspace_config(id, "Kept", 1000, new_uuid())));
  const std::string half = new_uuid();  // creation killed before its configuration was saved

  write(home / "config.json.tmp", "{\"version\": 1, \"half");
  write(home / "bridge-port.4242.tmp", "5");
  write(workspaces / id / ".vexa" / "config.json.tmp", "{\"id\": ");
  write(workspaces / half / ".vexa" / "config.json.tmp", "{");
  write(workspaces / half / "notes.md", "the user's own file");
  // Not ours: a temporary file of the same name elsewhere, and another name in `.vexa`.
  write(workspaces / id / "config.json.tmp", "user data");
  write(workspaces / id / ".vexa" / "memory" / "config.json.tmp", "agent note");

  auto vexa = VexaProcess::start(home);
  ASSERT_TRUE(vexa) << vexa.error();
  auto list = testing::call_ok(**vexa, "workspace_list", nlohmann::json::object());
  ASSERT_TRUE(list) << list.error();

  for (const auto& gone :
       {home / "config.json.tmp", home / "bridge-port.4242.tmp", workspaces / id / ".vexa" / "config.json.tmp",
        workspaces / half / ".vexa" / "config.json.tmp"})
    EXPECT_FALSE(std::filesystem::exists(gone)) << gone;
  for (const auto& kept : {workspaces / half / "notes.md", workspaces / id / "config.json.tmp",
                           workspaces / id / ".vexa" / "memory" / "config.json.tmp"})
    EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
  EXPECT_TRUE(std::filesystem::is_directory(workspaces / half / ".vexa"));

  bool kept_listed = false;
  for (const auto& w : *list) {
    EXPECT_NE(w["id"], half) << "a folder without its configuration is not a workspace";
    kept_listed |= w["id"] == id;
  }
  EXPECT_TRUE(kept_listed) << list->dump();
}

}  // namespace
}  // namespace startup_leftovers_test
}  // namespace vexa
