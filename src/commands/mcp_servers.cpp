/*
 * Manages the configured MCP servers: reading, creating, updating, deleting, disconnecting from
 * OAuth and retrying. Record changes run as blocking jobs under mcp_config_lock, and secret values
 * go to the credential store while the records keep only references to them. An update stores new
 * secrets first, saves the record next and deletes the replaced secrets last, so a saved record
 * doesn't point at something already removed. After a change the lock is released, the client map
 * is synced with the saved list, and a view is built for the UI.
 */
#include "commands/mcp_servers.hpp"

#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/command_args.hpp"
#include "assistant/providers/cli_host.hpp"
#include "commands/errors.hpp"
#include "config/workspace_file.hpp"
#include "mcp/catalog.hpp"
#include "mcp/client_map.hpp"
#include "mcp/oauth.hpp"
#include "mcp/server_view.hpp"
#include "platform/credential_store.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vexa::commands {
// The bodies read the MCP names unqualified; the using-directive stays in this file.
namespace mcp_servers_detail {
using namespace mcp;

namespace {

constexpr std::string_view kMcpServersLog = "vexa_lib::commands::mcp_servers";

// Trims each entry and drops blank ones, keeping order and duplicates: {" read ", "", "write"}
// gives {"read", "write"}.
std::vector<std::string> normalized(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& s : in)
    if (auto t = trim_white_space(s); !t.empty()) out.emplace_back(t);
  return out;
}

// Collects the credential store accounts a transport names, from the environment for stdio and
// from the headers for HTTP. Plain entries are skipped, as their values live in the record itself.
std::vector<std::string> secret_refs(const McpServerTransport& t) {
  const auto& entries =
      std::holds_alternative<StdioTransport>(t) ? std::get<StdioTransport>(t).env : std::get<HttpTransport>(t).headers;
  std::vector<std::string> out;
  for (const auto& e : entries)
    if (e.secret && e.secret_ref) out.push_back(*e.secret_ref);
  return out;
}

// Deletes what one authentication keeps in the store: a single entry for a bearer token, up to
// three for OAuth, nothing for NoAuth. It stops at the first reported failure. Call it only once
// the saved record no longer uses these entries.
Status clear_mcp_server_credentials(platform::CredentialStore& store, const std::string& id,
                                    const McpServerAuth& auth) {
  if (const auto* b = std::get_if<BearerTokenAuth>(&auth)) {
    if (auto st = platform::delete_mcp_secret(store, b->secret_ref); !st)
      return fail("Failed to clear MCP server credential: " + st.error());
  } else if (const auto* o = std::get_if<OAuthAuth>(&auth)) {
    if (auto st = platform::delete_mcp_secret(store, o->credential_ref); !st)
      return fail("Failed to clear MCP OAuth credentials: " + st.error());
    if (auto st = platform::delete_mcp_secret(store, oauth_client_secret_ref(id)); !st)
      return fail("Failed to clear MCP OAuth client secret: " + st.error());
    (void)platform::delete_mcp_secret(store, oauth_client_registration_ref(id));
  }
  return {};
}

// The secret entries a change leaves behind; a failure leaves an entry in the store.
void delete_quietly(platform::CredentialStore& store, const std::vector<std::string>& accounts) {
  for (const auto& a : accounts) (void)platform::delete_mcp_secret(store, a);
}

// Turns submitted variables into the form the record keeps. A plain one keeps its value inline, a
// secret with a value is written to the store, and a secret without a value takes over the
// reference of the prior secret with the same key. This lets the UI send a form back without ever
// having received the secret values.
Result<std::vector<McpEnvVar>> resolve_mcp_secret_var_request(platform::CredentialStore& store, const std::string& id,
                                                              EnvVarPlace place,
                                                              const std::vector<McpEnvVar>& submitted,
                                                              const std::vector<McpEnvVar>* prior) {
  std::vector<McpEnvVar> out;
  for (const auto& e : submitted) {
    if (!e.secret) {
      out.push_back({e.key, e.value, std::nullopt, false});
      continue;
    }
    // An empty string counts as "unchanged", just like an absent value, so a secret can't be set
    // to empty text.
    if (e.value && !e.value->empty()) {
      std::string account = env_var_secret_ref(id, place, e.key);
      if (auto st = platform::store_mcp_secret(store, account, *e.value); !st)
        return fail(ErrorKind::Other, fmt::format("Failed to store MCP secret `{}`: {}", e.key, st.error()));
      // The record gets the account name and no value, which keeps the secret text out of the
      // configuration.
      out.push_back({e.key, std::nullopt, account, true});
      continue;
    }
    // Key and secret flag must both match. A renamed key, or one that was plain before, finds
    // nothing to keep: submitting "TOKEN2" without a value when the prior entry is "TOKEN" drops
    // it with the warning below.
    const McpEnvVar* kept = nullptr;
    if (prior)
      for (const auto& p : *prior)
        if (p.secret && p.key == e.key && p.secret_ref) {
          kept = &p;
          break;
        }
    if (kept) {
      out.push_back({e.key, std::nullopt, kept->secret_ref, true});
    } else {
      log::warn(kMcpServersLog, "secret MCP var has no value and no prior secret; dropping key={}", e.key);
    }
  }
  return out;
}

// Resolves the secrets of a submitted transport against the prior one, but only when both are of
// the same kind. Switching from HTTP to stdio gives no prior list, so a header secret isn't
// carried over to an environment variable of the same name.
Result<McpServerTransport> resolve_mcp_transport_request(platform::CredentialStore& store, const std::string& id,
                                                         const McpServerTransport& submitted,
                                                         const McpServerTransport* prior) {
  if (const auto* h = std::get_if<HttpTransport>(&submitted)) {
    const auto* p = prior ? std::get_if<HttpTransport>(prior) : nullptr;
    auto headers =
        resolve_mcp_secret_var_request(store, id, EnvVarPlace::Header, h->headers, p ? &p->headers : nullptr);
    if (!headers) return fail(headers.error());
    return McpServerTransport(HttpTransport{h->url, std::move(*headers)});
  }
  const auto& s = std::get<StdioTransport>(submitted);
  const auto* p = prior ? std::get_if<StdioTransport>(prior) : nullptr;
  auto env = resolve_mcp_secret_var_request(store, id, EnvVarPlace::Env, s.env, p ? &p->env : nullptr);
  if (!env) return fail(env.error());
  return McpServerTransport(StdioTransport{s.command, s.args, std::move(*env)});
}

// The new authentication with its secrets stored; nothing of the current one is deleted
// here (that follows the save).
Result<McpServerAuth> resolve_mcp_auth(platform::CredentialStore& store, const std::string& id,
                                       const McpServerAuth* current, const McpServerAuthRequest& request) {
  if (std::holds_alternative<NoAuth>(request)) return McpServerAuth(NoAuth{});
  if (const auto* b = std::get_if<BearerTokenAuthRequest>(&request)) {
    const auto* cur = current ? std::get_if<BearerTokenAuth>(current) : nullptr;
    auto token = non_blank(b->token);
    // A blank token is accepted only when the server already uses bearer authentication, where it
    // means keeping the stored token. The two messages tell switching an existing server from
    // creating one.
    if (!cur && !token)
      return fail(ErrorKind::Other, current ? "Bearer token is required when enabling bearer_token auth"
                                            : "Bearer token is required for bearer_token auth");
    // An existing reference is reused, so a new token overwrites the old one in place and leaves
    // no second entry to clean up.
    std::string ref = cur ? cur->secret_ref : bearer_token_secret_ref(id);
    if (token)
      if (auto st = platform::store_mcp_secret(store, ref, *token); !st)
        return fail("Failed to store MCP server credential: " + st.error());
    return McpServerAuth(BearerTokenAuth{ref});
  }
  const auto& o = std::get<OAuthAuthRequest>(request);
  if (auto secret = non_blank(o.client_secret)) {
    if (auto st = platform::store_mcp_secret(store, oauth_client_secret_ref(id), *secret); !st)
      return fail("Failed to store MCP OAuth client secret: " + st.error());
    // A typed secret does not expire with an earlier registration.
    (void)platform::delete_mcp_secret(store, oauth_client_registration_ref(id));
  }
  OAuthAuth a;
  // Starting from the current OAuth record keeps its credential reference and issuer, so editing
  // the settings doesn't sign the server out. Coming from another kind, only the reference is set
  // and a login has to fill in the rest.
  if (const auto* cur = current ? std::get_if<OAuthAuth>(current) : nullptr) a = *cur;
  else a.credential_ref = oauth_credentials_ref(id);
  // A blank client id or metadata URL keeps the current value, so these fields can be replaced but
  // not emptied here. The scopes differ: the submitted list replaces the old one even when it is
  // empty.
  if (auto v = non_blank(o.client_id)) a.client_id = std::move(v);
  if (auto v = non_blank(o.client_metadata_url)) a.client_metadata_url = std::move(v);
  if (!a.client_metadata_url) a.client_metadata_url = std::string(kDefaultClientMetadataUrl);
  a.scopes = normalized(o.scopes);
  return McpServerAuth(std::move(a));
}

// Returns a warning text, or none when there is nothing to warn about. It is advice only: the
// record is already saved when saved_view calls this. HTTP transports and blank commands give
// none.
std::optional<std::string> check_mcp_stdio_command(const McpServerTransport& t) {
  const auto* s = std::get_if<StdioTransport>(&t);
  if (!s) return std::nullopt;
  std::string cmd(trim_white_space(s->command));
  if (cmd.empty()) return std::nullopt;
  bool found;
  // A command with a separator is a path and is checked on disk; a bare name is searched on PATH.
  // So "/opt/bin/server" has to exist as written, while "npx" may be in any PATH directory.
  if (cmd.find('/') != std::string::npos || cmd.find('\\') != std::string::npos) {
    std::error_code ec;
    // The error code overload doesn't throw; a path that can't be examined counts as not found.
    found = std::filesystem::exists(std::filesystem::path(cmd), ec);
  } else {
    found = assistant::providers::command_exists_on_path(cmd);
  }
  if (found) return std::nullopt;
  return fmt::format(
      "`{}` was not found on PATH \u2014 the server may fail to start. Use the full path to the binary "
      "if it is installed.",
      cmd);
}

// Removes the server from the selection of each agent in the indexed workspaces. A failure other
// than a passed-over workspace ends the loop, and workspaces handled before it stay changed.
// Running it again is harmless, because an agent without the reference is left as it is.
Status remove_mcp_server_references(AppState& s, const std::string& id) {
  std::vector<WorkspaceEntry> workspaces;
  {
    // Only the list is copied under the shared lock. The edits below run after its release, so the
    // registry isn't locked while workspace files are being changed.
    std::shared_lock lock(s.workspace_registry->lock);
    workspaces = collect_indexed_workspaces(s.workspace_registry->registry);
  }
  for (const auto& w : workspaces) {
    bool changed = false;
    auto saved = edit_registered_workspace(*s.workspace_registry, w.id, [&](config::WorkspaceConfig& c) -> Status {
      std::int64_t now = now_ms();
      for (auto& agent : c.agents) {
        auto before = agent.selected_mcp_servers.size();
        std::erase_if(agent.selected_mcp_servers, [&](const config::McpRef& r) { return r.id == id; });
        // Comparing sizes shows whether anything was erased, so agents and workspaces that never
        // named the server keep their timestamps.
        if (agent.selected_mcp_servers.size() != before) {
          agent.updated_at = now;
          changed = true;
        }
      }
      if (changed) c.updated_at = now;
      return {};
    });
    // A workspace away from its place has no configuration to change here.
    if (!saved && saved.error().passed_over()) {
      log::warn(kMcpServersLog, "Not changing a workspace that is not at its place workspace_id={} error={}", w.id,
                saved.error().text);
    } else if (!saved) {
      return fail(as_error(std::move(saved.error())));
    }
  }
  return {};
}

// Adds to the view built from the record what only the running clients know: the last connection
// error and whether a new sign-in is needed. Without a client map the view shows the stored
// configuration alone. It reads the credential store, so async bodies call it inside rt::blocking.
McpServerView view_of(AppState& s, const McpServerConfig& cfg) {
  auto view = build_mcp_server_view(*s.credentials, cfg);
  if (s.mcp_clients) {
    view.connection_error = s.mcp_clients->failures.of(cfg.id);
    apply_sign_in_need(*s.credentials, cfg, view, s.mcp_clients->failures.sign_in_need(cfg.id));
  }
  return view;
}

// ---------------------------------------------------------------- bodies (under the configuration lock)

Result<McpServerConfig> create_locked(AppState& s, const CreateMcpServerRequest& req) {
  std::lock_guard lock(s.mcp_config_lock);
  McpServerConfig cfg;
  cfg.id = new_uuid();
  cfg.name = req.name;
  cfg.enabled = req.enabled;
  cfg.created_at = cfg.updated_at = now_rfc3339();
  auto auth = resolve_mcp_auth(*s.credentials, cfg.id, nullptr, req.auth);
  if (!auth) return fail(auth.error());
  cfg.auth = std::move(*auth);
  auto transport = resolve_mcp_transport_request(*s.credentials, cfg.id, req.transport, nullptr);
  if (!transport) return fail(transport.error());
  cfg.transport = std::move(*transport);
  if (auto st = s.config->add_mcp_server_config(cfg); !st) return fail(st.error());
  return cfg;
}

Result<McpServerConfig> update_locked(AppState& s, const UpdateMcpServerRequest& req) {
  std::lock_guard lock(s.mcp_config_lock);
  // Holds the old record through the whole update: it supplies the secrets to keep, and later
  // tells which ones have become stale.
  auto current = s.config->find_mcp_server_config(req.id);
  if (!current) return fail(ErrorKind::NotFound, "MCP server not found: " + req.id);
  auto auth = resolve_mcp_auth(*s.credentials, req.id, &current->auth, req.auth);
  if (!auth) return fail(auth.error());
  auto transport = resolve_mcp_transport_request(*s.credentials, req.id, req.transport, &current->transport);
  if (!transport) return fail(transport.error());
  // The edit assigns copies, since the resolved transport and authentication are still needed
  // below for comparison with the old record.
  auto st = s.config->edit_mcp_server_config(req.id, [&](McpServerConfig& c) {
    c.name = req.name;
    c.enabled = req.enabled;
    c.transport = *transport;
    c.auth = *auth;
  });
  if (!st) return fail(st.error());
  // Only now, with the new record saved, are the secrets it no longer names deleted.
  std::vector<std::string> stale;
  // Old references missing from the new transport are stale: with A and B before and only B now, A
  // is deleted. A secret given a new value under the same reference is in both lists and stays.
  auto kept = secret_refs(*transport);
  for (auto& ref : secret_refs(current->transport))
    if (std::find(kept.begin(), kept.end(), ref) == kept.end()) stale.push_back(ref);
  auto saved = s.config->find_mcp_server_config(req.id);
  if (!saved) return fail(ErrorKind::NotFound, "MCP server not found after update");
  // The index tells the kind of authentication. Within one kind resolve_mcp_auth reuses the
  // references, so clearing would delete what the new record names; only a change such as bearer
  // to NoAuth leaves old entries behind.
  if (current->auth.index() != auth->index())
    if (auto cleared = clear_mcp_server_credentials(*s.credentials, req.id, current->auth); !cleared)
      return fail(cleared.error());
  delete_quietly(*s.credentials, stale);
  return std::move(*saved);
}

// Removes the record first and its secrets afterwards, so a failed removal leaves a server that
// still has its credentials.
Status delete_locked(AppState& s, const std::string& id) {
  std::lock_guard lock(s.mcp_config_lock);
  // Must be read before the removal, as afterwards nothing names the secrets to delete.
  auto current = s.config->find_mcp_server_config(id);
  auto removed = s.config->remove_mcp_server_config(id);
  if (!removed) return fail(removed.error());
  // The removal can succeed without having found a record; that case becomes NotFound here.
  if (!*removed) return fail(ErrorKind::NotFound, "MCP server not found: " + id);
  if (current) {
    if (auto st = clear_mcp_server_credentials(*s.credentials, id, current->auth); !st) return st;
    delete_quietly(*s.credentials, secret_refs(current->transport));
  }
  return {};
}

// Sets an OAuth server back to NoAuth but keeps the server, its transport and its header secrets.
// The OAuth entries are deleted only after the record without them is saved, using the
// authentication read before the edit.
Result<McpServerConfig> disconnect_locked(AppState& s, const std::string& id) {
  std::lock_guard lock(s.mcp_config_lock);
  auto current = s.config->find_mcp_server_config(id);
  if (!current) return fail(ErrorKind::NotFound, "MCP server not found: " + id);
  if (!std::holds_alternative<OAuthAuth>(current->auth))
    return fail(ErrorKind::Other, "MCP server is not configured for OAuth: " + id);
  auto st = s.config->edit_mcp_server_config(id, [](McpServerConfig& c) { c.auth = NoAuth{}; });
  if (!st) return fail(st.error());
  auto saved = require_mcp_server_after_disconnect(s.config->find_mcp_server_config(id));
  if (!saved) return fail(std::move(saved.error()));
  if (auto cleared = clear_mcp_server_credentials(*s.credentials, id, current->auth); !cleared)
    return fail(cleared.error());
  return std::move(*saved);
}

// ---------------------------------------------------------------- command bodies

std::vector<McpServerView> get_mcp_servers_body(AppState& s) {
  // Held while the views are built as well, so the list shows one state of the configuration and
  // not a mix from before and after a change.
  std::lock_guard lock(s.mcp_config_lock);
  std::vector<McpServerView> out;
  for (const auto& cfg : s.config->list_mcp_server_configs()) out.push_back(view_of(s, cfg));
  return out;
}

std::optional<McpServerView> get_mcp_server_body(AppState& s, std::string id) {
  std::lock_guard lock(s.mcp_config_lock);
  auto cfg = s.config->find_mcp_server_config(id);
  // An unknown id is an empty result here, not an error as in the bodies that change a server.
  if (!cfg) return std::nullopt;
  return view_of(s, *cfg);
}

std::vector<McpCatalogEntry> get_mcp_server_catalog_body(AppState&) { return mcp_server_catalog(); }

// After a saved change: the client map follows, and the view carries the stdio warning.
rt::Task<Result<McpServerView>> saved_view(AppState& s, Result<McpServerConfig> cfg) {
  // Passes on the error of the change itself, so the create and update bodies can hand over their
  // result unchecked. Nothing is synced in that case.
  if (!cfg) co_return fail(cfg.error());
  co_await sync_mcp_clients_after_change(s);
  // Built after the sync, so the failures it reads are those recorded once the client map has seen
  // the change.
  auto finish = [&s, c = std::move(*cfg)] {
    auto v = view_of(s, c);
    v.warning = check_mcp_stdio_command(c.transport);
    return v;
  };
  co_return co_await rt::blocking(std::move(finish));
}

rt::Task<Result<McpServerView>> create_mcp_server_body(AppState& s, CreateMcpServerRequest req) {
  auto job = [&s, req = std::move(req)] { return create_locked(s, req); };
  // The inner await finishes the locked job and releases mcp_config_lock before saved_view starts,
  // whose sync takes that lock again.
  co_return co_await saved_view(s, co_await rt::blocking(std::move(job)));
}

rt::Task<Result<McpServerView>> update_mcp_server_body(AppState& s, UpdateMcpServerRequest req) {
  auto job = [&s, req = std::move(req)] { return update_locked(s, req); };
  co_return co_await saved_view(s, co_await rt::blocking(std::move(job)));
}

rt::Task<Status> delete_mcp_server_body(AppState& s, std::string id) {
  auto job = [&s, id = std::move(id)]() -> Status {
    // References go first: if a workspace can't be changed, the server still exists and the
    // deletion can be repeated. In the other order, agents could be left naming a server that is
    // gone.
    if (auto st = remove_mcp_server_references(s, id); !st) return st;
    return delete_locked(s, id);
  };
  auto st = co_await rt::blocking(std::move(job));
  if (!st) co_return st;
  co_await sync_mcp_clients_after_change(s);
  co_return Status{};
}

rt::Task<Result<McpServerView>> disconnect_body(AppState& s, std::string id) {
  auto job = [&s, id = std::move(id)] { return disconnect_locked(s, id); };
  auto cfg = co_await rt::blocking(std::move(job));
  // The steps of saved_view without its stdio command warning, since disconnecting doesn't touch
  // the transport.
  if (!cfg) co_return fail(cfg.error());
  co_await sync_mcp_clients_after_change(s);
  auto finish = [&s, c = std::move(*cfg)] { return view_of(s, c); };
  co_return co_await rt::blocking(std::move(finish));
}

// The server started again at the user's request: its failure forgotten, connected and
// listed now. The view tells how that went (its connection error, when it failed again).
rt::Task<Result<McpServerView>> retry_body(AppState& s, std::string id) {
  // Copies the id instead of moving it, because the retry and the messages below still need it.
  auto find = [&s, id] {
    std::lock_guard lock(s.mcp_config_lock);
    return s.config->find_mcp_server_config(id);
  };
  auto cfg = co_await rt::blocking(std::move(find));
  if (!cfg) co_return fail(ErrorKind::NotFound, "MCP server not found: " + id);
  // A failed start is only logged and the command still returns a view, whose connection error
  // tells the user what happened.
  if (auto started = co_await retry_mcp_server_start(*s.mcp_clients, id); !started)
    log::warn(kMcpServersLog, "MCP server retry failed server_id={} error={}", id, started.error());
  auto view = [&s, c = std::move(*cfg)] { return view_of(s, c); };
  co_return co_await rt::blocking(std::move(view));
}

}  // namespace
}  // namespace mcp_servers_detail

