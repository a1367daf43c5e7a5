/*
 * Turns a configured server into what the UI is shown: plain settings are copied, while secrets
 * become a hint or a yes-or-no flag read from the credential store. build_mcp_server_view fills in
 * the transport and then the sign-in state, passing each variable or header through
 * to_mcp_env_var_view. apply_sign_in_need runs on the finished view and corrects it when a
 * connection has learned that the stored login is not enough.
 */
#include "mcp/server_view.hpp"

#include <algorithm>

#include "mcp/oauth.hpp"
#include "platform/credential_store.hpp"
#include "util/utf8.hpp"

namespace vexa::mcp {
namespace {

// The stored text of an account when it is there and not blank; a read failure counts as
// nothing stored.
std::optional<std::string> stored_text(platform::CredentialStore& store, std::string_view account) {
  auto r = platform::read_mcp_secret(store, account);
  // The first test catches a failed read, the second an account with nothing stored.
  if (!r || !*r) return std::nullopt;
  if (trim_white_space(**r).empty()) return std::nullopt;
  return std::move(*r);
}

}  // namespace

McpEnvVarView to_mcp_env_var_view(platform::CredentialStore& store, const McpEnvVar& var) {
  McpEnvVarView v;
  v.key = var.key;
  v.secret = var.secret;
  if (!var.secret) {
    v.value = var.value;
    return v;
  }
  // For a secret, value is never filled in; hint also stays unset when there is no reference or
  // nothing usable is stored under it.
  if (var.secret_ref)
    if (auto text = stored_text(store, *var.secret_ref)) v.hint = platform::secret_hint(*text);
  return v;
}

// Read as the client reads them when it connects: what it refuses is no sign-in.
bool has_mcp_oauth_token(platform::CredentialStore& store, std::string_view credential_ref) {
  auto stored = read_mcp_oauth_credentials(store, credential_ref);
  return stored && *stored && (*stored)->token_response.has_value();
}

bool has_mcp_oauth_client_secret(platform::CredentialStore& store, std::string_view server_id) {
  // Server id abc is looked up as mcp-server::abc::oauth-client-secret, so the code that stores
  // the secret has to build the same account name.
  return stored_text(store, "mcp-server::" + std::string(server_id) + "::oauth-client-secret").has_value();
}

McpServerView build_mcp_server_view(platform::CredentialStore& store, const McpServerConfig& cfg) {
  McpServerView v;
  v.id = cfg.id;
  v.name = cfg.name;
  v.enabled = cfg.enabled;
  v.created_at = cfg.created_at;
  v.updated_at = cfg.updated_at;
  if (const auto* s = std::get_if<StdioTransport>(&cfg.transport)) {
    StdioTransportView t;
    t.command = s->command;
    t.args = s->args;
    for (const auto& e : s->env) t.env.push_back(to_mcp_env_var_view(store, e));
    v.transport = std::move(t);
  } else {
    // std::get throws if the variant holds something else, so a further transport kind needs its
    // own branch before this one.
    const auto& h = std::get<HttpTransport>(cfg.transport);
    HttpTransportView t;
    t.url = h.url;
    for (const auto& e : h.headers) t.headers.push_back(to_mcp_env_var_view(store, e));
    v.transport = std::move(t);
  }
  if (const auto* b = std::get_if<BearerTokenAuth>(&cfg.auth)) {
    v.auth = BearerTokenAuthStatus{stored_text(store, b->secret_ref).has_value()};
  } else if (const auto* o = std::get_if<OAuthAuth>(&cfg.auth)) {
    OAuthAuthStatus a;
    a.connected = has_mcp_oauth_token(store, o->credential_ref);
    a.needs_login = !a.connected;
    a.authorization_server_issuer = o->authorization_server_issuer;
    a.scopes = o->scopes;
    a.client_id_configured = o->client_id.has_value();
    a.client_secret_configured = has_mcp_oauth_client_secret(store, cfg.id);
    a.client_metadata_url = o->client_metadata_url;
    v.auth = std::move(a);
  } else {
    v.auth = NoAuthStatus{};
  }
  return v;
}

void apply_sign_in_need(platform::CredentialStore& store, const McpServerConfig& cfg, McpServerView& view,
                        const std::optional<SignInNeed>& need) {
  auto* oauth = std::get_if<OAuthAuthStatus>(&view.auth);
  const auto* auth = std::get_if<OAuthAuth>(&cfg.auth);
  if (!oauth || !auth || !need) return;
  // Overrides what the store suggested: a token can be present and still be refused by the server.
  oauth->connected = false;
  oauth->needs_login = true;
  oauth->last_error = need->reason;
  if (!need->more_access) return;
  auto stored = read_mcp_oauth_credentials(store, auth->credential_ref);
  // If the need names read and write and the login holds read, only write is added. When the
  // credentials cannot be read, held is empty and every named scope is listed. The list is
  // appended to, so the view should come fresh from build_mcp_server_view.
  std::vector<std::string> held = stored && *stored ? (*stored)->granted_scopes : std::vector<std::string>{};
  for (const auto& s : need->scopes)
    if (std::find(held.begin(), held.end(), s) == held.end()) oauth->needed_scopes.push_back(s);
}

}  // namespace vexa::mcp
