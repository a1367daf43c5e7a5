/*
 * Signs the app in to HTTP MCP servers with OAuth: finds the authorization server, builds the
 * sign-in address with PKCE, trades the code for tokens and keeps them fresh in the credential
 * store. A sign-in runs through prepare_mcp_oauth_authorization, check_callback_issuer and
 * exchange_code; a later connection starts at build_mcp_oauth_manager, then uses access_token,
 * renew and refused. A manager needs set_metadata, then configure_client, before it can build an
 * address or send a token request. Verifiers wait in the manager under their state, and refreshes
 * of one credential take turns through a process-wide table of locks.
 */
#include "mcp/oauth.hpp"

#include "util/random.hpp"
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <tuple>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "json/bounded.hpp"
#include "mcp/client.hpp"
#include "platform/credential_store.hpp"
#include "util/base64.hpp"
#include "util/http.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/utf8.hpp"

namespace vexa::mcp {
namespace asio = boost::asio;

namespace {

// Applied separately to each discovery, registration and token request, so a discovery that tries
// many addresses can take several times this long.
constexpr auto kRequestLimit = std::chrono::seconds(30);
// 1,048,576 bytes. Only discovery_request sets it as a body limit; fetch_as_metadata ends the
// whole discovery when a fetch reports TooLarge.
constexpr std::size_t kMaxDocument = 1 << 20;

// A server's JSON document; null when it is not one.
nlohmann::json read_document(std::string_view body) {
  // Callers test is_object() on the result, so a failed parse and a bare number or string take the
  // same path.
  return vexa::json::parse_bounded(body).value_or(nlohmann::json());
}

// Wall-clock time, not a steady clock, because token_received_at is stored and compared again in a
// later run of the app.
std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Swaps the two characters that have a meaning in URLs and drops the padding, as PKCE requires:
// the bytes FB FF encode to "+/8=" and come out as "-_8".
std::string base64url(std::string_view bytes) {
  std::string s = base64_encode(bytes);
  for (auto& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// 16 bytes give 22 characters and 32 bytes give 43, the shortest verifier PKCE allows, so the byte
// count of the verifier must not shrink. A failing random source throws instead of returning a
// Result.
std::string random_token(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (!fill_random(raw.data(), raw.size())) throw std::runtime_error("no randomness");
  return base64url(raw);
}

// Works byte by byte, so a character outside ASCII becomes one escape per UTF-8 byte: "a b&é"
// gives "a+b%26%C3%A9".
std::string form_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters twice: std::isalnum is undefined for negative values, and c >> 4
  // must stay within 0 to 15 to index kHex.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& form) {
  std::string body;
  for (const auto& [k, v] : form) {
    // The first pair leaves at least its "=" in the body, so this test is false only for the first
    // pair, even when its key and value are empty.
    if (!body.empty()) body += '&';
    body += form_encode(k) + '=' + form_encode(v);
  }
  return body;
}

// Header names compare without regard to case. The casts keep bytes from 0x80 up from reaching
// std::tolower as negative values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The form of OAuth's "scope" parameter; split_scopes is the way back.
std::string join_scopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& s : scopes) out += (out.empty() ? "" : " ") + s;
  return out;
}

// "/mcp/v1/" becomes "mcp/v1" and "/" becomes empty. Callers take an empty result to mean the root
// and put the slashes back themselves.
std::string trim_slashes(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

// The URL's scheme, host and port with `path`, no query and no fragment.
std::optional<std::string> with_path(std::string_view base, std::string_view path) {
  // The absolute-URI grammar has no fragment, so a base that carries one fails to parse here and
  // gives none.
  auto u = boost::urls::parse_absolute_uri(base);
  if (!u) return std::nullopt;
  boost::urls::url out(*u);
  out.remove_query();
  out.remove_fragment();
  // Without this a user name in the server's URL would be carried into each derived metadata
  // address and into the expected issuer.
  out.remove_userinfo();
  // The path comes from encoded_path() and is already percent-encoded; set_path would encode its
  // percent signs a second time.
  out.set_encoded_path(path);
  return std::string(out.buffer());
}

std::optional<std::string> resolve_url(std::string_view ref, std::string_view base) {
  // A complete URL is returned as it stands and does not need a valid base. Otherwise the
  // reference is resolved: "/meta" against a base with the path "/mcp/v1" keeps the base's host
  // and takes the path "/meta".
  if (auto abs = boost::urls::parse_absolute_uri(ref)) return std::string(abs->buffer());
  auto b = boost::urls::parse_absolute_uri(base);
  auto r = boost::urls::parse_uri_reference(ref);
  if (!b || !r) return std::nullopt;
  boost::urls::url out;
  if (!boost::urls::resolve(*b, *r, out)) return std::nullopt;
  return std::string(out.buffer());
}

// Empty both for a URL without a path and for text that does not parse; the callers treat the two
// alike. The path stays percent-encoded.
std::string path_of(std::string_view url) {
  auto u = boost::urls::parse_absolute_uri(url);
  return u ? std::string(u->encoded_path()) : std::string();
}

// In the order they are probed. For the path "/mcp": "/.well-known/oauth-protected-resource/mcp",
// then "/mcp/.well-known/oauth-protected-resource", then the same name at the root. A URL without
// a path has only the last.
std::vector<std::string> protected_resource_candidates(std::string_view url) {
  std::string p = trim_slashes(path_of(url));
  std::vector<std::string> paths;
  if (!p.empty()) {
    paths.push_back("/.well-known/oauth-protected-resource/" + p);
    paths.push_back("/" + p + "/.well-known/oauth-protected-resource");
  }
  paths.push_back("/.well-known/oauth-protected-resource");
  std::vector<std::string> out;
  // Keeps the first of equal addresses, so the order above survives. A URL that does not parse
  // leaves the list empty.
  for (const auto& path : paths)
    if (auto c = with_path(url, path); c && std::find(out.begin(), out.end(), *c) == out.end()) out.push_back(*c);
  return out;
}

// An authorization-server metadata URL and the issuers its document may name: the
// identifier the well-known name was inserted into (RFC 8414 §3.3). The root document
// tried last for an issuer with a path may also name that issuer.
struct MetadataCandidate {
  std::string url;
  std::vector<std::string> issuers;
};

// For the path "/t1" this yields three addresses that carry the path and then the root document;
// without a path, the two root documents. The discovery takes the first one whose document is
// accepted, so the order is a preference.
std::vector<MetadataCandidate> authorization_server_candidates(std::string_view url) {
  std::string p = trim_slashes(path_of(url));
  // An empty path leaves scheme, host and port with no trailing slash, so "/" can be put between
  // it and the trimmed path.
  std::string origin = with_path(url, "").value_or(std::string());
  std::string issuer = p.empty() ? origin : origin + "/" + p;
  std::vector<std::pair<std::string, std::vector<std::string>>> paths;
  if (!p.empty()) {
    paths.push_back({"/.well-known/oauth-authorization-server/" + p, {issuer}});
    paths.push_back({"/.well-known/openid-configuration/" + p, {issuer}});
    paths.push_back({"/" + p + "/.well-known/openid-configuration", {issuer}});
    // The issuer with the path stays first, because fetch_as_metadata quotes issuers.front() as
    // the expected one in its message.
    paths.push_back({"/.well-known/oauth-authorization-server", {issuer, origin}});
  } else {
    paths.push_back({"/.well-known/oauth-authorization-server", {issuer}});
    paths.push_back({"/.well-known/openid-configuration", {issuer}});
  }
  std::vector<MetadataCandidate> out;
  // Bound by non-const reference so that the issuer lists can be moved out of `paths`.
  for (auto& [path, issuers] : paths)
    if (auto c = with_path(url, path);
        c && std::none_of(out.begin(), out.end(), [&](const MetadataCandidate& m) { return m.url == *c; }))
      out.push_back({*c, std::move(issuers)});
  return out;
}

// A metadata URL given whole: its issuer is the URL without the well-known segment
// ("/.well-known/" and the name after it, in either place the two forms put it).
MetadataCandidate well_known_candidate(std::string_view url) {
  std::string path = path_of(url);
  // The caller must already have found this segment in the path; discover_oauth_metadata tests for
  // it before it calls.
  auto at = path.find("/.well-known/");
  // 13 is the length of "/.well-known/", so `rest` starts at the well-known name.
  std::string rest = path.substr(at + 13);
  auto name_end = rest.find('/');
  // Joins what stands before the segment with what follows the name.
  // "/.well-known/oauth-authorization-server/t1" gives "" + "/t1", and
  // "/t1/.well-known/openid-configuration" gives "/t1" + "", so both forms lead to the issuer path
  // "/t1".
  std::string issuer_path = path.substr(0, at) + (name_end == std::string::npos ? "" : rest.substr(name_end));
  std::string trimmed = trim_slashes(issuer_path);
  std::string origin = with_path(url, "").value_or(std::string());
  return {std::string(url), {trimmed.empty() ? origin : origin + "/" + trimmed}};
}

// Whether a document's issuer is one of the expected identifiers: the same scheme, host,
// port and path, a trailing slash aside ("https://as.example/" is the root issuer written
// either way); an issuer with a query or a fragment is none (RFC 8414 §2).
bool issuer_matches(std::string_view issuer, const std::vector<std::string>& expected) {
  auto parts =
      [](std::string_view text) -> std::optional<std::tuple<std::string, std::string, std::uint16_t, std::string>> {
    auto u = boost::urls::parse_absolute_uri(text);
    if (!u || u->has_query() || u->has_fragment() || u->has_userinfo()) return std::nullopt;
    boost::urls::url n(*u);
    // Brings case and percent-escapes into one form, so that spellings of the same URL compare
    // equal as text.
    n.normalize();
    std::string scheme(n.scheme());
    // An unwritten port becomes the scheme's default, so an https issuer with ":443" equals one
    // without it. For other schemes a missing port counts as 0.
    std::uint16_t port = n.has_port() ? n.port_number() : scheme == "https" ? 443 : scheme == "http" ? 80 : 0;
    return std::tuple{scheme, std::string(n.encoded_host()), port, trim_slashes(n.encoded_path())};
  };
  auto got = parts(issuer);
  // Must come before the comparison: two empty optionals are equal, so an issuer that does not
  // parse would otherwise match an expected entry that does not parse either.
  if (!got) return false;
  return std::any_of(expected.begin(), expected.end(), [&](const std::string& e) { return parts(e) == got; });
}

// The common request of the probes and the metadata fetches. It carries no token or client secret,
// as its address may come from a server's challenge or document.
http::Request discovery_request(std::string url) {
  http::Request r;
  r.url = std::move(url);
  r.headers.emplace_back("MCP-Protocol-Version", "2024-11-05");
  r.headers.emplace_back("Accept", "application/json");
  r.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestLimit);
  r.max_body = kMaxDocument;
  return r;
}

// Runs of blanks yield no empty scopes: in "a  b" the second blank is found at i itself, so j > i
// fails and only "a" and "b" are kept.
std::vector<std::string> split_scopes(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto j = s.find(' ', i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The auth-params of one WWW-Authenticate value (RFC 9110 §11.6.1), names in lower case:
// `name=token` or `name="quoted string"`, between the schemes of its challenges.
std::vector<std::pair<std::string, std::string>> auth_params(std::string_view v) {
  std::vector<std::pair<std::string, std::string>> out;
  auto space = [](char c) { return c == ' ' || c == '\t'; };
  // One round reads one word. For `Bearer scope="a b", error=x` the first round drops "Bearer",
  // the second yields scope with the value `a b`, and the third yields error with the value `x`.
  std::size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && (space(v[i]) || v[i] == ',')) ++i;
    std::size_t start = i;
    while (i < v.size() && !space(v[i]) && v[i] != ',' && v[i] != '=') ++i;
    std::string name(v.substr(start, i - start));
    std::size_t after = i;
    while (after < v.size() && space(v[after])) ++after;
    // Here i already stands past the word, so the loop moves on. Blanks around "=" are allowed,
    // which is why the test looks at `after` and not at i.
    if (after >= v.size() || v[after] != '=') continue;  // a scheme (or a token68)
    i = after + 1;
    while (i < v.size() && space(v[i])) ++i;
    std::string value;
    if (i < v.size() && v[i] == '"') {
      for (++i; i < v.size() && v[i] != '"'; ++i) {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value. Blanks and commas within the quotes belong to the value as well.
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value += v[i];
      }
      // Steps over the closing quote. When the quote is missing, i ends one past the size, which
      // the `<` tests of the loops still handle.
      ++i;
    } else {
      while (i < v.size() && !space(v[i]) && v[i] != ',') value += v[i++];
    }
    // Parameter names have no case, and challenge_values compares them exactly, so its callers
    // must pass names in lower case.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// The values of parameter `name` in the WWW-Authenticate headers, in order; a header with
// a character other than a tab or visible ASCII is skipped.
std::vector<std::string> challenge_values(const http::Headers& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [header, value] : headers) {
    if (!iequals(header, "www-authenticate")) continue;
    // One such character drops this header whole, while other WWW-Authenticate headers still
    // count. Bytes from 0x80 up fail the range test whether char is signed or not.
    if (!std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); })) continue;
    for (auto& [k, v] : auth_params(value))
      if (k == name) out.push_back(std::move(v));
  }
  return out;
}

