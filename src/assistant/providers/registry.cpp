/*
 * Turns a protocol id into a transport by a chain of comparisons and builds the descriptor list
 * separately, so a protocol added to one function must be added to the other.
 */
#include "assistant/providers/registry.hpp"

#include "assistant/providers/anthropic.hpp"
#include "assistant/providers/cli.hpp"
#include "assistant/providers/cli_host.hpp"
#include "assistant/providers/openai.hpp"
#include "util/runtime.hpp"

namespace vexa::assistant::providers {

// Ignores the optional string and hands back the task of stream_chat itself, with no coroutine of
// its own.
Task<OpenedStream> ProviderTransport::complete(const ProviderConnection& connection, ProviderChatRequest request,
                                               std::optional<std::string>) const {
  return stream_chat(connection, std::move(request));
}

ProviderResult<std::unique_ptr<ProviderTransport>> resolve_provider_transport(
    std::string_view protocol_id, std::shared_ptr<platform::CredentialStore> credentials) {
  // Credentials are moved only on a branch that returns, so a failed comparison leaves them intact
  // for the next.
  if (protocol_id == "openai") return new_openai_transport(std::move(credentials));
  if (protocol_id == "anthropic") return new_anthropic_transport(std::move(credentials));
  // A CLI transport is built from its kind alone; the credentials are not passed on.
  if (auto kind = cli_kind_of(protocol_id)) return new_cli_transport(*kind);
  return std::unexpected(ProviderError::not_configured());
}

std::vector<ProviderDescriptor> list_protocol_descriptors() {
  std::vector<ProviderDescriptor> out{describe_openai_protocol(), describe_anthropic_protocol()};
  for (auto& d : cli_protocol_descriptors()) out.push_back(std::move(d));
  return out;
}

}  // namespace vexa::assistant::providers
