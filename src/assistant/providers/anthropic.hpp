#pragma once
// The transport of protocol "anthropic": any service with the Anthropic Messages API
// (the public API or a gateway with the same wire format).
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/providers/sse.hpp"
#include "assistant/providers/transport.hpp"
#include "platform/credential_store.hpp"

namespace vexa::assistant::providers {

inline constexpr std::string_view kAnthropicDefaultBaseUrl = "https://api.anthropic.com";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
inline constexpr std::uint32_t kAnthropicDefaultMaxTokens = 8192;

std::unique_ptr<ProviderTransport> new_anthropic_transport(std::shared_ptr<platform::CredentialStore> credentials);
ProviderDescriptor describe_anthropic_protocol();

Task<ProviderModels> anthropic_list_models(std::shared_ptr<platform::CredentialStore> credentials,
                                           ProviderConnection connection);
Task<OpenedStream> anthropic_stream_messages(std::shared_ptr<platform::CredentialStore> credentials,
                                             ProviderConnection connection, ProviderChatRequest request);

// Like the OpenAI-compatible adapter: a base already ending in "/v1" is not given a second one.
std::string anthropic_models_url(const std::optional<std::string>& base_url);
std::string anthropic_messages_url(const std::optional<std::string>& base_url);

// The Messages body, members in the order model, messages, stream, max_tokens, system,
// tools, temperature.
nlohmann::ordered_json build_anthropic_request_body(const ProviderChatRequest& request);
std::optional<nlohmann::ordered_json> build_anthropic_content_parts(const std::map<std::string, EncodedImage>& images,
                                                                    const records::ContentPart& part);
nlohmann::ordered_json build_anthropic_tool_entries(const std::vector<tools::ToolDefinition>& tools);

// The block parser of this adapter. A tool call is emitted once, at the first stop of its
// block, or when the body ends before its block was stopped.
std::vector<ProviderStreamEvent> parse_anthropic_sse_event(std::string_view block, bool& started,
                                                           std::vector<PartialToolCall>& partial_tool_calls);
std::vector<ProviderStreamEvent> flush_anthropic_tool_blocks(std::vector<PartialToolCall>& partial_tool_calls);

std::optional<ProviderModel> parse_anthropic_model_entry(const nlohmann::json& entry);
std::vector<ProviderModel> collect_anthropic_models(const nlohmann::json& body);

}  // namespace vexa::assistant::providers
