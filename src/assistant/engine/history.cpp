/*
 * Rebuilds a stored conversation as the message list sent to a provider, in one pass over the
 * history followed by three repairs. The pass appends or merges each message by looking at the
 * last entry of the growing output, and hangs tool results behind the assistant entry that holds
 * their call. The repairs then work on the whole list: unanswered calls go, calls and results move
 * to the model's own ids, and the opening turn is fixed. The last one relies on the stripping
 * before it, which can leave an assistant entry empty.
 */
#include "assistant/engine/history.hpp"

#include <algorithm>
#include <utility>

#include "assistant/local_agent/records.hpp"
#include "assistant/records/part_lists.hpp"
#include "util/log.hpp"

namespace vexa::assistant {

using providers::ProviderMessage;
using records::ContentPart;
using records::MessageRole;

namespace {

constexpr std::string_view kHistoryLog = "vexa_lib::assistant::engine";

// True also for a message with no parts at all. Empty text and empty thinking count as nothing;
// one part of another kind, such as a tool call, makes the message worth keeping.
bool is_empty_placeholder(const std::vector<ContentPart>& parts) {
  for (const auto& p : parts) {
    if (const auto* t = std::get_if<records::TextPart>(&p)) {
      if (!t->text.empty()) return false;
    } else if (const auto* th = std::get_if<records::ThinkingPart>(&p)) {
      if (!th->text.empty()) return false;
    } else {
      return false;
    }
  }
  return true;
}

// The later text goes into the last text part of the earlier turn, after a blank line: an entry
// "A" merged with the parts "b" and "c" reads A, an empty line, b, c on separate lines.
void merge_user(ProviderMessage& last, const std::vector<ContentPart>& parts) {
  std::string joined;
  bool any_text = false;
  for (const auto& p : parts)
    if (const auto* t = std::get_if<records::TextPart>(&p)) {
      if (any_text) joined += '\n';
      joined += t->text;
      any_text = true;
    }
  // A message with images only adds no text, so the earlier text gets no trailing blank line.
  if (!joined.empty()) {
    records::TextPart* target = nullptr;
    for (auto it = last.content.rbegin(); it != last.content.rend(); ++it)
      if (auto* t = std::get_if<records::TextPart>(&*it)) {
        target = t;
        break;
      }
    if (!target) last.content.push_back(records::TextPart{joined});
    else if (target->text.empty()) target->text = joined;
    else target->text += "\n\n" + joined;
  }
  // Images of the later message stay in the request: the user sent them to be seen.
  for (const auto& p : parts)
    if (!std::holds_alternative<records::TextPart>(p)) last.content.push_back(p);
}

bool has_tool_use(const ProviderMessage& m, std::string_view id) {
  for (const auto& p : m.content)
    if (const auto* u = std::get_if<records::ToolUsePart>(&p); u && u->tool_call_id == id) return true;
  return false;
}

bool has_tool_result(const ProviderMessage& m, std::string_view id) {
  for (const auto& p : m.content)
    if (const auto* r = std::get_if<records::ToolResultPart>(&p); r && r->tool_call_id == id) return true;
  return false;
}

// Places one tool entry right behind its owner and the tool entries already after it.
bool place_tool_entry(std::vector<ProviderMessage>& out, const records::AssistantMessage& message,
                      std::vector<ContentPart> parts, const std::string& call_id) {
  std::optional<std::size_t> owner;
  // Searched from the end, so a call id that occurs twice belongs to its latest assistant entry.
  // The decrement sits in the condition because an unsigned index cannot go below zero.
  for (std::size_t i = out.size(); i-- > 0;)
    if (out[i].role == MessageRole::Assistant && has_tool_use(out[i], call_id)) {
      owner = i;
      break;
    }
  if (!owner) {
    log::warn(kHistoryLog,
              "Dropping orphan tool message (no assistant in history claims this tool_call_id) session_id={} "
              "message_id={} tool_call_id={}",
              message.session_id, message.id, call_id);
    return false;
  }
  // With the owner at index 3 and tool entries at 4 and 5, the new one goes to 6, which keeps
  // results in stored order. A user turn already standing there moves back, so nothing separates a
  // call from its results.
  std::size_t at = *owner + 1;
  while (at < out.size() && out[at].role == MessageRole::Tool) ++at;
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), ProviderMessage{MessageRole::Tool, std::move(parts)});
  return true;
}

