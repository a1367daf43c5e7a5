/*
 * Keeps secrets under a (service, account) pair, either in the desktop's Secret Service through
 * libsecret or in a map in memory. Both stores first put the pair through the same checks. The
 * libsecret store then takes a table of function pointers that is loaded once per process, makes
 * one blocking call and turns a GError into text for the user. The free functions near the end fix
 * the service name, so their callers pass only a store and an account.
 */
#include "platform/credential_store.hpp"

#include <dlfcn.h>
#include <libsecret/secret.h>

#include <expected>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "util/dynamic_library.hpp"

namespace vexa::platform {
namespace {

// What a user without a desktop session (over SSH, on a server) can do: the script keeps the
// keys in the user's own login keyring, encrypted, never in a file of ours.
constexpr std::string_view kWithoutDesktop =
    "Without a desktop session (over SSH, on a server), start VEXA with \"bash scripts/keyring_session.sh bash "
    "scripts/run.sh\" in its source folder: it unlocks your login keyring for the run.";

// Used alone for the bus errors that mean the service has no owner or could not be started;
// store_error adds kWithoutDesktop after it.
constexpr std::string_view kNoSecretService =
    "Couldn't access platform secure storage: no Secret Service is running (install and unlock "
    "gnome-keyring or KWallet).";

// The advice follows `why` after a single space, so `why` has to be a whole sentence with its own
// full stop.
std::string unreachable(std::string_view why) {
  return fmt::format("Couldn't access platform secure storage: {} {}", why, kWithoutDesktop);
}

// With SECRET_SCHEMA_NONE libsecret matches the schema name as well as the attributes, so changing
// any of these strings would leave entries already stored unfound. The row with a null name ends
// the list.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = {
      "app.vexa.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &schema;
}

// UTF-8 with U+0000 allowed (GLib's check stops at NUL bytes).
bool valid_utf8(std::string_view s) {
  // Checks the pieces between NUL bytes one by one: "a\0b" is checked as "a", then as "b". Without
  // a NUL, `nul` is npos and the piece is the whole rest.
  while (!s.empty()) {
    auto nul = s.find('\0');
    auto part = s.substr(0, nul);
    if (!g_utf8_validate(part.data(), static_cast<gssize>(part.size()), nullptr)) return false;
    if (nul == std::string_view::npos) break;
    s.remove_prefix(nul + 1);
  }
  return true;
}

// D-Bus strings must be UTF-8 without NUL; an empty name would match every entry.
Status check_attribute(std::string_view name, std::string_view value) {
  if (value.empty()) return fail(ErrorKind::Other, fmt::format("Attribute {} is invalid: cannot be empty", name));
  // The search for NUL is needed beside valid_utf8, which lets NUL through.
  if (value.find('\0') != std::string_view::npos || !valid_utf8(value))
    return fail(ErrorKind::Other,
                fmt::format("Attribute {} is invalid: must be UTF-8 text without NUL characters", name));
  return {};
}

// The service is checked first, so when both names are bad the error speaks of the service.
Status check_entry(std::string_view service, std::string_view account) {
  if (auto s = check_attribute("service", service); !s) return s;
  return check_attribute("account", account);
}

// The Secret Service client and the GIO stack under it are loaded on first use: together
// they are a large share of start-up, and most starts never touch a secret.
struct SecretApi {
  // decltype only takes the signature from the header and does not evaluate the name, so these
  // fields add no link-time need for the library.
  decltype(&secret_password_lookup_binary_sync) lookup = nullptr;
  decltype(&secret_password_store_binary_sync) store = nullptr;
  decltype(&secret_password_clear_sync) clear = nullptr;
  decltype(&secret_value_new) value_new = nullptr;
  decltype(&secret_value_get) value_get = nullptr;
  decltype(&secret_value_unref) value_unref = nullptr;
  // The error domains are fetched by function because the header macros for them expand to direct
  // calls of these same functions.
  decltype(&secret_error_get_quark) secret_error = nullptr;
  decltype(&g_dbus_error_quark) dbus_error = nullptr;
  decltype(&g_io_error_quark) io_error = nullptr;
  decltype(&g_dbus_error_is_remote_error) is_remote_error = nullptr;
  decltype(&g_dbus_error_strip_remote_error) strip_remote_error = nullptr;
};

// The loaded functions, or why they could not be loaded.
const std::expected<SecretApi, std::string>& secret_api() {
  // Runs once, even with several threads arriving together, and the outcome is kept either way:
  // after a failed load, a library installed later is only picked up by a new process.
  static const std::expected<SecretApi, std::string> api = []() -> std::expected<SecretApi, std::string> {
    // The handle stays open, since the pointers in the table lead into the library and are used
    // until the process ends.
    void* lib = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = ::dlerror();
      return std::unexpected(fmt::format(
          "Couldn't access platform secure storage: the Secret Service client library could not be loaded ({})",
          why ? why : "unknown error"));
    }
    SecretApi a;
    // Stops at the first symbol that cannot be bound; a table with gaps is never handed out, so
    // callers need no null checks on its fields.
    bool ok =
        bind_symbol(lib, a.lookup, "secret_password_lookup_binary_sync") &&
        bind_symbol(lib, a.store, "secret_password_store_binary_sync") &&
        bind_symbol(lib, a.clear, "secret_password_clear_sync") && bind_symbol(lib, a.value_new, "secret_value_new") &&
        bind_symbol(lib, a.value_get, "secret_value_get") && bind_symbol(lib, a.value_unref, "secret_value_unref") &&
        bind_symbol(lib, a.secret_error, "secret_error_get_quark") &&
        bind_symbol(lib, a.dbus_error, "g_dbus_error_quark") && bind_symbol(lib, a.io_error, "g_io_error_quark") &&
        bind_symbol(lib, a.is_remote_error, "g_dbus_error_is_remote_error") &&
        bind_symbol(lib, a.strip_remote_error, "g_dbus_error_strip_remote_error");
    if (!ok)
      return std::unexpected(std::string(
          "Couldn't access platform secure storage: the Secret Service client library lacks a needed function"));
    return a;
  }();
  return api;
}