// The resource_metadata URL of a Bearer challenge, resolved against the probed URL.
std::optional<std::string> resource_metadata_of(const http::Headers& headers, std::string_view probed) {
  // A value that cannot be resolved does not end the search; the next one is tried.
  for (const auto& v : challenge_values(headers, "resource_metadata"))
    if (auto u = resolve_url(v, probed)) return u;
  return std::nullopt;
}

// What probing a URL found: the protected-resource document's address, and the scopes
// the challenge named.
struct Probe {
  std::optional<std::string> document;
  std::vector<std::string> scopes;
};

// The scopes are filled even when the challenge names no document, as discover_oauth_metadata
// keeps them while it looks for the document elsewhere. Only the first "scope" parameter counts.
Probe challenge_probe(const http::Response& r, std::string_view url) {
  Probe p;
  p.document = resource_metadata_of(r.headers, url);
  if (auto scope = challenge_values(r.headers, "scope"); !scope.empty()) p.scopes = split_scopes(scope.front());
  return p;
}

// Probing a URL: a 401 naming resource metadata, or a 200 (the URL itself is the document).
asio::awaitable<Probe> probe(std::string url) {
  auto r = co_await http::fetch(discovery_request(url), CancellationToken());
  // A failed fetch reads as "nothing found here", so the discovery goes on to its next address
  // instead of ending.
  if (!r) co_return Probe{};
  if (r->status == 401) co_return challenge_probe(*r, url);
  // Only the address is passed on; discover_oauth_metadata fetches it again and reads the body
  // then.
  if (r->status == 200) co_return Probe{url, {}};
  co_return Probe{};
}

// Many MCP endpoints answer only POST; their challenge comes with an unauthenticated
// initialize request.
asio::awaitable<Probe> probe_with_post(std::string url) {
  // `url` is copied, not moved, because a relative resource_metadata value is resolved against it
  // after the request.
  auto request = discovery_request(url);
  request.method = "POST";
  // Replaces the whole list from discovery_request instead of adding to it, since the Accept
  // header differs here: an answer to a POST may be an event stream.
  request.headers = {{"MCP-Protocol-Version", "2024-11-05"},
                     {"Content-Type", "application/json"},
                     {"Accept", "application/json, text/event-stream"}};
  request.body = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
                 R"("capabilities":{},"clientInfo":{"name":"vexa-mcp-client","version":"1.0.0"}}})";
  auto r = co_await http::fetch(std::move(request), CancellationToken());
  // Unlike in probe, a 200 tells nothing here: it answers the initialize request and is not a
  // metadata document.
  if (!r || r->status != 401) co_return Probe{};
  co_return challenge_probe(*r, url);
}

