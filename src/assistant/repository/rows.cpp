/*
 * Turns rows of the assistant tables into records, and message parts into plain text. A mapper
 * lays a Reader over the row and names its columns one after another without checking each read,
 * because the reader holds on to the first failure and drops what comes later. One test at the end
 * then decides between the record and that error. Stored tool-call keys are also built and split
 * here, and the tool-call mapper uses the split to give back the model's id.
 */
#include "assistant/repository/rows.hpp"

#include <type_traits>

#include "assistant/repository/row_reader.hpp"
#include "json/writer.hpp"

namespace vexa::assistant::repository {
namespace {

// Gives the value out only if no column failed, so a partly filled record does not leave a mapper.
template <class T>
Result<T> finish(Reader& r, T value) {
  if (!r.ok()) return fail(ErrorKind::Other, std::move(r.error));
  return value;
}

}  // namespace

Result<records::AssistantSession> map_session_row(const db::Row& row) {
  Reader r{row, {}};
  records::AssistantSession s;
  r.text("id", s.id);
  r.json("kind", "session kind", s.kind);
  r.optional_text("title", s.title);
  r.json("context_json", "session context", s.context);
  r.int64("created_at", s.created_at);
  r.int64("updated_at", s.updated_at);
  return finish(r, std::move(s));
}

Result<records::AssistantMessage> map_message_row(const db::Row& row) {
  records::AssistantMessage m;
  if (auto st = map_message_row_into(row, m); !st) return fail(std::move(st.error()));
  return m;
}

// On success the six fields read here are all overwritten, and NULL metadata clears the old value,
// so `m` may still hold an earlier row.
Status map_message_row_into(const db::Row& row, records::AssistantMessage& m) {
  Reader r{row, {}};
  r.text("id", m.id);
  r.text("session_id", m.session_id);
  r.json("role", "message role", m.role);
  r.content("content_json", m.content);
  r.optional_json("provider_metadata_json", "provider metadata", m.provider_metadata);
  r.int64("created_at", m.created_at);
  if (!r.ok()) return fail(ErrorKind::Other, std::move(r.error));
  return {};
}

Result<QueuedAssistantMessage> map_queued_message_row(const db::Row& row) {
  auto m = map_message_row(row);
  if (!m) return fail(std::move(m.error()));
  // The connection id comes after the six message columns, hence index 6 in a row of 7; any other
  // shape is looked up by name.
  auto c = row.text(row.column_count() == 7 && row.column_name(6) == "connection_id" ? db::Column(6)
                                                                                     : db::Column("connection_id"));
  if (!c) return fail(std::move(c.error()));
  return QueuedAssistantMessage{std::move(*m), std::move(*c)};
}

Result<records::AssistantRun> map_run_row(const db::Row& row) {
  Reader r{row, {}};
  records::AssistantRun run;
  r.text("id", run.id);
  r.text("session_id", run.session_id);
  r.json("status", "run status", run.status);
  r.json("trigger", "run trigger", run.trigger);
  r.text("connection_id", run.connection_id);
  r.text("protocol_id", run.protocol_id);
  r.text("model_id", run.model_id);
  // The run queries select usage, error and notices ahead of the times, so from here on the
  // reader's look by position misses and it finds the columns by name.
  r.int64("started_at", run.started_at);
  r.optional_int64("completed_at", run.completed_at);
  r.optional_json("usage_json", "run usage", run.usage);
  r.optional_text("error", run.error);
  // A kind this build does not know reads as none: the run shows as a failure of no kind.
  std::optional<std::string> kind;
  r.optional_text("error_kind", kind);
  if (kind) run.error_kind = error_kind_named(*kind);
  // Read through a local optional because the column may be NULL; the record's list then stays as
  // constructed.
  std::optional<std::vector<records::RunNotice>> notices;
  r.optional_json("notices_json", "run notices", notices);
  if (notices) run.notices = std::move(*notices);
  return finish(r, std::move(run));
}

Result<records::AssistantToolCall> map_tool_call_row(const db::Row& row) {
  Reader r{row, {}};
  records::AssistantToolCall call;
  r.text("id", call.id);
  r.text("run_id", call.run_id);
  r.text("session_id", call.session_id);
  r.text("tool_name", call.tool_name);
  r.json("params_json", "tool call params", call.params);
  r.json("status", "tool call status", call.status);
  r.optional_json("result_json", "tool call result", call.result);
  r.optional_text("error", call.error);
  r.int64("started_at", call.started_at);
  r.optional_int64("completed_at", call.completed_at);
  // Waits for all reads because the split needs the run id: key "call_1:r7" with run "r7" gives
  // "call_1". The result is copied to a new string before the assignment, as the view points into
  // `call.id` itself.
  if (r.ok()) call.id = std::string(tool_call_id_of_key(call.id, call.run_id));
  return finish(r, std::move(call));
}

Result<records::AssistantCompaction> map_compaction_row(const db::Row& row) {
  Reader r{row, {}};
  records::AssistantCompaction c;
  r.text("id", c.id);
  r.text("session_id", c.session_id);
  r.json("trigger", "compaction trigger", c.trigger);
  r.json("strategy", "compaction strategy", c.strategy);
  r.json("status", "compaction status", c.status);
  r.optional_text("source_from_message_id", c.source_from_message_id);
  r.optional_text("source_to_message_id", c.source_to_message_id);
  r.optional_text("summary_message_id", c.summary_message_id);
  r.optional_text("created_run_id", c.created_run_id);
  r.text("protocol_id", c.protocol_id);
  r.text("model_id", c.model_id);
  r.int64("input_message_count", c.input_message_count);
  r.int64("created_at", c.created_at);
  r.optional_int64("completed_at", c.completed_at);
  r.optional_text("error", c.error);
  return finish(r, std::move(c));
}

std::string tool_call_key(std::string_view call_id, std::string_view run_id) {
  std::string key;
  key.reserve(call_id.size() + 1 + run_id.size());
  key.append(call_id).append(":").append(run_id);
  return key;
}

// Matches the known run id from the end instead of searching for ':', so a call id with colons
// survives: "a:b:r7" with run "r7" gives "a:b". The size test comes first to keep the index from
// wrapping below zero. The result is a view into `key` and must not outlive it.
std::string_view tool_call_id_of_key(std::string_view key, std::string_view run_id) {
  if (key.size() >= run_id.size() + 1 && key.ends_with(run_id) && key[key.size() - run_id.size() - 1] == ':')
    return key.substr(0, key.size() - run_id.size() - 1);
  return key;
}

// Parts of other kinds add nothing, so the result can be shorter than `parts` and its indexes need
// not match.
std::vector<std::string> render_part_texts(const std::vector<records::ContentPart>& parts) {
  std::vector<std::string> out;
  out.reserve(parts.size());
  for (const auto& part : parts) {
    if (auto* t = std::get_if<records::TextPart>(&part)) {
      out.push_back(t->text);
    } else if (auto* th = std::get_if<records::ThinkingPart>(&part)) {
      out.push_back(th->text);
    } else if (auto* u = std::get_if<records::ToolUsePart>(&part)) {
      out.push_back("Tool use `" + u->tool_name + "`: " + json::to_compact(u->arguments));
    } else if (auto* res = std::get_if<records::ToolResultPart>(&part)) {
      out.push_back("Tool result: " + json::to_compact(res->payload));
    }
  }
  return out;
}

std::string message_plain_text(const records::AssistantMessage& message) {
  auto texts = render_part_texts(message.content);
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The separator goes before each text but the first; a message with no rendering part gives an
    // empty string.
    if (i) out += "\n\n";
    out += texts[i];
  }
  return out;
}

}  // namespace vexa::assistant::repository
