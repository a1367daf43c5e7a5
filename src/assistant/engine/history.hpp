#pragma once
// Turns a stored history into messages a model API accepts: empty placeholders dropped,
// consecutive user or assistant turns merged, tool results placed right after the call
// that asked for them, orphans on either side removed, calls under the model's own ids,
// and a user turn first (a short note when the history opens otherwise). The stored
// messages never change.
#include <span>
#include <string_view>
#include <vector>

#include "assistant/providers/transport.hpp"
#include "assistant/records/message.hpp"

namespace vexa::assistant {

// The user turn put before a history that opens with the assistant's turn.
inline constexpr std::string_view kHistoryOpeningText = "(The conversation continues from earlier messages.)";

std::vector<providers::ProviderMessage> normalize_provider_history(std::span<const records::AssistantMessage> history);

}  // namespace vexa::assistant
