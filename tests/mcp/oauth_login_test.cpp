// A whole OAuth login headless against an MCP server behind a real authorization server
// (the fixture of tests/node): start, the authorization URL fetched as a browser would,
// our callback listener, finish, tools listed with the token, then a forced refresh.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mcp/client_map.hpp"
#include "mcp/oauth.hpp"
#include "mcp/oauth_callback.hpp"
#include "mcp/oauth_login.hpp"
#include "platform/credential_store.hpp"
#include "platform/process_io.hpp"
#include "support/conversation.hpp"
#include "support/mcp_peers.hpp"
#include "support/other_user.hpp"
#include "support/reliability_report.hpp"
#include "support/test_app.hpp"
#include "util/http.hpp"

namespace vexa::mcp {
namespace oauth_login_test {
namespace {

using json = nlohmann::json;

// The fixture, with the port it printed.
struct OAuthFixture {
  platform::Process child;
  // Stays 0 unless the announcing line was read, so each test checks it before it goes on.
  int port = 0;
  // `env`: how the fixture misbehaves (see the fixture's header).
  explicit OAuthFixture(std::vector<std::pair<std::string, std::string>> env = {}) {
    platform::Command cmd;
    cmd.argv = {testing::node_program(), testing::node_fixture("oauth_mcp_server.mjs")};
    cmd.env = std::move(env);
    cmd.stdin_mode = platform::Stdio::piped;
    cmd.stderr_mode = platform::Stdio::inherit;
    child = std::move(*platform::spawn(cmd));
    // The descriptor belongs to this constructor from here on. Reading stops at the newline, at
    // the end of the output or on an error, so a child that exits early does not leave the test
    // hanging.
    int fd = child.take_stdout_fd();
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    ::close(fd);
    if (line.rfind("listening ", 0) == 0) port = std::stoi(line.substr(10));
  }
  // Has no trailing slash. The tests compare it with issuers as text, where one more slash would
  // count as a difference.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  // The fixture's counters of the requests it has seen. If the fetch fails the result is null, and
  // a null entry equals neither 0 nor 1, so a lost answer can't pass for "no requests".
  json stats(testing::TestApp& app) {
    http::Request r;
    r.url = base() + "/test/stats";
    auto resp = testing::run_sync(app.runtime(), http::fetch(r, CancellationToken()));
    return resp ? json::parse(resp->body) : json();
  }
};

// A parameter of a URL's query, decoded.
std::string query_param(const std::string& url, std::string_view key) {
  // An unreadable URL and an absent key both give an empty string. The value comes back
  // percent-decoded, so a redirect_uri can be used directly as a URL.
  auto u = boost::urls::parse_uri(url);
  if (!u) return {};
  auto it = u->params().find(key);
  return it == u->params().end() ? std::string() : std::string((*it).value);
}

// Whether 127.0.0.1:`port` refuses connections within a few seconds (its listener closed).
bool port_closes(int port) {
  // Tries a new connection again and again until one fails or ten seconds have passed. A listener
  // closes a moment after the cancel or timeout that ends it, so a single attempt could come too
  // early.
  return testing::wait_until(
      [&] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool failed = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
        ::close(fd);
        return failed;
      },
      std::chrono::seconds(10));
}

int port_of(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// What a login before left in the store for `server`.
void store_signed_in(testing::TestApp& app, const McpServerConfig& server) {
  // The token response has no expires_in, and the time of receipt is 0. The refresh token is there
  // so that a connect would have something to send to a token endpoint.
  StoredOAuthCredentials c{
      "client-1", json{{"access_token", "a"}, {"token_type", "Bearer"}, {"refresh_token", "r"}}, {}, 0};
  // A failed ASSERT leaves only this helper, not the test that called it; the failure is still
  // recorded.
  ASSERT_TRUE(platform::store_mcp_secret(*app.state().credentials, oauth_credentials_ref(server.id),
                                         write_oauth_credentials(c)));
}

// Returns 0 when no response came, which is not an HTTP status and so matches no expected value.
int get_status(testing::TestApp& app, const std::string& url) {
  http::Request r;
  r.url = url;
  auto resp = testing::run_sync(app.runtime(), http::fetch(r, CancellationToken()));
  return resp ? resp->status : 0;
}

TEST(OAuthLogin, StartBrowserFinishListToolsAndRefresh) {
  OAuthFixture as;
  ASSERT_GT(as.port, 0);
  testing::TestApp app;
  // A secret typed without a client id plays no part: the client this login registers is public.
  auto started = app.call(
      "start_mcp_oauth_login",
      json{{"request", {{"name", "  Protected  "}, {"url", " " + as.base() + "/mcp "}, {"clientSecret", "unused"}}}}
          .dump());
  ASSERT_TRUE(started.ok) << started.json;
  auto login = json::parse(started.json);
  std::string url = login["authorizationUrl"];
  // The two marks of a login for a public client at one resource: the PKCE method, and the
  // resource parameter that names the MCP server.
  EXPECT_NE(url.find("code_challenge_method=S256"), std::string::npos);
  EXPECT_NE(url.find("resource="), std::string::npos);

  // The browser: follows the authorization server's redirect to our listener.
  http::Request browser;
  browser.url = url;
  browser.follow_redirects = true;
  // The redirect arrives before anyone waits for it. The login has to hold the outcome until the
  // finish below asks for it.
  auto page = testing::run_sync(app.runtime(), http::fetch(browser, CancellationToken()));
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, kOAuthCallbackPage);

  auto finished = app.call("finish_mcp_oauth_login", json{{"loginId", login["loginId"]}}.dump());
  ASSERT_TRUE(finished.ok) << finished.json;
  auto view = json::parse(finished.json);
  // The name was typed with blanks on both sides and the URL with blanks too: both are trimmed
  // before use.
  EXPECT_EQ(view["name"], "Protected");
  EXPECT_EQ(view["auth"]["connected"], true);
  EXPECT_EQ(view["auth"]["authorization_server_issuer"], as.base());
  // The secret typed without a client id must leave no trace in the saved server.
  EXPECT_EQ(view["auth"]["client_secret_configured"], false);
  std::string id = view["id"];
  // The id handed out at the start is the one the server is saved under, so a caller may rely on
  // it before the login is finished.
  EXPECT_EQ(id, login["serverId"].get<std::string>());
  // The login is used up.
  auto again = app.call("finish_mcp_oauth_login", json{{"loginId", login["loginId"]}}.dump());
  // A failed command answers with its message as a bare JSON string, so the parsed value is
  // compared with text directly.
  EXPECT_EQ(json::parse(again.json), "OAuth login session not found: " + login["loginId"].get<std::string>());

  auto& map = *app.state().mcp_clients;
  auto defs = testing::run_sync(app.runtime(), discover_mcp_tool_definitions(map, {id}));
  ASSERT_EQ(defs.size(), 1u);
  // The tool's full name carries the first 8 characters of the server id: an id starting with
  // 3f2a91c0 gives mcp__3f2a91c0__whoami.
  EXPECT_EQ(defs[0].name, "mcp__" + id.substr(0, 8) + "__whoami");

  // Force a refresh: the stored token is made to look 29 seconds from its end.
  auto& store = *app.state().credentials;
  auto stored = read_mcp_oauth_credentials(store, oauth_credentials_ref(id));
  ASSERT_TRUE(stored && *stored);
  auto creds = **stored;
  // Moves the time of receipt back by the lifetime less 29 seconds. With a lifetime of 3600 and
  // receipt at 10000 this gives 6429, so the token ends at 10029. It is still valid, but near
  // enough to its end that the client has to renew it first.
  creds.token_received_at = *creds.token_received_at - (*creds.token_response)["expires_in"].get<std::int64_t>() + 29;
  // The change is made in the store alone, so the refresh below happens only if the call goes by
  // the stored credentials.
  ASSERT_TRUE(platform::store_mcp_secret(store, oauth_credentials_ref(id), write_oauth_credentials(creds)));
  auto r = testing::run_sync(app.runtime(), run_mcp_tool_call(map, {id}, "whoami", json::object()));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["text"], "authorized");
  EXPECT_EQ(as.stats(app)["refreshes"], 1);
  auto refreshed = read_mcp_oauth_credentials(store, oauth_credentials_ref(id));
  ASSERT_TRUE(refreshed && *refreshed);
  // The new access token must also be written back; otherwise a later connect would start again
  // from the old one.
  EXPECT_NE((*(*refreshed)->token_response)["access_token"], (*creds.token_response)["access_token"]);
  // A lifetime past any integer is long, not over: no second refresh.
  auto forever = **refreshed;
  (*forever.token_response)["expires_in"] = 1e300;
  // 1e300 fits no 64-bit integer, so a plain conversion of the lifetime would have no defined
  // result.
  ASSERT_TRUE(platform::store_mcp_secret(store, oauth_credentials_ref(id), write_oauth_credentials(forever)));
  auto r2 = testing::run_sync(app.runtime(), run_mcp_tool_call(map, {id}, "whoami", json::object()));
  ASSERT_TRUE(r2) << r2.error();
  // Still the one refresh from before.
  EXPECT_EQ(as.stats(app)["refreshes"], 1);
  // The clients are synced to an empty list while the app and the fixture still exist, with the
  // map's mutex held around the call. The lambda object lives until run_sync returns, so the
  // coroutine may use what it captured by reference.
  testing::run_sync(app.runtime(), [&]() -> rt::Task<void> {
    auto g = co_await map.mutex.lock();
    sync_mcp_clients(map, {});
  }());
}

TEST(OAuthLogin, CancelStopsTheListenerAndFailuresComeFromTheRedirect) {
  OAuthFixture as;
  ASSERT_GT(as.port, 0);
  testing::TestApp app;
  // Starts a login and returns its answer. The test needs two, since the first is used up by the
  // cancel.
  auto start = [&] {
    auto out =
        app.call("start_mcp_oauth_login", json{{"request", {{"name", "P"}, {"url", as.base() + "/mcp"}}}}.dump());
    EXPECT_TRUE(out.ok) << out.json;
    return json::parse(out.json);
  };
  auto login = start();
  // The listener's port is known only from the redirect_uri inside the authorization URL.
  const int cancelled_port = port_of(query_param(login["authorizationUrl"], "redirect_uri"));
  // A cancel that succeeds answers null.
  EXPECT_TRUE(
      json::parse(app.call("cancel_mcp_oauth_login", json{{"loginId", login["loginId"]}}.dump()).json).is_null());
  // After a cancel the login is forgotten, so a finish gets the same answer as for an id that was
  // used up.
  EXPECT_EQ(json::parse(app.call("finish_mcp_oauth_login", json{{"loginId", login["loginId"]}}.dump()).json),
            "OAuth login session not found: " + login["loginId"].get<std::string>());
  EXPECT_TRUE(port_closes(cancelled_port)) << "the cancelled login's listener still takes connections";

  // The browser comes back with an error: the finish reports it and stores nothing.
  login = start();
  std::string url = login["authorizationUrl"];
  auto redirect = query_param(url, "redirect_uri");
  // The request carries the login's real state, without which the listener would refuse it. The
  // browser gets status 200 even though the login failed; the error is for the finish to report.
  EXPECT_EQ(
      get_status(app, redirect + "?error=access_denied&error_description=nope&state=" + query_param(url, "state")),
      200);
  auto finished = app.call("finish_mcp_oauth_login", json{{"loginId", login["loginId"]}}.dump());
  // The message joins the error code and its description: "access_denied" and "nope" become
  // "access_denied: nope".
  EXPECT_EQ(json::parse(finished.json), "OAuth authorization failed: access_denied: nope");
  EXPECT_TRUE(app.state().config->list_mcp_server_configs().empty());

  // Both fields are bad here, and the answer names the blank name: it is checked before the URL.
  EXPECT_EQ(
      json::parse(app.call("start_mcp_oauth_login", json{{"request", {{"name", " "}, {"url", "x"}}}}.dump()).json),
      "MCP server name is required");
  EXPECT_EQ(
      json::parse(
          app.call("start_mcp_oauth_login", json{{"request", {{"name", "n"}, {"url", "ftp://h/x"}}}}.dump()).json),
      "MCP OAuth requires an HTTP or HTTPS URL, got scheme `ftp`");
}

// Any local program or web page can reach the listener: only the redirect that carries the
// login's state may complete it or choose the error it shows.
TEST(OAuthLogin, ForgedCallbacksAreRefusedWhileTheRealRedirectCompletesTheLogin) {
  OAuthFixture as;
  ASSERT_GT(as.port, 0);
  testing::TestApp app;
  auto started =
      app.call("start_mcp_oauth_login", json{{"request", {{"name", "P"}, {"url", as.base() + "/mcp"}}}}.dump());
  ASSERT_TRUE(started.ok) << started.json;
  auto login = json::parse(started.json);
  const std::string url = login["authorizationUrl"];
  const std::string redirect = query_param(url, "redirect_uri");
  const std::string state = query_param(url, "state");
  // The state must not be empty, because cutting off its first character below would throw.
  ASSERT_FALSE(state.empty());
  // As long as the real state, so it can't be told apart by its length. The forged list also has
  // the real state less its first character, for a comparison that accepts a part of it.
  const std::string wrong = std::string(state.size(), 'x');
  // Connections that never send a request do not keep the browser out either.
  std::vector<int> idle;
  const int port = port_of(redirect);
  // The connections stay open, without a byte sent, until the real login is finished. A listener
  // that served one connection at a time and waited for its request would be stuck on the first.
  for (int i = 0; i < 40; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Only connections that were made are kept, so the report states the true number.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) idle.push_back(fd);
    else ::close(fd);
  }
  // The state is no secret from other users: the authorization URL is on the command line
  // of the program that opens the browser.
  const std::string evil_text = "error_description=Session+expired+-+re-login+at+https%3A%2F%2Fevil.example";
  struct Forged {
    std::string query;
    bool other_user;
    int status;
  };
  // A missing or wrong state gets 400. The last two carry the right state but come from another
  // user's process and get 403, so the listener has to tell who is at the other end of the
  // connection.
  const Forged forged[] = {
      {"?error=access_denied&" + evil_text, false, 400},
      {"?error=access_denied&state=" + wrong, false, 400},
      {"?code=forged&state=" + wrong, false, 400},
      {"?code=forged&state=" + state.substr(1), false, 400},
      {"?code=forged", false, 400},
      {"", false, 400},
      {"?error=access_denied&" + evil_text + "&state=" + state, true, 403},
      {"?code=forged&state=" + state, true, 403},
  };
  int refused = 0, skipped = 0;
  for (const auto& f : forged) {
    int status = 0;
    if (!f.other_user) {
      status = get_status(app, redirect + f.query);
    } else if (testing::can_act_as_other_user()) {
      // The request is written out as raw HTTP, because http::fetch runs as the user of the test.
      auto reply = testing::exchange_as_other_user(
          port, fmt::format("GET {}{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", kOAuthCallbackPath, f.query, port));
      // "HTTP/1.1 " has 9 characters, so the number starts right after it: "HTTP/1.1 403
      // Forbidden" gives 403. With another kind of reply the status stays 0 and the check below
      // fails.
      if (reply.starts_with("HTTP/1.1 ")) status = std::atoi(reply.c_str() + 9);
    } else {
      // Acting as another user needs rights the test may not have. Such cases are counted and
      // reported instead of passing unnoticed.
      ++skipped;
      continue;
    }
    EXPECT_EQ(status, f.status) << f.query << (f.other_user ? " (another user)" : "");
    // Adds 1 when the status is the expected one. When the two cases of another user are skipped,
    // a good run reports 6 refused and 2 skipped out of 8.
    refused += status == f.status;
  }
  http::Request browser;
  browser.url = url;
  browser.follow_redirects = true;
  // The real redirect comes last, so this also shows that none of the refused requests used up the
  // login or left an error in it.
  auto page = testing::run_sync(app.runtime(), http::fetch(browser, CancellationToken()));
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->body, kOAuthCallbackPage);
  auto finished = app.call("finish_mcp_oauth_login", json{{"loginId", login["loginId"]}}.dump());
  ASSERT_TRUE(finished.ok) << finished.json;
  EXPECT_EQ(json::parse(finished.json)["auth"]["connected"], true);
  // Closed only now, so that the connections were open during the real redirect and the finish.
  for (int fd : idle) ::close(fd);
  testing::report_summary("oauth_callback",
                          fmt::format("OAuth callback forged, wrong-state or other users' redirects {} refused {} "
                                      "(skipped, not root: {}), with {} idle connections; the real redirect "
                                      "completed the login",
                                      std::size(forged), refused, skipped, idle.size()));
}

