/*
 * Checks the rules the bridge applies without needing a running server: which embedded file
 * answers a path, how tokens are made and read from headers, how frames are spelled, and where a
 * navigation may go. The functions are called directly with small inputs, mostly as tables of
 * cases. The asset tests share one set of embedded files, and the navigation test passes in its
 * own filter, which also records the URLs it was asked about.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/bridge/assets.hpp"
#include "platform/bridge/wire.hpp"
#include "platform/navigation_policy.hpp"

namespace vexa::platform {
namespace bridge_rules_test {
namespace {

// Starts with the PNG signature, so the file without an extension can be recognised by its
// content.
const unsigned char k_png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0};
// The array also holds the terminating zero; the entries below give a size of 1 to leave it out.
const unsigned char k_text[] = "x";

// Names as the embedding step writes them: relative, no leading slash.
const EmbeddedFile k_files[] = {
    {"index.html", k_text, 1},
    {"favicon.ico", k_text, 1},
    {"icon.png", k_png, sizeof k_png},
    {"provider-catalog/ollama.svg", k_text, 1},
    {"provider-catalog/ollama-dark.svg", k_text, 1},
    {"provider-catalog/vllm.svg", k_text, 1},
    {"docs.html", k_text, 1},
    {"guide/index.html", k_text, 1},
    {"assets/app.js", k_text, 1},
    {"assets/logo", k_png, sizeof k_png},
};

TEST(AssetTable, FollowsThePageLookupOrder) {
  AssetTable table(k_files);
  struct Case {
    std::string_view path, file, type;
  };
  // The path is percent-decoded before the lookup: %2D becomes a hyphen. An exact file wins, then
  // "/docs" finds docs.html and "/guide/" finds guide/index.html. What is left gets index.html, so
  // that in-app routes such as "/fleet" load the page. This holds for a missing image too:
  // vllm-dark.svg is answered with the HTML page, not with an error.
  const Case cases[] = {
      {"", "index.html", "text/html; charset=utf-8"},
      {"/", "index.html", "text/html; charset=utf-8"},
      {"/fleet", "index.html", "text/html; charset=utf-8"},
      {"/workspace/abc/", "index.html", "text/html; charset=utf-8"},
      {"/provider-catalog/ollama-dark.svg", "provider-catalog/ollama-dark.svg", "image/svg+xml"},
      {"/provider-catalog/vllm-dark.svg", "index.html", "text/html; charset=utf-8"},
      {"/provider%2Dcatalog/vllm.svg", "provider-catalog/vllm.svg", "image/svg+xml"},
      {"/docs", "docs.html", "text/html; charset=utf-8"},
      {"/guide/", "guide/index.html", "text/html; charset=utf-8"},
      {"/favicon.ico", "favicon.ico", "image/x-icon"},
      {"/icon.png", "icon.png", "image/png"},
      {"/assets/app.js", "assets/app.js", "text/javascript; charset=utf-8"},
      {"/assets/logo", "assets/logo", "image/png"},  // no extension: known by its bytes
  };
  for (const auto& c : cases) {
    auto hit = table.find(c.path);
    // Stops the test at a miss, since the checks below dereference the hit.
    ASSERT_TRUE(hit) << c.path;
    EXPECT_EQ(hit->file->name, c.file) << c.path;
    EXPECT_EQ(hit->content_type, c.type) << c.path;
  }
}

TEST(AssetTable, WithoutAPageNothingIsServed) {
  // The fallback needs index.html in the table. Without it an exact name is still found, but "/"
  // gives no result.
  const EmbeddedFile only_js[] = {{"app.js", k_text, 1}};
  AssetTable table(only_js);
  EXPECT_TRUE(table.find("/app.js"));
  EXPECT_FALSE(table.find("/"));
}

TEST(PercentDecode, KeepsInvalidEscapes) {
  // %3A becomes a colon and %7C a vertical bar, the characters in a command name that a URL path
  // may carry escaped.
  EXPECT_EQ(percent_decode("plugin%3Aopener%7Copen_url"), "plugin:opener|open_url");
  // An escape needs two hex digits. A percent sign at the end, one before "zz" and one with a
  // single digit are kept as they stand, not dropped or treated as an error.
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
}

TEST(BridgeWire, TokensAreFreshAndCompareExactly) {
  auto a = new_bridge_token(), b = new_bridge_token();
  // Making a token can fail, so both results are checked before they are dereferenced.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(token_matches(*a, *a));
  // A prefix of 63 out of 64 characters must not match: the length counts as well as the content.
  EXPECT_FALSE(token_matches(a->substr(0, 63), *a));
  EXPECT_FALSE(token_matches(*b, *a));
  EXPECT_FALSE(token_matches("", ""));
}

TEST(BridgeWire, FindsCredentialsInHeaders) {
  // The token travels as one entry of a comma-separated list, in either order and with or without
  // a space after the comma. An entry has to begin with "vexa-token.", which is why
  // "xvexa-token.abc" gives nothing.
  EXPECT_EQ(protocol_token("vexa-bridge, vexa-token.abc"), "abc");
  EXPECT_EQ(protocol_token("vexa-token.abc,vexa-bridge"), "abc");
  EXPECT_EQ(protocol_token("vexa-bridge"), std::nullopt);
  EXPECT_EQ(protocol_token("xvexa-token.abc"), std::nullopt);
  EXPECT_EQ(bearer_token("Bearer abc"), "abc");
  // The scheme name is matched without regard to case, and spaces around the token are dropped.
  EXPECT_EQ(bearer_token("bearer  abc "), "abc");
  EXPECT_EQ(bearer_token("Basic abc"), std::nullopt);
}

TEST(BridgeWire, FramesEscapeNamesAndKeepPayloads) {
  // The payload is already JSON and is inserted as it is; quoting it would turn the object into a
  // string. Event and channel names are plain text, so a quote in them is escaped.
  EXPECT_EQ(event_frame("assistant://event", R"({"a":1})"),
            R"({"kind":"event","event":"assistant://event","payload":{"a":1}})");
  EXPECT_EQ(event_frame("q\"x", ""), R"({"kind":"event","event":"q\"x","payload":null})");
  // Head, message and tail must join into one valid object. The message between them is JSON text
  // that brings its own quotes.
  EXPECT_EQ(channel_frame_head("c\"1", 7) + "\"out\"" + std::string(k_channel_frame_tail),
            R"({"kind":"channel","channel":"c\"1","index":7,"message":"out"})");
  EXPECT_EQ(channel_end_frame("c-1"), R"({"kind":"channel_end","channel":"c-1"})");
}

TEST(NavigationPolicy, OnlyTheBridgeStaysAndLinksTheUserChoseLeave) {
  // The path and the query, with its token, are cut off, leaving scheme, host and port to compare
  // against.
  const std::string origin = origin_of("http://127.0.0.1:4100/?token=t");
  ASSERT_EQ(origin, "http://127.0.0.1:4100");
  std::set<std::string> allowed_seen;
  // Records each URL before deciding, so the test can tell afterwards whether the filter was
  // consulted at all.
  ExternalUrlFilter allow = [&](std::string_view url) {
    allowed_seen.insert(std::string(url));
    return !url.starts_with("https://blocked.example");
  };
  using V = NavigationVerdict;
  struct Case {
    std::string_view url;
    bool new_window;
    bool user_gesture;
    V verdict;
  };
  // Host and port must match exactly: localhost and port 4101 count as outside, while an
  // upper-case scheme still matches. The bridge's own pages stay in this window but are refused a
  // new one. Outside web and mailto links open externally if the user acted and the filter agrees.
  // A blob URL is judged by the origin inside it, and about:blank and about:srcdoc stay where
  // about:config is refused.
  const Case cases[] = {
      {"http://127.0.0.1:4100/fleet", false, true, V::stay},
      {"HTTP://127.0.0.1:4100/workspace/1", false, false, V::stay},
      {"http://127.0.0.1:4100/fleet", true, true, V::refuse},
      {"http://localhost:4100/", false, true, V::open_external},
      {"http://127.0.0.1:4101/", false, true, V::open_external},
      {"https://example.com/docs", false, true, V::open_external},
      {"https://example.com/docs", true, true, V::open_external},
      {"mailto:someone@example.com", true, true, V::open_external},
      // A script's own navigation (a frame setting its location, a timed window.open) stays in.
      {"https://example.com/collect?d=1", false, false, V::refuse},
      {"https://example.com/collect?d=1", true, false, V::refuse},
      {"mailto:someone@example.com", false, false, V::refuse},
      {"https://blocked.example/x", false, true, V::refuse},
      {"about:blank", false, false, V::stay},
      {"about:srcdoc", false, false, V::stay},
      {"about:config", false, true, V::refuse},
      {"blob:http://127.0.0.1:4100/0b6c", false, false, V::stay},
      {"blob:https://evil.example/0b6c", false, true, V::refuse},
      {"file:///etc/passwd", false, true, V::refuse},
      {"javascript:alert(1)", false, true, V::refuse},
      {"data:text/html,<b>x</b>", false, true, V::refuse},
      {"tel:+100", false, true, V::refuse},
      {"not a url", false, true, V::refuse},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_navigation(c.url, origin, c.new_window, c.user_gesture, allow), c.verdict) << c.url;
  // The scheme is refused before the filter is asked, so even a filter that allows everything
  // couldn't let a file URL out.
  EXPECT_FALSE(allowed_seen.contains("file:///etc/passwd"));
  // With no filter set, a link that would otherwise open externally is refused.
  EXPECT_EQ(classify_navigation("https://example.com/", origin, false, true, nullptr), V::refuse);
}

}  // namespace
}  // namespace bridge_rules_test
}  // namespace vexa::platform
