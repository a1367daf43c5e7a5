// MCP server favicons: fetched from the server's own origin against a real HTTP server on
// 127.0.0.1, kept once fetched, and served to the page by a real `vexa --headless`.
#include <gtest/gtest.h>

#include <thread>

#include "mcp/favicon.hpp"
#include "support/model_server.hpp"
#include "support/run_sync.hpp"
#include "support/temp_dir.hpp"
#include "support/vexa_process.hpp"
#include "util/base64.hpp"
#include "util/runtime.hpp"

namespace vexa::mcp {
namespace favicon_test {
namespace {

using nlohmann::json;
using testing::ModelServer;

// A 2 x 2 PNG.
const std::string k_png_base64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAE0lEQVR4nGP4z8DwHwyBNAg0AABJSQl4KKDbdwAAAABJRU5ErkJggg==";

// One scripted reply. The body travels as base64 because raw image bytes can't stand in JSON text.
// The nested braces make "chunks" an array holding one object; with one pair fewer it would be an
// object.
json favicon_entry(std::string content_type, std::string base64, int status = 200, std::string route = "/favicon.ico") {
  return {{"route", route},
          {"status", status},
          {"headers", {{"Content-Type", content_type}}},
          {"chunks", {{{"base64", base64}}}}};
}

// The paths stay in the order the server lists them, which the redirect case relies on. If the log
// can't be read the result is empty, and this fails the comparisons below, which expect at least
// one path.
std::vector<std::string> paths_asked(const ModelServer& server) {
  std::vector<std::string> out;
  if (auto r = server.requests())
    for (const auto& q : *r) out.push_back(q["path"].get<std::string>());
  return out;
}

// The favicon cache lives outside the fixture and is reached through free functions, so it has to
// be cleared around each test, while the server and the runtime are new every time.
class McpFavicon : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ModelServer::start();
    ASSERT_TRUE(s) << s.error();
    server_.emplace(std::move(*s));
    // A new server may get a port that an earlier one had, and an entry kept for that origin would
    // then answer in its place.
    clear_favicon_cache();
  }
  void TearDown() override { clear_favicon_cache(); }
  std::optional<Favicon> favicon_of(const std::string& url) { return testing::run_sync(runtime_, cached_favicon(url)); }