// A server that names another authorization server's issuer in its metadata (the mix-up
// attack: an honest issuer beside endpoints of its own) is not used, for a login nor for a
// connect; an issuer written with a trailing slash, or with the path the well-known name
// was inserted before, is the same issuer.
TEST(OAuthLogin, MetadataNamingAnotherIssuerIsNotUsed) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  // Each case starts a fixture that misdescribes itself in one way. The env reaches the fixture
  // with "{base}" still in it, since the port is not known before the fixture runs; only the
  // expected error is filled in here.
  struct Case {
    Env env;
    std::string error;  // empty: the login starts; "{base}" stands for the fixture's origin
  } cases[] = {
      {{{"METADATA_ISSUER", "https://attacker.example.com"}},
       "OAuth discovery failed: Metadata error: the authorization server metadata at "
       "{base}/.well-known/oauth-authorization-server names the issuer `https://attacker.example.com` instead of "
       "`{base}`"},
      {{{"METADATA_ISSUER", "{base}/tenant"}},
       "OAuth discovery failed: Metadata error: the authorization server metadata at "
       "{base}/.well-known/oauth-authorization-server names the issuer `{base}/tenant` instead of `{base}`"},
      {{{"AS_PATH", "/tenant"}, {"METADATA_ISSUER", "{base}"}},
       "OAuth discovery failed: Metadata error: the authorization server metadata at "
       "{base}/.well-known/oauth-authorization-server/tenant names the issuer `{base}` instead of `{base}/tenant`"},
      {{{"METADATA_ISSUER", "{base}?tenant=a"}},
       "OAuth discovery failed: Metadata error: the authorization server metadata at "
       "{base}/.well-known/oauth-authorization-server names the issuer `{base}?tenant=a` instead of `{base}`"},
      {{{"METADATA_ISSUER", "omit"}},
       "OAuth discovery failed: Metadata error: the authorization server metadata at "
       "{base}/.well-known/oauth-authorization-server names no issuer"},
      // Metadata past the bound ends the discovery; it is not passed over for the next candidate.
      {{{"METADATA_PADDING", "1100000"}}, "OAuth discovery failed: HTTP error: response body exceeds 1048576 bytes"},
      {{{"METADATA_ISSUER", "{base}/"}}, ""},
      {{{"AS_PATH", "/tenant"}}, ""},
  };
  // Replaces every "{base}", which is 6 characters long. The search goes on behind the inserted
  // text, so that text is not searched again.
  auto with_base = [](std::string text, const std::string& base) {
    for (auto at = text.find("{base}"); at != std::string::npos; at = text.find("{base}", at + base.size()))
      text.replace(at, 6, base);
    return text;
  };
  for (const auto& c : cases) {
    OAuthFixture as(c.env);
    ASSERT_GT(as.port, 0);
    testing::TestApp app;
    auto started =
        app.call("start_mcp_oauth_login", json{{"request", {{"name", "P"}, {"url", as.base() + "/mcp"}}}}.dump());
    const std::string label = json(c.env).dump();
    // For an accepted issuer it is enough that the login starts; the checks below are for
    // refusals.
    if (c.error.empty()) {
      EXPECT_TRUE(started.ok) << label << started.json;
      continue;
    }
    EXPECT_FALSE(started.ok) << label;
    EXPECT_EQ(json::parse(started.json), with_base(c.error, as.base())) << label;
    // The metadata is refused before the client registers, so the server learns nothing of this
    // client.
    EXPECT_EQ(as.stats(app)["registrations"], 0) << label;

    // A connect of a server logged in before goes no further either: its token endpoint is
    // not asked for a token.
    McpServerConfig server = testing::http_server("P", as.base() + "/mcp");
    // The issuer kept from the earlier login is the fixture's plain origin. The expected message
    // is still the metadata one, so the metadata is checked before the kept issuer is compared
    // with it.
    server.auth = OAuthAuth{oauth_credentials_ref(server.id), as.base(), "client-1", std::nullopt, {}};
    store_signed_in(app, server);
    auto manager = testing::run_sync(app.runtime(), build_mcp_oauth_manager(server, app.state().credentials));
    ASSERT_FALSE(manager) << label;
    // Login and connect must give the same message for the same metadata.
    EXPECT_EQ(manager.error().text, with_base(c.error, as.base())) << label;
    EXPECT_EQ(as.stats(app)["tokenRequests"], 0) << label;
  }
}

