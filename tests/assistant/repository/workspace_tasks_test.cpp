/*
 * Checks the life of a workspace task: inserting it as queued, linking a session, updating its
 * status, loading it, and announcing it when it failed or is blocked. The fixture runs the
 * asynchronous repository calls to their end and can also read columns as raw text, so a test can
 * tell what is stored from what the loader makes of it. The stored result stays text on loading
 * and is parsed in a separate step, which is why a damaged result stops neither the load nor the
 * event. Deriving a status from a reply is tested without a database.
 */
#include "assistant/repository/workspace_tasks.hpp"

#include <stdexcept>

#include <sqlite3.h>

#include "assistant/repository/fixture.hpp"
#include "db/transaction.hpp"
#include "util/event_sink.hpp"
#include "util/time.hpp"

namespace vexa::assistant::repository {
namespace workspace_tasks_test {
namespace {

using S = WorkspaceTaskStatus;

// Helpers for the tests below. Those that return a plain value throw on failure, and those that
// return nothing use ASSERT.
class WorkspaceTasks : public Repo {
 protected:
  // Only the id and the creator vary, so tests can compare against fixed texts. Passing no creator
  // stores NULL.
  NewWorkspaceTask task(std::string id, std::optional<std::string> creator = "manager") {
    return {std::move(id), std::move(creator), "worker", "def-worker", "Write report", "Summarise the logs"};
  }
  // A failed ASSERT in here leaves only this helper; the failure is recorded, but the calling test
  // goes on.
  void insert(const NewWorkspaceTask& t) {
    auto st = vexa::testing::run_sync(runtime, insert_workspace_task(db, t));
    ASSERT_TRUE(st) << st.error();
  }
  void update(std::string id, WorkspaceTaskStatusUpdate u) {
    auto st = vexa::testing::run_sync(runtime, update_workspace_task_status(db, std::move(id), std::move(u)));
    ASSERT_TRUE(st) << st.error();
  }
  // The workspace id is not among the values a task is inserted with. It is handed in here and
  // comes back as a member of the loaded task.
  Result<WorkspaceTaskRow> fetch(std::string id) {
    return vexa::testing::run_sync(runtime, fetch_workspace_task(db, "ws-1", std::move(id)));
  }
  // For tests that rely on the row being there. Those that expect a failure call fetch instead and
  // look at the error.
  WorkspaceTaskRow load(std::string id) {
    auto row = fetch(std::move(id));
    if (!row) throw std::runtime_error(row.error().text);
    return *row;
  }
  // The listed columns of one task as stored, as text ("NULL" for NULL).
  std::vector<std::string> columns(std::string_view id, std::string_view list) {
    auto c = raw();
    // The column list becomes part of the statement, so it may also be * or an expression; the id
    // is bound as a value.
    auto st = c.prepare("SELECT " + std::string(list) + " FROM workspace_tasks WHERE id = ?");
    if (!st) throw std::runtime_error(st.error().text);
    st->bind(1, id);
    std::vector<std::string> out;
    // No such task gives an empty list, which column() below turns into an exception.
    if (!*st->step()) return out;
    auto row = st->row();
    for (int i = 0; i < row.column_count(); ++i) {
      // Must come before the text is read: SQLite returns a null pointer for NULL, and the word
      // keeps it apart from an empty text.
      if (*row.is_null(i)) {
        out.push_back("NULL");
        continue;
      }
      // SQLite converts numbers to text here. The pointer is valid only until the statement moves
      // on, so the text is copied into the list at once.
      auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row.handle(), i));
      out.push_back(text ? text : "");
    }
    return out;
  }
  std::string column(std::string_view id, std::string_view name) {
    auto all = columns(id, name);
    // Also fails when the name stands for several columns, so the caller always gets exactly one
    // value.
    if (all.size() != 1) throw std::runtime_error("no task " + std::string(id));
    return all.front();
  }
};

TEST_F(WorkspaceTasks, InsertStoresAQueuedRowWithOnlyTheGivenColumns) {
  // Taken ahead of the insert as a lower bound for the creation time, which the repository chooses
  // itself.
  std::int64_t before = now_ms();
  insert(task("t1"));
  insert(task("t2", std::nullopt));

  auto row = load("t1");
  EXPECT_EQ(row.task.id, "t1");
  EXPECT_EQ(row.task.workspace_id, "ws-1");
  EXPECT_EQ(row.task.created_by_workspace_agent_id, "manager");
  EXPECT_EQ(row.task.assigned_to_workspace_agent_id, "worker");
  EXPECT_EQ(row.task.assigned_agent_definition_id, "def-worker");
  EXPECT_EQ(row.task.title, "Write report");
  EXPECT_EQ(row.task.instructions, "Summarise the logs");
  EXPECT_EQ(row.task.status, S::Queued);
  EXPECT_GE(row.task.created_at, before);
  EXPECT_EQ(row.task.updated_at, row.task.created_at);
  EXPECT_EQ(row.task.completed_at, std::nullopt);
  // The task status is stored as a bare word, whereas runs and sessions keep theirs in JSON
  // quotes.
  EXPECT_EQ(column("t1", "status"), "queued");
  // Every column the insert does not name stays NULL, the three user-facing ones included.
  for (const char* c : {"result_summary", "result_json", "error", "session_id", "run_id", "completed_at",
                        "attention_acknowledged_at", "user_response", "user_response_at"})
    EXPECT_EQ(column("t1", c), "NULL") << c;
  EXPECT_EQ(column("t2", "created_by_workspace_agent_id"), "NULL");
  EXPECT_EQ(load("t2").task.created_by_workspace_agent_id, std::nullopt);

  // Inserting the same id again neither replaces the row nor passes silently; it fails with the
  // insert's own prefix.
  auto again = vexa::testing::run_sync(runtime, insert_workspace_task(db, task("t1")));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().text.starts_with("Failed to create workspace task: UNIQUE constraint failed"))
      << again.error();
}