// Brings the client map in line with the saved server list. Callers must have released
// mcp_config_lock, which is taken here.
rt::Task<void> sync_mcp_clients_after_change(AppState& s) {
  std::vector<mcp::McpServerConfig> servers;
  {
    // The list is copied and the lock released before the client map's mutex is awaited, so the
    // configuration isn't blocked while a client operation holds that mutex.
    std::lock_guard lock(s.mcp_config_lock);
    servers = s.config->list_mcp_server_configs();
  }
  auto guard = co_await s.mcp_clients->mutex.lock();
  mcp::sync_mcp_clients(*s.mcp_clients, servers);
}

// Clears the credentials of a replaced authentication unless both are OAuth with the same
// credential reference. In that case a repeated login has just written its new tokens under that
// reference, and clearing would delete them.
Status clear_replaced_mcp_credentials(platform::CredentialStore& store, const std::string& id,
                                      const mcp::McpServerAuth& current, const mcp::McpServerAuth& next) {
  const auto* a = std::get_if<mcp::OAuthAuth>(&current);
  const auto* b = std::get_if<mcp::OAuthAuth>(&next);
  if (a && b && a->credential_ref == b->credential_ref) return {};
  return mcp_servers_detail::clear_mcp_server_credentials(store, id, current);
}

// The three read commands run their bodies synchronously, while those below return tasks because
// they wait for blocking jobs and the client map.
CommandOutcome get_mcp_servers(CommandCall& c) { return sync_command<&mcp_servers_detail::get_mcp_servers_body>(c); }
CommandOutcome get_mcp_server(CommandCall& c) {
  return sync_command<&mcp_servers_detail::get_mcp_server_body, Req<std::string, "id">>(c);
}
CommandOutcome get_mcp_server_catalog(CommandCall& c) {
  return sync_command<&mcp_servers_detail::get_mcp_server_catalog_body>(c);
}
rt::Task<CommandOutcome> create_mcp_server(CommandCall& c) {
  return async_command<&mcp_servers_detail::create_mcp_server_body, Req<mcp::CreateMcpServerRequest, "request">>(c);
}
rt::Task<CommandOutcome> update_mcp_server(CommandCall& c) {
  return async_command<&mcp_servers_detail::update_mcp_server_body, Req<mcp::UpdateMcpServerRequest, "request">>(c);
}
rt::Task<CommandOutcome> delete_mcp_server(CommandCall& c) {
  return async_command<&mcp_servers_detail::delete_mcp_server_body, Req<std::string, "id">>(c);
}
rt::Task<CommandOutcome> disconnect_mcp_oauth(CommandCall& c) {
  return async_command<&mcp_servers_detail::disconnect_body, Req<std::string, "id">>(c);
}
rt::Task<CommandOutcome> retry_mcp_server(CommandCall& c) {
  return async_command<&mcp_servers_detail::retry_body, Req<std::string, "id">>(c);
}

}  // namespace vexa::commands