// Owns the GError a libsecret call may set. It lives until the return value has been built, so
// store_error can still read the message in a return statement.
struct ErrorGuard {
  GError* error = nullptr;
  ~ErrorGuard() {
    if (error) g_error_free(error);
  }
};

// Stripping rewrites the message in place, so it is done on a copy and the caller's error stays as
// it was.
std::string message_of(const SecretApi& api, GError* e) {
  if (!e->message) return "unknown error";
  std::string text = e->message;
  if (api.is_remote_error(e)) {
    // "GDBus.Error:org.freedesktop.DBus.Error.X: text" -> "text"
    GError* copy = g_error_copy(e);
    api.strip_remote_error(copy);
    text = copy->message ? copy->message : text;
    g_error_free(copy);
  }
  return text;
}

// Tells an unreachable or locked store apart from a failure of the store itself.
std::string store_error(const SecretApi& api, GError* e) {
  // Codes are only unique within their domain, so the domain is compared before any code.
  if (e->domain == api.dbus_error()) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      // Nobody owns the service name or the bus could not start its program: the fixed text says
      // what to install, and the message of the error itself is dropped.
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID: return fmt::format("{} {}", kNoSecretService, kWithoutDesktop);
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED:
      case G_DBUS_ERROR_ADDRESS_IN_USE:
      // Here the connection, the reply or the permission failed, so the cause is passed on in
      // front of the advice.
      case G_DBUS_ERROR_BAD_ADDRESS: return unreachable(fmt::format("{}.", message_of(api, e)));
      // Other bus codes match neither of the domains below and end in the general text of the last
      // return.
      default: break;
    }
  }
  if (e->domain == api.io_error()) {
    if (e->code == G_IO_ERROR_CANCELLED)
      return fmt::format("Couldn't access platform secure storage: {}", message_of(api, e));
    // Raised while connecting to the session bus.
    return unreachable(fmt::format("no Secret Service is reachable because the D-Bus session bus is unavailable ({}).",
                                   message_of(api, e)));
  }
  // Only the locked case of libsecret's own errors gets the advice about unlocking; its other
  // codes count as failures of the store itself.
  if (e->domain == api.secret_error() && e->code == SECRET_ERROR_IS_LOCKED)
    return unreachable(
        fmt::format("{} (the keyring is locked and nothing here can ask for its password).", message_of(api, e)));
  return fmt::format("Platform secure storage failure: {}", message_of(api, e));
}

// Has no fields, so calls from several threads share only the function table, which is constant
// once loaded.
class SecretServiceStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override {
    if (auto s = check_entry(service, account); !s) return fail(s.error());
    const auto& loaded = secret_api();
    if (!loaded) return fail(ErrorKind::Other, loaded.error());
    const SecretApi& api = *loaded;
    // A string_view need not end in NUL but the C functions need it, hence the copies. check_entry
    // has refused inner NULs, so c_str() carries the whole name.
    std::string svc(service), acc(account);
    ErrorGuard err;
    // The first nullptr is the cancellable, the last one ends the attribute list; without that end
    // libsecret would read past the arguments.
    SecretValue* value =
        api.lookup(credential_schema(), nullptr, &err.error, "service", svc.c_str(), "account", acc.c_str(), nullptr);
    if (err.error) {
      if (value) api.value_unref(value);
      return fail(ErrorKind::Other, store_error(api, err.error));
    }
    // Null without an error means there is no such entry. That holds only because the error was
    // tested first.
    if (!value) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = api.value_get(value, &length);
    // The bytes belong to `value`, so they are copied before it is released. Using the length
    // keeps NUL bytes inside the secret.
    std::string secret(bytes ? bytes : "", bytes ? length : 0);
    api.value_unref(value);
    if (!valid_utf8(secret)) return fail(ErrorKind::Other, "Data is not UTF-8 encoded");
    return std::optional<std::string>(std::move(secret));
  }

  Status write(std::string_view service, std::string_view account, std::string_view secret) override {
    if (auto s = check_entry(service, account); !s) return s;
    const auto& loaded = secret_api();
    if (!loaded) return fail(ErrorKind::Other, loaded.error());
    const SecretApi& api = *loaded;
    std::string svc(service), acc(account);
    // The label is what keyring managers display; lookups go by the attributes and not by this
    // text.
    std::string label = fmt::format("VEXA: {} {}", service, account);
    // Stored as bytes so that a secret is kept whole, whatever characters it holds.
    SecretValue* value = api.value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    ErrorGuard err;
    gboolean ok = api.store(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &err.error,
                            "service", svc.c_str(), "account", acc.c_str(), nullptr);
    // Released before the outcome is looked at, so each return below leaves no reference behind.
    api.value_unref(value);
    if (err.error) return fail(ErrorKind::Other, store_error(api, err.error));
    // False without an error is a failure here, unlike in remove, where it means that nothing
    // matched.
    if (!ok) return fail(ErrorKind::Other, "Platform secure storage failure: the secret was not stored");
    return {};
  }

  Status remove(std::string_view service, std::string_view account) override {
    if (auto s = check_entry(service, account); !s) return s;
    const auto& loaded = secret_api();
    if (!loaded) return fail(ErrorKind::Other, loaded.error());
    const SecretApi& api = *loaded;
    std::string svc(service), acc(account);
    ErrorGuard err;
    // False without an error means nothing matched, which is success here.
    api.clear(credential_schema(), nullptr, &err.error, "service", svc.c_str(), "account", acc.c_str(), nullptr);
    if (err.error) return fail(ErrorKind::Other, store_error(api, err.error));
    return {};
  }
};

