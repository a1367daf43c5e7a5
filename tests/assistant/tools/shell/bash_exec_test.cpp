// bash_exec end to end in the process: the verdict per segment, the request put to the
// user and answered through the decision command, what a decision leaves for the rest of
// the run, and the command run in the sandbox.
#include <fstream>

#include "assistant/tools/shell/bash_exec.hpp"
#include "assistant/tools/tool_fixture.hpp"

namespace vexa::assistant::tools::testing {
namespace bash_exec_test {
namespace {

class BashExec : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(context.execution.shell.mode, config::ShellMode::Restricted);
  }
  json bash(std::string command) { return {{"command", std::move(command)}}; }
};

TEST_F(BashExec, RefusalsBeforeAnythingRuns) {
  struct Case {
    std::string command;
    std::string error;
  } cases[] = {
      {"   # only a comment", "Shell command cannot be empty"},
      {"ls && rm -rf build", "Command `rm -rf build` is blocked for this agent (matched prefix `rm`)"},
      {"sudo  ls", "Command `sudo  ls` is blocked for this agent (matched prefix `sudo`)"},
  };
  for (const auto& c : cases) {
    auto r = call("bash_exec", bash(c.command));
    ASSERT_FALSE(r) << c.command;
    EXPECT_EQ(r.error().text, c.error) << c.command;
  }
  // Without an agent workspace the workspace message comes first, even for an empty command.
  auto ctx = context;
  ctx.agent_workspace_root.reset();
  auto f = start("bash_exec", bash(""), ctx);
  auto r = settled(f);
  ASSERT_TRUE(r && *r);
  ASSERT_FALSE(**r);
  EXPECT_EQ((*r)->error().text, "Agent workspace is unavailable because this session is not tied to an automation");
  EXPECT_TRUE(pending(*app.state().pending_permissions).empty());
}

TEST_F(BashExec, APipelineAsksPerSegmentAndRunsAfterTheLastDecision) {
  if (!sandbox_works()) GTEST_SKIP() << sandbox_problem();
  auto f = start("bash_exec", bash("echo hi | tr a-z A-Z"));
  auto request = wait_permission();
  ASSERT_EQ(request.segments.size(), 2u);
  EXPECT_EQ(request.segments[0].text, "echo hi");
  EXPECT_EQ(request.segments[1].text, "tr a-z A-Z");
  EXPECT_EQ(request.command, "echo hi | tr a-z A-Z");
  EXPECT_EQ(request.workspace_id, workspace_id);
  EXPECT_EQ(request.agent_id, agent_id);
  EXPECT_EQ(f.wait_for(200ms), std::future_status::timeout) << "ran before the user decided";

  // One decision for two segments is refused and the request stays.
  auto short_list = decide(request.request_id, json::array({{{"kind", "allowOnce"}}}));
  EXPECT_FALSE(short_list.ok);
  EXPECT_EQ(json::parse(short_list.json), "Expected one decision per command segment (2), got 1");
  EXPECT_EQ(pending(*app.state().pending_permissions).size(), 1u);

  auto ok = decide(request.request_id, json::array({{{"kind", "allowOnce"}}, {{"kind", "allowOnce"}}}));
  ASSERT_TRUE(ok.ok) << ok.json;
  auto r = settled(f);
  ASSERT_TRUE(r && *r);
  ASSERT_TRUE(**r) << (*r)->error();
  EXPECT_EQ(***r,
            (json{{"cwd", root.string()}, {"exitCode", 0}, {"stderr", ""}, {"stdout", "HI\n"}, {"success", true}}));
  EXPECT_EQ((***r).dump().find("\"cwd\""), 1u);  // members in key order

  // The answer tells every page the request is decided, then the count.
  auto seen = events("permissions://");
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen[0].starts_with("permissions://request {\"requestId\":\"" + request.request_id)) << seen[0];
  EXPECT_EQ(seen[1], "permissions://attention {\"workspaceId\":\"" + workspace_id + "\",\"pendingCount\":1}");
  EXPECT_EQ(seen[2], "permissions://resolved {\"requestId\":\"" + request.request_id + "\"}");
  EXPECT_EQ(seen[3], "permissions://attention {\"workspaceId\":\"" + workspace_id + "\",\"pendingCount\":0}");
}

