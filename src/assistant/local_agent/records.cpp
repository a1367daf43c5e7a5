/*
 * Turns the loosely shaped JSON and text of the CLI agents into usage records, tool names and
 * payloads, and failure outcomes. A missing or wrongly typed value mostly becomes an absent field
 * or a fallback instead of an error. The usage readers share read_usage and counter and differ in
 * member names and accepted range; add_usage and subtract_usage then combine their results. The
 * append helpers edit a content list in place, while strip_local_mcp_prefix works on a copy.
 * StderrTail guards its lines with its own mutex.
 */
#include "assistant/local_agent/records.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "assistant/providers/types.hpp"
#include "json/member.hpp"
#include "mcp/naming.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::local_agent {

std::optional<std::string> json_string(const nlohmann::json& v, std::string_view key) {
  auto* m = json::member(v, key);
  if (m && m->is_string()) return m->get<std::string>();
  return std::nullopt;
}

namespace {

// Without `full_range` a value above INT64_MAX counts as absent, so 9223372036854775808 is dropped
// rather than clamped. Fractions, strings and negative numbers are absent too.
std::optional<std::uint64_t> counter(const nlohmann::json& obj, std::string_view key, bool full_range) {
  auto* m = json::member(obj, key);
  if (!m) return std::nullopt;
  if (m->is_number_unsigned()) {
    auto v = m->get<std::uint64_t>();
    if (!full_range && v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return v;
  }
  if (m->is_number_integer()) {
    auto v = m->get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

records::RunUsage read_usage(const nlohmann::json& obj, std::string_view in, std::string_view out,
                             std::string_view reasoning, bool full_range) {
  records::RunUsage u;
  u.input_tokens = counter(obj, in, full_range);
  u.output_tokens = counter(obj, out, full_range);
  u.reasoning_tokens = counter(obj, reasoning, full_range);
  // The total stays absent when no counter was read, which keeps "not reported" apart from zero.
  // With 100 in, 20 out and no reasoning counter it is 120.
  if (u.input_tokens || u.output_tokens || u.reasoning_tokens)
    u.total_tokens = u.input_tokens.value_or(0) + u.output_tokens.value_or(0) + u.reasoning_tokens.value_or(0);
  return u;
}

}  // namespace

std::optional<CliProtocol> parse_cli_protocol(std::string_view id) {
  if (id == "claude-code") return CliProtocol::ClaudeCode;
  if (id == "codex") return CliProtocol::Codex;
  if (id == "opencode") return CliProtocol::OpenCode;
  return std::nullopt;
}
std::string_view protocol_id(CliProtocol p) {
  switch (p) {
    case CliProtocol::ClaudeCode: return "claude-code";
    case CliProtocol::Codex: return "codex";
    case CliProtocol::OpenCode: return "opencode";
  }
  return "";
}
std::string_view display_name(CliProtocol p) {
  switch (p) {
    case CliProtocol::ClaudeCode: return "Claude Code";
    case CliProtocol::Codex: return "Codex";
    case CliProtocol::OpenCode: return "OpenCode";
  }
  return "";
}

std::optional<records::RunUsage> parse_claude_usage(const nlohmann::json* usage) {
  if (!usage) return std::nullopt;
  // This reader alone accepts the whole unsigned 64-bit range; the others pass false and drop
  // larger counters.
  return read_usage(*usage, "input_tokens", "output_tokens", "reasoning_tokens", true);
}
std::optional<records::RunUsage> parse_codex_exec_usage(const nlohmann::json* usage) {
  if (!usage) return std::nullopt;
  return read_usage(*usage, "input_tokens", "output_tokens", "reasoning_output_tokens", false);
}
std::optional<records::RunUsage> parse_opencode_usage(const nlohmann::json* part) {
  if (!part) return std::nullopt;
  auto* tokens = json::member(*part, "tokens");
  if (!tokens) return std::nullopt;
  return read_usage(*tokens, "input", "output", "reasoning", false);
}

std::optional<records::RunUsage> parse_codex_token_usage(const nlohmann::json& token_usage, std::string_view member) {
  auto* t = json::member(token_usage, member);
  if (!t || !t->is_object()) return std::nullopt;
  records::RunUsage u = read_usage(*t, "inputTokens", "outputTokens", "reasoningOutputTokens", false);
  // The reported total replaces the computed sum: 100 in, 20 out and a reported 130 give 130. If
  // it is missing or out of range, the sum of 120 stays.
  if (auto total = counter(*t, "totalTokens", false)) u.total_tokens = total;
  if (!u.input_tokens && !u.output_tokens && !u.reasoning_tokens && !u.total_tokens) return std::nullopt;
  return u;
}

records::RunUsage add_usage(const std::optional<records::RunUsage>& a, const records::RunUsage& b) {
  // With nothing accumulated yet the first usage is taken over unchanged, so a runner can start
  // from an empty optional.
  if (!a) return b;
  auto sum = [](std::optional<std::uint64_t> x, std::optional<std::uint64_t> y) -> std::optional<std::uint64_t> {
    if (!x && !y) return std::nullopt;
    return x.value_or(0) + y.value_or(0);
  };
  return {sum(a->input_tokens, b.input_tokens), sum(a->output_tokens, b.output_tokens),
          sum(a->reasoning_tokens, b.reasoning_tokens), sum(a->total_tokens, b.total_tokens)};
}

records::RunUsage subtract_usage(const records::RunUsage& a, const records::RunUsage& b) {
  auto less = [](std::optional<std::uint64_t> x, std::optional<std::uint64_t> y) -> std::optional<std::uint64_t> {
    if (!x) return std::nullopt;
    // The subtrahend is capped at x because unsigned subtraction would wrap: 5 less 8 gives 5 - 5
    // = 0, and an absent y takes nothing away.
    return *x - std::min(*x, y.value_or(0));
  };
  return {less(a.input_tokens, b.input_tokens), less(a.output_tokens, b.output_tokens),
          less(a.reasoning_tokens, b.reasoning_tokens), less(a.total_tokens, b.total_tokens)};
}

CliTurnOutcome CliTurnOutcome::failed(std::string e, std::optional<records::RunUsage> u) {
  // The kind is read from the text before the text is moved into the outcome.
  ErrorKind kind = providers::error_kind_of_text(e);
  return {Kind::Failed, u, std::move(e), kind};
}

bool is_cli_missing_session_error(CliProtocol p, std::string_view text) {
  // The search is a case-sensitive substring match, which is why OpenCode lists both "Session not
  // found" and "session not found".
  auto any = [&](std::initializer_list<std::string_view> phrases) {
    return std::any_of(phrases.begin(), phrases.end(),
                       [&](std::string_view s) { return text.find(s) != std::string_view::npos; });
  };
  switch (p) {
    case CliProtocol::ClaudeCode: return any({"No conversation found with session ID"});
    case CliProtocol::Codex:
      return any({"Session not found", "No session found", "failed to read thread", "no rollout found",
                  "thread/resume failed"});
    case CliProtocol::OpenCode: return any({"Session not found", "No session found", "session not found"});
  }
  return false;
}

std::string opencode_tool_name(const nlohmann::json& part) {
  std::string name = "unknown";
  // A string in part.tool wins; otherwise part.state.tool.name is tried, and "unknown" remains
  // when neither is a string.
  if (auto t = json_string(part, "tool")) name = *t;
  else if (auto* state = json::member(part, "state"))
    if (auto* tool = json::member(*state, "tool"))
      if (auto n = json_string(*tool, "name")) name = *n;
  // One leading "vexa_" is removed, so "vexa_read" becomes "read"; a name without the prefix is
  // kept.
  if (name.size() >= 5 && name.starts_with("vexa_")) name.erase(0, 5);
  return name;
}

nlohmann::json opencode_tool_input(const nlohmann::json& part) {
  // The first member found wins, in the order state.input, state.parameters, part.input, and is
  // returned whatever its JSON type. With none of them the input is an empty object.
  if (auto* state = json::member(part, "state")) {
    if (auto* i = json::member(*state, "input")) return *i;
    if (auto* p = json::member(*state, "parameters")) return *p;
  }
  if (auto* i = json::member(part, "input")) return *i;
  return nlohmann::json::object();
}

nlohmann::json opencode_tool_output(const nlohmann::json& part) {
  if (auto* state = json::member(part, "state")) {
    if (auto* o = json::member(*state, "output")) return *o;
    if (auto* m = json::member(*state, "metadata")) return *m;
  }
  // JSON null stands for a tool that reported neither output nor metadata.
  return nullptr;
}

std::optional<std::string> tool_result_content_text(const nlohmann::json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return std::nullopt;
  std::string out;
  for (const auto& item : content)
    if (auto t = json_string(item, "text")) {
      // The line feed goes in only once there is text, so items "a", one without text, and "b"
      // give "a\nb" with no blank line for the skipped item. A list that yields no text gives
      // nullopt, while a plain empty string above is returned as an empty string.
      if (!out.empty()) out += '\n';
      out += *t;
    }
  if (out.empty()) return std::nullopt;
  return out;
}

std::vector<records::ContentPart> strip_local_mcp_prefix(const std::vector<records::ContentPart>& parts) {
  std::vector<records::ContentPart> out = parts;
  for (auto& p : out)
    if (auto* use = std::get_if<records::ToolUsePart>(&p)) use->tool_name = mcp::strip_self_tool_prefix(use->tool_name);
  return out;
}

void append_text_to_last_part(std::vector<records::ContentPart>& parts, std::string_view text) {
  if (parts.empty()) return;
  // Text is dropped when the last part is not a text part; append_text_block is the helper that
  // starts a new part in that case.
  if (auto* t = std::get_if<records::TextPart>(&parts.back())) t->text += text;
}

bool last_text_part_ends_with(const std::vector<records::ContentPart>& parts, std::string_view suffix) {
  if (parts.empty()) return false;
  auto* t = std::get_if<records::TextPart>(&parts.back());
  return t && t->text.ends_with(suffix);
}

void append_text_block(std::vector<records::ContentPart>& parts, std::string_view text) {
  if (text.empty()) return;
  if (!parts.empty())
    if (auto* t = std::get_if<records::TextPart>(&parts.back())) {
      // "a" followed by "b" becomes "a\n\nb", but "a\n" followed by "b" becomes "a\nb", since a
      // text that already ends its line gets no separator.
      if (!t->text.empty() && !t->text.ends_with('\n')) t->text += "\n\n";
      t->text += text;
      return;
    }
  parts.emplace_back(records::TextPart{std::string(text)});
}

void StderrTail::push(std::string line) {
  std::lock_guard lock(mutex_);
  // The oldest line leaves before the new one enters, so the deque never holds more than kLines
  // entries.
  if (lines_.size() >= kLines) lines_.pop_front();
  lines_.push_back(std::move(line));
}
std::vector<std::string> StderrTail::lines() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so the caller can format it while the reader task goes on
  // pushing lines.
  return {lines_.begin(), lines_.end()};
}

std::string append_cli_stderr_tail(std::string text, const StderrTail& tail) {
  auto lines = tail.lines();
  if (lines.empty()) return text;
  text += "\n--- stderr ---\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  return text;
}

bool env_switch_on(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return false;
  std::string t = ascii_lower(trim_white_space(v));
  // Case and surrounding blanks do not matter, so " FALSE " is off. Other words are on, including
  // "no" and "off".
  return !t.empty() && t != "0" && t != "false";
}

void log_cli_stream_line(std::string_view provider, std::string_view run_id, std::string_view raw) {
  static const bool on = env_switch_on("VEXA_LOG_CLI_STREAM");
  if (on) log::info("vexa::cli_stream", "CLI stream line provider={} run_id={} raw={}", provider, run_id, raw);
}

}  // namespace vexa::assistant::local_agent