TEST_F(WorkspaceTasks, LinkSetsOnlyTheSessionAndFollowsTheCallersTransaction) {
  insert(task("t1"));
  // A fixed time of 5 would give away a link that also touches the row.
  exec("UPDATE workspace_tasks SET updated_at = 5 WHERE id = 't1'");

  // Returns without a commit, so the transaction is rolled back when it goes out of scope. The
  // link itself succeeded, hence the good status, but nothing of it may remain.
  auto rolled_back = on([](db::Connection& c) -> Status {
    auto tx = db::Transaction::begin(c);
    if (!tx) return fail(tx.error());
    return link_task_session(c, "t1", "s-dropped");
  });
  ASSERT_TRUE(rolled_back) << rolled_back.error();
  EXPECT_EQ(column("t1", "session_id"), "NULL");

  // The same steps with a commit at the end. The link must join the caller's transaction and not
  // commit on its own, or the first half would have left its session behind.
  auto committed = on([](db::Connection& c) -> Status {
    auto tx = db::Transaction::begin(c);
    if (!tx) return fail(tx.error());
    if (auto st = link_task_session(c, "t1", "s-1"); !st) return st;
    return tx->commit();
  });
  ASSERT_TRUE(committed) << committed.error();
  // One expression checks three columns at once: the session is set, while the status and the time
  // 5 are as before.
  EXPECT_EQ(columns("t1", "session_id || ' ' || status || ' ' || updated_at"),
            std::vector<std::string>{"s-1 queued 5"});
}

TEST_F(WorkspaceTasks, UpdateReplacesTheErrorAndKeepsWhatItIsNotGiven) {
  insert(task("t1"));
  update("t1", {.status = S::Running,
                .session_id = "s-1",
                .run_id = "r-1",
                .error = "first problem",
                .result_summary = "half done",
                .result_json = nlohmann::json{{"summary", "half"}, {"a", {1, 2}}}});
  // The object's keys are stored in alphabetical order, because nlohmann::json sorts them: a comes
  // before summary although it was given second.
  EXPECT_EQ(columns("t1", "status, session_id, run_id, error, result_summary, result_json"),
            (std::vector<std::string>{"running", "s-1", "r-1", "first problem", "half done",
                                      R"({"a":[1,2],"summary":"half"})"}));

  // No error given: the stored one goes; everything else not given stays.
  update("t1", {.status = S::Completed});
  EXPECT_EQ(
      columns("t1", "status, session_id, run_id, error, result_summary, result_json"),
      (std::vector<std::string>{"completed", "s-1", "r-1", "NULL", "half done", R"({"a":[1,2],"summary":"half"})"}));

  // Leaves out only the session, so s-1 stays while the rest is replaced. An empty array is a
  // value like any other: it is stored as [] and not taken for "not given".
  update("t1", {.status = S::Failed,
                .run_id = "r-2",
                .error = "later",
                .result_summary = "none",
                .result_json = nlohmann::json::array()});
  EXPECT_EQ(columns("t1", "status, session_id, run_id, error, result_summary, result_json"),
            (std::vector<std::string>{"failed", "s-1", "r-2", "later", "none", "[]"}));
}