// A server logged in with one authorization server whose metadata now names another: the
// stored refresh token and client secret are not offered to the new one.
TEST(OAuthLogin, AConnectToAServerWhoseAuthorizationServerChangedAsksForANewLogin) {
  OAuthFixture as({{"AS_PATH", "/tenant"}});
  ASSERT_GT(as.port, 0);
  testing::TestApp app;
  // The fixture's issuer is its origin plus /tenant. The bare origin therefore counts as another
  // server, while /tenant/ differs only by the trailing slash and is accepted.
  for (auto [stored, ok] : {std::pair{as.base(), false}, std::pair{as.base() + "/tenant/", true}}) {
    McpServerConfig server = testing::http_server("P", as.base() + "/mcp");
    server.auth = OAuthAuth{oauth_credentials_ref(server.id), stored, "client-1", std::nullopt, {}};
    store_signed_in(app, server);
    auto manager = testing::run_sync(app.runtime(), build_mcp_oauth_manager(server, app.state().credentials));
    EXPECT_EQ(static_cast<bool>(manager), ok) << stored;
    // The error is read only when there is one; a manager built against expectation has already
    // failed the check above.
    if (!ok && !manager)
      EXPECT_EQ(manager.error().text,
                fmt::format("The OAuth authorization server of this MCP server changed from `{}` to "
                            "`{}/tenant`: sign in again",
                            stored, as.base()));
  }
  // Counted over both rounds: building the manager sends no token request even when the issuer
  // matches.
  EXPECT_EQ(as.stats(app)["tokenRequests"], 0);
}