// The protected-resource document must be about this server (RFC 9728 §3.3): same
// origin, and the server's path within the named resource's.
bool names_this_resource(std::string_view resource, std::string_view server_url) {
  auto r = boost::urls::parse_absolute_uri(resource);
  auto s = boost::urls::parse_absolute_uri(server_url);
  if (!r || !s) return false;
  boost::urls::url a(*r), b(*s);
  a.normalize();
  b.normalize();
  if (a.scheme() != b.scheme() || a.encoded_host() != b.encoded_host() || a.port_number() != b.port_number())
    return false;
  std::string rp = trim_slashes(a.encoded_path()), sp = trim_slashes(b.encoded_path());
  // A resource at the root covers the whole origin. The added "/" keeps the match to whole path
  // segments: "mcp" covers "mcp" and "mcp/v1" but not "mcp2".
  return rp.empty() || sp == rp || sp.starts_with(rp + "/");
}

// None unless both the authorization and the token endpoint are there as strings. A missing issuer
// becomes empty text, which fetch_as_metadata then turns down with a message of its own.
std::optional<AuthorizationServerMetadata> parse_as_metadata(const std::string& body) {
  nlohmann::json doc = read_document(body);
  if (!doc.is_object()) return std::nullopt;
  auto text = [&](const char* k) -> std::optional<std::string> {
    auto it = doc.find(k);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto auth = text("authorization_endpoint");
  auto token = text("token_endpoint");
  if (!auth || !token) return std::nullopt;
  AuthorizationServerMetadata m;
  m.authorization_endpoint = *auth;
  m.token_endpoint = *token;
  m.registration_endpoint = text("registration_endpoint");
  m.issuer = text("issuer").value_or("");
  // Has to stay after the last use of `text`, which reads from `doc`.
  m.document = std::move(doc);
  return m;
}

// A document, nothing (try the next candidate), or an error that ends the discovery. A
// document naming another issuer is not used, its endpoints included: it is kept in
// `refused` to tell the user why nothing was found.
asio::awaitable<Result<std::optional<AuthorizationServerMetadata>>> fetch_as_metadata(
    MetadataCandidate candidate, std::optional<std::string>& refused) {
  auto r = co_await http::fetch(discovery_request(candidate.url), CancellationToken());
  if (!r) {
    // An oversized document ends the discovery, while other transport errors fall through to the
    // next candidate.
    if (r.error().is(ErrorKind::TooLarge)) co_return fail(ErrorKind::Other, "HTTP error: " + r.error().text);
    co_return std::optional<AuthorizationServerMetadata>();
  }
  if (r->status != 200) co_return std::optional<AuthorizationServerMetadata>();
  auto m = parse_as_metadata(r->body);
  // An issuer is required, and what does not validate is not used (RFC 8414 §2, §3.3).
  if (m && m->issuer.empty()) {
    // Only the first refusal is kept. Candidates run from the most specific to the least, so the
    // message speaks of the best one. `refused` belongs to the waiting caller and must outlive
    // this coroutine.
    if (!refused)
      refused = fmt::format("Metadata error: the authorization server metadata at {} names no issuer",
                            http::redact_url(candidate.url));
    co_return std::optional<AuthorizationServerMetadata>();
  }
  if (m && !issuer_matches(m->issuer, candidate.issuers)) {
    if (!refused)
      refused = fmt::format(
          "Metadata error: the authorization server metadata at {} names the issuer `{}` instead of `{}`",
          http::redact_url(candidate.url), sanitize_utf8(utf8_prefix(m->issuer, 200)), candidate.issuers.front());
    co_return std::optional<AuthorizationServerMetadata>();
  }
  // `m` is still empty here when the body held no usable metadata, and that again means "try the
  // next candidate".
  co_return m;
}

// A missing key and a value that is not an array both give false. Callers for whom a missing list
// is no objection therefore test contains() first.
bool json_lists(const nlohmann::json& doc, const char* key, std::string_view value) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) return false;
  return std::any_of(it->begin(), it->end(), [&](const nlohmann::json& v) { return v.is_string() && v == value; });
}

// A server URL in canonical form: scheme and host in lower case, no user, no fragment,
// and no path when it is only "/".
std::string canonical_url(std::string_view server_url) {
  // parse_uri accepts a fragment, which parse_absolute_uri would not; the fragment is then left
  // out below. Text that does not parse is returned unchanged.
  auto u = boost::urls::parse_uri(server_url);
  if (!u) return std::string(server_url);
  std::string out = ascii_lower(u->scheme()) + "://" + ascii_lower(u->encoded_host());
  if (u->has_port()) out += ":" + std::string(u->port());
  // Path and query keep their case, since only the scheme and the host are case-insensitive.
  if (u->encoded_path() != "/") out += u->encoded_path();
  if (u->has_query()) out += "?" + std::string(u->encoded_query());
  return out;
}

// Guards the table below and is held only for a lookup, never across a co_await; the long wait
// happens on the AsyncMutex found in the table.
std::mutex g_refresh_mutex;
// Keyed by credential reference, so that separate managers of one credential meet at the same
// lock. Entries are not removed: dropping one while a coroutine holds its lock would let a second
// refresh start on a new lock.
std::unordered_map<std::string, std::shared_ptr<rt::AsyncMutex>> g_refresh_locks;

std::shared_ptr<rt::AsyncMutex> refresh_lock(const std::string& credential_ref) {
  std::lock_guard lock(g_refresh_mutex);
  auto& m = g_refresh_locks[credential_ref];
  if (!m) m = std::make_shared<rt::AsyncMutex>();
  return m;
}

}  // namespace

// ---------------------------------------------------------------- stored credentials

std::string write_oauth_credentials(const StoredOAuthCredentials& c) {
  // ordered_json writes the keys in the order they are added here, with the well-known token
  // fields ahead of the others.
  nlohmann::ordered_json j;
  j["client_id"] = c.client_id;
  if (c.token_response) {
    nlohmann::ordered_json t;
    const nlohmann::json& r = *c.token_response;
    t["access_token"] = r.value("access_token", "");
    t["token_type"] = r.value("token_type", "Bearer");
    for (const char* k : {"expires_in", "refresh_token", "scope"})
      if (r.contains(k) && !r[k].is_null()) t[k] = r[k];
    // Carries over the remaining fields, so what a server adds to its token response survives
    // storing. An optional field that was null and was skipped above comes back in here as null.
    for (auto it = r.begin(); it != r.end(); ++it)
      if (!t.contains(it.key())) t[it.key()] = it.value();
    j["token_response"] = std::move(t);
  } else {
    j["token_response"] = nullptr;
  }
  j["granted_scopes"] = c.granted_scopes;
  j["token_received_at"] = c.token_received_at ? nlohmann::ordered_json(*c.token_received_at) : nullptr;
  // With the default handler dump throws on invalid UTF-8, which a server's text may hold;
  // `replace` writes the replacement character instead.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::optional<StoredOAuthCredentials>> read_mcp_oauth_credentials(platform::CredentialStore& store,
                                                                         std::string_view credential_ref) {
  // Three outcomes: an error of the store, no secret under this reference (an empty optional, not
  // an error), or the text.
  auto text = platform::read_mcp_secret(store, credential_ref);
  if (!text) return fail("Internal error: " + text.error());
  if (!*text) return std::optional<StoredOAuthCredentials>();
  try {
    // parse, at and get throw on malformed text, a missing client_id or a wrong type; the catch
    // below turns each of these into one error Result.
    nlohmann::json j = nlohmann::json::parse(**text);
    if (!j.is_object()) throw std::invalid_argument("expected an object");
    StoredOAuthCredentials c;
    c.client_id = j.at("client_id").get<std::string>();
    if (auto t = j.find("token_response"); t != j.end() && !t->is_null()) {
      // Establishes what stored_access_token relies on: a token_response that is present holds a
      // string access_token.
      if (!t->is_object() || !t->contains("access_token") || !(*t)["access_token"].is_string())
        throw std::invalid_argument("token_response without access_token");
      c.token_response = *t;
    }
    if (auto g = j.find("granted_scopes"); g != j.end() && !g->is_null())
      c.granted_scopes = g->get<std::vector<std::string>>();
    if (auto r = j.find("token_received_at"); r != j.end() && !r->is_null())
      c.token_received_at = r->get<std::int64_t>();
    return std::optional<StoredOAuthCredentials>(std::move(c));
  } catch (const std::exception& e) {
    std::string why = e.what();
    // Cuts the library's tag from its message: "[json.exception.out_of_range.403] key 'client_id'
    // not found" becomes "key 'client_id' not found".
    if (auto p = why.find("] "); why.starts_with("[json.exception") && p != std::string::npos) why = why.substr(p + 2);
    return fail(ErrorKind::Other, "Internal error: Invalid stored OAuth credentials: " + why);
  }
}