TEST_F(WorkspaceTasks, UpdateStampsUpdatedAlwaysAndCompletedOnlyWithTheFlag) {
  insert(task("t1"));
  // Small fixed times show which of the two columns an update writes.
  exec("UPDATE workspace_tasks SET updated_at = 1, completed_at = 2 WHERE id = 't1'");
  std::int64_t before = now_ms();

  update("t1", {.status = S::Running});
  auto row = load("t1");
  EXPECT_GE(row.task.updated_at, before);
  // Without the flag the completion time 2 stays, even though the task is running again.
  EXPECT_EQ(row.task.completed_at, 2);

  // The update before has already set a current time. Without going back to 1, the next check
  // would pass even if the second update stamped nothing.
  exec("UPDATE workspace_tasks SET updated_at = 1 WHERE id = 't1'");
  // The flag alone decides on the completion time, whatever the status is. Both columns must then
  // hold the same time.
  update("t1", {.status = S::Blocked, .error = "no connection", .completed = true});
  row = load("t1");
  EXPECT_GE(row.task.updated_at, before);
  EXPECT_EQ(row.task.completed_at, row.task.updated_at);
  EXPECT_EQ(row.task.status, S::Blocked);
  EXPECT_EQ(row.task.error, "no connection");
}

TEST_F(WorkspaceTasks, UpdatingAnUnknownTaskSucceedsAndChangesNothing) {
  insert(task("t1"));
  // Takes all columns, so that any change to the only existing row would show.
  auto before = columns("t1", "*");
  // The update does not read the row back, so an unknown id goes unnoticed and counts as a
  // success.
  update("missing", {.status = S::Failed, .error = "x", .completed = true});
  EXPECT_EQ(columns("t1", "*"), before);
  EXPECT_EQ(number("SELECT COUNT(*) FROM workspace_tasks"), 1);
}

TEST_F(WorkspaceTasks, LoadedTaskParsesItsResultAndSerialisesEveryMember) {
  insert(task("t1", std::nullopt));
  // Fixed times make the whole serialised text predictable.
  exec("UPDATE workspace_tasks SET created_at = 10, updated_at = 20 WHERE id = 't1'");
  // A task without a result parses successfully and simply has none.
  auto plain = parse_task_result_json(load("t1"));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->result_json, std::nullopt);
  // Members without a value are written as null and not left out, and the keys come in
  // alphabetical order.
  EXPECT_EQ(records::serialize_workspace_task(*plain).dump(),
            R"({"assignedAgentDefinitionId":"def-worker","assignedToWorkspaceAgentId":"worker","completedAt":null,)"
            R"("createdAt":10,"createdByWorkspaceAgentId":null,"error":null,"id":"t1",)"
            R"("instructions":"Summarise the logs","resultJson":null,"resultSummary":null,"runId":null,)"
            R"("sessionId":null,"status":"queued","title":"Write report","updatedAt":20,"workspaceId":"ws-1"})");

  // White space around the stored JSON is accepted, whereas other text after it is an error, as
  // the next test shows.
  exec("UPDATE workspace_tasks SET result_json = ' {\"summary\": \"done\", \"n\": [1]} ' WHERE id = 't1'");
  auto parsed = parse_task_result_json(load("t1"));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->result_json, (nlohmann::json{{"summary", "done"}, {"n", {1}}}));
}

TEST_F(WorkspaceTasks, UnknownOrUnreadableRows) {
  auto missing = fetch("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "Workspace task not found: nope");

  struct Case {
    const char* damage;
    const char* load_error;   // empty: the row loads
    const char* parse_error;  // start of parse_task_result_json's error, for a row that loads
  };
  // The first two rows load and fail only when the result is parsed; the other three already fail
  // to load. SQLite keeps text that is no number in an integer column as text, so the type is
  // checked when the row is read, and the message names the column.
  const Case cases[] = {
      {"result_json = 'not json'", "", "Failed to parse task result JSON: "},
      {"result_json = '{\"a\":1} trailing'", "", "Failed to parse task result JSON: "},
      {"created_at = 'yesterday'",
       "Failed to load workspace task: mismatched types for column created_at: expected INTEGER, found TEXT", ""},
      {"title = X'00'", "Failed to load workspace task: mismatched types for column title: expected TEXT, found BLOB",
       ""},
      {"status = 'paused'", "Failed to load workspace task: unknown workspace task status in column status: paused",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage);
    // Starts each case from an intact row. The delete is needed because inserting t1 a second time
    // would break its unique key.
    exec("DELETE FROM workspace_tasks");
    insert(task("t1"));
    exec(std::string("UPDATE workspace_tasks SET ") + c.damage + " WHERE id = 't1'");
    auto row = fetch("t1");
    // An empty text means that the row must load, and the case goes on to the parser.
    if (*c.load_error) {
      ASSERT_FALSE(row);
      EXPECT_EQ(row.error().text, c.load_error);
      continue;
    }
    ASSERT_TRUE(row) << row.error();
    auto parsed = parse_task_result_json(*row);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().text.starts_with(c.parse_error)) << parsed.error();
    // Something must follow the prefix, so that the parser's own reason is not lost.
    EXPECT_GT(parsed.error().text.size(), std::string_view(c.parse_error).size());
  }
}

