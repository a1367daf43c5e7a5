/*
 * Joins an adapter's own data to the shared HTTP steps. HttpTransport forwards the transport
 * interface to the two function pointers of an HttpProtocol, handing each the credential store.
 * Those functions come back here, to list_models_via or open_keyed_stream, which read the key
 * first, then build the request with keyed_request and send it. A failed key read ends either
 * operation before anything is sent.
 */
#include "assistant/providers/http_transport.hpp"

#include "assistant/providers/catalog.hpp"
#include "assistant/providers/http_support.hpp"
#include "assistant/providers/models.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::providers {
namespace {

// Holds no state between calls beyond the protocol's data and a shared hold on the store, which is
// why both operations can be const.
class HttpTransport final : public ProviderTransport {
 public:
  HttpTransport(HttpProtocol protocol, std::shared_ptr<platform::CredentialStore> credentials)
      : protocol_(protocol), credentials_(std::move(credentials)) {}
  std::string_view protocol_id() const override { return protocol_.protocol_id; }
  ProtocolFamily protocol_family() const override { return protocol_.family; }
  Task<ProviderModels> list_models(const ProviderConnection& connection) const override {
    return protocol_.list_models(credentials_, connection);
  }
  Task<OpenedStream> stream_chat(const ProviderConnection& connection, ProviderChatRequest request) const override {
    return protocol_.stream_chat(credentials_, connection, std::move(request));
  }

 private:
  HttpProtocol protocol_;
  std::shared_ptr<platform::CredentialStore> credentials_;
};

}  // namespace

std::unique_ptr<ProviderTransport> new_http_transport(HttpProtocol protocol,
                                                      std::shared_ptr<platform::CredentialStore> credentials) {
  return std::make_unique<HttpTransport>(protocol, std::move(credentials));
}

Task<ProviderResult<std::optional<std::string>>> read_access_key(std::shared_ptr<platform::CredentialStore> credentials,
                                                                 std::string secret_ref, bool required) {
  auto stored = co_await read_key(std::move(credentials), std::move(secret_ref));
  // Required: the unreadable store is told apart from the missing entry, since the first is a
  // failed request and the second a connection still to be configured.
  if (required) {
    if (!stored)
      co_return std::unexpected(ProviderError::request_failed("Failed to read API key: " + stored.error().text));
    if (!*stored) co_return std::unexpected(ProviderError::not_configured());
    co_return std::move(*stored);
  }
  // For an optional key an unreadable store counts as no key, so a service that needs none can
  // still be reached.
  if (!stored) co_return std::nullopt;
  co_return non_blank(*stored);
}

http::Request keyed_request(std::string method, std::string url, const KeyedAccess& access,
                            const std::optional<std::string>& key) {
  auto r = provider_request(std::move(method), std::move(url));
  if (key) add_key_header(r, access.key_header, access.key_prefix, *key);
  // Appended, not merged: a header here with the key header's name would be sent as a second one.
  r.headers.insert(r.headers.end(), access.headers.begin(), access.headers.end());
  return r;
}

Task<ProviderModels> list_models_via(std::shared_ptr<platform::CredentialStore> credentials,
                                     ProviderConnection connection, KeyedAccess access, std::string url,
                                     ModelCollector collect) {
  auto entry = find_catalog_provider(connection.provider_id);
  // Answered from the catalog before the key is read, so this list needs neither the credential
  // store nor the network.
  if (entry && std::holds_alternative<NoModelsEndpoint>(entry->models_endpoint_style))
    co_return std::move(entry->curated_models);
  auto key = co_await read_access_key(std::move(credentials), connection.secret_ref, access.key_required);
  if (!key) co_return std::unexpected(std::move(key.error()));
  if (entry) {
    // The dedicated endpoint gets the key as a bearer token whatever `access` says, and none of
    // the access's extra headers. The model capabilities come from the catalog entry.
    if (const auto* dedicated = std::get_if<OpenAiCompatibleModelsEndpoint>(&entry->models_endpoint_style)) {
      auto models = co_await fetch_models_from_dedicated_endpoint(dedicated->url, *key, entry->capabilities);
      // Only its text: the dedicated URL is not the connection's, so an unanswered or
      // refused request there says nothing of the connection's own address.
      if (!models) co_return std::unexpected(ProviderError::request_failed(std::move(models.error().message)));
      co_return std::move(*models);
    }
  }

  // Logged before `url` is moved into the request on the next statement.
  log::info(kProvidersLog, "Fetching models from provider url={} protocol_id={}", http::redact_url(url),
            connection.protocol_id);
  auto body = co_await fetch_checked_json(keyed_request("GET", std::move(url), access, *key));
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return collect(*body);
}

Task<ProviderResult<std::unique_ptr<http::Stream>>> open_keyed_stream(
    std::shared_ptr<platform::CredentialStore> credentials, std::string secret_ref, KeyedAccess access, std::string url,
    std::string body) {
  auto key = co_await read_access_key(std::move(credentials), std::move(secret_ref), access.key_required);
  if (!key) co_return std::unexpected(std::move(key.error()));
  // `*key` is itself an optional: the read succeeded, but an optional key may still be absent, and
  // then no key header is added.
  auto request = keyed_request("POST", std::move(url), access, *key);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  co_return co_await open_checked_stream(std::move(request));
}

}  // namespace vexa::assistant::providers
