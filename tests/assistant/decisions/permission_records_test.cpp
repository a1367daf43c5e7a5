/*
 * Fixes the exact JSON text of the permission and path-grant records, including field order and
 * names, and the wording for requests that are no longer pending. Values that are not known must
 * appear as null and not be left out.
 */
#include <gtest/gtest.h>

#include "assistant/decisions/permission_records.hpp"

namespace vexa::assistant {
namespace permission_records_test {
namespace {

TEST(PermissionRecords, UnknownAsksAreSentWithNulls) {
  // The initialiser stops at the reason, so the last field keeps its default and is still written
  // as null.
  decisions::PathGrantRequest g{
      "r1", std::nullopt, std::nullopt, std::nullopt, "/data", config::FilesystemPathAccess::ReadWrite, "needs it"};
  EXPECT_EQ(json::to_compact(g), R"({"requestId":"r1","workspaceId":null,"agentId":null,"agentName":null,)"
                                 R"("requestedPath":"/data","requestedAccess":"read_write","reason":"needs it",)"
                                 R"("hiddenFromReview":null})");
  decisions::PermissionRequest p{
      "r2",
      "w",
      "a",
      "Bob",
      "ls && $(rm -rf x)",
      {{"ls", decisions::SegmentKind::Simple, "ls"}, {"$(rm -rf x)", decisions::SegmentKind::Opaque, ""}}};
  // The delimiter `j` is needed because the command contains `)"`, which would end a plain raw
  // string early.
  EXPECT_EQ(json::to_compact(p),
            R"j({"requestId":"r2","workspaceId":"w","agentId":"a","agentName":"Bob","command":"ls && $(rm -rf x)",)j"
            R"j("segments":[{"text":"ls","kind":"simple","suggestedPrefix":"ls"},)j"
            R"j({"text":"$(rm -rf x)","kind":"opaque","suggestedPrefix":""}]})j");
  // A missing workspace is null here too.
  EXPECT_EQ(json::to_compact(decisions::PendingRequestCount{std::nullopt, 3}),
            R"({"workspaceId":null,"pendingCount":3})");
  EXPECT_EQ(json::to_compact(std::vector<decisions::PendingRequestCount>{}), "[]");
  EXPECT_EQ(json::to_compact(decisions::RequestResolved{"r1"}), R"({"requestId":"r1"})");
  EXPECT_EQ(decisions::no_pending_path_grant_error("r9"),
            "No pending path-grant with request_id `r9` (already resolved or cleared)");
  EXPECT_EQ(decisions::no_pending_approval_error("r9"),
            "No pending approval with request_id `r9` (already resolved or cleared)");
}

}  // namespace
}  // namespace permission_records_test
}  // namespace vexa::assistant
