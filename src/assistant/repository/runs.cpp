/*
 * Stores runs, moves them between statuses and reads them back. For a change of status, the WHERE
 * clause of the update decides whether it is allowed, not a check in the code before it. A run
 * that may not change is therefore no error: the update touches no row, and the stored run is
 * loaded and returned as it is. The write, the reload and the touch of the session share one
 * transaction. SQL tests for an active run with db::kActiveRunsIn and the code with
 * records::is_active, so the two must agree.
 */
#include "assistant/repository/runs.hpp"

#include "assistant/records/columns.hpp"
#include "assistant/repository/rows.hpp"
#include "assistant/repository/sessions.hpp"
#include "assistant/repository/write.hpp"
#include "db/active_status.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace vexa::assistant::repository {
namespace {

using records::RunStatus;
using records::to_json_column;

// The 13 placeholders are filled by position in insert_in; a new column needs its place in both.
constexpr std::string_view kInsertRun = R"(
        INSERT INTO assistant_runs
            (id, session_id, status, trigger, connection_id, protocol_id, model_id, usage_json, error, error_kind, notices_json, started_at, completed_at)
        VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
        )";
// The stored status may change only while the run is active, or from completed with
// warnings to cancelled (what the cancel command does to such a run).
constexpr auto kFinish = db::SqlText(R"(
        UPDATE assistant_runs
        SET status = ?1, usage_json = COALESCE(?2, usage_json), error = ?3, error_kind = ?4,
            notices_json = COALESCE(?5, notices_json), completed_at = ?6
        WHERE id = ?7
          AND (status IN )") +
                         db::kActiveRunsIn + db::SqlText(R"(
               OR (status = '"completed_with_warnings"' AND ?1 = '"cancelled"'))
        )");
// Allows the same status changes as kFinish. The error text is replaced even by none, and the kind
// is cleared because this path carries text only. COALESCE keeps the stored completion time when
// no new one is given.
constexpr auto kUpdateRunStatus = db::SqlText(R"(
        UPDATE assistant_runs
        SET status = ?1, error = ?2, error_kind = NULL, completed_at = COALESCE(?3, completed_at)
        WHERE id = ?4
          AND (status IN )") + db::kActiveRunsIn +
                                  db::SqlText(R"(
               OR (status = '"completed_with_warnings"' AND ?1 = '"cancelled"'))
        )");
constexpr std::string_view kLoadRun = R"(
        SELECT id, session_id, status, trigger, connection_id, protocol_id, model_id, usage_json, error, error_kind, notices_json, started_at, completed_at
        FROM assistant_runs
        WHERE id = ?
        )";
// Has no exception for completed with warnings, unlike the two updates above, so such a run is
// left alone here. Statuses are stored as JSON strings, which is why the quotes are part of the
// value.
constexpr auto kCancelIfActive = db::SqlText(R"(
        UPDATE assistant_runs
        SET status = '"cancelled"', error = NULL, error_kind = NULL, completed_at = ?
        WHERE id = ? AND status IN )") +
                                 db::kActiveRunsIn + db::SqlText("\n");
constexpr auto kCountActive = db::SqlText(R"(
        SELECT COUNT(*)
        FROM assistant_runs
        WHERE session_id = ?
          AND status IN )") + db::kActiveRunsIn +
                              db::SqlText("\n");
// Should several runs be active, the latest started wins; rowid settles runs started in the same
// millisecond.
constexpr auto kLoadActive = db::SqlText(R"(
        SELECT id, session_id, status, trigger, connection_id, protocol_id, model_id, usage_json, error, error_kind, notices_json, started_at, completed_at
        FROM assistant_runs
        WHERE session_id = ? AND status IN )") +
                             db::kActiveRunsIn + db::SqlText(R"(
        ORDER BY started_at DESC, rowid DESC
        LIMIT 1
        )");
constexpr std::string_view kListRuns = R"(
        SELECT id, session_id, status, trigger, connection_id, protocol_id, model_id, usage_json, error, error_kind, notices_json, started_at, completed_at
        FROM assistant_runs
        WHERE session_id = ?
        ORDER BY started_at DESC, rowid DESC
        )";

bool is_ending(RunStatus s) { return !records::is_active(s); }

// `sql` must take `key` as its only parameter and select the columns map_run_row reads. No row
// gives none, which the caller may treat as an error or not.
Result<std::optional<records::AssistantRun>> load_one(db::Connection& c, std::string_view sql, std::string_view key,
                                                      std::string_view prefix) {
  auto st = detail::prepare(c, sql, prefix);
  if (!st) return fail(std::move(st.error()));
  st->bind(1, key);
  return load_optional_row(*st, prefix, map_run_row);
}

