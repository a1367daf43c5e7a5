/*
 * Runs the commands that list and count pending permission and path grant requests against tables
 * filled directly, without a run that asks for anything. A coroutine puts entries into the app's
 * shared tables under their lock, and the commands then read them back as JSON. The same checks
 * serve both kinds, since the command names differ only in one word.
 */
#include <gtest/gtest.h>

#include "assistant/decisions/pending_requests.hpp"
#include "support/test_app.hpp"

namespace vexa::commands {
namespace pending_requests_test {
namespace {

using testing::TestApp;
namespace ad = assistant::decisions;

// The strings are taken by value so that they live in the coroutine's frame across the wait for
// the lock. The lock is held until the coroutine ends, which covers the insert.
rt::Task<void> add(AppState& app, std::string id, std::optional<std::string> ws, bool path_grant) {
  if (path_grant) {
    auto& table = *app.pending_path_grants;
    auto lock = co_await table.mutex.lock();
    ad::PathGrantRequest r;
    r.request_id = id;
    r.workspace_id = ws;
    r.requested_path = "/data";
    table.insert_locked(id, {"run-1", r, ws, {}});
  } else {
    auto& table = *app.pending_permissions;
    auto lock = co_await table.mutex.lock();
    ad::PermissionRequest r;
    r.request_id = id;
    r.workspace_id = ws;
    r.command = "make";
    table.insert_locked(id, {"run-1", r, ws, {}});
  }
}

TEST(PendingRequestCommands, ListAndCountByWorkspaceLeavingOutRequestsWithoutOne) {
  for (bool path_grant : {false, true}) {
    // A new app for each kind, so the first count starts from empty tables.
    TestApp app;
    std::string area = path_grant ? "path_grant" : "permission";
    EXPECT_EQ(app.call("list_pending_" + area + "_counts").json, "{}");
    // Each add finishes before the next begins, so "a" is in the table before "b", the order the
    // listing is checked for.
    testing::run_sync(app.runtime(), add(app.state(), "a", "ws-1", path_grant));
    testing::run_sync(app.runtime(), add(app.state(), "b", "ws-1", path_grant));
    testing::run_sync(app.runtime(), add(app.state(), "c", "ws-2", path_grant));
    testing::run_sync(app.runtime(), add(app.state(), "d", std::nullopt, path_grant));

    auto counts = app.call("list_pending_" + area + "_counts");
    ASSERT_TRUE(counts.ok) << counts.json;
    EXPECT_EQ(nlohmann::json::parse(counts.json), nlohmann::json::parse(R"({"ws-1":2,"ws-2":1})"));

    auto listed = app.call("list_pending_" + area + "_requests", R"({"workspaceId":"ws-1"})");
    ASSERT_TRUE(listed.ok) << listed.json;
    auto j = nlohmann::json::parse(listed.json);
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0]["requestId"], "a");
    EXPECT_EQ(j[1]["requestId"], "b");
    // An unknown workspace gives an empty list, not an error.
    EXPECT_EQ(app.call("list_pending_" + area + "_requests", R"({"workspaceId":"ws-9"})").json, "[]");

    auto missing = app.call("list_pending_" + area + "_requests");
    EXPECT_FALSE(missing.ok);
    std::string name = "list_pending_" + area + "_requests";
    EXPECT_EQ(missing.json, "\"invalid args `workspaceId` for command `" + name + "`: command " + name +
                                " missing required key workspaceId\"");
  }
}

}  // namespace
}  // namespace pending_requests_test
}  // namespace vexa::commands