TEST_F(WorkspaceTasks, StatementsReportTheirOwnPrefix) {
  insert(task("t1"));
  exec("DROP TABLE workspace_tasks");
  const std::string no_table = "no such table: workspace_tasks";
  // All four operations run before any is checked, each against the missing table.
  auto created = vexa::testing::run_sync(runtime, insert_workspace_task(db, task("t2")));
  auto updated = vexa::testing::run_sync(runtime, update_workspace_task_status(db, "t1", {.status = S::Failed}));
  auto linked = on([](db::Connection& c) { return link_task_session(c, "t1", "s"); });
  auto loaded = fetch("t1");
  ASSERT_FALSE(created);
  ASSERT_FALSE(updated);
  ASSERT_FALSE(linked);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(created.error().text.starts_with("Failed to create workspace task: ")) << created.error();
  EXPECT_TRUE(updated.error().text.starts_with("Failed to update workspace task: ")) << updated.error();
  EXPECT_TRUE(linked.error().text.starts_with("Failed to link session to workspace task: ")) << linked.error();
  EXPECT_TRUE(loaded.error().text.starts_with("Failed to load workspace task: ")) << loaded.error();
  // SQLite's message must survive behind each prefix, so that the log or caller still learns the
  // cause.
  for (const auto& e : {created.error(), updated.error(), linked.error(), loaded.error()})
    EXPECT_NE(e.text.find(no_table), std::string::npos) << e;
}

// The marker counts only at the start of the reply, after white space, in capitals and with its
// colon directly attached. It then overrides the base status, even a failed one; any other reply
// leaves the base as it was.
TEST(WorkspaceTaskReply, BlockedMarkerAfterLeadingWhiteSpace) {
  struct Case {
    std::optional<std::string_view> reply;
    S base;
    S expected;
  };
  // In the row with byte escapes, U+2028 and U+0085 stand before the marker. Its literal is split
  // in two because a hex escape takes in all hex digits that follow, and the B of BLOCKED is one.
  const Case cases[] = {
      {std::nullopt, S::Completed, S::Completed},
      {std::nullopt, S::Failed, S::Failed},
      {"", S::Completed, S::Completed},
      {" \t\r\n", S::Completed, S::Completed},
      {"BLOCKED:", S::Completed, S::Blocked},
      {"BLOCKED: need the API key", S::Completed, S::Blocked},
      {"  \n\n BLOCKED: waiting on review", S::Completed, S::Blocked},
      {"BLOCKED: cannot reach the host", S::Failed, S::Blocked},
      // U+00A0, U+2003, U+3000 and U+FEFF (not White_Space) before the marker.
      {"\u00a0\u2003\u3000BLOCKED: x", S::Completed, S::Blocked},
      {"\xe2\x80\xa8\xc2\x85"
       "BLOCKED:",
       S::Completed, S::Blocked},
      {"\ufeffBLOCKED: x", S::Completed, S::Completed},
      {"blocked: lower case", S::Completed, S::Completed},
      {"Blocked: mixed case", S::Completed, S::Completed},
      {"BLOCKED without colon", S::Completed, S::Completed},
      {"BLOCKED :", S::Completed, S::Completed},
      {"Done. BLOCKED: only later", S::Completed, S::Completed},
      {"> BLOCKED: quoted", S::Failed, S::Failed},
  };
  for (const auto& c : cases) {
    // A missing reply gets a label of its own, so that it can be told from an empty one in a
    // failure message.
    SCOPED_TRACE(c.reply ? std::string(*c.reply) : "(none)");
    EXPECT_EQ(task_status_from_reply(c.reply, c.base), c.expected);
  }
}