// ---------------------------------------------------------------- discovery

asio::awaitable<Result<AuthorizationServerMetadata>> discover_oauth_metadata(std::string server_url) {
  // The search has two stages. First it looks for the protected-resource document and follows the
  // authorization servers named there; if none of them yields metadata, it tries the well-known
  // addresses of the server's own URL. Only metadata with an accepted issuer is returned.
  if (!boost::urls::parse_absolute_uri(server_url)) co_return fail(ErrorKind::Other, "URL parse error: " + server_url);
  std::optional<std::string> refused;
  // What the resource says of itself, handed on with the authorization server's document.
  std::optional<std::string> resource;
  std::vector<std::string> scopes_supported;
  Probe found = co_await probe(server_url);
  // Saved now because `found` is overwritten below. Scopes of the first challenge win over those
  // of the POST probe, and the scopes seen while probing the well-known addresses are not used.
  std::vector<std::string> challenge_scopes = found.scopes;
  if (!found.document) {
    found = co_await probe_with_post(server_url);
    if (challenge_scopes.empty()) challenge_scopes = found.scopes;
  }
  if (!found.document)
    for (const auto& c : protected_resource_candidates(server_url))
      if ((found = co_await probe(c)).document) break;
  // Captures by reference, so it uses what the variables hold when it is called, including the
  // resource and scopes read further down.
  auto found_at = [&](AuthorizationServerMetadata m) {
    m.resource = resource;
    m.challenge_scopes = challenge_scopes;
    m.scopes_supported = scopes_supported;
    return m;
  };
  if (const auto& document_url = found.document) {
    auto r = co_await http::fetch(discovery_request(*document_url), CancellationToken());
    // A failed fetch or another status leaves `doc` null; the block below is then skipped and the
    // search goes on with the server's own URL.
    nlohmann::json doc = r && r->status == 200 ? read_document(r->body) : nlohmann::json();
    if (doc.is_object() && doc.contains("resource") && doc["resource"].is_string()) {
      // A document about another resource ends the discovery, since the servers it names are not
      // for this one. A document with no "resource" member is accepted, and resource_indicator
      // then falls back to the server's URL.
      if (!names_this_resource(doc["resource"].get<std::string>(), server_url))
        co_return fail(ErrorKind::Other, "Metadata error: the protected resource metadata names another resource: " +
                                             http::redact_url(doc["resource"].get<std::string>()));
      resource = doc["resource"].get<std::string>();
    }
    if (doc.is_object()) {
      if (auto s = doc.find("scopes_supported"); s != doc.end() && s->is_array())
        for (const auto& v : *s)
          if (v.is_string() && !v.get<std::string>().empty()) scopes_supported.push_back(v.get<std::string>());
      std::vector<std::string> servers;
      // The single form goes in ahead of the list, so it is tried first when a document has both.
      if (auto a = doc.find("authorization_server"); a != doc.end() && a->is_string()) servers.push_back(*a);
      if (auto a = doc.find("authorization_servers"); a != doc.end() && a->is_array())
        for (const auto& s : *a)
          if (s.is_string()) servers.push_back(s.get<std::string>());
      for (auto& s : servers) {
        auto trimmed = std::string(trim_white_space(s));
        if (trimmed.empty()) continue;
        // An entry may be relative; it is resolved against the address of the document that holds
        // it, not against the MCP server's URL.
        auto resolved = resolve_url(trimmed, *document_url);
        if (!resolved) continue;
        std::vector<MetadataCandidate> tries;
        // An entry may be an issuer or the full address of its metadata. A full address is tried
        // as it is, while an issuer is expanded into its well-known addresses.
        if (path_of(*resolved).find("/.well-known/") != std::string::npos)
          tries.push_back(well_known_candidate(*resolved));
        else tries = authorization_server_candidates(*resolved);
        for (auto& t : tries) {
          auto m = co_await fetch_as_metadata(std::move(t), refused);
          // An error here ends everything; an empty value only moves on to the next address.
          if (!m) co_return fail(m.error());
          if (*m) co_return found_at(std::move(**m));
        }
      }
    }
  }
  // Reached when there was no resource document, and also when the servers it named gave no usable
  // metadata.
  for (auto& t : authorization_server_candidates(server_url)) {
    auto m = co_await fetch_as_metadata(std::move(t), refused);
    if (!m) co_return fail(m.error());
    if (*m) co_return found_at(std::move(**m));
  }
  // The first refusal says more than the general text below, which is left for the case that no
  // usable document turned up at all.
  if (refused) co_return fail(ErrorKind::Other, *refused);
  co_return fail(ErrorKind::Other, "No authorization support detected");
}

// A challenge names what this server wants now, so it wins over the list of all supported scopes.
// When both are empty, the sign-in sends no "scope" parameter.
std::vector<std::string> default_login_scopes(const AuthorizationServerMetadata& m) {
  return m.challenge_scopes.empty() ? m.scopes_supported : m.challenge_scopes;
}

// Keeps the order of first appearance and drops duplicates within either list: {a, b} with {b, c}
// gives {a, b, c}.
std::vector<std::string> scope_union(std::vector<std::string> held, const std::vector<std::string>& more) {
  std::vector<std::string> out;
  for (auto& s : held)
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  for (const auto& s : more)
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  return out;
}

std::vector<std::string> login_scopes(std::vector<std::string> typed, const std::optional<SignInNeed>& need,
                                      const std::vector<std::string>& held) {
  if (!need) return typed;
  // Asking for the new scopes alone could yield a token without the ones already held, so the
  // typed, held and requested scopes are joined.
  if (need->more_access) return scope_union(scope_union(std::move(typed), held), need->scopes);
  // For a plain sign-in the server's scopes only fill in for an empty entry.
  return typed.empty() ? need->scopes : typed;
}

// The value of the "resource" parameter. set_metadata stores it once, so the authorization URL and
// each token request name the same resource.
std::string resource_indicator(const AuthorizationServerMetadata& m, std::string_view server_url) {
  return m.resource ? *m.resource : canonical_url(server_url);
}

std::optional<std::string> challenge_param(const http::Headers& headers, std::string_view name) {
  auto values = challenge_values(headers, name);
  if (values.empty()) return std::nullopt;
  return values.front();
}

