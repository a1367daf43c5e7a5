#pragma once
// The transport of protocol "openai": any service with the OpenAI chat-completions API
// (the public API, hosted gateways, local servers).
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/providers/openai_chunk.hpp"
#include "assistant/providers/sse.hpp"
#include "assistant/providers/transport.hpp"
#include "platform/credential_store.hpp"

namespace vexa::assistant::providers {

inline constexpr std::string_view kOpenAiDefaultBaseUrl = "https://api.openai.com/v1";

std::unique_ptr<ProviderTransport> new_openai_transport(std::shared_ptr<platform::CredentialStore> credentials);
ProviderDescriptor describe_openai_protocol();

// The operations own copies of what they use, so the awaitables may outlive the caller's values.
Task<ProviderModels> openai_list_models(std::shared_ptr<platform::CredentialStore> credentials,
                                        ProviderConnection connection);
Task<OpenedStream> openai_stream_chat(std::shared_ptr<platform::CredentialStore> credentials,
                                      ProviderConnection connection, ProviderChatRequest request);

std::string openai_models_url(const std::optional<std::string>& base_url);
std::string openai_chat_url(const std::optional<std::string>& base_url);

// Request bodies. Every object keeps its members in ascending name order.
nlohmann::json build_openai_request_body(const ProviderChatRequest& request);
nlohmann::json build_openai_message(const ProviderMessage& message, const std::map<std::string, EncodedImage>& images);
nlohmann::json collect_openai_messages(const std::vector<ProviderMessage>& messages,
                                       const std::map<std::string, EncodedImage>& images);
nlohmann::json collect_openai_image_parts(const ProviderMessage& message,
                                          const std::map<std::string, EncodedImage>& images);
nlohmann::json build_openai_image_part(const EncodedImage& image);
nlohmann::json collect_openai_tool_calls(const ProviderMessage& message);
nlohmann::json collect_openai_tool_entries(const std::vector<tools::ToolDefinition>& tools);

// The block parser of this adapter and the flush of finished tool calls (also run when
// the body ends, so calls still being assembled are not lost).
// With a shape, the stream's chunks are read against the last one's (see OpenAiChunkShape).
std::vector<ProviderStreamEvent> parse_openai_stream_chunk(std::string_view block, bool& started,
                                                           std::vector<PartialToolCall>& partial_tool_calls,
                                                           OpenAiChunkShape* shape = nullptr);
std::vector<ProviderStreamEvent> flush_openai_tool_calls(std::vector<PartialToolCall>& partial_tool_calls);

std::optional<ProviderModel> parse_openai_model_entry(const nlohmann::json& entry);
std::vector<ProviderModel> collect_openai_models(const nlohmann::json& body);

}  // namespace vexa::assistant::providers