TEST_F(BashExec, AllowOnceIsSpentByTheRunItApproved) {
  if (!sandbox_works()) GTEST_SKIP() << sandbox_problem();
  auto f = start("bash_exec", bash("touch a.txt"));
  auto request = wait_permission();
  ASSERT_TRUE(decide(request.request_id, json::array({{{"kind", "allowOnce"}}})).ok);
  auto first = settled(f);
  ASSERT_TRUE(first && *first && **first);
  EXPECT_TRUE(std::filesystem::exists(root / "a.txt"));
  std::filesystem::remove(root / "a.txt");

  // The same text later in the run asks again.
  auto again = start("bash_exec", bash("touch a.txt"));
  auto asked = wait_permission();
  EXPECT_EQ(asked.segments.at(0).text, "touch a.txt");
  ASSERT_TRUE(decide(asked.request_id, json::array({{{"kind", "denyOnce"}}})).ok);
  auto denied = settled(again);
  ASSERT_TRUE(denied && *denied);
  ASSERT_FALSE(**denied);
  EXPECT_EQ((*denied)->error().text, "User denied one or more command segments");
  EXPECT_FALSE(std::filesystem::exists(root / "a.txt"));
  EXPECT_TRUE(context.shared->allowed_prefixes.copy().empty());
}

TEST_F(BashExec, DenyKeepsTheOtherDecisionsAndLeavesANotice) {
  auto f = start("bash_exec", bash("touch x.txt; mkdir ydir"));
  auto request = wait_permission();
  ASSERT_EQ(request.segments.size(), 2u);
  ASSERT_TRUE(decide(request.request_id, json::array({{{"kind", "allowOnce"}}, {{"kind", "denyOnce"}}})).ok);
  auto r = settled(f);
  ASSERT_TRUE(r && *r);
  ASSERT_FALSE(**r);
  EXPECT_EQ((*r)->error().text, "User denied one or more command segments");
  EXPECT_FALSE(std::filesystem::exists(root / "x.txt"));
  EXPECT_FALSE(std::filesystem::exists(root / "ydir"));
  EXPECT_TRUE(context.shared->allowed_prefixes.copy().empty());
  auto n = notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].kind, records::RunNoticeKind::CommandDenied);
  EXPECT_EQ(n[0].message, "User denied one or more command segments");
}