// The secret itself is not part of this text; it comes back separately when
// build_mcp_oauth_manager reads the store.
std::string write_client_registration(const ClientRegistration& r) {
  nlohmann::ordered_json j;
  j["client_secret_expires_at"] = r.client_secret_expires_at;
  if (r.token_endpoint_auth_method) j["token_endpoint_auth_method"] = *r.token_endpoint_auth_method;
  return j.dump();
}

std::optional<ClientRegistration> read_client_registration(std::string_view text) {
  nlohmann::json j = read_document(text);
  if (!j.is_object()) return std::nullopt;
  ClientRegistration r;
  // Read as a double and clamped before the cast, because converting a double outside the range of
  // int64 is undefined. 9e18 lies just below 2^63, about 9.22e18. A negative figure becomes 0,
  // which build_mcp_oauth_manager takes as "does not expire".
  if (auto e = j.find("client_secret_expires_at"); e != j.end() && e->is_number())
    r.client_secret_expires_at = static_cast<std::int64_t>(std::clamp(e->get<double>(), 0.0, 9e18));
  if (auto m = j.find("token_endpoint_auth_method"); m != j.end() && m->is_string())
    r.token_endpoint_auth_method = m->get<std::string>();
  return r;
}

// ---------------------------------------------------------------- manager

AuthorizationManager::AuthorizationManager(std::string server_url, std::shared_ptr<platform::CredentialStore> store,
                                           std::string credential_ref)
    : server_url_(std::move(server_url)), store_(std::move(store)), credential_ref_(std::move(credential_ref)) {}

void AuthorizationManager::set_metadata(AuthorizationServerMetadata m) {
  // Has to run before the move on the next line, which empties `m`.
  resource_ = resource_indicator(m, server_url_);
  metadata_ = std::move(m);
}

void AuthorizationManager::need_sign_in(SignInNeed need) {
  // A manager without a slot reports nothing; its callers still get the error from the method that
  // failed.
  if (sign_in_) sign_in_->set(std::move(need));
}

// Checks both endpoints before it keeps the client, so after a failure the earlier client, or
// none, stays in place. set_metadata has to come first.
Status AuthorizationManager::configure_client(OAuthClientConfig config) {
  if (!metadata_) return fail(ErrorKind::Other, "OAuth error: authorization metadata not discovered");
  if (!boost::urls::parse_absolute_uri(metadata_->authorization_endpoint))
    return fail(ErrorKind::Other, "OAuth error: Invalid authorization URL: " + metadata_->authorization_endpoint);
  if (!boost::urls::parse_absolute_uri(metadata_->token_endpoint))
    return fail(ErrorKind::Other, "OAuth error: Invalid token URL: " + metadata_->token_endpoint);
  client_ = std::move(config);
  return {};
}

Result<std::string> AuthorizationManager::authorization_url(const std::vector<std::string>& scopes,
                                                            std::string* state_out) {
  if (!metadata_ || !client_) return fail(ErrorKind::Other, "Internal error: OAuth client not configured");
  const nlohmann::json& doc = metadata_->document;
  // A server that leaves the list out raises no objection. Only a list that is there and lacks
  // "code" ends the sign-in.
  if (doc.contains("response_types_supported") && !json_lists(doc, "response_types_supported", "code"))
    return fail(ErrorKind::Other, "Invalid scope: code");
  // A missing S256 entry is logged and nothing more: the challenge is sent in any case.
  if (doc.contains("code_challenge_methods_supported") && !json_lists(doc, "code_challenge_methods_supported", "S256"))
    log::warn(kOAuthLog, "Authorization server does not list S256 PKCE; using it anyway");
  auto base = boost::urls::parse_absolute_uri(metadata_->authorization_endpoint);
  if (!base)
    return fail(ErrorKind::Other, "OAuth error: Invalid authorization URL: " + metadata_->authorization_endpoint);
  // The state comes back with the callback and is the key under which exchange_code finds the
  // verifier, so each call makes a new pair and several sign-ins can be open at once.
  std::string state = random_token(16);
  std::string verifier = random_token(32);
  boost::urls::url u(*base);
  // A view onto `u`: each append edits the URL in place and encodes its value. Query parameters
  // the endpoint already has are kept.
  auto params = u.params();
  params.append({"response_type", "code"});
  params.append({"client_id", client_->client_id});
  params.append({"state", state});
  params.append({"code_challenge", pkce_challenge(verifier)});
  params.append({"code_challenge_method", "S256"});
  params.append({"redirect_uri", client_->redirect_uri});
  if (!scopes.empty()) params.append({"scope", join_scopes(scopes)});
  params.append({"resource", resource_});
  {
    std::lock_guard lock(verifiers_mutex_);
    // Moves the verifier away, so its challenge must have been computed before this.
    verifiers_[state] = std::move(verifier);
  }
  if (state_out) *state_out = state;
  return std::string(u.buffer());
}

// Sends one form to the token endpoint and returns the checked JSON body. It serves both the first
// exchange and the refreshes, and adds the client's identity and the resource to the caller's
// form. `rejected`, when given, is set only if the authorization server itself turned the grant or
// the client down.
asio::awaitable<Result<nlohmann::json>> AuthorizationManager::token_request(
    std::vector<std::pair<std::string, std::string>> form, bool* rejected) {
  if (!metadata_ || !client_) co_return fail(ErrorKind::Other, "Internal error: OAuth client not configured");
  const std::string& endpoint = metadata_->token_endpoint;
  // Checked before the request is built: the form holds an authorization code or a refresh token,
  // and often a client secret goes with it.
  if (!may_carry_credentials(endpoint))
    co_return fail(ErrorKind::Other, "OAuth error: the token endpoint must use https (or be on this machine): " +
                                         http::redact_url(endpoint));
  http::Request r;
  r.method = "POST";
  r.url = endpoint;
  r.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestLimit);
  r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  r.headers.emplace_back("Accept", "application/json");
  const nlohmann::json& doc = metadata_->document;
  // A client the registration named public ("none") sends no secret, whatever it holds.
  if (client_->client_secret && client_->token_endpoint_auth_method != "none") {
    // The method the registration named, else the one the metadata leaves (basic first).
    bool post = client_->token_endpoint_auth_method
                    ? *client_->token_endpoint_auth_method == "client_secret_post"
                    : json_lists(doc, "token_endpoint_auth_methods_supported", "client_secret_post") &&
                          !json_lists(doc, "token_endpoint_auth_methods_supported", "client_secret_basic");
    // With no registered method, a server that lists only client_secret_post gets the secret in
    // the form. One that lists both methods, or has no list, gets the Basic header.
    if (post) {
      form.emplace_back("client_id", client_->client_id);
      form.emplace_back("client_secret", *client_->client_secret);
    } else {
      // OAuth has both parts form-encoded before they are joined. A colon in the id becomes "%3A",
      // so the only plain colon is the separator.
      r.headers.emplace_back("Authorization", "Basic " + base64_encode(form_encode(client_->client_id) + ":" +
                                                                       form_encode(*client_->client_secret)));
    }
  } else {
    // A client that sends no secret has to name itself in the form, as no header identifies it.
    form.emplace_back("client_id", client_->client_id);
  }
  form.emplace_back("resource", resource_);
  r.body = form_body(form);
  auto resp = co_await http::fetch(std::move(r), CancellationToken());
  if (!resp) co_return fail(ErrorKind::Other, "HTTP request error: " + resp.error().text);
  nlohmann::json body = read_document(resp->body);
  if (resp->status < 200 || resp->status >= 300) {
    if (body.is_object() && body.contains("error") && body["error"].is_string()) {
      // Needs an OAuth error body as well as one of these two statuses. A network failure or a 5xx
      // leaves the flag false, so refresh does not ask the user to sign in again over a passing
      // outage.
      if (rejected) *rejected = resp->status == 400 || resp->status == 401;
      std::string text = "Server returned error response: " + body["error"].get<std::string>();
      if (body.contains("error_description") && body["error_description"].is_string())
        text += ": " + body["error_description"].get<std::string>();
      co_return fail(ErrorKind::Other, text);
    }
    // The body is cut before it is sanitized, since the cut at 2048 bytes can fall within a
    // character.
    co_return fail(ErrorKind::Other, fmt::format("HTTP {}: {}", resp->status,
                                                 trim_white_space(sanitize_utf8(resp->body.substr(0, 2048)))));
  }
  // Together with the check in read_mcp_oauth_credentials this lets stored_access_token read the
  // token without a test.
  if (!body.is_object() || !body.contains("access_token") || !body["access_token"].is_string())
    co_return fail(ErrorKind::Other, "analyze response error: token response without access_token");
  if (body.contains("token_type") && body["token_type"].is_string()) {
    // The type has no case, so "Bearer" and "bearer" both pass. A response without a type is
    // accepted too, and write_oauth_credentials then stores "Bearer".
    std::string type = body["token_type"].get<std::string>();
    std::string low = type;
    std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return std::tolower(c); });
    if (low != "bearer") co_return fail(ErrorKind::Other, "Invalid token type: " + type);
  }
  co_return body;
}

