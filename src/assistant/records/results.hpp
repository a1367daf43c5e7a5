#pragma once
// The results of assistant_compact_session, assistant_compaction_state and assistant_send_message.
#include <cstdint>
#include <optional>

#include "assistant/records/message.hpp"
#include "assistant/records/run.hpp"
#include "assistant/records/session.hpp"
#include "json/codec.hpp"

namespace vexa::assistant::records {

struct CompactSessionResult {
  std::optional<AssistantCompaction> compaction;
  std::optional<AssistantMessage> summary_message;
};

// Whether a compaction the user asked for is under way in the session, since when.
struct CompactionState {
  bool running = false;
  std::optional<std::int64_t> started_at;
};

struct SendMessageResult {
  AssistantSession session;
  AssistantMessage message;
  std::optional<AssistantRun> run;  // none when the message waits in the queue
  bool queued = false;
};

}  // namespace vexa::assistant::records

namespace vexa::json {

namespace ar = vexa::assistant::records;

template <>
inline constexpr auto describe<ar::CompactSessionResult> = record<ar::CompactSessionResult>(
    "CompactSessionResult", opt("compaction", &ar::CompactSessionResult::compaction).skip_none(),
    opt("summaryMessage", &ar::CompactSessionResult::summary_message).skip_none());

template <>
inline constexpr auto describe<ar::CompactionState> =
    record<ar::CompactionState>("CompactionState", req("running", &ar::CompactionState::running),
                                opt("startedAt", &ar::CompactionState::started_at).skip_none());

template <>
inline constexpr auto describe<ar::SendMessageResult> = record<ar::SendMessageResult>(
    "SendMessageResult", req("session", &ar::SendMessageResult::session),
    req("message", &ar::SendMessageResult::message), opt("run", &ar::SendMessageResult::run).skip_none(),
    req("queued", &ar::SendMessageResult::queued));

}  // namespace vexa::json
