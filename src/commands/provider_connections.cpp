/*
 * Manages saved provider connections and fetches the models they offer. Settings live in the
 * configuration, while API keys live in the credential store under the account named by
 * `secret_ref`. The exported functions at the end hand each call to a body through async_command.
 * The two stores cannot be written in one step, so create, update and delete change the key first
 * and the configuration second, and try to put the key back when the configuration write fails.
 * Requests are validated before a key is touched, so a refusal there leaves nothing to undo.
 */
#include "commands/provider_connections.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/command_args.hpp"
#include "assistant/providers/catalog.hpp"
#include "assistant/providers/cli_host.hpp"
#include "assistant/providers/http_support.hpp"
#include "assistant/providers/registry.hpp"
#include "config/workspace_file.hpp"
#include "platform/credential_store.hpp"
#include "util/http.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vexa::commands {
namespace ap = assistant::providers;
using ap::AuthMode;
using ap::ProviderConnection;
using ap::ProviderModel;
using Store = std::shared_ptr<platform::CredentialStore>;

namespace {

constexpr std::string_view kProbeNeedsBaseUrl =
    "Enter the Base URL of your server before loading its models: a custom connection has no address of its own.";

// Trimmed text, none when blank or absent.

std::string trimmed(std::string_view v) { return std::string(trim_white_space(v)); }

// ---------------------------------------------------------------- credential store, off the I/O threads

rt::Task<Status> store_secret(Store store, std::string account, std::string secret) {
  // The job owns its copies of the strings and a share of the store, so it does not depend on the
  // caller's variables while it runs elsewhere.
  auto job = [store = std::move(store), account = std::move(account), secret = std::move(secret)] {
    return platform::store_provider_secret(*store, account, secret);
  };
  co_return co_await rt::blocking(std::move(job));
}

rt::Task<Status> delete_secret(Store store, std::string account) {
  auto job = [store = std::move(store), account = std::move(account)] {
    return platform::delete_provider_secret(*store, account);
  };
  co_return co_await rt::blocking(std::move(job));
}

rt::Task<Result<std::optional<std::string>>> read_secret(Store store, std::string account) {
  auto job = [store = std::move(store), account = std::move(account)] {
    return platform::read_provider_secret(*store, account);
  };
  co_return co_await rt::blocking(std::move(job));
}

// Puts a key back as it was before a change whose configuration write failed.
rt::Task<void> restore_secret(Store store, std::string account, std::optional<std::string> previous) {
  // No previous value means that no key existed, so restoring deletes the account. A failure here
  // is only logged, because the caller is already returning the error that led to the rollback.
  Status s;
  if (previous) s = co_await store_secret(store, account, std::move(*previous));
  else s = co_await delete_secret(store, account);
  if (!s)
    log::warn(ap::kProvidersLog, "Failed to roll back provider credential account={} error={}", account, s.error());
}

// ---------------------------------------------------------------- checks shared by create and update

Result<ap::ProviderDescriptor> find_descriptor(const std::string& protocol_id) {
  // An unknown protocol id is an error rather than a default, which stops create and update before
  // they store anything.
  for (auto& d : ap::list_protocol_descriptors())
    if (d.id == protocol_id) return std::move(d);
  return fail(ErrorKind::Other, "Unsupported provider: " + protocol_id);
}

Status check_auth_mode(const ap::ProviderDescriptor& d, AuthMode mode, const std::string& protocol_id) {
  if (std::find(d.supported_auth_modes.begin(), d.supported_auth_modes.end(), mode) != d.supported_auth_modes.end())
    return {};
  return fail(ErrorKind::Other, fmt::format("Provider '{}' does not support the requested auth mode", protocol_id));
}

// ---------------------------------------------------------------- bodies

rt::Task<std::vector<ProviderConnection>> provider_connection_list_body(AppState& s) {
  co_return s.config->list_provider_connections();
}

rt::Task<std::optional<ProviderConnection>> provider_connection_get_body(AppState& s, std::string id) {
  co_return s.config->find_provider_connection(id);
}

rt::Task<std::vector<ap::ProviderDescriptor>> list_available_body(AppState&) {
  co_return ap::list_protocol_descriptors();
}

rt::Task<std::vector<ap::ProviderCatalogEntry>> catalog_list_body(AppState&) { co_return ap::build_provider_catalog(); }

// Order matters: protocol and auth mode are checked, then the key is stored, and the connection is
// written last. A connection that appears in the configuration therefore already has its key in
// place.
rt::Task<Result<ProviderConnection>> provider_connection_create_body(AppState& s,
                                                                     ap::CreateProviderConnectionRequest req) {
  auto descriptor = find_descriptor(req.protocol_id);
  if (!descriptor) co_return fail(descriptor.error());
  // A request without an auth mode means an API key here, whereas update falls back to the mode
  // already saved.
  const AuthMode mode = req.auth_mode.value_or(AuthMode::DeveloperApiKey);
  if (auto ok = check_auth_mode(*descriptor, mode, req.protocol_id); !ok) co_return fail(ok.error());

  ProviderConnection c;
  // The id comes first because the credential account is derived from it; a new id also keeps the
  // key apart from those of other connections.
  c.id = new_uuid();
  c.secret_ref = ap::provider_secret_ref(c.id);
  // A blank provider id falls back to the protocol id, and the catalog is then searched under that
  // name.
  c.provider_id = non_blank(req.provider_id).value_or(req.protocol_id);
  auto entry = ap::find_catalog_provider(c.provider_id);
  // A provider the catalog does not know is treated as needing a key; only an entry that says
  // otherwise lets a blank key through.
  const bool key_required = !entry || entry->requires_api_key;

  bool stored = false;
  // In other auth modes a key sent with the request is ignored and not stored.
  if (mode == AuthMode::DeveloperApiKey) {
    if (auto key = non_blank(req.api_key)) {
      if (auto ok = co_await store_secret(s.credentials, c.secret_ref, std::move(*key)); !ok)
        co_return fail("Failed to store provider credential: " + ok.error());
      // Remembers that this call wrote a key, so the rollback below does not touch the store when
      // there was none.
      stored = true;
    } else if (key_required) {
      co_return fail(ErrorKind::Other, "API key is required for this provider");
    }
  }

  c.name = trimmed(req.name);
  c.protocol_id = req.protocol_id;
  c.auth_mode = mode;
  c.base_url = non_blank(req.base_url);
  c.model_id = trimmed(req.model_id);
  c.account_label = non_blank(req.account_label);
  c.enabled = true;
  c.created_at = c.updated_at = now_ms();

  if (auto ok = s.config->add_provider_connection(c); !ok) {
    // No connection refers to the key: take it back out.
    if (stored) co_await restore_secret(s.credentials, c.secret_ref, std::nullopt);
    co_return fail("Failed to create provider connection: " + ok.error());
  }
  co_return c;
}

rt::Task<Result<ProviderConnection>> provider_connection_update_body(AppState& s,
                                                                     ap::UpdateProviderConnectionRequest req) {
  auto existing = s.config->find_provider_connection(req.id);
  if (!existing) co_return fail(ErrorKind::NotFound, "Provider connection not found: " + req.id);
  auto descriptor = find_descriptor(req.protocol_id);
  if (!descriptor) co_return fail(descriptor.error());
  // Leaving the auth mode out keeps the saved one, but it is still checked, because the request
  // may have moved the connection to a protocol that does not support it.
  const AuthMode mode = req.auth_mode.value_or(existing->auth_mode);
  if (auto ok = check_auth_mode(*descriptor, mode, req.protocol_id); !ok) co_return fail(ok.error());

  // The key it replaces, kept to put back when the configuration cannot be written.
  bool stored = false;
  // The outer level says whether the old state is known, the inner one whether there was a key.
  // Empty outside: nothing is rolled back. Set outside but empty inside: no key existed, so
  // rollback deletes the new one. Both set: the old key is written back.
  std::optional<std::optional<std::string>> replaced;
  // A blank key means "keep the current one", so a form can be saved without retyping it.
  // Switching to another auth mode leaves the stored key where it is.
  if (auto key = non_blank(req.api_key); key && mode == AuthMode::DeveloperApiKey) {
    // The old key must be read before the next call overwrites it.
    auto previous = co_await read_secret(s.credentials, existing->secret_ref);
    if (auto ok = co_await store_secret(s.credentials, existing->secret_ref, std::move(*key)); !ok)
      co_return fail("Failed to store provider credential: " + ok.error());
    stored = true;
    if (previous) replaced = std::move(*previous);
  }

  // Built afresh from the request, with id, `secret_ref` and creation time carried over. Keeping
  // `secret_ref` is what lets the connection find its existing key.
  ProviderConnection c;
  c.id = existing->id;
  c.secret_ref = existing->secret_ref;
  c.created_at = existing->created_at;
  c.name = trimmed(req.name);
  c.protocol_id = req.protocol_id;
  // The request wins, then the saved provider, then the protocol id for a connection saved without
  // a provider.
  if (auto p = non_blank(req.provider_id)) c.provider_id = std::move(*p);
  else c.provider_id = existing->provider_id.empty() ? req.protocol_id : existing->provider_id;
  c.auth_mode = mode;
  // A blank value clears the saved Base URL instead of keeping it; the account label below behaves
  // the same way.
  c.base_url = non_blank(req.base_url);
  c.model_id = trimmed(req.model_id);
  c.account_label = non_blank(req.account_label);
  c.enabled = req.enabled;
  c.updated_at = now_ms();

  // The lookup at the top is no guarantee by now: another command may have run while this one
  // awaited the credential store. NotFound is therefore handled apart from a failed write.
  auto saved = s.config->replace_provider_connection(c);
  if (!saved && saved.error().is(ErrorKind::NotFound)) {
    // Deleted meanwhile, and its key with it: a key stored just now would be left behind.
    if (stored) co_await restore_secret(s.credentials, c.secret_ref, std::nullopt);
    co_return fail(ErrorKind::NotFound, "Provider connection not found: " + req.id);
  }
  if (!saved) {
    if (replaced) co_await restore_secret(s.credentials, c.secret_ref, std::move(*replaced));
    co_return fail(ErrorKind::Other, "Failed to update provider connection: " + saved.error().text);
  }
  co_return c;
}

// Workspace agents that list the connection, each counted once.
std::size_t count_agents_using(const std::vector<WorkspaceEntry>& workspaces, const std::string& id) {
  std::size_t count = 0;
  for (const auto& w : workspaces) {
    auto cfg = config::load_workspace_config(w.root);
    if (!cfg) continue;
    // Tests membership instead of counting matches, so an agent that lists the id twice adds one.
    for (const auto& agent : cfg->agents)
      if (std::find(agent.provider_connection_ids.begin(), agent.provider_connection_ids.end(), id) !=
          agent.provider_connection_ids.end())
        ++count;
  }
  return count;
}

// Refuses while an agent still lists the connection, then removes the key, then the configuration
// entry. With two such agents the message says "used by 2 agent(s)" and nothing has been changed.
rt::Task<Result<bool>> provider_connection_delete_body(AppState& s, std::string id) {
  std::vector<WorkspaceEntry> workspaces;
  {
    // The list is copied and the lock released at the end of this block, before the first
    // co_await. A lock held across a suspension would block writers meanwhile and might be
    // released on another thread.
    std::shared_lock lock(s.workspace_registry->lock);
    workspaces = collect_indexed_workspaces(s.workspace_registry->registry);
  }
  // `id` is copied, not moved, because it is needed again below. Loading every workspace's
  // configuration is slow work, hence the blocking job.
  auto count_job = [workspaces = std::move(workspaces), id] { return count_agents_using(workspaces, id); };
  std::size_t users = co_await rt::blocking(std::move(count_job));
  if (users > 0)
    co_return fail(ErrorKind::Other, fmt::format("Cannot delete provider connection while used by {} agent(s)", users));

  std::optional<std::string> secret_ref;
  std::optional<std::string> old_key;
  // An unknown id skips the credential steps and leaves the answer to
  // `remove_provider_connection`.
  if (auto c = s.config->find_provider_connection(id)) {
    secret_ref = c->secret_ref;
    // Read before deletion so that the key can be put back. When the read fails or there was no
    // key, `old_key` stays empty and the rollback is skipped.
    if (auto previous = co_await read_secret(s.credentials, *secret_ref); previous) old_key = std::move(*previous);
    if (auto ok = co_await delete_secret(s.credentials, *secret_ref); !ok)
      co_return fail("Failed to clear provider credential: " + ok.error());
  }
  auto removed = s.config->remove_provider_connection(id);
  if (!removed) {
    // The connection stays: so does its key.
    if (secret_ref && old_key) co_await restore_secret(s.credentials, *secret_ref, std::move(old_key));
    co_return fail("Failed to delete provider connection: " + removed.error());
  }
  co_return *removed;
}

// Whether a saved connection's key may go with a probe: only to the endpoint it was
// saved for, never to a base URL, protocol or provider the probe changed.
bool same_endpoint(const ProviderConnection& probe, const ProviderConnection& saved) {
  return probe.protocol_id == saved.protocol_id && probe.provider_id == saved.provider_id &&
         probe.base_url == saved.base_url;
}

// Lists models for settings that may not be saved yet. CLI protocols answer from a fixed list
// without a credential or network call; the rest get a temporary connection, filled from the
// request first and from the saved connection where the request is blank.
rt::Task<Result<std::vector<ProviderModel>>> probe_body(AppState& s, ap::ProbeModelsRequest req) {
  if (auto models = ap::cli_protocol_models(req.protocol_id)) co_return std::move(*models);

  std::optional<ProviderConnection> saved;
  if (auto connection_id = non_blank(req.connection_id)) {
    saved = s.config->find_provider_connection(*connection_id);
    if (!saved) co_return fail(ErrorKind::NotFound, "Provider connection not found: " + *connection_id);
  }

  auto transport = ap::resolve_provider_transport(req.protocol_id, s.credentials);
  if (!transport) co_return fail(ErrorKind::Other, ap::fmt_provider_error(transport.error()));

  // The provider is settled before the address, because the default Base URL is looked up under
  // it.
  std::string provider_id = non_blank(req.provider_id).value_or(saved ? saved->provider_id : req.protocol_id);
  std::optional<std::string> base_url = non_blank(req.base_url);
  if (!base_url && saved) base_url = non_blank(saved->base_url);
  // Without a Base URL the probe goes to the provider's own address; a custom server has
  // none, and the vendor's host must not get a key typed for another server.
  std::optional<std::string> own_address;
  if (!base_url) {
    auto entry = ap::find_catalog_provider(provider_id);
    if (entry) own_address = non_blank(entry->default_base_url);
    if (!own_address) co_return fail(ErrorKind::Other, std::string(kProbeNeedsBaseUrl));
  }

  const std::string probe_uuid = new_uuid();
  // A fresh account for each probe keeps simultaneous probes from overwriting or deleting each
  // other's key.
  const std::string temp_account = "provider-probe::" + probe_uuid;
  bool stored = false;
  if (auto key = non_blank(req.api_key)) {
    if (auto ok = co_await store_secret(s.credentials, temp_account, std::move(*key)); !ok)
      co_return fail("Failed to store probe credential: " + ok.error());
    stored = true;
  }

  ProviderConnection probe;
  probe.id = saved ? saved->id : probe_uuid;
  probe.name = "probe";
  probe.protocol_id = req.protocol_id;
  probe.provider_id = provider_id;
  probe.auth_mode = saved ? saved->auth_mode : AuthMode::DeveloperApiKey;
  probe.base_url = base_url;
  // Starts on the temporary account even when no key was typed, so a saved key is used only if the
  // next test allows it.
  probe.secret_ref = temp_account;
  // Must run before the provider's own address is filled in. A connection saved without a Base URL
  // has none here either, so the two match; with the default already in place they would differ
  // and the saved key would not be used.
  if (!stored && saved && same_endpoint(probe, *saved)) probe.secret_ref = saved->secret_ref;
  if (own_address) probe.base_url = own_address;
  probe.model_id = saved ? saved->model_id : std::string();
  probe.account_label = saved ? saved->account_label : std::nullopt;
  probe.enabled = true;
  probe.created_at = saved ? saved->created_at : 0;
  probe.updated_at = saved ? saved->updated_at : 0;

  ap::ProviderModels models = co_await (*transport)->list_models(probe);
  // Comes before the result is examined, so the temporary key is removed whether the list loaded
  // or not. Failing to remove it is logged and does not spoil the answer.
  if (stored) {
    if (auto ok = co_await delete_secret(s.credentials, temp_account); !ok)
      log::warn(ap::kProvidersLog, "Failed to remove probe credential: {}", ok.error());
  }
  // A server that did not answer gets advice about the address; other errors keep the provider's
  // own text. The Base URL can be dereferenced because the probe stops earlier when neither the
  // request, the saved connection nor the catalog supplies one.
  if (!models && models.error().no_answer)
    co_return fail(
        ErrorKind::Other,
        fmt::format(
            "Could not reach {}. Check the Base URL and that the server is running there, then load the models again. "
            "(Details: {})",
            http::redact_url(*probe.base_url), models.error().message));
  if (!models) co_return fail(ErrorKind::Other, ap::fmt_provider_error(models.error()));
  co_return std::move(*models);
}

// Needs no saved connection, but knows only the fixed lists: an id without one is an error, and no
// network request is made.
rt::Task<Result<std::vector<ProviderModel>>> descriptor_models_body(AppState&, std::string provider_id) {
  if (auto models = ap::cli_protocol_models(provider_id)) co_return std::move(*models);
  co_return fail(ErrorKind::Other, fmt::format("No static model list for provider '{}'", provider_id));
}

// Unlike the probe, this uses the connection exactly as saved, with its own `secret_ref`, so no
// temporary account is involved.
rt::Task<Result<std::vector<ProviderModel>>> list_models_body(AppState& s, std::string id) {
  auto c = s.config->find_provider_connection(id);
  if (!c) co_return fail(ErrorKind::NotFound, "Provider connection not found: " + id);
  if (auto models = ap::cli_protocol_models(c->protocol_id)) co_return std::move(*models);
  auto transport = ap::resolve_provider_transport(c->protocol_id, s.credentials);
  if (!transport) co_return fail(ErrorKind::Other, ap::fmt_provider_error(transport.error()));
  auto models = co_await (*transport)->list_models(*c);
  if (!models) co_return fail(ErrorKind::Other, ap::fmt_provider_error(models.error()));
  co_return std::move(*models);
}

// An unknown connection, a subscription login, a failed read and a missing key all give the same
// empty answer, so the caller cannot tell them apart.
rt::Task<std::optional<std::string>> secret_hint_body(AppState& s, std::string id) {
  auto c = s.config->find_provider_connection(id);
  if (!c || c->auth_mode == AuthMode::SubscriptionLogin) co_return std::nullopt;
  auto key = co_await read_secret(s.credentials, c->secret_ref);
  // The first test catches a failed read, the second a read that succeeded but found no key.
  if (!key || !*key) co_return std::nullopt;
  co_return platform::secret_hint(**key);
}

}  // namespace