TEST_F(BashExec, AlwaysDecisionsHoldForTheRunAndAreStoredWithTheAgent) {
  if (!sandbox_works()) GTEST_SKIP() << sandbox_problem();
  auto f = start("bash_exec", bash("touch kept.txt"));
  auto request = wait_permission();
  EXPECT_EQ(request.segments.at(0).suggested_prefix, "touch");
  ASSERT_TRUE(
      decide(request.request_id, json::array({{{"kind", "allowAlways"}, {"scope", "agent"}, {"prefix", " touch "}}}))
          .ok);
  auto r = settled(f);
  ASSERT_TRUE(r && *r && **r);
  auto next = call("bash_exec", bash("touch other.txt"));
  ASSERT_TRUE(next) << next.error();
  auto cfg = app.config_of(workspace_id);
  auto& allowed = cfg.agents.front().execution.shell.allowed_command_prefixes;
  EXPECT_EQ(std::count(allowed.begin(), allowed.end(), "touch"), 1);

  // A lasting denial blocks its prefix for the rest of the run at once.
  auto g = start("bash_exec", bash("chgrp staff kept.txt"));
  auto asked = wait_permission();
  ASSERT_TRUE(
      decide(asked.request_id, json::array({{{"kind", "denyAlways"}, {"scope", "agent"}, {"prefix", "chgrp"}}})).ok);
  ASSERT_TRUE(settled(g));
  auto blocked = call("bash_exec", bash("chgrp wheel kept.txt"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text, "Command `chgrp wheel kept.txt` is blocked for this agent (matched prefix `chgrp`)");
  auto blocked_list = app.config_of(workspace_id).agents.front().execution.shell.blocked_command_prefixes;
  EXPECT_NE(std::find(blocked_list.begin(), blocked_list.end(), "chgrp"), blocked_list.end());
}

TEST_F(BashExec, ANewerRequestForTheSameCommandSupersedesTheOlder) {
  auto first = start("bash_exec", bash("touch same.txt"));
  auto older = wait_permission();
  auto second = start("bash_exec", bash("touch same.txt"));
  auto until = std::chrono::steady_clock::now() + 60s;
  while (events("permissions://").size() < 6 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  auto r = settled(first);
  ASSERT_TRUE(r && *r);
  ASSERT_FALSE(**r);
  EXPECT_EQ((*r)->error().text, std::string(kPermissionSuperseded));
  auto seen = events("permissions://");
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[2], "permissions://resolved {\"requestId\":\"" + older.request_id + "\"}");
  EXPECT_EQ(seen[3], "permissions://attention {\"workspaceId\":\"" + workspace_id + "\",\"pendingCount\":0}");
  EXPECT_TRUE(seen[4].starts_with("permissions://request ")) << seen[4];
  // Another run's identical command is a request of its own.
  auto other = context;
  other.run_id = "run-2";
  auto third = start("bash_exec", bash("touch same.txt"), other);
  EXPECT_EQ(wait_pending(*app.state().pending_permissions, 2).size(), 2u);
  context.cancel.cancel();
  other.cancel.cancel();
  EXPECT_TRUE(settled(second));
  EXPECT_TRUE(settled(third));
}

TEST_F(BashExec, ARequestTakenWithoutAnAnswerEndsTheRun) {
  auto f = start("bash_exec", bash("touch gone.txt"));
  auto request = wait_permission();
  // The workspace went: its requests leave the table and their channels close.
  auto drop = [](decisions::PendingPermissions* t, std::string id) -> rt::Task<void> {
    auto lock = co_await t->mutex.lock();
    (void)t->take_locked(id);
  };
  vexa::testing::run_sync(app.runtime(), drop(app.state().pending_permissions.get(), request.request_id));
  auto r = settled(f);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r) << "the call should end with the run, not with a result";
  EXPECT_TRUE(context.cancel.is_cancelled());
  EXPECT_FALSE(std::filesystem::exists(root / "gone.txt"));
}

TEST_F(BashExec, ACancelledRunWithdrawsItsRequest) {
  auto f = start("bash_exec", bash("touch never.txt"));
  auto request = wait_permission();
  context.cancel.cancel();
  auto r = settled(f);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  auto until = std::chrono::steady_clock::now() + 60s;
  while (events("permissions://resolved").empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  auto seen = events("permissions://");
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2], "permissions://resolved {\"requestId\":\"" + request.request_id + "\"}");
  EXPECT_EQ(seen[3], "permissions://attention {\"workspaceId\":\"" + workspace_id + "\",\"pendingCount\":0}");
  EXPECT_TRUE(pending(*app.state().pending_permissions).empty());
  // A late answer finds nothing.
  auto late = decide(request.request_id, json::array({{{"kind", "allowOnce"}}}));
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(json::parse(late.json),
            "No pending approval with request_id `" + request.request_id + "` (already resolved or cleared)");
}

TEST_F(BashExec, LimitsAreClampedAndTimeoutsExplained) {
  if (!sandbox_works()) GTEST_SKIP() << sandbox_problem();
  context.execution.shell.mode = config::ShellMode::Full;
  auto big = call("bash_exec", {{"command", "head -c 300000 /dev/zero | tr '\\0' a"}, {"maxOutputChars", 500000}});
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ((*big)["stdout"].get<std::string>().size(), 200000u + std::string_view("\n...[truncated]").size());
  auto slow = call("bash_exec", {{"command", "sleep 30"}, {"timeoutMs", 300}});
  ASSERT_FALSE(slow);
  EXPECT_EQ(
      slow.error().text,
      "Shell command timed out after 300 ms. That was the requested timeout; for long-running work (builds, large "
      "test suites) re-run with a higher `timeoutMs` (up to 1800000 ms).");
}

}  // namespace
}  // namespace bash_exec_test
}  // namespace vexa::assistant::tools::testing