// The row after a write: exactly one is expected; the session is touched when the write
// changed it.
Result<records::AssistantRun> reload_and_touch(db::Connection& c, std::string_view run_id, bool changed,
                                               std::string_view load_prefix) {
  auto run = load_one(c, kLoadRun, run_id, load_prefix);
  if (!run) return fail(std::move(run.error()));
  // An unknown run id ends up here: the update before it matched nothing and said so only by its
  // count.
  if (!*run) return fail(ErrorKind::Other, std::string(load_prefix) + std::string(detail::kNoRows));
  // A refused change leaves the session untouched, so a late call on an ended run does not make
  // the session look recently used.
  if (changed)
    if (auto t = touch_assistant_session(c, (*run)->session_id); !t) return fail(std::move(t.error()));
  return std::move(**run);
}

// Makes two writes, the run and the touch of its session, so callers wrap it in a transaction. The
// id and start time are made here, not taken from the caller.
Result<records::AssistantRun> insert_in(db::Connection& c, const NewRun& r) {
  constexpr std::string_view prefix = "Failed to create assistant run: ";
  records::AssistantRun run;
  run.id = new_uuid();
  run.session_id = r.session_id;
  run.status = r.status;
  run.trigger = r.trigger;
  run.connection_id = r.connection_id;
  run.protocol_id = r.protocol_id;
  run.model_id = r.model_id;
  run.started_at = now_ms();
  run.usage = r.usage;
  run.error = r.error;
  auto st = detail::prepare(c, kInsertRun, prefix);
  if (!st) return fail(std::move(st.error()));
  std::optional<std::string> usage;
  if (run.usage) usage = to_json_column(*run.usage);
  // The nulls are the error kind, the notices and the completion time, places 10, 11 and 13 of the
  // insert.
  st->bind_all(run.id, run.session_id, to_json_column(run.status), to_json_column(run.trigger), run.connection_id,
               run.protocol_id, run.model_id, usage, run.error, nullptr, nullptr, run.started_at, nullptr);
  if (auto done = st->execute(); !done) return fail(std::string(prefix) + done.error());
  if (auto t = touch_assistant_session(c, run.session_id); !t) return fail(std::move(t.error()));
  return run;
}

}  // namespace

Result<records::AssistantRun> insert_assistant_run(db::Connection& c, const NewRun& run) {
  constexpr std::string_view prefix = "Failed to create assistant run: ";
  return detail::in_write_transaction(c, prefix, prefix, [&] { return insert_in(c, run); });
}

Result<std::optional<records::AssistantRun>> insert_assistant_run_if_idle(db::Connection& c, const NewRun& run) {
  constexpr std::string_view prefix = "Failed to create assistant run: ";
  // The count and the insert share one write transaction; apart, two callers could both count zero
  // and each create a run.
  return detail::in_write_transaction(c, prefix, prefix, [&]() -> Result<std::optional<records::AssistantRun>> {
    auto busy = count_active_assistant_runs(c, run.session_id);
    if (!busy) return fail(std::move(busy.error()));
    // A busy session is reported as none, not as a failure.
    if (*busy) return std::optional<records::AssistantRun>();
    auto created = insert_in(c, run);
    if (!created) return fail(std::move(created.error()));
    return std::optional<records::AssistantRun>(std::move(*created));
  });
}

Result<records::AssistantRun> finish_assistant_run(db::Connection& c, std::string_view run_id, RunStatus status,
                                                   const std::optional<records::RunUsage>& usage,
                                                   const std::optional<Error>& error,
                                                   const std::vector<records::RunNotice>& notices) {
  constexpr std::string_view prefix = "Failed to complete run: ";
  // Taken before the transaction starts, so time spent waiting for the database does not count as
  // run time.
  std::int64_t now = now_ms();
  // An empty list is bound as NULL, which keeps the stored notices, and missing usage works the
  // same way. This call can therefore add or replace them but not clear them, while the error is
  // overwritten even by none.
  std::optional<std::string> notices_json;
  if (!notices.empty()) notices_json = to_json_column(notices);
  std::optional<std::string> usage_json;
  if (usage) usage_json = to_json_column(*usage);
  std::optional<std::string_view> error_text;
  std::optional<std::string_view> error_kind;
  if (error) {
    error_text = error->text;
    error_kind = error_kind_name(error->kind);
  }
  return detail::in_write_transaction(c, prefix, prefix, [&]() -> Result<records::AssistantRun> {
    auto st = detail::prepare(c, kFinish, prefix);
    if (!st) return fail(std::move(st.error()));
    st->bind_all(to_json_column(status), usage_json, error_text, error_kind, notices_json, now, run_id);
    auto changed = st->execute();
    if (!changed) return fail(std::string(prefix) + changed.error());
    // If the run was cancelled before its finish arrives, the update changes 0 rows and the caller
    // gets the cancelled run back. Callers must go by the returned status, not the one they
    // passed.
    return reload_and_touch(c, run_id, *changed > 0, "Failed to load completed run: ");
  });
}

