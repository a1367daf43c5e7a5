/*
 * Stores finished compactions, loads them again and recognises the summary messages they leave in
 * a session. Storing writes the compaction as running, adds the summary as a system message, then
 * marks the row completed with that message's id, all in one transaction. Later loads of the
 * latest compaction consider only completed rows, so they never meet the running state of a store
 * that failed. The caller supplies the metadata by which a summary is recognised; storing passes
 * it on unchanged.
 */
#include "assistant/repository/compactions.hpp"

#include "assistant/records/columns.hpp"
#include "assistant/repository/messages.hpp"
#include "assistant/repository/rows.hpp"
#include "assistant/repository/sessions.hpp"
#include "assistant/repository/write.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace vexa::assistant::repository {
namespace {

using records::to_json_column;

// The status is compared with the quotes inside the string because such columns hold JSON text:
// the value is "completed" with its quotes, and a bare word would match nothing. Equal completion
// times are decided by the later creation time.
constexpr std::string_view kLatest = R"(
        SELECT id, session_id, trigger, strategy, status, source_from_message_id,
               source_to_message_id, summary_message_id, created_run_id, protocol_id,
               model_id, input_message_count, created_at, completed_at, error
        FROM assistant_compactions
        WHERE session_id = ?
          AND status = '"completed"'
          AND summary_message_id IS NOT NULL
          AND source_to_message_id IS NOT NULL
        ORDER BY completed_at DESC, created_at DESC
        LIMIT 1
        )";
constexpr std::string_view kLoadCompaction = R"(
        SELECT id, session_id, trigger, strategy, status, source_from_message_id,
               source_to_message_id, summary_message_id, created_run_id, protocol_id,
               model_id, input_message_count, created_at, completed_at, error
        FROM assistant_compactions
        WHERE id = ?
        )";
// The row begins as running with no summary, because the message does not exist yet. The eleven
// placeholders follow the order of the bind_all call in store_session_compaction; change both
// together.
constexpr std::string_view kInsertCompaction = R"(
        INSERT INTO assistant_compactions
            (id, session_id, trigger, strategy, status, source_from_message_id, source_to_message_id,
             summary_message_id, created_run_id, protocol_id, model_id, input_message_count,
             created_at, completed_at, error)
        VALUES (?, ?, ?, ?, '"running"', ?, ?, NULL, ?, ?, ?, ?, ?, NULL, NULL)
        )";
// Matches by id only, and a count of zero changed rows is not noticed here. The load that follows
// in the same transaction turns a missing row into NotFound.
constexpr std::string_view kComplete = R"(
        UPDATE assistant_compactions
        SET status = '"completed"', summary_message_id = ?, completed_at = ?, error = NULL
        WHERE id = ?
        )";

// Shared by both loaders: `sql` must have exactly one placeholder, which receives `key`. No
// matching row gives an empty optional, not an error.
Result<std::optional<records::AssistantCompaction>> load_with(db::Connection& c, std::string_view sql,
                                                              std::string_view key, std::string_view prefix) {
  auto st = detail::prepare(c, sql, prefix);
  if (!st) return fail(std::move(st.error()));
  st->bind(1, key);
  return load_optional_row(*st, prefix, map_compaction_row);
}

}  // namespace

Result<std::optional<records::AssistantCompaction>> load_latest_assistant_compaction(db::Connection& c,
                                                                                     std::string_view session_id) {
  return load_with(c, kLatest, session_id, "Failed to load latest assistant compaction: ");
}

Result<std::optional<records::AssistantCompaction>> load_assistant_compaction(db::Connection& c, std::string_view id) {
  return load_with(c, kLoadCompaction, id, "Failed to load assistant compaction: ");
}

Result<records::CompactSessionResult> store_session_compaction(db::Connection& c, const records::AssistantCompaction& k,
                                                               std::vector<records::ContentPart> content,
                                                               nlohmann::json metadata) {
  constexpr std::string_view prefix = "Failed to create assistant compaction: ";
  return detail::in_write_transaction(c, prefix, prefix, [&]() -> Result<records::CompactSessionResult> {
    {
      auto st = detail::prepare(c, kInsertCompaction, prefix);
      if (!st) return fail(std::move(st.error()));
      st->bind_all(k.id, k.session_id, to_json_column(k.trigger), to_json_column(k.strategy), k.source_from_message_id,
                   k.source_to_message_id, k.created_run_id, k.protocol_id, k.model_id, k.input_message_count,
                   k.created_at);
      if (auto done = st->execute(); !done) return fail(std::string(prefix) + done.error());
    }
    // Built by hand and stored with store_assistant_message_row because insert_assistant_message
    // would open a transaction of its own inside this one. That call may raise `created_at`, and
    // the raised value is what the result carries.
    records::AssistantMessage summary;
    summary.id = new_uuid();
    summary.session_id = k.session_id;
    summary.role = records::MessageRole::System;
    summary.content = std::move(content);
    summary.created_at = now_ms();
    summary.provider_metadata = std::move(metadata);
    if (auto st = store_assistant_message_row(c, summary); !st) return fail(std::move(st.error()));
    {
      constexpr std::string_view complete = "Failed to complete assistant compaction: ";
      auto st = detail::prepare(c, kComplete, complete);
      if (!st) return fail(std::move(st.error()));
      st->bind_all(summary.id, now_ms(), k.id);
      if (auto done = st->execute(); !done) return fail(std::string(complete) + done.error());
    }
    // Read back so that the result shows the status, summary id and completion time as stored; `k`
    // still has whatever the caller put in those fields.
    auto stored = load_assistant_compaction(c, k.id);
    if (!stored) return fail(std::move(stored.error()));
    if (!*stored) return fail(ErrorKind::NotFound, "Assistant compaction not found: " + k.id);
    if (auto t = touch_assistant_session(c, k.session_id); !t) return fail(std::move(t.error()));
    return records::CompactSessionResult{std::move(*stored), std::move(summary)};
  });
}

// The role alone is not enough, since other system messages may exist. store_session_compaction
// does not add the "source" member, so a summary stored without it in `metadata` is not recognised
// here.
bool is_compaction_summary_message(const records::AssistantMessage& m) {
  if (m.role != records::MessageRole::System || !m.provider_metadata || !m.provider_metadata->is_object()) return false;
  auto it = m.provider_metadata->find("source");
  // The type is tested before get_ref, which throws when the value is not a string.
  return it != m.provider_metadata->end() && it->is_string() && it->get_ref<const std::string&>() == kCompactionSource;
}

}  // namespace vexa::assistant::repository