// Applies check_entry like the libsecret store, so both refuse the same names. Its secrets go when
// the object does.
class MemoryStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override {
    if (auto s = check_entry(service, account); !s) return fail(s.error());
    std::lock_guard lock(mutex_);
    auto it = entries_.find({std::string(service), std::string(account)});
    if (it == entries_.end()) return std::optional<std::string>();
    // The value is copied out while the lock is still held, so a write from another thread cannot
    // change it midway.
    return std::optional<std::string>(it->second);
  }

  Status write(std::string_view service, std::string_view account, std::string_view secret) override {
    if (auto s = check_entry(service, account); !s) return s;
    std::lock_guard lock(mutex_);
    entries_[{std::string(service), std::string(account)}] = std::string(secret);
    return {};
  }

  Status remove(std::string_view service, std::string_view account) override {
    if (auto s = check_entry(service, account); !s) return s;
    std::lock_guard lock(mutex_);
    entries_.erase({std::string(service), std::string(account)});
    return {};
  }

 private:
  // Guards entries_; each method takes it after the name checks, which touch no shared state.
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
};

}  // namespace

// Every caller gets the same object. Creating it does not load libsecret; the first operation with
// valid names does.
std::shared_ptr<CredentialStore> secret_service_store() {
  static const auto store = std::make_shared<SecretServiceStore>();
  return store;
}

// Each call makes a new, empty store, so code that wants to see the same entries must share the
// returned pointer.
std::shared_ptr<CredentialStore> memory_store() { return std::make_shared<MemoryStore>(); }

// The provider and MCP functions differ only in the service name, which keeps equal account names
// apart: "main" can exist once under each.
Result<std::optional<std::string>> read_provider_secret(CredentialStore& store, std::string_view account) {
  return store.read(kProviderSecretService, account);
}
Status store_provider_secret(CredentialStore& store, std::string_view account, std::string_view secret) {
  return store.write(kProviderSecretService, account, secret);
}
Status delete_provider_secret(CredentialStore& store, std::string_view account) {
  return store.remove(kProviderSecretService, account);
}

Result<std::optional<std::string>> read_mcp_secret(CredentialStore& store, std::string_view account) {
  return store.read(kMcpSecretService, account);
}
Status store_mcp_secret(CredentialStore& store, std::string_view account, std::string_view secret) {
  return store.write(kMcpSecretService, account, secret);
}
Status delete_mcp_secret(CredentialStore& store, std::string_view account) {
  return store.remove(kMcpSecretService, account);
}

// For "abcd1234" the count is 8 and the result "1234"; "abc1234" has 7 characters and gives none,
// as four of them would be more than half.
std::optional<std::string> secret_hint(std::string_view secret) {
  // Characters are counted by their lead bytes, so a multi-byte character is never split.
  std::size_t count = 0;
  // Continuation bytes have the form 10xxxxxx. "é" is C3 A9: C3 & C0 is C0 and counts, A9 & C0 is
  // 80 and does not.
  for (unsigned char c : secret)
    if ((c & 0xC0) != 0x80) ++count;
  if (count < 8) return std::nullopt;
  std::size_t seen = 0;
  // The test comes before the decrement, so the body sees size-1 down to 0 and the unsigned index
  // never wraps inside it. The cut falls on the fourth lead byte from the end.
  for (std::size_t i = secret.size(); i-- > 0;) {
    if ((static_cast<unsigned char>(secret[i]) & 0xC0) != 0x80 && ++seen == 4) return std::string(secret.substr(i));
  }
  return std::string(secret);
}

}  // namespace vexa::platform