Result<records::AssistantRun> update_assistant_run_status(db::Connection& c, std::string_view run_id, RunStatus status,
                                                          const std::optional<std::string>& error) {
  constexpr std::string_view prefix = "Failed to update run status: ";
  std::optional<std::int64_t> completed_at;
  // A status that is still active leaves this empty, and the update then keeps the stored
  // completion time.
  if (is_ending(status)) completed_at = now_ms();
  return detail::in_write_transaction(c, prefix, prefix, [&]() -> Result<records::AssistantRun> {
    auto st = detail::prepare(c, kUpdateRunStatus, prefix);
    if (!st) return fail(std::move(st.error()));
    st->bind_all(to_json_column(status), error, completed_at, run_id);
    auto changed = st->execute();
    if (!changed) return fail(std::string(prefix) + changed.error());
    return reload_and_touch(c, run_id, *changed > 0, "Failed to load updated run: ");
  });
}

// Despite its name it answers yes or no: a count of 0 is false, 1 or more is true. It takes no
// transaction of its own, so the answer holds for a following write only if the caller has one
// open.
Result<bool> count_active_assistant_runs(db::Connection& c, std::string_view session_id) {
  constexpr std::string_view prefix = "Failed to check for active runs: ";
  auto st = detail::prepare(c, kCountActive, prefix);
  if (!st) return fail(std::move(st.error()));
  st->bind(1, session_id);
  auto more = st->step();
  if (!more) return fail(std::string(prefix) + more.error());
  if (!*more) return fail(ErrorKind::Other, std::string(prefix) + std::string(detail::kNoRows));
  auto n = st->row().int64(0);
  if (!n) return fail(std::string(prefix) + n.error());
  return *n > 0;
}

// Covers all sessions and gives the number itself. A COUNT(*) without grouping yields exactly one
// row, so the step's result is checked for failure only.
Result<std::int64_t> count_workspace_active_runs(db::Connection& c) {
  static constexpr auto kCountAll =
      db::SqlText("SELECT COUNT(*) FROM assistant_runs WHERE status IN ") + db::kActiveRunsIn;
  auto st = c.prepare(kCountAll);
  if (!st) return fail(st.error());
  auto more = st->step();
  if (!more) return fail(more.error());
  return st->row().int64(0);
}

Result<std::optional<records::AssistantRun>> load_active_assistant_run(db::Connection& c, std::string_view session_id) {
  return load_one(c, kLoadActive, session_id, "Failed to load active run: ");
}

// An unknown id gives none here, while the functions that change a run report it as an error.
Result<std::optional<records::AssistantRun>> load_assistant_run(db::Connection& c, std::string_view run_id) {
  return load_one(c, kLoadRun, run_id, "Failed to load assistant run: ");
}

// A run whose row does not decode is missing from this list, while loading it by id returns the
// decoding error.
Result<std::vector<records::AssistantRun>> list_assistant_runs(db::Connection& c, std::string_view session_id) {
  constexpr std::string_view prefix = "Failed to list assistant runs: ";
  auto st = detail::prepare(c, kListRuns, prefix);
  if (!st) return fail(std::move(st.error()));
  st->bind(1, session_id);
  return collect_rows<records::AssistantRun>(*st, prefix, "run row", map_run_row);
}

// The commit comes last, after the reload and the touch, so a failure in either returns before the
// cancellation is committed.
Result<CancelledRun> cancel_assistant_run_if_active(db::Connection& c, std::string_view run_id) {
  constexpr std::string_view prefix = "Failed to update run status: ";
  auto tx = db::Transaction::begin(c);
  if (!tx) return fail(std::string(prefix) + tx.error());
  auto st = detail::prepare(c, kCancelIfActive, prefix);
  if (!st) return fail(std::move(st.error()));
  st->bind_all(now_ms(), run_id);
  auto n = st->execute();
  if (!n) return fail(std::string(prefix) + n.error());
  auto run = load_assistant_run(c, run_id);
  if (!run) return fail("Failed to load updated run: " + run.error());
  if (!*run) return fail(ErrorKind::Other, "Failed to load updated run: " + std::string(detail::kNoRows));
  if (*n > 0)
    if (auto t = touch_assistant_session(c, (*run)->session_id); !t) return fail(std::string(prefix) + t.error());
  if (auto done = tx->commit(); !done) return fail(std::string(prefix) + done.error());
  // The flag tells whether this call did the cancelling: for a run that had already ended, `n` is
  // 0 and the run comes back with the status it had.
  return CancelledRun{std::move(**run), *n > 0};
}

}  // namespace vexa::assistant::repository