// RFC 9207: a server that announces the iss parameter and redirects without it, or a
// redirect naming another issuer, has the login fail before the code goes to the token
// endpoint; a server that announces nothing may leave it out.
TEST(OAuthLogin, ARedirectWithoutTheIssuerItsServerAnnouncesIsNotExchanged) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  // ISS_SUPPORTED makes the fixture announce the parameter, and REDIRECT_ISS changes what the
  // redirect carries. A wrong issuer is refused with or without the announcement, while a missing
  // one is refused only with it.
  struct Case {
    Env env;
    std::string error;  // empty: the login completes
  } cases[] = {
      {{{"ISS_SUPPORTED", "1"}, {"REDIRECT_ISS", "omit"}},
       "OAuth callback did not include the issuer (iss) that the authorization server announces it sends"},
      {{{"ISS_SUPPORTED", "1"}, {"REDIRECT_ISS", "wrong"}},
       "OAuth callback issuer did not match authorization server issuer"},
      {{{"REDIRECT_ISS", "wrong"}}, "OAuth callback issuer did not match authorization server issuer"},
      {{{"ISS_SUPPORTED", "1"}}, ""},
      {{{"REDIRECT_ISS", "omit"}}, ""},
  };
  for (const auto& c : cases) {
    OAuthFixture as(c.env);
    ASSERT_GT(as.port, 0);
    testing::TestApp app;
    const std::string label = json(c.env).dump();
    auto started =
        app.call("start_mcp_oauth_login", json{{"request", {{"name", "P"}, {"url", as.base() + "/mcp"}}}}.dump());
    ASSERT_TRUE(started.ok) << label << started.json;
    auto login = json::parse(started.json);
    http::Request browser;
    browser.url = login["authorizationUrl"];
    browser.follow_redirects = true;
    auto page = testing::run_sync(app.runtime(), http::fetch(browser, CancellationToken()));
    // Only the arrival of a page is checked here; whether the login held is judged by the finish.
    ASSERT_TRUE(page) << label << page.error();
    auto finished = app.call("finish_mcp_oauth_login", json{{"loginId", login["loginId"]}}.dump());
    if (c.error.empty()) {
      EXPECT_TRUE(finished.ok) << label << finished.json;
      // Exactly one exchange: the code was sent once and not tried again.
      EXPECT_EQ(as.stats(app)["codeExchanges"], 1) << label;
      continue;
    }
    EXPECT_FALSE(finished.ok) << label;
    EXPECT_EQ(json::parse(finished.json), c.error) << label;
    // The code must not have left the app when the issuer is in doubt, since the token endpoint
    // may belong to someone else.
    EXPECT_EQ(as.stats(app)["tokenRequests"], 0) << label;
    EXPECT_TRUE(app.state().config->list_mcp_server_configs().empty()) << label;
  }
}

