#pragma once
// Secrets live in the OS credential store, addressed by (service, account); the
// configuration only holds the account names.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace vexa::platform {

inline constexpr std::string_view kProviderSecretService = "app.vexa.providers";
inline constexpr std::string_view kMcpSecretService = "app.vexa.mcp";

// Blocking calls, callable from any thread. Nothing is cached.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // None when the store has no such entry.
  virtual Result<std::optional<std::string>> read(std::string_view service, std::string_view account) = 0;
  // Creates the entry or replaces its value.
  virtual Status write(std::string_view service, std::string_view account, std::string_view secret) = 0;
  // An absent entry is success.
  virtual Status remove(std::string_view service, std::string_view account) = 0;
};

// The Secret Service (gnome-keyring, KWallet) through libsecret, default collection.
std::shared_ptr<CredentialStore> secret_service_store();
// A process-local store for unit tests.
std::shared_ptr<CredentialStore> memory_store();

Result<std::optional<std::string>> read_provider_secret(CredentialStore& store, std::string_view account);
Status store_provider_secret(CredentialStore& store, std::string_view account, std::string_view secret);
Status delete_provider_secret(CredentialStore& store, std::string_view account);

Result<std::optional<std::string>> read_mcp_secret(CredentialStore& store, std::string_view account);
Status store_mcp_secret(CredentialStore& store, std::string_view account, std::string_view secret);
Status delete_mcp_secret(CredentialStore& store, std::string_view account);

// The last 4 characters (Unicode scalar values) of a secret of at least 8; none otherwise.
std::optional<std::string> secret_hint(std::string_view secret);

}  // namespace vexa::platform