// Writes to the store on the calling thread; the coroutines here run it through rt::blocking.
Status AuthorizationManager::save(const StoredOAuthCredentials& c) const {
  auto st = platform::store_mcp_secret(*store_, credential_ref_, write_oauth_credentials(c));
  if (!st) return fail("Internal error: " + st.error());
  return {};
}

asio::awaitable<Status> AuthorizationManager::exchange_code(std::string code, std::string state) {
  std::string verifier;
  {
    std::lock_guard lock(verifiers_mutex_);
    auto it = verifiers_.find(state);
    if (it == verifiers_.end()) co_return fail(ErrorKind::NotFound, "Internal error: Authorization state not found");
    verifier = std::move(it->second);
    // The verifier leaves the table before the request goes out, so a state works once. After a
    // failed exchange the sign-in has to start again with a new authorization_url. The block also
    // releases the mutex before the first co_await.
    verifiers_.erase(it);
  }
  if (!client_) co_return fail(ErrorKind::Other, "Internal error: OAuth client not configured");
  std::vector<std::pair<std::string, std::string>> form{{"grant_type", "authorization_code"},
                                                        {"code", code},
                                                        {"redirect_uri", client_->redirect_uri},
                                                        {"code_verifier", verifier}};
  auto body = co_await token_request(std::move(form));
  if (!body) co_return fail(body.error());
  StoredOAuthCredentials c;
  c.client_id = client_->client_id;
  // A server may leave "scope" out when it granted what was asked, so the configured scopes then
  // stand for the granted ones.
  c.granted_scopes = body->contains("scope") && (*body)["scope"].is_string()
                         ? split_scopes((*body)["scope"].get<std::string>())
                         : client_->scopes;
  c.token_received_at = now_s();
  // Moves the body away, so the scope has to be read from it first.
  c.token_response = std::move(*body);
  // The job holds its own copy of the credentials but only a pointer to the manager, so the
  // manager must stay alive until the await below is done.
  auto job1 = [this, c] { return save(c); };
  auto saved = co_await rt::blocking(std::move(job1));
  co_return saved;
}

Result<std::optional<StoredOAuthCredentials>> AuthorizationManager::load_credentials() const {
  return read_mcp_oauth_credentials(*store_, credential_ref_);
}

namespace {

bool refresh_due(const StoredOAuthCredentials& c) {
  // The caller must have checked that token_response is present.
  const nlohmann::json& t = *c.token_response;
  // Without a stated lifetime or a time of receipt nothing is due. Such a token is used until the
  // server refuses it, and renew takes over from there.
  if (!t.contains("expires_in") || !t["expires_in"].is_number() || !c.token_received_at) return false;
  // In floating point: the server may send a fraction or a figure past any integer.
  double lifetime = std::max(0.0, t["expires_in"].get<double>());
  // A clock set back would make the age negative, so it counts as 0. With a lifetime of 3600 s the
  // margin is min(30, 1800) = 30, and the token is due once its age passes 3570 s; with 20 s the
  // margin is 10, and it is due after 10 s.
  double age = std::max(0.0, static_cast<double>(now_s()) - static_cast<double>(*c.token_received_at));
  // 30 s before its end, or half way for a token that lives less than a minute: one born
  // with less than 30 s is not refreshed at every request.
  return lifetime - age < std::min(30.0, lifetime / 2);
}

std::string stored_access_token(const StoredOAuthCredentials& c) {
  return (*c.token_response)["access_token"].get<std::string>();
}

constexpr std::string_view kNoSignIn = "no sign-in is stored for this server";

}  // namespace

// Under the credential's refresh lock: new tokens for `c`, saved. A refusal by the
// authorization server (invalid_grant, invalid_client, ...) means a new sign-in.
// `why`: what a missing refresh token means.
asio::awaitable<Result<std::string>> AuthorizationManager::refresh(StoredOAuthCredentials c, std::string why) {
  // Points into c.token_response, which is replaced further down. The refresh token is therefore
  // copied out before the request.
  const nlohmann::json& old = *c.token_response;
  if (!old.contains("refresh_token") || !old["refresh_token"].is_string()) {
    need_sign_in({std::move(why)});
    co_return fail(ErrorKind::Other, "Token expired");
  }
  std::string refresh = old["refresh_token"].get<std::string>();
  std::vector<std::pair<std::string, std::string>> form{{"grant_type", "refresh_token"}, {"refresh_token", refresh}};
  bool rejected = false;
  auto body = co_await token_request(std::move(form), &rejected);
  if (!body) {
    // Only a refusal calls for a new sign-in. Other failures are returned as errors and leave the
    // stored tokens as they are for another try.
    if (rejected) need_sign_in({"the authorization server refused to renew the sign-in (" + body.error().text + ")"});
    co_return fail("OAuth token refresh failed: " + body.error());
  }
  // The response replaces the stored one as a whole, so without this line the next refresh would
  // find no refresh token and ask for a new sign-in.
  if (!body->contains("refresh_token")) (*body)["refresh_token"] = refresh;  // the old one stays valid
  // When the response names no scope, the granted scopes loaded with the old token are kept.
  if (body->contains("scope") && (*body)["scope"].is_string())
    c.granted_scopes = split_scopes((*body)["scope"].get<std::string>());
  c.token_received_at = now_s();
  c.token_response = std::move(*body);
  auto job = [this, c] { return save(c); };
  auto saved = co_await rt::blocking(std::move(job));
  if (!saved) co_return fail(saved.error());
  log::info(kOAuthLog, "Refreshed OAuth token for {}", http::redact_url(server_url_));
  co_return stored_access_token(c);
}

// Gives the token to send with a request. An empty optional means that no sign-in is stored; this
// is not an error, and the request can go out without a token.
asio::awaitable<Result<std::optional<std::string>>> AuthorizationManager::access_token() {
  auto load = [this] { return load_credentials(); };
  auto job1 = load;
  auto stored = co_await rt::blocking(std::move(job1));
  if (!stored) co_return fail(stored.error());
  if (!*stored || !(*stored)->token_response) co_return std::optional<std::string>();
  // The common case returns here without touching the refresh lock.
  if (!refresh_due(**stored)) co_return stored_access_token(**stored);

  // One refresh at a time per credential: whoever waited finds the fresh token stored.
  auto lock = refresh_lock(credential_ref_);
  // Held until the coroutine returns, so the new tokens are saved before the next waiter reads the
  // store.
  auto guard = co_await lock->lock();
  auto job2 = load;
  stored = co_await rt::blocking(std::move(job2));
  if (!stored) co_return fail(stored.error());
  if (!*stored || !(*stored)->token_response) co_return std::optional<std::string>();
  // Checked again on the second read: without it each waiter would refresh in turn, and a server
  // that replaces refresh tokens might refuse the later ones.
  if (!refresh_due(**stored)) co_return stored_access_token(**stored);
  auto fresh = co_await refresh(std::move(**stored), "the sign-in has expired");
  if (!fresh) co_return fail(fresh.error());
  co_return std::move(*fresh);
}