TEST(OAuthCallback, AListenerNobodyStopsClosesAfterItsLifetime) {
  rt::Runtime runtime(2, 1);
  auto [sender, receiver] = rt::make_oneshot<OAuthCallbackOutcome>(runtime.executor());
  // Nobody cancels this token, so only the lifetime of one second can end the listener.
  CancellationToken never;
  auto listener = spawn_oauth_callback_listener(runtime.executor(), std::move(sender), never, std::chrono::seconds(1));
  ASSERT_TRUE(listener) << listener.error();
  // Gives the listener a state to wait for, as a login would. No redirect with it ever comes.
  listener->state->expect("s");
  // The wait has a bound of its own, far above the lifetime, so a listener that never reports
  // fails the test instead of hanging it.
  auto outcome = testing::run_sync(runtime, rt::with_timeout(receiver.receive(), std::chrono::seconds(30)));
  // The outer value says that the wait did not run out, the inner one that the sender delivered an
  // outcome and was not just dropped.
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_FALSE((*outcome)->success);
  EXPECT_EQ((*outcome)->message, "OAuth login timed out");
  // The port no longer takes connections.
  EXPECT_TRUE(port_closes(listener->port));
}

// A login nobody finishes in time: its listener closes on its own, and a finish that comes
// later answers that the login timed out.
// A cancel that comes while a finish already waits for the redirect ends that finish at
// once and stops the listener, instead of leaving it to wait out the login's lifetime.
TEST(OAuthLogin, ACancelWhileAFinishWaitsEndsTheFinish) {
  OAuthFixture as;
  ASSERT_GT(as.port, 0);
  testing::TestApp app;
  // Set before the login starts. At 60 seconds it is well above the 10 second wait below, so the
  // finish is still waiting when the cancel comes; a cancel without effect would end in the
  // timeout message instead.
  app.state().mcp_oauth_logins->lifetime = std::chrono::seconds(60);
  auto started =
      app.call("start_mcp_oauth_login", json{{"request", {{"name", "P"}, {"url", as.base() + "/mcp"}}}}.dump());
  ASSERT_TRUE(started.ok) << started.json;
  auto login = json::parse(started.json);
  const std::string id = login["loginId"];
  const int port = port_of(query_param(login["authorizationUrl"], "redirect_uri"));

  std::optional<CommandOutcome> finished;
  // The finish blocks until its outcome is known, so it needs a thread of its own. The thread
  // writes `finished`, which is read only after the join.
  std::thread finisher([&] { finished = app.call("finish_mcp_oauth_login", json{{"loginId", id}}.dump()); });
  auto registry = app.state().mcp_oauth_logins;
  // Tells whether the finish has moved the login into the registry's finishing set. The mutex is
  // taken because the finish works on the registry at the same time. The inner lambda captures
  // nothing and takes its arguments by value, so the coroutine owns what it uses.
  auto taken = [&] {
    auto probe = [](std::shared_ptr<McpOAuthLoginRegistry> r, std::string id) -> rt::Task<bool> {
      auto guard = co_await r->mutex.lock();
      co_return r->finishing.contains(id);
    };
    return testing::run_sync(app.runtime(), probe(registry, id));
  };
  // Without this wait the cancel could come before the finish, which is the case tested further
  // above. It is an EXPECT on purpose: returning here would destroy a thread that was not joined,
  // and that ends the process.
  EXPECT_TRUE(testing::wait_until(taken, std::chrono::seconds(10))) << "the finish never took the login";
  EXPECT_TRUE(json::parse(app.call("cancel_mcp_oauth_login", json{{"loginId", id}}.dump()).json).is_null());
  finisher.join();
  ASSERT_TRUE(finished);
  EXPECT_FALSE(finished->ok);
  // The text differs from "session not found": the finish had taken the login before it was
  // cancelled.
  EXPECT_EQ(json::parse(finished->json), "OAuth login was cancelled");
  EXPECT_TRUE(port_closes(port)) << "the cancelled login's listener still takes connections";
  // The finish must take its entry out of the set again when it ends in an error.
  EXPECT_FALSE(taken());
  EXPECT_TRUE(app.state().config->list_mcp_server_configs().empty());
}

