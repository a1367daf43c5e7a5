/*
 * Checks the helpers behind command error texts: a search for a login phrase, and functions that
 * turn a missing record or a failed file operation into a full sentence. The wrapping functions
 * put their context before the cause and let a success through.
 */
#include <gtest/gtest.h>

#include "commands/errors.hpp"

namespace vexa::commands {
namespace errors_test {
namespace {

TEST(CommandTexts, LoggedInSearch) {
  // The phrase may stand anywhere, after spaces or on a later line, but its case must match and a
  // part of it is not enough.
  EXPECT_TRUE(contains_logged_in_text("  Logged in using ChatGPT"));
  EXPECT_TRUE(contains_logged_in_text("status:\nLogged in"));
  EXPECT_TRUE(contains_logged_in_text("Logged in"));
  EXPECT_FALSE(contains_logged_in_text("logged in"));
  EXPECT_FALSE(contains_logged_in_text("Logged"));
  EXPECT_FALSE(contains_logged_in_text(""));
}

TEST(CommandTexts, AbsentRecordsAndFileSystemFailures) {
  auto missing = require_mcp_server_after_disconnect(std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "MCP server not found after disconnect");
  mcp::McpServerConfig server;
  server.id = "srv";
  // A record that is present is handed back, so the caller can go on with the result directly.
  EXPECT_EQ(require_mcp_server_after_disconnect(server)->id, "srv");

  auto gone = workspace::make_path_not_found_error(fail(ErrorKind::NotFound, "No such file or directory (os error 2)"),
                                                   "notes/a.md");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text, "Path not found: notes/a.md: No such file or directory (os error 2)");
  // An empty result stands for success, so the path is not used and no error is made.
  EXPECT_TRUE(workspace::make_path_not_found_error({}, "notes/a.md"));
  auto del = workspace::make_delete_failed_error(fail(ErrorKind::Other, "Permission denied (os error 13)"), "/w/x");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().text, "Failed to delete /w/x: Permission denied (os error 13)");
  EXPECT_TRUE(workspace::make_delete_failed_error({}, "/w/x"));
  auto prep = make_prepare_default_workspace_error(fail(ErrorKind::Other, "Read-only file system (os error 30)"));
  ASSERT_FALSE(prep);
  EXPECT_EQ(prep.error().text, "Failed to prepare default workspace: Read-only file system (os error 30)");
  EXPECT_TRUE(make_prepare_default_workspace_error({}));
}

}  // namespace
}  // namespace errors_test
}  // namespace vexa::commands
