// The client the MCP conformance suite drives: `mcp_conformance_client <server-url>`, the
// scenario in MCP_CONFORMANCE_SCENARIO (and its data in MCP_CONFORMANCE_CONTEXT). It
// connects with our client, logs in with our OAuth pieces where the scenario asks for it
// (the browser step is a fetch that follows the authorization server's redirect to our
// callback listener), lists the tools and calls them. A server that asks for more access
// gets one more login for the scopes held and named, as the user's "Sign in" would.
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mcp/client.hpp"
#include "mcp/client_map.hpp"
#include "mcp/oauth.hpp"
#include "mcp/oauth_callback.hpp"
#include "platform/credential_store.hpp"
#include "util/http.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/uuid.hpp"

namespace {

using namespace vexa;
using json = nlohmann::json;

rt::Task<Status> login(mcp::McpServerConfig& server, std::shared_ptr<platform::CredentialStore> store,
                       const json& context, std::vector<std::string> scopes = {}) {
  auto ex = co_await rt::asio::this_coro::executor;
  auto [sender, receiver] = rt::make_oneshot<mcp::OAuthCallbackOutcome>(ex);
  CancellationToken stop;
  auto listener = mcp::spawn_oauth_callback_listener(ex, std::move(sender), stop);
  if (!listener) co_return fail(listener.error());
  std::string redirect = fmt::format("http://127.0.0.1:{}{}", listener->port, mcp::kOAuthCallbackPath);
  std::optional<std::string> client_id, client_secret;
  if (context.contains("client_id")) client_id = context["client_id"].get<std::string>();
  if (context.contains("client_secret")) client_secret = context["client_secret"].get<std::string>();
  std::string url = std::get<mcp::HttpTransport>(server.transport).url;
  // The suite's own client ID metadata document, as a user would configure it.
  std::optional<std::string> metadata_url = "https://conformance-test.local/client-metadata.json";
  auto prepared = co_await mcp::prepare_mcp_oauth_authorization(store, mcp::oauth_credentials_ref(server.id), url,
                                                                std::move(scopes), redirect, client_id, client_secret,
                                                                metadata_url);
  if (!prepared) co_return fail(prepared.error());
  listener->state->expect(prepared->state);
  http::Request browser;
  browser.url = prepared->authorization_url;
  browser.follow_redirects = true;
  auto page = co_await http::fetch(browser, CancellationToken());
  if (!page) co_return fail(ErrorKind::Other, "browser step failed: " + page.error().text);
  auto outcome = co_await rt::with_timeout(receiver.receive(), std::chrono::seconds(30));
  stop.cancel();
  if (!outcome || !*outcome) co_return fail(ErrorKind::Other, "no callback");
  if (!(*outcome)->success) co_return fail(ErrorKind::Other, (*outcome)->message);
  if (auto st = mcp::check_callback_issuer(*prepared, (*outcome)->iss); !st) co_return fail(st.error());
  const auto& issuer = prepared->authorization_server_issuer;
  auto exchanged = co_await prepared->authorization_manager->exchange_code((*outcome)->code, (*outcome)->state);
  if (!exchanged) co_return fail("OAuth token exchange failed: " + exchanged.error());
  if (auto secret = client_secret ? client_secret : prepared->issued_client_secret)
    (void)platform::store_mcp_secret(*store, mcp::oauth_client_secret_ref(server.id), *secret);
  server.auth = mcp::OAuthAuth{mcp::oauth_credentials_ref(server.id),
                               issuer,
                               prepared->authorization_manager->client()->client_id,
                               std::nullopt,
                               {}};
  co_return Status{};
}

// The login the server's state asks for, as the user's "Sign in" starts it: for the scopes
// its challenge named, or for more access those held and named. At most three, so a
// server that keeps asking is not followed for ever.
rt::Task<bool> sign_in_again(mcp::McpServerConfig& server, std::shared_ptr<platform::CredentialStore> store,
                             const json& context, mcp::SignInSlot& sign_in, int& logins) {
  auto need = sign_in.get();
  if (!need || !std::holds_alternative<mcp::OAuthAuth>(server.auth) || ++logins > 3) co_return false;
  sign_in.clear();
  auto held = mcp::read_mcp_oauth_credentials(*store, mcp::oauth_credentials_ref(server.id));
  auto scopes = mcp::login_scopes({}, need, held && *held ? (*held)->granted_scopes : std::vector<std::string>{});
  auto st = co_await login(server, store, context, std::move(scopes));
  if (!st) std::cerr << "login failed: " << st.error() << "\n";
  co_return st.has_value();
}

rt::Task<int> run(std::string url, std::string scenario) {
  auto store = platform::memory_store();
  mcp::McpServerConfig server;
  server.id = new_uuid();
  server.name = "conformance";
  server.transport = mcp::HttpTransport{url, {}};
  const char* ctx_text = std::getenv("MCP_CONFORMANCE_CONTEXT");
  json context = ctx_text ? json::parse(ctx_text, nullptr, false) : json::object();
  if (!context.is_object()) context = json::object();
  // A server saved for OAuth and not signed in yet: its first refusal says what to sign in for.
  if (scenario.starts_with("auth/"))
    server.auth = mcp::OAuthAuth{mcp::oauth_credentials_ref(server.id), {}, {}, {}, {}};
  auto sign_in = std::make_shared<mcp::SignInSlot>();
  int logins = 0;
  mcp::McpClientPtr client;
  std::vector<json> tools;
  for (;;) {
    auto connected = co_await mcp::connect_mcp_server(server, store, nullptr, sign_in);
    if (!connected) {
      if (co_await sign_in_again(server, store, context, *sign_in, logins)) continue;
      std::cerr << connected.error() << "\n";
      co_return 1;
    }
    client = std::move(*connected);
    auto listed = co_await mcp::list_mcp_server_tools(*client);
    if (listed) {
      tools = std::move(*listed);
      break;
    }
    client->close();
    if (co_await sign_in_again(server, store, context, *sign_in, logins)) continue;
    std::cerr << listed.error() << "\n";
    co_return 1;
  }
  int status = 0;
  for (const auto& t : tools) {
    std::string name = t["name"];
    json args = name == "add_numbers" ? json{{"a", 5}, {"b", 3}} : json::object();
    // The echo tool gets another tool's input schema back as the app keeps it.
    if (name == "json_schema_echo")
      for (const auto& other : tools)
        if (other["name"] != name) args = {{"schema", mcp::describe_mcp_tool(server.id, other).input_schema}};
    auto r = co_await client->call_tool(name, args, nullptr);
    while (!r && co_await sign_in_again(server, store, context, *sign_in, logins)) {
      client->close();
      auto again = co_await mcp::connect_mcp_server(server, store, nullptr, sign_in);
      if (!again) {
        std::cerr << again.error() << "\n";
        co_return 1;
      }
      client = std::move(*again);
      r = co_await client->call_tool(name, args, nullptr);
    }
    if (!r) {
      std::cerr << "call " << name << " failed: " << r.error() << "\n";
      status = 1;
    } else {
      std::cout << name << ": " << r->dump() << "\n";
    }
  }
  client->close();
  co_return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: mcp_conformance_client <server-url>\n";
    return 2;
  }
  vexa::log::install();
  const char* scenario = std::getenv("MCP_CONFORMANCE_SCENARIO");
  vexa::rt::Runtime runtime(2, 2);
  std::promise<int> done;
  auto result = done.get_future();
  vexa::rt::asio::co_spawn(runtime.executor(), run(argv[1], scenario ? scenario : ""),
                           [&done](std::exception_ptr e, int code) { done.set_value(e ? 3 : code); });
  int code = result.get();
  vexa::http::shutdown();
  runtime.shutdown();
  return code;
}