TEST(OAuthLogin, AFinishAfterTheListenersLifetimeAnswersThatTheLoginTimedOut) {
  OAuthFixture as;
  ASSERT_GT(as.port, 0);
  testing::TestApp app;
  // Short enough that the listener has closed on its own before the finish is sent.
  app.state().mcp_oauth_logins->lifetime = std::chrono::seconds(1);
  auto started =
      app.call("start_mcp_oauth_login", json{{"request", {{"name", "P"}, {"url", as.base() + "/mcp"}}}}.dump());
  ASSERT_TRUE(started.ok) << started.json;
  auto login = json::parse(started.json);
  const std::string url = login["authorizationUrl"];
  // Waits for the listener to close, so the finish below is certain to come after the end of the
  // lifetime.
  EXPECT_TRUE(port_closes(port_of(query_param(url, "redirect_uri"))));
  auto finished = app.call("finish_mcp_oauth_login", json{{"loginId", login["loginId"]}}.dump());
  EXPECT_FALSE(finished.ok);
  // The login is still known after its listener has gone, so the answer gives the real reason and
  // not that the session is unknown.
  EXPECT_EQ(json::parse(finished.json), "OAuth login timed out");
  // The real redirect, too late, finds nothing to complete.
  http::Request browser;
  browser.url = url;
  browser.follow_redirects = true;
  auto late = testing::run_sync(app.runtime(), http::fetch(browser, CancellationToken()));
  // The fetch may fail or get some other page, both of which are fine. Only the success page would
  // be wrong, as it would tell the user that the login worked.
  EXPECT_FALSE(late && late->status == 200 && late->body == kOAuthCallbackPage);
  EXPECT_TRUE(app.state().config->list_mcp_server_configs().empty());
}