// For a token the server turned down: `refused` is that token's text. Here the expiry plays no
// part, as the server's refusal outweighs the stored lifetime.
asio::awaitable<Result<std::string>> AuthorizationManager::renew(std::string refused) {
  auto lock = refresh_lock(credential_ref_);
  auto guard = co_await lock->lock();
  auto job = [this] { return load_credentials(); };
  auto stored = co_await rt::blocking(std::move(job));
  if (!stored) co_return fail(stored.error());
  // Unlike in access_token, a missing sign-in is an error here, since the server has already
  // refused a request.
  if (!*stored || !(*stored)->token_response) {
    need_sign_in({std::string(kNoSignIn)});
    co_return fail(ErrorKind::Other, "OAuth authorization required");
  }
  // Another request refreshed while this one was refused: its token is the one to try.
  if (std::string current = stored_access_token(**stored); current != refused) co_return current;
  co_return co_await refresh(std::move(**stored), "the server refused the sign-in");
}

// Turns a refused HTTP answer into the text for the user and, where a sign-in would help, reports
// the need with the scopes from the challenge. Other answers give `text` back unchanged.
std::string AuthorizationManager::refused(int status, const http::Headers& headers, std::string text, bool with_token) {
  if (status == 401) {
    std::string reason = with_token ? "the server refused the sign-in" : std::string(kNoSignIn);
    need_sign_in({reason, split_scopes(challenge_param(headers, "scope").value_or(""))});
    return "Sign-in needed: " + reason + " (" + text + ")";
  }
  // A 403 without this error code is an ordinary refusal. A missing parameter is an empty
  // optional, which also differs from the literal, so it takes this path too.
  if (status != 403 || challenge_param(headers, "error") != "insufficient_scope") return text;
  auto named = split_scopes(challenge_param(headers, "scope").value_or(""));
  // The last value sets more_access, which makes login_scopes add these scopes to the held ones
  // instead of replacing them.
  need_sign_in({"the server asks for more access", named, true});
  if (named.empty()) return "More access needed: the server refused the request for lack of scope (" + text + ")";
  return "More access needed: the server asks for the scopes `" + join_scopes(named) + "` (" + text + ")";
}

std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The hash covers the verifier's text as it is sent later, not the random bytes behind it. The
  // 32-byte digest encodes to 43 characters.
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// ---------------------------------------------------------------- connect and login

asio::awaitable<Result<std::shared_ptr<AuthorizationManager>>> build_mcp_oauth_manager(
    McpServerConfig server, std::shared_ptr<platform::CredentialStore> store, std::shared_ptr<SignInSlot> sign_in) {
  // Both this pointer and `http` below point into `server`. It is a by-value parameter kept in the
  // coroutine's frame, so they stay valid across the awaits.
  const auto* auth = std::get_if<OAuthAuth>(&server.auth);
  if (!auth) co_return fail(ErrorKind::Other, "MCP server is not configured for OAuth");
  const auto* http = std::get_if<HttpTransport>(&server.transport);
  if (!http) co_return fail(ErrorKind::Other, "OAuth is only supported for HTTP MCP servers");
  auto need = [&sign_in](std::string reason) {
    if (sign_in) sign_in->set({std::move(reason), {}});
  };
  auto job5 = [store, ref = auth->credential_ref] { return read_mcp_oauth_credentials(*store, ref); };
  auto stored = co_await rt::blocking(std::move(job5));
  if (!stored) co_return fail("Failed to read OAuth credentials: " + stored.error());
  if (!boost::urls::parse_absolute_uri(http->url))
    co_return fail(ErrorKind::Other, "Failed to initialize OAuth manager: URL parse error: " + http->url);
  auto manager = std::make_shared<AuthorizationManager>(http->url, store, auth->credential_ref);
  // Attached before the first return of the manager, so that one without a stored sign-in can
  // still report that it needs one.
  manager->report_to(sign_in);
  // Without a sign-in the requests go without a token: the server's 401 challenge then
  // says that one is needed, and with which scopes.
  if (!*stored || !(*stored)->token_response) co_return manager;
  // A configured client id wins over the one stored with the tokens.
  std::string client_id = auth->client_id ? *auth->client_id : (*stored)->client_id;
  auto metadata = co_await discover_oauth_metadata(http->url);
  if (!metadata) co_return fail("OAuth discovery failed: " + metadata.error());
  // The refresh token and the client's secret belong to the server that issued them: a
  // resource that now names another authorization server gets neither.
  if (auth->authorization_server_issuer && !issuer_matches(metadata->issuer, {*auth->authorization_server_issuer})) {
    need("the server's authorization server changed");
    co_return fail(
        ErrorKind::Other,
        fmt::format("The OAuth authorization server of this MCP server changed from `{}` to `{}`: sign in again",
                    *auth->authorization_server_issuer, metadata->issuer));
  }
  manager->set_metadata(std::move(*metadata));
  // This address has no port and serves only to fill the field: a refresh sends no redirect_uri.
  OAuthClientConfig config{client_id, std::nullopt, auth->scopes, "http://127.0.0.1" + std::string(kOAuthCallbackPath)};
  auto job6 = [store, id = server.id]() -> Result<std::pair<std::optional<std::string>, std::optional<std::string>>> {
    auto secret = platform::read_mcp_secret(*store, oauth_client_secret_ref(id));
    if (!secret) return fail(secret.error());
    auto registration = platform::read_mcp_secret(*store, oauth_client_registration_ref(id));
    // The two reads differ on failure: a secret that cannot be read ends the connection, while a
    // registration that cannot be read counts as absent.
    return std::pair{std::move(*secret), registration ? std::move(*registration) : std::nullopt};
  };
  auto secret = co_await rt::blocking(std::move(job6));
  if (!secret) co_return fail("Failed to read OAuth client secret: " + secret.error());
  // A blank secret counts as none; the client then sends only its id.
  if (secret->first && !trim_white_space(*secret->first).empty()) {
    config.client_secret = secret->first;
    // A secret the authorization server issued works until its expiry; then only a new
    // registration, at a new sign-in, does.
    if (auto r = secret->second ? read_client_registration(*secret->second) : std::nullopt) {
      // 0 stands for a secret that does not expire, so it has to be left out of the comparison
      // with the current time.
      if (r->client_secret_expires_at != 0 && r->client_secret_expires_at <= now_s()) {
        need("the app's registration with the authorization server has expired");
        co_return fail(ErrorKind::Other, "The OAuth client registration of this MCP server has expired: sign in again");
      }
      config.token_endpoint_auth_method = r->token_endpoint_auth_method;
    }
  }
  auto configured = manager->configure_client(std::move(config));
  if (!configured) co_return fail("Failed to configure OAuth client: " + configured.error());
  co_return manager;
}