  // Optional because starting the server can fail; it is filled in SetUp.
  std::optional<ModelServer> server_;
  rt::Runtime runtime_{2, 2};
};

TEST_F(McpFavicon, OnlyImagesOfTheServersOwnOriginAreKept) {
  // The length 6 is given because the bytes start with NUL: built from the bare literal, the
  // string would be empty.
  const std::string ico = base64_encode(std::string("\x00\x00\x01\x00\x01\x00", 6) + std::string(40, '\x01'));
  const std::string html = base64_encode("<!doctype html><title>Sign in</title>");
  // An SVG can carry script, so it must be refused although its declared type is an image type.
  const std::string svg = base64_encode("<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>");
  // The 8 signature bytes come on top of the bound, so the body is 8 bytes too long while its
  // start is that of a real PNG. Size is then the only ground for refusing it.
  const std::string huge = base64_encode("\x89PNG\r\n\x1a\n" + std::string(kFaviconMaxBytes, 'x'));
  // The same port under another host name is another origin. Since the same server would log the
  // request, following the redirect would show up as a second path.
  const std::string elsewhere = "http://localhost:" + std::to_string(server_->port()) + "/favicon.ico";
  struct Case {
    const char* name;
    json script;
    std::optional<std::string> type;  // the kept favicon's type; none: nothing kept
    std::vector<std::string> asked;
  };
  // Neither the declared type nor the bytes decide alone: icon bytes sent as
  // application/octet-stream are kept as image/x-icon, while PNG bytes declared as text/html are
  // refused. The 404 case carries a valid PNG, so only its status speaks against it.
  const Case cases[] = {
      {"a PNG", json::array({favicon_entry("image/png", k_png_base64)}), "image/png", {"/favicon.ico"}},
      {"an icon under its vendor type",
       json::array({favicon_entry("image/vnd.microsoft.icon", ico)}),
       "image/x-icon",
       {"/favicon.ico"}},
      {"an icon sent as bytes",
       json::array({favicon_entry("application/octet-stream", ico)}),
       "image/x-icon",
       {"/favicon.ico"}},
      {"a redirect within the origin",
       json::array(
           {{{"route", "/favicon.ico"}, {"status", 302}, {"headers", {{"Location", "/static/icon.png"}}}, {"body", ""}},
            favicon_entry("image/png", k_png_base64, 200, "/static/icon.png")}),
       "image/png",
       {"/favicon.ico", "/static/icon.png"}},
      {"a redirect to another origin",
       json::array(
           {{{"route", "/favicon.ico"}, {"status", 301}, {"headers", {{"Location", elsewhere}}}, {"body", ""}}}),
       std::nullopt,
       {"/favicon.ico"}},
      {"a login page", json::array({favicon_entry("text/html", html)}), std::nullopt, {"/favicon.ico"}},
      {"PNG bytes declared as a page",
       json::array({favicon_entry("text/html", k_png_base64)}),
       std::nullopt,
       {"/favicon.ico"}},
      {"an SVG document", json::array({favicon_entry("image/svg+xml", svg)}), std::nullopt, {"/favicon.ico"}},
      {"a missing icon", json::array({favicon_entry("image/png", k_png_base64, 404)}), std::nullopt, {"/favicon.ico"}},
      {"an icon past the size bound", json::array({favicon_entry("image/png", huge)}), std::nullopt, {"/favicon.ico"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one origin, so without this the PNG of the first case would answer for those
    // after it.
    clear_favicon_cache();
    // The expected paths are those of one case alone, so the server's log has to start anew.
    ASSERT_TRUE(server_->reset());
    ASSERT_TRUE(server_->script(c.script));
    // The path and query of the endpoint must not reach the favicon's address: the server is asked
    // for /favicon.ico, not for something below /mcp/v1.
    auto icon = favicon_of(server_->url("/mcp/v1?session=1"));
    EXPECT_EQ(icon ? std::optional<std::string>(icon->content_type) : std::nullopt, c.type);
    EXPECT_EQ(paths_asked(*server_), c.asked);
  }
}

TEST_F(McpFavicon, EachOriginIsAskedOnceWhateverTheAnswer) {
  ASSERT_TRUE(server_->script(json::array({favicon_entry("text/html", base64_encode("no"))})));
  EXPECT_FALSE(favicon_of(server_->url("/mcp")));
  // Another path on the same origin shares the failure already kept for it.
  EXPECT_FALSE(favicon_of(server_->url("/other/mcp")));
  EXPECT_EQ(paths_asked(*server_).size(), 1u) << "a failure is not asked again at once";

  // Another origin of the same server (another host name) is asked on its own, once.
  const std::string other = "http://localhost:" + std::to_string(server_->port()) + "/mcp";
  ASSERT_TRUE(server_->script(json::array({favicon_entry("image/png", k_png_base64)})));
  auto first = favicon_of(other);
  auto again = favicon_of(other);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(again->bytes, first->bytes);
  // One request for the failed origin and one for the second: the repeated question was answered
  // from the cache.
  EXPECT_EQ(paths_asked(*server_).size(), 2u);
  // Addresses without an HTTP origin yield no favicon instead of an error.
  EXPECT_FALSE(favicon_of("file:///etc/passwd"));
  EXPECT_FALSE(favicon_of("not a url"));
}

TEST(McpFaviconRoute, ThePageGetsTheFaviconOfAConfiguredHttpServerOnly) {
  auto s = ModelServer::start();
  ASSERT_TRUE(s) << s.error();
  // Declared before the process, so the directory is removed only after the process object is
  // gone.
  testing::TempDir dir;
  auto vexa = testing::VexaProcess::start(dir / "home");
  ASSERT_TRUE(vexa) << vexa.error();
  auto& v = **vexa;
  // Creates a server through the app's own command and returns the id the app gave it, which is
  // what the favicon route takes.
  auto create = [&](json transport) {
    auto r = v.call("create_mcp_server",
                    json{{"request", {{"name", "Docs"}, {"enabled", true}, {"transport", transport}}}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["id"].get<std::string>();
  };
  const std::string http_id = create({{"type", "http"}, {"url", s->url("/mcp")}});
  // This server has no URL and so no origin to ask; the test needs only its id.
  const std::string stdio_id = create({{"type", "stdio"}, {"command", "true"}});
  ASSERT_TRUE(s->script(json::array({favicon_entry("image/png", k_png_base64)})));

  const std::string png = *base64_decode(k_png_base64);
  // The second round has to be served from what the first one kept, as the request count below
  // shows. The query string must not become part of the id.
  for (int i = 0; i < 2; ++i) {
    auto r = v.get("/mcp-favicons/" + http_id + "?origin=x");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, png);
  }
  EXPECT_EQ(paths_asked(*s), std::vector<std::string>{"/favicon.ico"}) << "fetched once, without credentials";
  // If the log can't be read this block is skipped, but then the comparison above has already
  // failed on an empty list.
  if (auto asked = s->requests(); asked && !asked->empty()) {
    EXPECT_FALSE((*asked)[0]["headers"].contains("authorization"));
    EXPECT_FALSE((*asked)[0]["headers"].contains("cookie"));
  }

  // Nothing is fetched for other ids: they fall through to the page like any unknown path.
  auto page = v.get("/");
  // The last id decodes to ../../config.json. It must be treated as an unknown id and not as a
  // path to a file.
  for (const std::string& id : {stdio_id, std::string("no-such-server"), std::string("..%2F..%2Fconfig.json")}) {
    auto r = v.get("/mcp-favicons/" + id);
    EXPECT_EQ(r.status, 200) << id;
    EXPECT_EQ(r.body, page.body) << id;
  }
  // The count has not moved since the two favicon requests, so none of these ids caused a fetch.
  EXPECT_EQ(paths_asked(*s).size(), 1u);
}

}  // namespace
}  // namespace favicon_test
}  // namespace vexa::mcp