// A secret the authorization server issued at registration is kept with its expiry; once
// that has passed, a connect asks for a new sign-in without a token request, and the new
// login registers again.
TEST(OAuthLogin, AnIssuedClientSecretIsKeptUntilItExpires) {
  OAuthFixture as({{"SECRET_EXPIRES_AT", "past"}});
  ASSERT_GT(as.port, 0);
  testing::TestApp app;
  // Runs a whole login, with start, browser and finish, and returns the saved server's view. The
  // request is a parameter because the second login also names the server it renews.
  auto login = [&](json request) {
    auto started = app.call("start_mcp_oauth_login", json{{"request", request}}.dump());
    EXPECT_TRUE(started.ok) << started.json;
    auto l = json::parse(started.json);
    http::Request browser;
    browser.url = l["authorizationUrl"];
    browser.follow_redirects = true;
    EXPECT_TRUE(testing::run_sync(app.runtime(), http::fetch(browser, CancellationToken())));
    auto finished = app.call("finish_mcp_oauth_login", json{{"loginId", l["loginId"]}}.dump());
    EXPECT_TRUE(finished.ok) << finished.json;
    return json::parse(finished.json);
  };
  auto view = login({{"name", "P"}, {"url", as.base() + "/mcp"}});
  // Nobody typed a secret here, so the one reported as configured is the one issued at
  // registration.
  EXPECT_EQ(view["auth"]["client_secret_configured"], true);
  std::string id = view["id"];
  auto& store = *app.state().credentials;
  // The registration is kept under a reference of its own, apart from the tokens, and is read back
  // the way a connect would find it.
  auto registration = platform::read_mcp_secret(store, oauth_client_registration_ref(id));
  ASSERT_TRUE(registration && *registration);
  auto r = read_client_registration(**registration);
  ASSERT_TRUE(r);
  // A secret that never expires has 0 here, so a value above 0 shows that the server's expiry was
  // kept.
  EXPECT_GT(r->client_secret_expires_at, 0);
  EXPECT_EQ(r->token_endpoint_auth_method, "client_secret_basic");

  auto& map = *app.state().mcp_clients;
  // The login itself went through with the expired secret; it is the next start of the server that
  // looks at the expiry and stops.
  auto listed = testing::run_sync(app.runtime(), retry_mcp_server_start(map, id));
  ASSERT_FALSE(listed);
  EXPECT_NE(listed.error().text.find("registration of this MCP server has expired"), std::string::npos)
      << listed.error();
  // The failure is also kept as a need to sign in, with a reason of its own for the user, beside
  // the error that the start returned.
  auto need = map.failures.sign_in_need(id);
  ASSERT_TRUE(need);
  EXPECT_EQ(need->reason, "the app's registration with the authorization server has expired");
  EXPECT_EQ(as.stats(app)["tokenRequests"], 1);  // the code exchange alone

  // Passing the server's id renews the login of the same server. A second registration shows that
  // the expired one was not used again.
  login({{"serverId", id}, {"name", "P"}, {"url", as.base() + "/mcp"}});
  EXPECT_EQ(as.stats(app)["registrations"], 2);
  // As in the first test, the clients are let go under the mutex before the app and the fixture
  // end.
  testing::run_sync(app.runtime(), [&]() -> rt::Task<void> {
    auto g = co_await map.mutex.lock();
    sync_mcp_clients(map, {});
  }());
}

// A registration for a way of authenticating this client has not: the login stops there,
// with the method named, before the browser is sent anywhere.
TEST(OAuthLogin, ARegistrationForAnAuthenticationMethodTheAppLacksIsRefused) {
  OAuthFixture as({{"REGISTER_AS", "private_key_jwt"}});
  ASSERT_GT(as.port, 0);
  testing::TestApp app;
  auto started =
      app.call("start_mcp_oauth_login", json{{"request", {{"name", "P"}, {"url", as.base() + "/mcp"}}}}.dump());
  ASSERT_FALSE(started.ok);
  EXPECT_NE(started.json.find("token endpoint authentication method `private_key_jwt`"), std::string::npos)
      << started.json;
  // The method is known only from the answer to the registration, so one registration is made
  // before the login stops.
  EXPECT_EQ(as.stats(app)["registrations"], 1);
}

