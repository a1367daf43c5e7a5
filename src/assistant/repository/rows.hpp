#pragma once
// Rows of the assistant tables as records. The mappers read result columns by their table
// names (a join selects `m.id` and the result column is `id`) and stop at the first column
// that does not read or decode; that text is the mapper's error.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "assistant/records/columns.hpp"
#include "assistant/records/message.hpp"
#include "assistant/records/run.hpp"
#include "assistant/records/session.hpp"
#include "db/statement.hpp"
#include "util/result.hpp"

namespace vexa::assistant::repository {

namespace records = vexa::assistant::records;

inline constexpr std::string_view kLogTarget = "vexa_lib::assistant::repository";

// A message waiting in (or taken from) the queue, with the connection chosen when it was sent.
struct QueuedAssistantMessage {
  records::AssistantMessage message;
  std::string connection_id;
};

Result<records::AssistantSession> map_session_row(const db::Row& row);
Result<records::AssistantMessage> map_message_row(const db::Row& row);
// The same into `m` (which may be left partly filled on failure).
Status map_message_row_into(const db::Row& row, records::AssistantMessage& m);
Result<QueuedAssistantMessage> map_queued_message_row(const db::Row& row);
Result<records::AssistantRun> map_run_row(const db::Row& row);
// The record's `id` is the model's tool-call id, not the stored key (see tool_call_key).
Result<records::AssistantToolCall> map_tool_call_row(const db::Row& row);
Result<records::AssistantCompaction> map_compaction_row(const db::Row& row);

// Models reuse their tool-call ids ("call_1" in every reply, or across runs), so the key
// stored in `assistant_tool_calls.id` is the model's id followed by ':' and the run id;
// the model's id stays a prefix, which lets a page look calls up by the ids its parts hold.
std::string tool_call_key(std::string_view call_id, std::string_view run_id);
// The model's id of a stored key; a key of another form (written before keys carried the
// run) is the id itself.
std::string_view tool_call_id_of_key(std::string_view key, std::string_view run_id);

// One text per part that renders (images do not), in part order.
std::vector<std::string> render_part_texts(const std::vector<records::ContentPart>& parts);
// The part texts joined with a blank line between them.
std::string message_plain_text(const records::AssistantMessage& message);

// Runs every row of `st` through `map`: rows that do not map are logged and left out, so
// one damaged row does not hide the rest of a listing. A step failure is `prefix` + text.
template <class T, class Map>
Result<std::vector<T>> collect_rows(db::Statement& st, std::string_view prefix, std::string_view what, Map map) {
  std::vector<T> out;
  for (;;) {
    auto more = st.step();
    if (!more) return fail(std::string(prefix) + more.error());
    if (!*more) return out;
    records::keep_or_skip(out, map(st.row()), what);
  }
}

// Steps `st` once: none when the query found no row, else the row through `map`, whose
// error is given back as it is. A step failure is `prefix` + text.
template <class Map>
auto load_optional_row(db::Statement& st, std::string_view prefix, Map map)
    -> Result<std::optional<typename std::invoke_result_t<Map, const db::Row&>::value_type>> {
  using T = typename std::invoke_result_t<Map, const db::Row&>::value_type;
  auto more = st.step();
  if (!more) return fail(std::string(prefix) + more.error());
  if (!*more) return std::optional<T>();
  auto value = map(st.row());
  if (!value) return fail(std::move(value.error()));
  return std::optional<T>(std::move(*value));
}

}  // namespace vexa::assistant::repository
