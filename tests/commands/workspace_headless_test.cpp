#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/vexa_process.hpp"

namespace vexa {
namespace workspace_headless_test {
namespace {
using testing::TempDir;
using testing::VexaProcess;

bool lists(const nlohmann::json& list, const std::string& id) {
  for (const auto& item : list)
    if (item["id"] == id) return true;
  return false;
}

// The main road through the real binary: create, open the session, list, show; a restart
// finds the workspace again by its folder.
TEST(WorkspaceHeadless, CreatedWorkspaceIsListedShownAndFoundAfterARestart) {
  TempDir dir;
  std::string id, session_id;
  {
    auto vexa = VexaProcess::start(dir / "home");
    ASSERT_TRUE(vexa) << vexa.error();
    auto& v = **vexa;
    auto created = v.call("workspace_create", R"({"title":null})");
    ASSERT_EQ(created.status, 200) << created.body;
    id = created.json().get<std::string>();
    std::string ws = R"({"workspaceId":")" + id + R"("})";
    auto session = v.call("workspace_get_or_create_session", ws);
    ASSERT_EQ(session.status, 200) << session.body;
    session_id = session.json()["session"]["id"];
    // A first start also makes its "Default" workspace, in the background.
    EXPECT_TRUE(lists(v.call("workspace_list").json(), id));
    auto snap = v.call("workspace_get_snapshot", ws).json();
    EXPECT_EQ(snap["session"]["id"], session_id);
    EXPECT_EQ(snap["title"], "New Workspace");
    EXPECT_TRUE(v.stop().success());
  }
  auto vexa = VexaProcess::start(dir / "home");
  ASSERT_TRUE(vexa) << vexa.error();
  auto again = (*vexa)->call("workspace_get_or_create_session", R"({"workspaceId":" )" + id + R"( "})").json();
  EXPECT_EQ(again["session"]["id"], session_id);
  EXPECT_TRUE(lists((*vexa)->call("workspace_list").json(), id));
}

}  // namespace
}  // namespace workspace_headless_test
}  // namespace vexa