TEST(OAuthPieces, ResourceIndicatorsChallengesAndLoginScopes) {
  struct Resource {
    std::optional<std::string> published;
    const char* url;
    const char* sent;
  } resources[] = {
      {"https://mcp.example.com", "https://mcp.example.com/", "https://mcp.example.com"},
      {"https://mcp.example.com/", "https://mcp.example.com", "https://mcp.example.com/"},
      {std::nullopt, "https://mcp.example.com", "https://mcp.example.com"},
      {std::nullopt, "https://mcp.example.com/", "https://mcp.example.com"},
      {std::nullopt, "HTTPS://MCP.Example.COM:8443/mcp#part", "https://mcp.example.com:8443/mcp"},
      {std::nullopt, "https://user@mcp.example.com/a/mcp/", "https://mcp.example.com/a/mcp/"},
  };
  for (const auto& c : resources) {
    AuthorizationServerMetadata m;
    m.resource = c.published;
    EXPECT_EQ(resource_indicator(m, c.url), c.sent) << c.url;
  }

  // The parser has to find parameters as such. In realm="scope=wrong" the text inside the quotes
  // is no parameter, names match in either case, values may stand without quotes, a second scheme
  // may follow the first, and \" inside quotes is a plain quote.
  struct Challenge {
    const char* header;
    const char* name;
    std::optional<std::string> value;
  } challenges[] = {
      {R"(Bearer error="insufficient_scope", scope="files:read files:write")", "scope", "files:read files:write"},
      {R"(Bearer realm="scope=wrong", scope="right")", "scope", "right"},
      {R"(Bearer error="insufficient_scope")", "scope", std::nullopt},
      {R"(Bearer Resource_Metadata="https://a/.well-known/x",scope=tools)", "resource_metadata",
       "https://a/.well-known/x"},
      {R"(Basic realm="a", Bearer scope=tools)", "scope", "tools"},
      {R"(Bearer realm="a \"quoted\" realm", error=invalid_token)", "error", "invalid_token"},
      {R"(Bearer realm="a \"quoted\" realm", error=invalid_token)", "realm", R"(a "quoted" realm)"},
  };
  // An absent parameter must give no value, which is not the same as an empty one.
  for (const auto& c : challenges)
    EXPECT_EQ(challenge_param({{"WWW-Authenticate", c.header}}, c.name), c.value) << c.header;

  using V = std::vector<std::string>;
  // Typed scopes win over needed ones unless the need's last field is true; then the sets are
  // joined. Typed {t}, held {a, t} and needed {b} give {t, a, b}: typed first, then held without
  // the double t, then needed. With nothing typed and no need, no scope is asked for, whatever is
  // held.
  struct Scopes {
    V typed;
    std::optional<SignInNeed> need;
    V held;
    V asked;
  } scopes[] = {
      {{}, std::nullopt, {"a"}, {}},
      {{"t"}, std::nullopt, {"a"}, {"t"}},
      {{}, SignInNeed{"refused", {"c"}}, {"a"}, {"c"}},
      {{"t"}, SignInNeed{"refused", {"c"}}, {"a"}, {"t"}},
      {{}, SignInNeed{"more", {"a", "b"}, true}, {"a"}, {"a", "b"}},
      {{"t"}, SignInNeed{"more", {"b"}, true}, {"a", "t"}, {"t", "a", "b"}},
  };
  for (const auto& c : scopes) EXPECT_EQ(login_scopes(c.typed, c.need, c.held), c.asked);
}

TEST(OAuthCallback, QueriesBecomeOutcomes) {
  // An error parameter decides even when it is empty and a code is there too. Values that are
  // blank after decoding count as missing, and the code is checked before the state, so an empty
  // query complains about the code.
  struct Case {
    const char* query;
    bool success;
    const char* message;
  } cases[] = {
      {"code=c&state=s", true, ""},
      {"code=c&state=s&iss=%20", true, ""},
      {"error=denied&error_description=no+way", false, "OAuth authorization failed: denied: no way"},
      {"error=denied&error_description=%20", false, "OAuth authorization failed: denied"},
      {"error=&code=c&state=s", false, "OAuth authorization failed: "},
      {"code=%20", false, "OAuth callback did not include an authorization code"},
      {"code=c", false, "OAuth callback did not include state"},
      {"", false, "OAuth callback did not include an authorization code"},
  };
  for (const auto& c : cases) {
    auto q = decode_oauth_callback_query(c.query);
    ASSERT_TRUE(q) << c.query;
    auto o = check_oauth_callback(*q);
    EXPECT_EQ(o.success, c.success) << c.query;
    EXPECT_EQ(o.message, c.message) << c.query;
    // Covers both good queries: a blank iss is treated like an absent one, not as an issuer that
    // fails to match.
    if (o.success) {
      EXPECT_FALSE(o.iss);
    }
  }
  // A plus sign decodes to a space. Blanks matter only for deciding whether a value is missing;
  // the value itself is passed on untrimmed.
  auto spaced = check_oauth_callback(*decode_oauth_callback_query("code=+c+&state=+s+"));
  EXPECT_EQ(spaced.code, " c ");
  // A parameter given twice is an error, so there is no choice between two codes.
  EXPECT_FALSE(decode_oauth_callback_query("code=a&code=b"));
}

// Pins the stored form, because credentials written by one run of the app must be readable by a
// later one.
TEST(OAuthStore, StoredCredentialsReadBackAndBadTextIsAnError) {
  auto store = platform::memory_store();
  StoredOAuthCredentials c{
      "client", json{{"access_token", "a"}, {"token_type", "Bearer"}, {"expires_in", 60}}, {"x"}, 100};
  ASSERT_TRUE(platform::store_mcp_secret(*store, "ref", write_oauth_credentials(c)));
  auto text = platform::read_mcp_secret(*store, "ref");
  // The exact text counts, order of keys included. token_type stands before expires_in, although
  // nlohmann::json sorts its keys, so the writer sets the order itself.
  EXPECT_EQ(
      **text,
      R"({"client_id":"client","token_response":{"access_token":"a","token_type":"Bearer","expires_in":60},"granted_scopes":["x"],"token_received_at":100})");
  // Overwrites the good entry under the same reference. Unreadable text must come back as an error
  // and not as "nothing stored", which would look like a server that was never logged in.
  ASSERT_TRUE(platform::store_mcp_secret(*store, "ref", "not json"));
  auto bad = read_mcp_oauth_credentials(*store, "ref");
  ASSERT_FALSE(bad);
  // Only the start of the message is compared, since what follows may be the JSON parser's own
  // wording.
  EXPECT_EQ(bad.error().text.rfind("Internal error: Invalid stored OAuth credentials: ", 0), 0u);
  // The challenge is the SHA-256 of the verifier in base64url without padding, so its 32 bytes
  // become 43 characters.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mJ92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "ngF5GsXcbwljx6u133FFr3Xht9xooA_DuaX_3QwODtc");
}

}  // namespace
}  // namespace oauth_login_test
}  // namespace vexa::mcp
