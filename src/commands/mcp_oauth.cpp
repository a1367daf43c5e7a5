// The three commands of an OAuth login: start (listener and authorization URL), finish
// (wait for the redirect, exchange the code, save the server) and cancel.
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/command_args.hpp"
#include "commands/mcp_servers.hpp"
#include "mcp/client_map.hpp"
#include "mcp/oauth_login.hpp"
#include "mcp/server_view.hpp"
#include "platform/credential_store.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vexa::commands {
// The bodies read the MCP names unqualified; the using-directives stay in this file.
namespace mcp_oauth_detail {
using namespace mcp;
namespace asio = boost::asio;

namespace {

Result<std::string> validate_mcp_oauth_url(std::string_view text) {
  std::string url(trim_white_space(text));
  if (url.empty()) return fail(ErrorKind::Other, "HTTP MCP server URL is required");
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return fail(ErrorKind::Other, "Invalid MCP server URL: " + u.error().message());
  std::string scheme(u->scheme());
  // Schemes are case-insensitive, so "HTTPS" is lowered for the comparison while the returned URL
  // keeps its spelling. The cast to unsigned char is needed because tolower is undefined for
  // negative values.
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https")
    return fail(ErrorKind::Other, fmt::format("MCP OAuth requires an HTTP or HTTPS URL, got scheme `{}`", scheme));
  return url;
}

// Checks the request, opens the callback listener, prepares the authorization and parks everything
// finish_body will need under a fresh login id. No server record is written here; that waits until
// the code has been exchanged.
rt::Task<Result<McpOAuthLogin>> start_body(AppState& s, StartMcpOAuthLoginRequest req) {
  std::string name(trim_white_space(req.name));
  if (name.empty()) co_return fail(ErrorKind::Other, "MCP server name is required");
  auto url = validate_mcp_oauth_url(req.url);
  if (!url) co_return fail(url.error());
  // An unknown server is refused before a listener is opened. The lock covers only this lookup and
  // is released before the first suspension below.
  if (req.server_id) {
    std::lock_guard lock(s.mcp_config_lock);
    if (!s.config->find_mcp_server_config(*req.server_id))
      co_return fail(ErrorKind::NotFound, "MCP server not found: " + *req.server_id);
  }
  // A new server gets its id now, because the credential reference is derived from it before a
  // record exists. save_login later creates the record under this same id.
  std::string server_id = req.server_id ? *req.server_id : new_uuid();
  std::string login_id = new_uuid();
  std::vector<std::string> scopes;
  for (const auto& sc : req.scopes)
    if (auto t = trim_white_space(sc); !t.empty()) scopes.emplace_back(t);
  // A login for a server that needs a new sign-in asks for what it said it needs (the
  // scopes of its challenge, or for more access those held and named); the saved scopes
  // stay the ones typed.
  std::vector<std::string> requested = scopes;
  if (auto need =
          req.server_id && s.mcp_clients ? s.mcp_clients->failures.sign_in_need(*req.server_id) : std::nullopt) {
    // The lambda takes the reference by value and leaves the credential store read to
    // rt::blocking, so the coroutine's executor isn't held up by it.
    auto read = [&s, ref = oauth_credentials_ref(*req.server_id)] {
      return read_mcp_oauth_credentials(*s.credentials, ref);
    };
    auto held = co_await rt::blocking(std::move(read));
    // A failed read and an absent entry both count as no granted scopes, so neither stops the
    // login.
    requested =
        login_scopes(std::move(requested), need, held && *held ? (*held)->granted_scopes : std::vector<std::string>{});
  }
  auto client_id = non_blank(req.client_id);
  auto client_secret = non_blank(req.client_secret);
  std::optional<std::string> metadata_url = non_blank(req.client_metadata_url);
  // The default metadata URL is used only when the user gave neither a client id nor a metadata
  // URL; a typed client id alone leaves it unset.
  if (!client_id && !metadata_url) metadata_url = std::string(kDefaultClientMetadataUrl);

  auto ex = co_await asio::this_coro::executor;
  auto [sender, receiver] = rt::make_oneshot<OAuthCallbackOutcome>(ex);
  CancellationToken shutdown;
  const auto lifetime = s.mcp_oauth_logins->lifetime;
  auto listener = spawn_oauth_callback_listener(ex, std::move(sender), shutdown, lifetime);
  if (!listener) co_return fail(listener.error());
  std::string redirect_uri = fmt::format("http://127.0.0.1:{}{}", listener->port, kOAuthCallbackPath);

  auto prepared =
      co_await prepare_mcp_oauth_authorization(s.credentials, oauth_credentials_ref(server_id), *url, requested,
                                               redirect_uri, client_id, client_secret, metadata_url);
  if (!prepared) {
    // No pending entry exists yet that a cancel could find, so the listener has to be stopped
    // here.
    shutdown.cancel();
    co_return fail(prepared.error());
  }
  // From here on only the redirect that carries this login's state completes it.
  listener->state->expect(prepared->state);
  // Built before the pending login below, which moves the prepared authorization away together
  // with its URL. The expiry uses the same lifetime that was given to the listener.
  McpOAuthLogin out{login_id, server_id, prepared->authorization_url,
                    to_rfc3339_string(std::chrono::system_clock::now() + lifetime)};
  // Keeps the typed scopes, not the wider requested set, because these are what the server record
  // will hold. The existing server id stays empty for a new server, and save_login chooses between
  // adding and editing by it.
  PendingMcpOAuthLogin login{login_id,
                             server_id,
                             name,
                             *url,
                             std::move(scopes),
                             req.server_id,
                             metadata_url,
                             client_secret,
                             req.enabled,
                             std::move(*prepared),
                             redirect_uri,
                             shutdown,
                             std::make_shared<rt::OneShotReceiver<OAuthCallbackOutcome>>(std::move(receiver))};
  {
    auto guard = co_await s.mcp_oauth_logins->mutex.lock();
    s.mcp_oauth_logins->logins.insert_or_assign(login_id, std::move(login));
  }
  co_return out;
}

// Writes the server record of a completed login, adding one for a new server or editing the
// existing one. The tokens and client secret must already be stored, as the record holds only
// references to them. Takes mcp_config_lock itself.
Result<McpServerConfig> save_login(AppState& s, const PendingMcpOAuthLogin& login, const OAuthAuth& auth) {
  std::lock_guard lock(s.mcp_config_lock);
  if (!login.existing_server_id) {
    McpServerConfig cfg;
    cfg.id = login.server_id;
    cfg.name = login.name;
    cfg.enabled = login.enabled;
    cfg.transport = HttpTransport{login.url, {}};
    cfg.auth = auth;
    cfg.created_at = cfg.updated_at = now_rfc3339();
    if (auto st = s.config->add_mcp_server_config(cfg); !st) return fail(st.error());
    return cfg;
  }
  const std::string& id = *login.existing_server_id;
  // Read before the edit, since the old authentication and transport name the secrets to delete
  // afterwards. The server may have been deleted while the user was signing in, hence the second
  // existence check.
  auto current = s.config->find_mcp_server_config(id);
  if (!current) return fail(ErrorKind::NotFound, "MCP server not found: " + id);
  auto st = s.config->edit_mcp_server_config(id, [&](McpServerConfig& c) {
    c.name = login.name;
    c.enabled = login.enabled;
    // The login replaces the whole transport: a former stdio server becomes an HTTP one, and
    // earlier headers are dropped.
    c.transport = HttpTransport{login.url, {}};
    c.auth = auth;
  });
  if (!st) return fail(st.error());
  auto saved = s.config->find_mcp_server_config(id);
  if (!saved) return fail(ErrorKind::NotFound, "MCP server not found after OAuth update");
  // With the new record saved, what the old authentication and headers kept goes.
  if (auto cleared = clear_replaced_mcp_credentials(*s.credentials, id, current->auth, saved->auth); !cleared)
    return fail(cleared.error());
  // The new transport has no headers or environment, so none of the old secret entries is still
  // referenced. A failed deletion is ignored, because the new record is already saved and valid
  // without it.
  if (const auto* h = std::get_if<HttpTransport>(&current->transport)) {
    for (const auto& e : h->headers)
      if (e.secret && e.secret_ref) (void)platform::delete_mcp_secret(*s.credentials, *e.secret_ref);
  } else {
    for (const auto& e : std::get<StdioTransport>(current->transport).env)
      if (e.secret && e.secret_ref) (void)platform::delete_mcp_secret(*s.credentials, *e.secret_ref);
  }
  return std::move(*saved);
}

// The secret the token requests of later connects send. With a typed client id: the secret
// typed with it (none typed keeps the stored one). Otherwise the one the authorization
// server issued at this login's registration, with its expiry, else none: neither a typed
// secret nor an earlier client's goes with a client this login registered.
Status store_client_secret(platform::CredentialStore& store, const PendingMcpOAuthLogin& login) {
  const auto& prepared = login.authorization;
  std::string secret_ref = oauth_client_secret_ref(login.server_id);
  std::string registration_ref = oauth_client_registration_ref(login.server_id);
  if (prepared.client_typed) {
    // Leaves both entries alone, so a login that repeats a typed client id without its secret can
    // go on using the stored one.
    if (!login.client_secret) return {};
    if (auto st = platform::store_mcp_secret(store, secret_ref, *login.client_secret); !st) return st;
    // The registration entry belongs to an issued secret; left in place, its expiry would be
    // applied to the typed one.
    return platform::delete_mcp_secret(store, registration_ref);
  }
  if (prepared.issued_client_secret) {
    if (auto st = platform::store_mcp_secret(store, secret_ref, *prepared.issued_client_secret); !st) return st;
    return platform::store_mcp_secret(store, registration_ref, write_client_registration(prepared.registration));
  }
  // A client registered without a secret must not send one, so what an earlier client left is
  // removed.
  if (auto st = platform::delete_mcp_secret(store, secret_ref); !st) return st;
  return platform::delete_mcp_secret(store, registration_ref);
}

// Claims the pending login, waits for the redirect, checks and exchanges the code, then saves the
// server and returns its view. A login id can be finished once: a second call finds no entry and
// reports NotFound, even after a failure or timeout.
rt::Task<Result<McpServerView>> finish_body(AppState& s, std::string login_id) {
  std::optional<PendingMcpOAuthLogin> login;
  {
    auto guard = co_await s.mcp_oauth_logins->mutex.lock();
    // Taking the entry out and listing its token under finishing happen in one hold of the mutex.
    // A concurrent cancel therefore finds the login in one map or the other, never in neither.
    auto node = s.mcp_oauth_logins->logins.extract(login_id);
    if (!node.empty()) {
      login = std::move(node.mapped());
      s.mcp_oauth_logins->finishing.insert_or_assign(login_id, login->shutdown);
    }
  }
  if (!login) co_return fail(ErrorKind::NotFound, "OAuth login session not found: " + login_id);
  // The mutex is released during this wait, otherwise cancel_body could not get in to end it. The
  // time counts from this call, not from the start of the login.
  auto outcome = co_await rt::with_timeout(login->callback->receive(), s.mcp_oauth_logins->lifetime);
  {
    auto guard = co_await s.mcp_oauth_logins->mutex.lock();
    s.mcp_oauth_logins->finishing.erase(login_id);
  }
  // Must be read before the next line, which cancels the same token to stop the listener; the
  // other way round each login would look cancelled.
  const bool cancelled = login->shutdown.is_cancelled();
  login->shutdown.cancel();
  // A redirect that has already delivered its outcome wins over a cancel that came at the same
  // moment. Only a cancelled wait without an outcome is reported as cancelled, and this test comes
  // first so that it isn't taken for a timeout or a closed listener.
  if (cancelled && !(outcome && *outcome)) co_return fail(ErrorKind::Other, "OAuth login was cancelled");
  if (!outcome) co_return fail(ErrorKind::Other, "OAuth login timed out");
  if (!*outcome) co_return fail(ErrorKind::Other, "OAuth callback listener closed before completing");
  auto& o = **outcome;
  if (!o.success) co_return fail(ErrorKind::Other, o.message);
  // The issuer is checked before the exchange, so a code from an unexpected authorization server
  // is not sent on.
  if (auto st = check_callback_issuer(login->authorization, o.iss); !st) co_return fail(st.error());
  auto& manager = login->authorization.authorization_manager;
  auto exchanged = co_await manager->exchange_code(o.code, o.state);
  if (!exchanged) co_return fail("OAuth token exchange failed: " + exchanged.error());
  auto read_back = [&manager] { return manager->load_credentials(); };
  auto stored = co_await rt::blocking(std::move(read_back));
  if (!stored) co_return fail("Failed to read OAuth credentials after login: " + stored.error());
  // Prefers the client the manager holds, then the one in the stored credentials, and ends with an
  // empty string when there is neither.
  std::string client_id = manager->client() ? manager->client()->client_id : (*stored ? (*stored)->client_id : "");

  // The client secret is stored before the record is saved, so a credential store failure leaves
  // the server configuration as it was. Capturing by reference works because the coroutine frame
  // holds these locals until the awaited job ends.
  auto save = [&s, &login, &client_id]() -> Result<McpServerConfig> {
    if (auto st = store_client_secret(*s.credentials, *login); !st)
      return fail("Failed to store MCP OAuth client secret: " + st.error());
    OAuthAuth auth{oauth_credentials_ref(login->server_id), login->authorization.authorization_server_issuer, client_id,
                   login->client_metadata_url, login->scopes};
    return save_login(s, *login, auth);
  };
  auto cfg = co_await rt::blocking(std::move(save));
  if (!cfg) co_return fail(cfg.error());
  // Runs after save_login has released mcp_config_lock, which the sync takes itself.
  co_await sync_mcp_clients_after_change(s);
  auto view = [&s, c = std::move(*cfg)] { return build_mcp_server_view(*s.credentials, c); };
  co_return co_await rt::blocking(std::move(view));
}

// Succeeds for an unknown or already finished id too, so the UI may cancel without knowing how far
// the login got. Both maps are checked under one hold of the mutex, matching the move made in
// finish_body.
rt::Task<Status> cancel_body(AppState& s, std::string login_id) {
  auto guard = co_await s.mcp_oauth_logins->mutex.lock();
  auto node = s.mcp_oauth_logins->logins.extract(login_id);
  if (!node.empty()) node.mapped().shutdown.cancel();
  // A finish waiting on it ends too, its listener stopped.
  if (auto finishing = s.mcp_oauth_logins->finishing.find(login_id); finishing != s.mcp_oauth_logins->finishing.end())
    finishing->second.cancel();
  co_return Status{};
}

}  // namespace
}  // namespace mcp_oauth_detail

rt::Task<CommandOutcome> start_mcp_oauth_login(CommandCall& c) {
  return async_command<&mcp_oauth_detail::start_body, Req<mcp::StartMcpOAuthLoginRequest, "request">>(c);
}
rt::Task<CommandOutcome> finish_mcp_oauth_login(CommandCall& c) {
  return async_command<&mcp_oauth_detail::finish_body, Req<std::string, "loginId">>(c);
}
rt::Task<CommandOutcome> cancel_mcp_oauth_login(CommandCall& c) {
  return async_command<&mcp_oauth_detail::cancel_body, Req<std::string, "loginId">>(c);
}

}  // namespace vexa::commands