void add_tool_message(std::vector<ProviderMessage>& out, const records::AssistantMessage& message) {
  // One entry per result, each placed by its own call: several results in one stored
  // message must not all hang off the first call's owner.
  std::vector<ContentPart> others;
  std::vector<const records::ToolResultPart*> results;
  for (const auto& p : message.content) {
    if (const auto* r = std::get_if<records::ToolResultPart>(&p)) results.push_back(r);
    else others.push_back(p);
  }
  if (results.empty()) {
    log::warn(kHistoryLog, "Dropping tool message with no ToolResult part message_id={}", message.id);
    return;
  }
  for (std::size_t i = 0; i < results.size(); ++i) {
    std::vector<ContentPart> parts{*results[i]};
    // Parts that are not results go with the first result only, so they are not repeated for each
    // one.
    if (i == 0) parts.insert(parts.end(), others.begin(), others.end());
    place_tool_entry(out, message, std::move(parts), results[i]->tool_call_id);
  }
}

// Needs the finished list, since a call's result sits in a later entry. Can leave an assistant
// entry without parts, which open_with_user_turn removes when it opens the conversation.
void strip_orphan_tool_uses(std::vector<ProviderMessage>& out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i].role != MessageRole::Assistant) continue;
    for (const auto& id : records::collect_variant_texts_2(out[i].content)) {
      bool answered = false;
      for (std::size_t j = i + 1; j < out.size() && !answered; ++j)
        answered = out[j].role == MessageRole::Tool && has_tool_result(out[j], id);
      if (answered) continue;
      log::warn(kHistoryLog,
                "Stripping orphan tool_use from assistant message (no tool_result in history) tool_call_id={}", id);
      auto& parts = out[i].content;
      std::erase_if(parts, [&](const ContentPart& p) {
        const auto* u = std::get_if<records::ToolUsePart>(&p);
        return u && u->tool_call_id == id;
      });
    }
  }
}

// A call stored under another id than the model gave it goes back under the model's own,
// with the results placed behind it.
void restore_model_call_ids(std::vector<ProviderMessage>& out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i].role != MessageRole::Assistant) continue;
    for (auto& p : out[i].content) {
      auto* use = std::get_if<records::ToolUsePart>(&p);
      if (!use || !use->model_call_id) continue;
      // place_tool_entry keeps the results directly behind their call, so the scan can stop at the
      // first other role.
      for (std::size_t j = i + 1; j < out.size() && out[j].role == MessageRole::Tool; ++j)
        for (auto& q : out[j].content)
          if (auto* r = std::get_if<records::ToolResultPart>(&q); r && r->tool_call_id == use->tool_call_id)
            r->tool_call_id = *use->model_call_id;
      // Changed only after the results, which are matched by the old id. The exchange also clears
      // model_call_id, leaving a single id on the call.
      use->tool_call_id = *std::exchange(use->model_call_id, std::nullopt);
    }
  }
}

// Model services refuse a conversation whose first turn is not the user's; a compaction
// can leave the kept part opening with the assistant's tool call. An opening assistant
// turn whose calls were all stripped carries nothing and goes.
void open_with_user_turn(std::vector<ProviderMessage>& out) {
  for (;;) {
    auto first =
        std::find_if(out.begin(), out.end(), [](const ProviderMessage& m) { return m.role != MessageRole::System; });
    if (first == out.end() || first->role == MessageRole::User) return;
    if (first->role == MessageRole::Assistant && first->content.empty()) {
      out.erase(first);
      continue;
    }
    // Lands behind any leading system entries.
    out.insert(first, ProviderMessage{MessageRole::User, {records::TextPart{std::string(kHistoryOpeningText)}}});
    return;
  }
}

}  // namespace

std::vector<ProviderMessage> normalize_provider_history(std::span<const records::AssistantMessage> history) {
  std::vector<ProviderMessage> out;
  // The extra slot is for the opening note; a tool message with several results can still make the
  // vector grow.
  out.reserve(history.size() + 1);
  for (const auto& m : history) {
    switch (m.role) {
      case MessageRole::User:
        // Compared with the output's last entry and not with the stored neighbour: user, empty
        // assistant, user becomes one user turn, because the placeholder was dropped.
        if (!out.empty() && out.back().role == MessageRole::User) merge_user(out.back(), m.content);
        else out.push_back(ProviderMessage{MessageRole::User, m.content});
        break;
      case MessageRole::Assistant:
        if (is_empty_placeholder(m.content)) {
          log::debug(kHistoryLog, "Dropping empty assistant placeholder from provider history message_id={}", m.id);
        } else if (!out.empty() && out.back().role == MessageRole::Assistant) {
          auto parts = local_agent::strip_local_mcp_prefix(m.content);
          out.back().content.insert(out.back().content.end(), parts.begin(), parts.end());
        } else {
          out.push_back(ProviderMessage{MessageRole::Assistant, local_agent::strip_local_mcp_prefix(m.content)});
        }
        break;
      case MessageRole::Tool: add_tool_message(out, m); break;
      case MessageRole::System: out.push_back(ProviderMessage{m.role, m.content}); break;
    }
  }
  strip_orphan_tool_uses(out);
  restore_model_call_ids(out);
  open_with_user_turn(out);
  return out;
}

}  // namespace vexa::assistant