// In the functions below, the Req type has to agree with the body's parameter after AppState, and
// the quoted text names the argument; bodies that take only AppState have none.
rt::Task<CommandOutcome> provider_connection_list(CommandCall& c) {
  return async_command<&provider_connection_list_body>(c);
}
rt::Task<CommandOutcome> provider_connection_get(CommandCall& c) {
  return async_command<&provider_connection_get_body, Req<std::string, "id">>(c);
}
rt::Task<CommandOutcome> provider_connection_create(CommandCall& c) {
  return async_command<&provider_connection_create_body, Req<ap::CreateProviderConnectionRequest, "request">>(c);
}
rt::Task<CommandOutcome> provider_connection_update(CommandCall& c) {
  return async_command<&provider_connection_update_body, Req<ap::UpdateProviderConnectionRequest, "request">>(c);
}
rt::Task<CommandOutcome> provider_connection_delete(CommandCall& c) {
  return async_command<&provider_connection_delete_body, Req<std::string, "id">>(c);
}
rt::Task<CommandOutcome> provider_connection_list_available(CommandCall& c) {
  return async_command<&list_available_body>(c);
}
rt::Task<CommandOutcome> provider_catalog_list(CommandCall& c) { return async_command<&catalog_list_body>(c); }
rt::Task<CommandOutcome> provider_catalog_probe_models(CommandCall& c) {
  return async_command<&probe_body, Req<ap::ProbeModelsRequest, "request">>(c);
}
rt::Task<CommandOutcome> provider_descriptor_models(CommandCall& c) {
  return async_command<&descriptor_models_body, Req<std::string, "providerId">>(c);
}
rt::Task<CommandOutcome> provider_connection_list_models(CommandCall& c) {
  return async_command<&list_models_body, Req<std::string, "id">>(c);
}
rt::Task<CommandOutcome> provider_connection_secret_hint(CommandCall& c) {
  return async_command<&secret_hint_body, Req<std::string, "id">>(c);
}

}  // namespace vexa::commands
