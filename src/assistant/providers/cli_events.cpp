/*
 * Turns each agent's own JSON events into one common CliOutputEvent, so callers need not know
 * which agent wrote a line. A whole output goes through split_cli_output_lines, then each value
 * through read_cli_event, and note_cli_failure folds the results, in order, into the turn's
 * failure. A string that is missing or of another type reads as absent, so an unfamiliar event
 * does not fail the read.
 */
#include "assistant/providers/cli_events.hpp"

#include "assistant/providers/types.hpp"
#include "json/bounded.hpp"
#include "json/member.hpp"
#include "json/writer.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::providers {

namespace {

// Taking a pointer lets lookups be chained: a null from an outer json::member passes through as no
// value.
std::optional<std::string> event_string(const nlohmann::json* v, std::string_view key) {
  if (!v) return std::nullopt;
  auto* m = json::member(*v, key);
  if (m && m->is_string()) return m->get<std::string>();
  return std::nullopt;
}

CliFailure failure(std::optional<std::string> words, bool stream) {
  // The kind is worked out before the words are moved away below; afterwards there would be no
  // text left to classify.
  ErrorKind kind = words ? error_kind_of_text(*words) : ErrorKind::Other;
  return CliFailure{std::move(words), stream, kind};
}

bool flag_set(const nlohmann::json& event, std::string_view key) {
  auto* m = json::member(event, key);
  return m && m->is_boolean() && m->get<bool>();
}

void read_claude(const nlohmann::json& e, CliOutputEvent& out) {
  if (out.type == "error") {
    out.failure = failure(event_string(&e, "message"), true);
  } else if (out.type == "result") {
    // A missing is_error, or one that is not a boolean, counts as success.
    if (!flag_set(e, "is_error")) {
      out.result = event_string(&e, "result");
      out.completed = true;
      return;
    }
    // The first of "errors" when that is a string, else "result", else "error".
    std::optional<std::string> words;
    // Only the first element is looked at: [{"code":1},"x"] is passed over and the search goes on
    // to "result".
    if (auto* errors = json::member(e, "errors");
        errors && errors->is_array() && !errors->empty() && (*errors)[0].is_string())
      words = (*errors)[0].get<std::string>();
    if (!words) words = event_string(&e, "result");
    if (!words) words = event_string(&e, "error");
    out.failure = failure(std::move(words), false);
  } else if (out.type == "stream_event") {
    // The text sits two levels down and either level may be missing; the null then carries on into
    // event_string.
    auto* ev = json::member(e, "event");
    auto* delta = ev ? json::member(*ev, "delta") : nullptr;
    if (event_string(ev, "type") == "content_block_delta" && event_string(delta, "type") == "text_delta")
      out.text = event_string(delta, "text");
  }
}

void read_codex(const nlohmann::json& e, CliOutputEvent& out) {
  if (out.type == "error") out.failure = failure(event_string(&e, "message"), true);
  else if (out.type == "turn.failed") out.failure = failure(event_string(json::member(e, "error"), "message"), false);
  else if (out.type == "turn.completed") out.completed = true;
  else if (out.type == "thread.started") out.session_id = event_string(&e, "thread_id");
  else if (out.type == "item.completed")
    if (auto* item = json::member(e, "item")) out.text = codex_agent_message_text(*item);
}

void read_opencode(const nlohmann::json& e, CliOutputEvent& out) {
  out.session_id = event_string(&e, "sessionID");
  if (out.type == "text") {
    out.text = event_string(json::member(e, "part"), "text");
  } else if (out.type == "error") {
    std::optional<std::string> words;
    // An empty error text counts as no words, so the event's own message gets its turn.
    if (auto* err = json::member(e, "error"))
      if (auto t = cli_error_text(*err); !t.empty()) words = std::move(t);
    if (!words) words = event_string(&e, "message");
    out.failure = failure(std::move(words), true);
  }
}

}  // namespace

CliOutputEvent read_cli_event(CliKind kind, const nlohmann::json& event) {
  CliOutputEvent out;
  // The type must be filled in first, since the readers below branch on out.type.
  out.type = event_string(&event, "type").value_or("");
  switch (kind) {
    case CliKind::ClaudeCode: read_claude(event, out); break;
    case CliKind::Codex: read_codex(event, out); break;
    case CliKind::OpenCode: read_opencode(event, out); break;
  }
  return out;
}

// A newer failure replaces an older one. With Codex, "error" then "turn.completed" leaves none,
// while "turn.failed" then "turn.completed" keeps the failure, because its `stream` is false.
void note_cli_failure(const CliOutputEvent& said, std::optional<CliFailure>& failure) {
  if (said.failure) failure = said.failure;
  else if (said.completed && failure && failure->stream) failure.reset();
}

std::optional<std::string> codex_agent_message_text(const nlohmann::json& item) {
  if (event_string(&item, "type") != "agent_message") return std::nullopt;
  return event_string(&item, "text");
}

std::string cli_error_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (auto m = event_string(json::member(value, "data"), "message")) return *m;
  if (auto m = event_string(&value, "message")) return *m;
  if (auto m = event_string(&value, "name")) return *m;
  return json::to_compact(value);
}

// One line that does not parse fails the whole output, and the events read before it are dropped
// with it.
Result<std::vector<nlohmann::json>> split_cli_output_lines(std::string_view output) {
  std::vector<nlohmann::json> out;
  std::size_t pos = 0;
  // `pos` may equal the size but not pass it, or substr would throw. For "a\n" the second round
  // starts at 2, sees an empty line, finds no newline and stops.
  while (pos <= output.size()) {
    std::size_t nl = output.find('\n', pos);
    std::string_view line = output.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_white_space(line);
    if (!line.empty()) {
      auto event = vexa::json::parse_bounded(line);
      if (!event) return fail(ErrorKind::InvalidInput, "Invalid CLI JSON event: " + event.error().text);
      out.push_back(std::move(*event));
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

}  // namespace vexa::assistant::providers
