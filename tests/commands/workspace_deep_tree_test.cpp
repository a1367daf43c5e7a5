// Workspace file commands and forks on a folder chain 20,000 levels deep: each answers,
// nothing crashes, and what fails leaves nothing behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>

#include "commands/workspace_fixture.hpp"
#include "support/deep_tree.hpp"
#include "support/test_files.hpp"

namespace vexa::testing {
namespace workspace_deep_tree_test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kDeep = 20'000;

struct DeepTree : ::testing::Test {
  WorkspaceApp app;
  std::string id = app.create();
  fs::path root = app.root_of(id);
  RemovedAtEnd chain{root / "deep"};
  json req(json members) {
    members["workspaceId"] = id;
    return {{"request", members}};
  }
  // The workspace directory's entries, hidden ones included.
  std::set<std::string> workspace_folders() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(app.workspaces_dir())) out.insert(e.path().filename().string());
    return out;
  }
};

// Times are printed for the record, never asserted.
template <class F>
auto timed(const std::string& what, F&& f) {
  auto start = std::chrono::steady_clock::now();
  auto out = f();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::printf("[ deep tree ] %s: %lld ms\n", what.c_str(), static_cast<long long>(ms));
  return out;
}

TEST_F(DeepTree, EveryCommandAnswersAndFailuresLeaveNothing) {
  ASSERT_TRUE(make_deep_chain(root / "deep", kDeep));
  write_test_file(root / "top.txt", "top");
  std::string other = app.create();
  auto folders = workspace_folders();
  auto listed_before = app.call_json("workspace_list");

  // The search and the listing answer; the search leaves out what lies past the bound.
  auto found = timed("search", [&] { return app.call("workspace_search_artifacts", req({{"query", "leaf"}}).dump()); });
  ASSERT_TRUE(found.ok) << found.json;
  EXPECT_EQ(json::parse(found.json), json::array());
  auto top =
      timed("search top", [&] { return app.call_json("workspace_search_artifacts", req({{"query", "top"}}).dump()); });
  ASSERT_EQ(top.size(), 1u);
  auto listing = timed("list", [&] { return app.call_json("workspace_list_dir", req({}).dump()); });
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_EQ(listing[0]["path"], "deep");
  EXPECT_EQ(timed("list deep", [&] { return app.call_json("workspace_list", "{}"); }).size(), listed_before.size());

  // Copies and forks refuse past the bound, and what they had made is gone.
  struct Case {
    std::string command;
    json request;
    std::string error_part;
  } cases[] = {
      {"workspace_copy_path",
       {{"sourceWorkspaceId", id}, {"destWorkspaceId", other}, {"path", "deep"}},
       "folders nest deeper than 256 levels"},
      {"workspace_copy_path",
       {{"sourceWorkspaceId", id}, {"destWorkspaceId", id}, {"path", "deep"}},
       "folders nest deeper than 256 levels"},
      {"workspace_fork", {{"workspaceId", id}}, "folders nest deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    auto out = timed(c.command, [&] { return app.call(c.command, json{{"request", c.request}}.dump()); });
    EXPECT_FALSE(out.ok) << c.command;
    EXPECT_NE(out.json.find(c.error_part), std::string::npos) << c.command << ": " << out.json.substr(0, 300);
  }
  EXPECT_EQ(workspace_folders(), folders);
  EXPECT_EQ(app.call_json("workspace_list", "{}").size(), listed_before.size());
  EXPECT_FALSE(fs::exists(app.root_of(id) / "deep (1)"));
  EXPECT_FALSE(fs::exists(app.root_of(other) / "deep"));

  // The chain can be deleted whole.
  timed("delete", [&] { return app.call_json("workspace_delete_path", req({{"path", "deep"}}).dump()); });
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "deep")));
  EXPECT_EQ(read_test_file(root / "top.txt"), "top");
}

// Within the bound a deep tree is searched, copied and forked whole.
TEST_F(DeepTree, TreesWithinTheBoundAreSearchedCopiedAndForkedWhole) {
  ASSERT_TRUE(make_deep_chain(root / "deep", 250));
  auto found = app.call_json("workspace_search_artifacts", req({{"query", "leaf"}}).dump());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found[0]["path"].get<std::string>().ends_with("/d/leaf.txt"));
  app.call_json("workspace_copy_path",
                json{{"request", {{"sourceWorkspaceId", id}, {"destWorkspaceId", id}, {"path", "deep"}}}}.dump());
  EXPECT_EQ(deep_chain_levels(root / "deep (1)"), 250);
  std::string fork = app.call_json("workspace_fork", req({}).dump()).get<std::string>();
  EXPECT_EQ(deep_chain_levels(app.root_of(fork) / "deep"), 250);
  EXPECT_EQ(deep_chain_levels(app.root_of(fork) / "deep (1)"), 250);
}

// A deleted workspace goes whole, however deep its folders nest.
TEST_F(DeepTree, AWorkspaceWithADeepChainIsDeletedWhole) {
  ASSERT_TRUE(make_deep_chain(root / "deep", kDeep));
  timed("workspace delete", [&] { return app.call_json("workspace_delete", json{{"workspaceId", id}}.dump()); });
  EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
}

}  // namespace
}  // namespace workspace_deep_tree_test
}  // namespace vexa::testing
