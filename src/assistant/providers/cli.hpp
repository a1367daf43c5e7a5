#pragma once
// The transport of the CLI protocols ("claude-code", "codex", "opencode"). Runs on these
// protocols do not stream through it; it lists the fixed models and runs summaries.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "assistant/providers/transport.hpp"

namespace vexa::assistant::providers {

enum class CliKind : std::uint8_t { ClaudeCode = 0, Codex = 1, OpenCode = 2 };

std::optional<CliKind> cli_kind_of(std::string_view protocol_id);
std::unique_ptr<ProviderTransport> new_cli_transport(CliKind kind);

// Runs the CLI agent once as a summariser of the request's messages, inside the CLI agents'
// wall with no grant (it reads the conversation on its input and works in a private folder
// of its own), and answers its summary as one text delta (cli_summary.cpp).
Task<OpenedStream> summarize_with_cli(CliKind kind, ProviderConnection connection, ProviderChatRequest request);

}  // namespace vexa::assistant::providers
