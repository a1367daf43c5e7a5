#pragma once
// The transport plumbing of the HTTP adapters: the connection's key, the keyed request,
// the model listing and the opening of a reply's stream. An adapter gives what is its own
// as data (its key header and headers, its URLs and body) and keeps its body shapes and
// the reading of its events.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/providers/transport.hpp"
#include "platform/credential_store.hpp"
#include "util/http.hpp"

namespace vexa::assistant::providers {

// How a protocol sends the connection's key, and what it sends beside it.
struct KeyedAccess {
  std::string key_header;  // "Authorization"
  std::string key_prefix;  // "Bearer "
  // Required: a missing key ends the call as not configured, a store that cannot be read
  // as a failed request. Optional: neither sends a key, nor does a blank one, and a key
  // is sent trimmed.
  bool key_required = false;
  std::vector<std::pair<std::string, std::string>> headers;  // after the key's
};

// The connection's key as `access` asks for it; none for an optional key not there.
Task<ProviderResult<std::optional<std::string>>> read_access_key(std::shared_ptr<platform::CredentialStore> credentials,
                                                                 std::string secret_ref, bool required);

// A provider request with the key, when there is one, then the access's headers.
http::Request keyed_request(std::string method, std::string url, const KeyedAccess& access,
                            const std::optional<std::string>& key);

// Reads a 2xx models listing into models.
using ModelCollector = std::vector<ProviderModel> (*)(const nlohmann::json& body);

// The connection's models: the curated list of a catalog provider without a models
// endpoint, the list of one with a dedicated endpoint, else GET `url` with the key, its
// body read by `collect`.
Task<ProviderModels> list_models_via(std::shared_ptr<platform::CredentialStore> credentials,
                                     ProviderConnection connection, KeyedAccess access, std::string url,
                                     ModelCollector collect);

// POSTs the JSON `body` to `url` with the key; the stream once a 2xx status came
// (open_checked_stream).
Task<ProviderResult<std::unique_ptr<http::Stream>>> open_keyed_stream(
    std::shared_ptr<platform::CredentialStore> credentials, std::string secret_ref, KeyedAccess access, std::string url,
    std::string body);

// What sets an HTTP protocol's transport apart: its name and its two operations, which
// own copies of what they use, so the awaitables may outlive the caller's values.
struct HttpProtocol {
  std::string_view protocol_id;
  ProtocolFamily family = ProtocolFamily::OpenAiCompatible;
  Task<ProviderModels> (*list_models)(std::shared_ptr<platform::CredentialStore> credentials,
                                      ProviderConnection connection) = nullptr;
  Task<OpenedStream> (*stream_chat)(std::shared_ptr<platform::CredentialStore> credentials,
                                    ProviderConnection connection, ProviderChatRequest request) = nullptr;
};

std::unique_ptr<ProviderTransport> new_http_transport(HttpProtocol protocol,
                                                      std::shared_ptr<platform::CredentialStore> credentials);

}  // namespace vexa::assistant::providers
