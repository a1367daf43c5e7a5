#pragma once
// The one interface every model call goes through, chosen by a connection's protocol id,
// and the request it takes.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/providers/catalog_records.hpp"
#include "assistant/providers/connection.hpp"
#include "assistant/providers/types.hpp"
#include "assistant/records/message.hpp"
#include "assistant/tools/params/definition.hpp"

namespace vexa::assistant::providers {

struct EncodedImage {
  std::string media_type;  // "image/png"
  std::string data;        // standard base64
};

struct ProviderMessage {
  records::MessageRole role = records::MessageRole::User;
  std::vector<records::ContentPart> content;
};

struct ProviderChatRequest {
  std::string run_id;      // never sent to the service
  std::string session_id;  // never sent to the service
  std::string model;
  std::vector<ProviderMessage> messages;  // the system prompt first, with role system
  std::vector<tools::ToolDefinition> tools;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::map<std::string, EncodedImage> images;  // by image part id
};

using ProviderModels = ProviderResult<std::vector<ProviderModel>>;
using OpenedStream = ProviderResult<std::unique_ptr<ProviderEventStream>>;

// Stateless. Operations are awaited by the caller; dropping an unfinished one, or the
// stream it returned, ends its HTTP request. The connection is borrowed for the call.
class ProviderTransport {
 public:
  virtual ~ProviderTransport() = default;

  virtual std::string_view protocol_id() const = 0;
  virtual ProtocolFamily protocol_family() const = 0;
  virtual Task<ProviderModels> list_models(const ProviderConnection& connection) const = 0;
  // Answers as soon as the response has started, before any event is read.
  virtual Task<OpenedStream> stream_chat(const ProviderConnection& connection, ProviderChatRequest request) const = 0;
  // A one-shot reply (compaction, CLI summaries). The HTTP adapters stream as stream_chat.
  virtual Task<OpenedStream> complete(const ProviderConnection& connection, ProviderChatRequest request,
                                      std::optional<std::string> workspace_dir) const;
};

// The most text and thinking one reply may bring, in bytes: far above what a model writes
// in a turn, far below what a stored message may hold. A model that goes on past it (a
// local model repeating itself for ever) is stopped there. The events of a stream that
// bring nothing (keep-alive comments, empty deltas, pings) count against it apart.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{8} << 20;
inline constexpr std::string_view kMaxReplyText = "8 MiB";

// Limits of every provider HTTP request. A dead server or a stalled stream fails after
// the idle limit instead of hanging; a cancelled call ends at once whatever they are.
struct ProviderHttpSettings {
  std::chrono::milliseconds connect_timeout{15'000};
  // No byte for this long, waiting for the status line included. Reasoning models and
  // local servers on slow hardware can think for minutes before their first byte.
  std::chrono::milliseconds idle_timeout{300'000};
  // No new text, thinking or tool call for this long while bytes still arrive (keep-alive
  // comments, empty events): a stream that only says it is alive ends here.
  std::chrono::milliseconds progress_timeout{300'000};
};

ProviderHttpSettings provider_http_settings();
void set_provider_http_settings(ProviderHttpSettings settings);

}  // namespace vexa::assistant::providers
