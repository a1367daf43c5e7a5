#pragma once
// The protocol registry: protocol ids to transports, and the protocols offered to the UI.
#include <memory>
#include <string_view>
#include <vector>

#include "assistant/providers/transport.hpp"
#include "platform/credential_store.hpp"

namespace vexa::assistant::providers {

// "openai", "anthropic", "claude-code", "codex", "opencode", compared byte for byte;
// NotConfigured for any other id. The HTTP transports read keys from `credentials`.
ProviderResult<std::unique_ptr<ProviderTransport>> resolve_provider_transport(
    std::string_view protocol_id, std::shared_ptr<platform::CredentialStore> credentials);

// The OpenAI-compatible, the Anthropic-compatible, then the three CLI descriptors.
std::vector<ProviderDescriptor> list_protocol_descriptors();

}  // namespace vexa::assistant::providers
