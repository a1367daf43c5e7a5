/*
 * Pins down the JSON contract of the workspace records in both directions. Requests are read from
 * objects or from arrays in member order, and read_value turns the outcome into "ok" or the error
 * text, which is compared word for word. Results are built in memory and compared as serialized
 * text, which fixes the order of members and whether an unset one is left out or written as null.
 * That last choice differs between types that otherwise look alike, so a change to one must not be
 * carried over to another unthinkingly.
 */
#include <gtest/gtest.h>

#include "workspace/records.hpp"
#include "support/record_cases.hpp"

namespace vexa::workspace {
namespace records_test {
namespace {

using testing::Case;
using testing::read_value;

TEST(WorkspaceRequests, TextOnlyRequestsNeedEveryMember) {
  EXPECT_EQ(read_value<WorkspaceReadFileRequest>(R"({"workspaceId":"w","path":null})"),
            "invalid type: null, expected a string");
  // Both members are missing here, but reading stops at the first one and the error names only
  // that.
  EXPECT_EQ(read_value<WorkspaceDeletePathRequest>(R"({})"), "missing field `workspaceId`");
  EXPECT_EQ(read_value<WorkspaceTaskActionRequest>(R"({"taskId":"t"})"), "missing field `workspaceId`");
  // An array must supply the members by position; the error gives the length found and the full
  // number of members.
  EXPECT_EQ(read_value<WorkspaceSearchArtifactsRequest>(R"(["w"])"),
            "invalid length 1, expected struct WorkspaceSearchArtifactsRequest with 2 elements");
  EXPECT_EQ(read_value<WorkspaceDownloadRequest>(R"(["w","p"])"),
            "invalid length 2, expected struct WorkspaceDownloadRequest with 3 elements");
  // Empty text is a valid value, so a file can be written with no content.
  EXPECT_EQ(read_value<WorkspaceWriteFileRequest>(R"({"workspaceId":"w","path":"p","content":""})"), "ok");
  EXPECT_EQ(read_value<WorkspaceMovePathRequest>(R"({"workspaceId":"w","path":"p"})"), "missing field `destDirPath`");
  auto copy = json::from_json<WorkspaceCopyPathRequest>(nlohmann::json::parse(R"(["from","a/b","to"])"));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->source_workspace_id, "from");
  EXPECT_EQ(copy->path, "a/b");
  EXPECT_EQ(copy->dest_workspace_id, "to");
}

TEST(WorkspaceRequests, OptionalAndDefaultedMembers) {
  // The path may be null or missing, even at the end of an array. The workspace id may not, yet
  // the error for an empty array still speaks of all 2 elements.
  const Case list_dir[] = {
      {R"({"workspaceId":"w","path":null})", "ok"},
      {R"(["w"])", "ok"},
      {R"([])", "invalid length 0, expected struct WorkspaceListDirRequest with 2 elements"},
  };
  for (const auto& c : list_dir) EXPECT_EQ(read_value<WorkspaceListDirRequest>(c.json), c.expected) << c.json;
  EXPECT_EQ(read_value<WorkspaceForkRequest>(R"({"workspaceId":"w"})"), "ok");
  // Three elements are enough because the fourth is optional, but the error for a short array
  // counts all 4.
  const Case images[] = {
      {R"(["w","aGk=","image/png"])", "ok"},
      {R"(["w","aGk="])", "invalid length 2, expected struct WorkspaceStoreImageRequest with 4 elements"},
      {R"({"workspaceId":"w"})", "missing field `dataBase64`"},
  };
  for (const auto& c : images) EXPECT_EQ(read_value<WorkspaceStoreImageRequest>(c.json), c.expected) << c.json;
  // A defaulted member differs from an optional one: disabledMcpServerIds may be left out, but an
  // explicit null is an error.
  const Case mcp[] = {
      {R"({"workspaceId":"w","mcpServerIds":["a"]})", "ok"},
      {R"({"workspaceId":"w","mcpServerIds":["a"],"disabledMcpServerIds":null})",
       "invalid type: null, expected a sequence"},
      {R"({"workspaceId":"w"})", "missing field `mcpServerIds`"},
      {R"(["w",[]])", "ok"},
  };
  for (const auto& c : mcp) EXPECT_EQ(read_value<WorkspaceUpdateMcpRequest>(c.json), c.expected) << c.json;
  // Every option has a default, so an empty object or array is complete. Values are not converted:
  // the string "true" is no boolean.
  const Case options[] = {
      {R"({})", "ok"},
      {R"([])", "ok"},
      {R"([true,false])", "ok"},
      {R"({"includeFiles":"true"})", "invalid type: string \"true\", expected a boolean"},
  };
  for (const auto& c : options) EXPECT_EQ(read_value<WorkspaceSnapshotOptions>(c.json), c.expected) << c.json;
}

TEST(WorkspaceResults, EmptySnapshotKeepsItsShape) {
  WorkspaceSnapshot s;
  s.workspace_id = "w";
  s.kind = "workspace";
  s.title = "Default";
  // Empty lists, zero counts and false flags are written out, while the unset enabled,
  // scheduleKind and nextRunInSeconds do not appear at all.
  EXPECT_EQ(serialize_workspace_snapshot(s),
            R"({"workspaceId":"w","kind":"workspace","title":"Default","assignedAgents":[],"tasks":[],)"
            R"("providerConnectionIds":[],"providerConnectionNames":[],"selectedMcpServerIds":[],)"
            R"("disabledMcpServerIds":[],"messages":[],"runs":[],"toolCalls":[],"memories":[],"artifacts":[],)"
            R"("artifactCount":0,"artifactCountCapped":false,"artifactLatestModifiedAt":0,"queuedMessageIds":[],)"
            R"("scheduleEnabled":false,"schedulePaused":false})");
  // Being set is what counts, not the value: false here and 0 for the next run are both written.
  // The text below also fixes the place of enabled, between queuedMessageIds and scheduleEnabled.
  s.enabled = false;
  s.schedule_kind = config::CronSchedule{"0 9 * * *", "UTC"};
  s.next_run_in_seconds = 0;
  auto text = serialize_workspace_snapshot(s);
  EXPECT_NE(text.find(R"("queuedMessageIds":[],"enabled":false,"scheduleEnabled":false,"schedulePaused":false,)"
                      R"("scheduleKind":{"type":"cron","expression":"0 9 * * *","timezone":"UTC"},)"
                      R"("nextRunInSeconds":0})"),
            std::string::npos)
      << text;
}

TEST(WorkspaceResults, ListItemsEntriesAndArtifacts) {
  WorkspaceListItem item;
  item.id = "w";
  item.kind = "workspace";
  item.title = "T";
  item.updated_at = 9;
  // Unlike in the snapshot, enabled is written here without having been set. The members for the
  // latest attention task, the schedule kind and the next run are left out.
  EXPECT_EQ(json::to_compact(item),
            R"({"id":"w","kind":"workspace","title":"T","enabled":false,"messageCount":0,"runningTaskCount":0,)"
            R"("blockedTaskCount":0,"failedTaskCount":0,"attentionTaskCount":0,"scheduleEnabled":false,)"
            R"("schedulePaused":false,"unread":false,"starred":false,"updatedAt":9})");
  // The four unset members vanish from the text instead of becoming null.
  EXPECT_EQ(
      json::to_compact(WorkspaceDirEntry{"/w/a", "a", "file", std::nullopt, std::nullopt, std::nullopt, std::nullopt}),
      R"({"path":"/w/a","name":"a","kind":"file"})");
  EXPECT_EQ(json::to_compact(WorkspaceArtifact{"/w/a.md", "a.md", "a.md", "markdown", 12, 3, std::nullopt}),
            R"({"path":"/w/a.md","relativePath":"a.md","name":"a.md","viewer":"markdown","size":12,"updatedAt":3})");
  EXPECT_EQ(serialize_file_text_content({"p", "text", "x\n"}), R"({"path":"p","viewer":"text","content":"x\n"})");
  EXPECT_EQ(serialize_file_base64_content({"p", "image/png", "aGk="}),
            R"({"path":"p","mime":"image/png","base64":"aGk="})");
}

TEST(WorkspaceResults, TasksKeepEveryMemberAsNull) {
  WorkspaceTask t;
  t.id = "t";
  t.workspace_id = "w";
  t.assigned_to_workspace_agent_id = "a";
  t.assigned_agent_definition_id = "d";
  t.title = "Do";
  t.instructions = "it";
  t.status = WorkspaceTaskStatus::Blocked;
  t.created_at = 1;
  t.updated_at = 2;
  auto v = serialize_workspace_task(t);
  // Nine members are set above and the seven below are not: 9 + 7 = 16, so none is dropped for
  // lack of a value.
  EXPECT_EQ(v.size(), 16u);
  for (const char* k :
       {"createdByWorkspaceAgentId", "resultSummary", "resultJson", "error", "sessionId", "runId", "completedAt"}) {
    ASSERT_TRUE(v.contains(k)) << k;
    EXPECT_TRUE(v[k].is_null()) << k;
  }
  EXPECT_EQ(v["status"], "blocked");

  // The event follows the task and writes its missing summary and error as null.
  WorkspaceTaskEvent e{"t", "w", "Do", WorkspaceTaskStatus::Failed, std::nullopt, std::nullopt, 7};
  EXPECT_EQ(serialize_workspace_task_event(e), R"({"taskId":"t","workspaceId":"w","title":"Do","status":"failed",)"
                                               R"("summary":null,"error":null,"updatedAt":7})");
  // The view does the opposite of the task: what has no value is left out, so neither a null nor a
  // createdBy member may appear in the text.
  WorkspaceTaskView view;
  view.id = "t";
  view.status = WorkspaceTaskStatus::Running;
  auto text = json::to_compact(view);
  EXPECT_EQ(text.find("null"), std::string::npos) << text;
  EXPECT_EQ(text.find("createdBy"), std::string::npos) << text;
}

}  // namespace
}  // namespace records_test
}  // namespace vexa::workspace
