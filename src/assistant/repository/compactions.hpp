#pragma once
// Compaction records and the test that tells their hidden summary messages apart.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/records/message.hpp"
#include "assistant/records/results.hpp"
#include "assistant/records/run.hpp"
#include "db/connection.hpp"
#include "util/result.hpp"

namespace vexa::assistant::repository {

namespace records = vexa::assistant::records;

inline constexpr std::string_view kCompactionSource = "vexa-compaction";

// The newest completed compaction that still has its summary and its last covered message.
Result<std::optional<records::AssistantCompaction>> load_latest_assistant_compaction(db::Connection& c,
                                                                                     std::string_view session_id);
Result<std::optional<records::AssistantCompaction>> load_assistant_compaction(db::Connection& c, std::string_view id);

// Stores a finished compaction in one transaction: the row of `compaction` (its id,
// session, trigger, strategy, window, run, protocol, model, count and created time), the
// summary message (system role, `content`, `metadata`), the row completed with that
// message, and the session's touch. Nothing is left half-written when a step fails.
Result<records::CompactSessionResult> store_session_compaction(db::Connection& c,
                                                               const records::AssistantCompaction& compaction,
                                                               std::vector<records::ContentPart> content,
                                                               nlohmann::json metadata);

// A system message whose metadata member "source" is the string "vexa-compaction".
bool is_compaction_summary_message(const records::AssistantMessage& m);

}  // namespace vexa::assistant::repository
