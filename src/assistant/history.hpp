#pragma once
// Turns a stored history into messages a model API accepts: empty placeholders dropped,
// consecutive user or assistant turns merged, tool results placed right after the call
// that asked for them, orphans on either side removed. The stored messages never change.
#include <span>
#include <vector>

#include "assistant/providers/transport.hpp"
#include "assistant/records/message.hpp"

namespace vexa::assistant {

std::vector<providers::ProviderMessage> normalize_provider_history(
    std::span<const records::AssistantMessage> history);

}  // namespace vexa::assistant