asio::awaitable<Result<PreparedMcpOAuthAuthorization>> prepare_mcp_oauth_authorization(
    std::shared_ptr<platform::CredentialStore> store, std::string credential_ref, std::string server_url,
    std::vector<std::string> scopes, std::string redirect_uri, std::optional<std::string> client_id,
    std::optional<std::string> client_secret, std::optional<std::string> client_metadata_url) {
  // Prepares a sign-in in one of three ways, tried in this order: a client id the user typed, a
  // client metadata URL used as the id, or a dynamic registration. Each way ends with
  // configure_client and then authorization_url, and `out` carries the manager that holds the
  // verifier, which exchange_code needs.
  if (!boost::urls::parse_absolute_uri(server_url))
    co_return fail(ErrorKind::Other, "Failed to initialize OAuth manager: URL parse error: " + server_url);
  auto manager = std::make_shared<AuthorizationManager>(server_url, store, std::move(credential_ref));
  auto metadata = co_await discover_oauth_metadata(server_url);
  if (!metadata) co_return fail("OAuth discovery failed: " + metadata.error());
  // Scope selection (MCP authorization): what the user typed wins, else what the resource
  // names in its challenge or its metadata.
  if (scopes.empty()) scopes = default_login_scopes(*metadata);
  // These three copies are taken before set_metadata moves the metadata into the manager.
  std::string issuer = metadata->issuer;
  nlohmann::json doc = metadata->document;
  std::optional<std::string> registration = metadata->registration_endpoint;
  manager->set_metadata(std::move(*metadata));

  PreparedMcpOAuthAuthorization out;
  out.authorization_manager = manager;
  out.redirect_uri = redirect_uri;
  out.authorization_server_issuer = issuer;
  auto iss_supported = doc.find("authorization_response_iss_parameter_supported");
  // Only a JSON `true` counts. It makes check_callback_issuer demand the issuer in the callback.
  out.iss_parameter_supported = iss_supported != doc.end() && iss_supported->is_boolean() && iss_supported->get<bool>();

  if (client_id && !trim_white_space(*client_id).empty()) {
    out.client_typed = true;
    OAuthClientConfig config{*client_id, std::nullopt, scopes, redirect_uri};
    // A blank secret counts as not given, so the client is then treated as public.
    if (client_secret && !trim_white_space(*client_secret).empty()) config.client_secret = client_secret;
    if (auto st = manager->configure_client(std::move(config)); !st)
      co_return fail("Failed to configure OAuth client: " + st.error());
    auto url = manager->authorization_url(scopes, &out.state);
    if (!url) co_return fail("Failed to build OAuth authorization URL: " + url.error());
    out.authorization_url = std::move(*url);
    co_return out;
  }

  const std::string kA = "Failed to prepare OAuth authorization: ";
  std::string metadata_url = client_metadata_url ? *client_metadata_url : std::string(kDefaultClientMetadataUrl);
  auto cimd = doc.find("client_id_metadata_document_supported");
  // Here the URL itself serves as the client id and the authorization server reads the client's
  // details from it, so nothing is registered and no secret exists.
  if (cimd != doc.end() && cimd->is_boolean() && cimd->get<bool>()) {
    auto u = boost::urls::parse_absolute_uri(metadata_url);
    if (!u || u->scheme() != "https" || u->host().empty() || u->encoded_path().empty() || u->encoded_path() == "/")
      co_return fail(ErrorKind::Other,
                     kA +
                         "Registration failed: client_metadata_url must be a valid HTTPS URL with a non-root "
                         "pathname, got: " +
                         metadata_url);
    if (auto st = manager->configure_client({metadata_url, std::nullopt, scopes, redirect_uri}); !st)
      co_return fail(kA + st.error());
    auto url = manager->authorization_url(scopes, &out.state);
    if (!url) co_return fail(kA + url.error());
    out.authorization_url = std::move(*url);
    co_return out;
  }

  const std::string kRD = "Registration failed: Dynamic registration failed: ";
  if (!registration)
    co_return fail(ErrorKind::Other, kA + kRD + "Registration failed: Dynamic client registration not supported");
  nlohmann::ordered_json req;
  req["client_name"] = kClientName;
  req["redirect_uris"] = {redirect_uri};
  req["grant_types"] = {"authorization_code", "refresh_token"};
  // Asks for a public client, but the server may answer with another method, which is why the
  // response is examined below.
  req["token_endpoint_auth_method"] = "none";
  req["response_types"] = {"code"};
  if (!scopes.empty()) req["scope"] = join_scopes(scopes);
  http::Request r;
  r.method = "POST";
  r.url = *registration;
  r.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestLimit);
  r.headers.emplace_back("Content-Type", "application/json");
  r.headers.emplace_back("Accept", "application/json");
  r.body = req.dump();
  auto resp = co_await http::fetch(std::move(r), CancellationToken());
  if (!resp)
    co_return fail(ErrorKind::Other, kA + kRD + "Registration failed: HTTP request error: " + resp.error().text);
  if (resp->status < 200 || resp->status >= 300)
    co_return fail(ErrorKind::Other,
                   kA + kRD + fmt::format("Registration failed: HTTP {}: {}", resp->status, sanitize_utf8(resp->body)));
  nlohmann::json reg = read_document(resp->body);
  if (!reg.is_object() || !reg.contains("client_id") || !reg["client_id"].is_string())
    co_return fail(ErrorKind::Other,
                   kA + kRD + "Registration failed: analyze response error: no client_id in the registration response");
  OAuthClientConfig config{reg["client_id"].get<std::string>(), std::nullopt, scopes, redirect_uri};
  // The client is what the registration answered (RFC 7591 §3.2.1), which may differ from
  // what was asked: a public client ("none") sends its id alone, even beside an issued
  // secret; a confidential one keeps its secret and method for the token requests of later
  // connects. A method this client cannot use is refused here, before any sign-in.
  std::optional<std::string> method;
  if (auto m = reg.find("token_endpoint_auth_method"); m != reg.end() && m->is_string()) method = m->get<std::string>();
  if (method && *method != "none" && *method != "client_secret_basic" && *method != "client_secret_post")
    co_return fail(ErrorKind::Other,
                   kA + kRD +
                       fmt::format("Registration failed: the authorization server registered the app for the token "
                                   "endpoint authentication method `{}`, which it does not support",
                                   sanitize_utf8(*method)));
  config.token_endpoint_auth_method = method;
  // An empty `method` also differs from "none", so a secret that came without a named method is
  // kept, and token_request then picks the method from the metadata.
  if (method != "none" && reg.contains("client_secret") && reg["client_secret"].is_string() &&
      !reg["client_secret"].get<std::string>().empty()) {
    config.client_secret = reg["client_secret"].get<std::string>();
    // Handed to the caller along with the registration: the manager's save writes only the tokens
    // and the client id, while later connections look for both of these in the store.
    out.issued_client_secret = config.client_secret;
    out.registration.token_endpoint_auth_method = method;
    if (auto e = reg.find("client_secret_expires_at"); e != reg.end() && e->is_number())
      out.registration.client_secret_expires_at = static_cast<std::int64_t>(std::clamp(e->get<double>(), 0.0, 9e18));
  }
  if (auto st = manager->configure_client(std::move(config)); !st) co_return fail(kA + kRD + st.error());
  auto url = manager->authorization_url(scopes, &out.state);
  if (!url) co_return fail(kA + kRD + url.error());
  out.authorization_url = std::move(*url);
  co_return out;
}

// Run before exchange_code, this keeps a code that came from another authorization server from
// being redeemed. An absent issuer passes only when the server did not announce that it sends one.
Status check_callback_issuer(const PreparedMcpOAuthAuthorization& authorization,
                             const std::optional<std::string>& iss) {
  if (!iss && authorization.iss_parameter_supported)
    return fail(ErrorKind::Other,
                "OAuth callback did not include the issuer (iss) that the authorization server announces it sends");
  // An exact text comparison, unlike issuer_matches: a trailing slash or an explicit default port
  // makes a difference here. An issuer that was sent is compared even when the server never
  // announced it.
  if (iss && authorization.authorization_server_issuer != *iss)
    return fail(ErrorKind::Other, "OAuth callback issuer did not match authorization server issuer");
  return {};
}

}  // namespace vexa::mcp