// Stands for a receiver that fails on delivery, to check that its exception comes back as an error
// result.
class ThrowingSink : public RecordingSink {
 public:
  void emit(std::string_view, std::string) override { throw std::runtime_error("bridge closed"); }
};

TEST_F(WorkspaceTasks, AttentionEventOnlyForFailedAndBlockedTasks) {
  auto sink = std::make_shared<RecordingSink>();
  // The repository gets the general sink type, while sink keeps the recording type, whose items
  // the test reads. Both must point to the same object.
  std::shared_ptr<EventSink> events = sink;
  const std::pair<S, bool> statuses[] = {
      {S::Queued, false}, {S::Running, false}, {S::Completed, false}, {S::Failed, true}, {S::Blocked, true}};
  for (auto [status, raises] : statuses) {
    // The status word makes the ids differ, as the tasks of all rounds stay in the same table.
    std::string id = "t-" + std::string(workspace_task_status_word(status));
    insert(task(id));
    update(id, {.status = status, .completed = true});
    auto st = vexa::testing::run_sync(runtime, emit_task_attention(events, db, "ws-1", id));
    // A task that needs no attention is a success without an event, not an error.
    EXPECT_TRUE(st) << st.error();
    EXPECT_EQ(sink->items().size(), raises ? 1u : 0u) << id;
    if (!raises) continue;
    auto item = sink->items().front();
    EXPECT_EQ(item.kind, "event");
    EXPECT_EQ(item.name, "workspace://task-attention");
    // The event is compared as exact text, so the order of its members matters too. The summary
    // and the error are written as null when the task has none.
    EXPECT_EQ(item.json, R"({"taskId":")" + id + R"(","workspaceId":"ws-1","title":"Write report","status":")" +
                             std::string(workspace_task_status_word(status)) +
                             R"(","summary":null,"error":null,"updatedAt":)" +
                             std::to_string(load(id).task.updated_at) + "}");
    // Each event gets a fresh recorder, so that the next count starts from zero. The shared
    // pointer handed to the repository has to follow, or later events would land in the old one.
    sink = std::make_shared<RecordingSink>();
    events = sink;
  }

  // The summary and error come from the row; an unparsable result does not stop the event.
  insert(task("t-full"));
  update("t-full", {.status = S::Blocked, .error = "run failed", .result_summary = "BLOCKED: \"key\" missing"});
  // The fixed time allows an exact comparison, and the damaged result shows that the event is
  // built without parsing it.
  exec("UPDATE workspace_tasks SET updated_at = 42, result_json = 'not json' WHERE id = 't-full'");
  ASSERT_TRUE(vexa::testing::run_sync(runtime, emit_task_attention(events, db, "ws-1", "t-full")));
  ASSERT_EQ(sink->items().size(), 1u);
  EXPECT_EQ(sink->items()[0].json,
            R"({"taskId":"t-full","workspaceId":"ws-1","title":"Write report","status":"blocked",)"
            R"("summary":"BLOCKED: \"key\" missing","error":"run failed","updatedAt":42})");
}

// Three different failures: the task is not found, the sink throws, and there is no sink at all.
// Each comes back as an error result and no exception reaches the caller.
TEST_F(WorkspaceTasks, AttentionFailuresAreReturned) {
  std::shared_ptr<EventSink> events = std::make_shared<RecordingSink>();
  auto missing = vexa::testing::run_sync(runtime, emit_task_attention(events, db, "ws-1", "nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "Workspace task not found: nope");

  insert(task("t1"));
  // The status has to be one that raises an event; for a completed task the sink would not be
  // called and could not fail.
  update("t1", {.status = S::Failed, .error = "boom", .completed = true});
  events = std::make_shared<ThrowingSink>();
  auto thrown = vexa::testing::run_sync(runtime, emit_task_attention(events, db, "ws-1", "t1"));
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().text, "Failed to emit workspace task attention event: bridge closed");

  // An empty sink pointer must be reported like a failed delivery, with the same prefix.
  events = nullptr;
  auto unattached = vexa::testing::run_sync(runtime, emit_task_attention(events, db, "ws-1", "t1"));
  ASSERT_FALSE(unattached);
  EXPECT_TRUE(unattached.error().text.starts_with("Failed to emit workspace task attention event: "))
      << unattached.error();
}

}  // namespace
}  // namespace workspace_tasks_test
}  // namespace vexa::assistant::repository
