/*
 * Checks the web fetch tool in layers: first its pure helpers (address and host name rules, URL
 * parsing, redirect resolution, limits, HTML to Markdown), then whole calls against a scripted
 * local HTTP server. The helper tests are mostly tables of inputs and expected outputs. For whole
 * calls the fixture starts a server for the test, the test scripts routes on it, runs web_fetch to
 * completion on a runtime, and then reads back which requests arrived. That request log is what
 * shows that a refusal or a redirect limit took effect before another request went out.
 */
#include "assistant/tools/web/web_fetch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/model_server.hpp"
#include "support/run_sync.hpp"
#include "util/http.hpp"
#include "util/runtime.hpp"

namespace vexa::assistant::tools {
namespace web_fetch_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using vexa::testing::ModelServer;
using vexa::testing::run_sync;

// ---------------------------------------------------------------- address and name rules

TEST(WebFetchAddress, RefusesNonPublicAddressesByTheRules) {
  // Pairs one address literal with whether fetching it must be refused. The literal goes through
  // parse_ip_address first, so an entry that does not parse stops the test.
  struct Case {
    std::string address;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0", true},
      {"0.1.2.3", false},
      {"10.0.0.1", true},
      {"10.255.255.255", true},
      {"11.0.0.1", false},
      {"100.63.255.255", false},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.128.0.0", false},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"169.254.10.10", true},
      {"169.253.0.1", false},
      {"172.15.255.255", false},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.0", false},
      {"192.0.0.8", true},
      {"192.0.1.1", false},
      {"192.0.2.55", true},
      {"192.168.1.1", true},
      {"192.169.0.1", false},
      {"198.17.255.255", false},
      {"198.18.0.1", true},
      {"198.19.255.255", true},
      {"198.20.0.0", false},
      {"198.51.100.7", true},
      {"203.0.113.9", true},
      {"203.0.114.1", false},
      {"223.255.255.255", false},
      {"224.0.0.1", true},
      {"239.255.255.255", true},
      {"240.0.0.1", true},
      {"255.255.255.255", true},
      {"8.8.8.8", false},
      {"93.184.216.34", false},
      // IPv6
      {"::", true},
      {"::1", true},
      {"::2", false},
      {"::ffff:10.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"::ffff:127.0.0.1", true},
      {"64:ff9b::a00:1", true},
      {"64:ff9b::808:808", false},
      {"64:ff9b:1::1", true},
      {"64:ff9b:1:ffff::8.8.8.8", true},
      {"64:ff9b:2::a00:1", false},
      {"64:ff9b:0:0:1::a00:1", false},
      {"::7f00:1", false},
      {"::10.0.0.1", false},
      {"ff02::1", true},
      {"fc00::1", true},
      {"fdff:ffff::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", true},
      {"feff::1", true},
      {"fe7f::1", false},
      {"2001:db8::1", true},
      {"2001:db9::1", false},
      {"2002:0a00:0001::1", true},
      {"2003::1", false},
      {"2606:4700::1111", false},
  };
  for (const auto& c : cases) {
    auto address = parse_ip_address(c.address);
    ASSERT_TRUE(address) << c.address;
    auto verdict = is_private_address(*address);
    // The verdict is a result without an error for a public address, so a false verdict means
    // refused. Despite its name, is_private_address converts to true when the address may be
    // fetched.
    EXPECT_EQ(!verdict, c.refused) << c.address;
    if (!verdict) {
      EXPECT_EQ(verdict.error().text, "Fetching private/local URLs is not allowed") << c.address;
    }
  }
}

// A suffix needs a label in front of it and has to start at a dot: "printer.local" is local, while
// "local" and "mylocal" are not. Only the end of the name decides, so "localhost.example.com" is
// an ordinary host.
TEST(WebFetchAddress, LocalNamesAreTheLocalhostFamilyAndThreeSuffixes) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"localhost", true},    {"api.localhost", true}, {"printer.local", true},          {"db.corp.internal", true},
      {"local", false},       {"internal", false},     {"localhost.example.com", false}, {"notlocalhost", false},
      {"example.com", false}, {"mylocal", false},      {"x.internals", false},
  };
  for (const auto& [host, local] : cases) EXPECT_EQ(is_local_hostname(host), local) << host;
}

// ---------------------------------------------------------------- URLs and redirect targets

TEST(WebFetchUrl, ParsesAbsoluteHttpUrlsOnly) {
  // Parsing also normalises. Scheme and host come out in lower case and an empty path becomes "/",
  // while the brackets and port of an IPv6 host are kept. Later comparisons with buffer() rely on
  // this form.
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"https://Example.COM/a?b=c", "https://example.com/a?b=c"},
      {"HTTP://example.com", "http://example.com/"},
      {"http://[::1]:8080/x", "http://[::1]:8080/x"},
  };
  for (const auto& [in, out] : accepted) {
    auto url = parse_fetch_url(in);
    ASSERT_TRUE(url) << in << ": " << url.error();
    EXPECT_EQ(url->buffer(), out);
  }
  // Two messages divide the failures. Input that parses as a URL but has another scheme gets the
  // scheme message; input that is no absolute URL at all gets the other one. A port of 99999
  // belongs to the second group, since ports end at 65535.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"ftp://example.com/file", "URL must start with http:// or https://"},
      {"file:///etc/passwd", "URL must start with http:// or https://"},
      {"example.com/page", "URL must be an absolute http:// or https:// URL"},
      {"/relative/path", "URL must be an absolute http:// or https:// URL"},
      {"http://exa mple.com/", "URL must be an absolute http:// or https:// URL"},
      {"http://example.com:99999/", "URL must be an absolute http:// or https:// URL"},
      {"", "URL must be an absolute http:// or https:// URL"},
  };
  for (const auto& [in, text] : refused) {
    auto url = parse_fetch_url(in);
    ASSERT_FALSE(url) << in;
    EXPECT_EQ(url.error().text, text) << in;
  }
}

TEST(WebFetchUrl, RedirectTargetsAreResolvedAndChecked) {
  struct Case {
    std::string current;
    // Empty stands for a response that carried no Location header, which is a failure of its own
    // and differs from a Location that cannot be used.
    std::optional<std::string> location;
    // Tells whether the fetch began on https. It has to be passed separately because the current
    // URL cannot show it: from an https page, a step to http is accepted with false and refused
    // with true.
    bool https_origin;
    std::string expected;  // the next URL, or the failure text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"http://a.example/dir/page", "other?x=1", false, "http://a.example/dir/other?x=1", true},
      {"http://a.example/dir/page", "/root", false, "http://a.example/root", true},
      {"http://a.example/dir/page", "//b.example/p", false, "http://b.example/p", true},
      {"http://a.example/", "https://b.example/", false, "https://b.example/", true},
      // Only the first URL's scheme counts: http → https → http is followed.
      {"https://b.example/", "http://c.example/", false, "http://c.example/", true},
      {"https://a.example/", "http://a.example/", true,
       "Refusing to follow an https->http redirect (transport downgrade)", false},
      {"https://a.example/", "https://b.example/", true, "https://b.example/", true},
      {"http://a.example/", "ftp://a.example/f", false, "URL must start with http:// or https://", false},
      {"http://a.example/", std::nullopt, false, "Fetch returned HTTP 302 without a Location header", false},
      {"http://a.example/", "/caf\xC3\xA9", false, "Redirect location is not valid UTF-8", false},
      {"http://a.example/", "/a\x01", false, "Redirect location is not valid UTF-8", false},
  };
  for (const auto& c : cases) {
    auto current = parse_fetch_url(c.current);
    ASSERT_TRUE(current);
    // The status is passed along for the error text alone as far as these cases show: 302
    // reappears in the message about the absent Location header.
    auto next = redirect_target(*current, c.location, 302, c.https_origin);
    ASSERT_EQ(bool(next), c.ok) << c.current << " -> " << c.location.value_or("(none)");
    EXPECT_EQ(next ? std::string(next->buffer()) : next.error().text, c.expected);
  }
  auto current = parse_fetch_url("http://a.example/");
  // The bracket of the IPv6 host is never closed, so the target cannot be parsed even as an
  // absolute URL. Just the prefix of the message is compared, which leaves the wording of the
  // parser's own reason open.
  auto bad = redirect_target(*current, std::string("http://[zz"), 301, false);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text, StartsWith("Invalid redirect location: "));
}

TEST(WebFetchLimits, DefaultsAndCaps) {
  // The body budget is four bytes for each allowed character, the longest a UTF-8 character can
  // be: 20000 gives 80000, and 10 gives 40. It is derived after the cap, so a request for 1000000
  // characters is first lowered to 100000 and then yields 400000. An explicit 0 is kept and not
  // replaced by the default.
  auto l = effective_limits({"u", std::nullopt, std::nullopt});
  EXPECT_EQ(l.max_content_chars, 20000u);
  EXPECT_EQ(l.timeout_ms, 15000u);
  EXPECT_EQ(l.body_budget, 80000u);
  l = effective_limits({"u", 1'000'000, 60'000});
  EXPECT_EQ(l.max_content_chars, 100000u);
  EXPECT_EQ(l.timeout_ms, 30000u);
  EXPECT_EQ(l.body_budget, 400000u);
  l = effective_limits({"u", 0, 0});
  EXPECT_EQ(l.max_content_chars, 0u);
  EXPECT_EQ(l.body_budget, 0u);
  l = effective_limits({"u", 10, 100});
  EXPECT_EQ(l.body_budget, 40u);
  EXPECT_EQ(l.timeout_ms, 100u);
}

// ---------------------------------------------------------------- HTML → Markdown

TEST(WebFetchMarkdown, ConvertsCommonMarkup) {
  // Each pair covers several rules at once. Runs of white space collapse outside <pre>, a <strong>
  // holding just a space leaves no markers, and a link target with a space is put in angle
  // brackets. Nested list items are indented by two spaces, a paragraph in a table cell is
  // flattened into the cell, and <br> becomes two spaces and a newline.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<html><head><title>T</title><style>p{}</style></head><body><h1>Title</h1><p>One   two\nthree</p>"
       "<script>var x = 1;</script><p>Next</p></body></html>",
       "# Title\n\nOne two three\n\nNext"},
      {"<h3> Sub </h3><p>a <b>bold</b>, <em>it</em>, <code>x()</code> and <strong> </strong>end</p>",
       "### Sub\n\na **bold**, *it*, `x()` and end"},
      {"<p>See <a href=\"https://e.example/a\">the docs</a> or <a href=\"/x y\">here</a>.</p>"
       "<img src=\"/i.png\" alt=\"pic\">",
       "See [the docs](https://e.example/a) or [here](</x y>).\n\n![pic](/i.png)"},
      {"<ul><li>one</li><li>two<ul><li>inner</li></ul></li></ul><ol><li>first</li><li>second</li></ol>",
       "- one\n- two\n  - inner\n\n1. first\n2. second"},
      {"<blockquote><p>quoted</p><p>more</p></blockquote><hr><pre><code>line 1\n  line 2</code></pre>",
       "> quoted\n>\n> more\n\n---\n\n```\nline 1\n  line 2\n```"},
      {"<table><tr><th>A</th><th>B</th></tr><tr><td>1</td><td><p>2</p></td></tr></table>",
       "| A | B |\n| --- | --- |\n| 1 | 2 |"},
      {"<p>line<br>break</p>", "line  \nbreak"},
      {"plain &amp; simple &lt;tag&gt;", "plain & simple <tag>"},
      {"", ""},
  };
  for (const auto& [html, markdown] : cases) EXPECT_EQ(html_to_markdown(html), markdown) << html;
}

TEST(WebFetchMarkdown, SurvivesDeepNestingAndBadBytes) {
  std::string html;
  // Builds 200000 open elements in about 1.1 MB of markup with no end tags, so a conversion that
  // recursed once per level would run out of stack.
  for (int i = 0; i < 100000; ++i) html += "<div><span>";
  html += "deep";
  std::string out = html_to_markdown(html);  // must neither overflow the stack nor crash
  EXPECT_LT(out.size(), html.size());
  // The byte FF cannot occur in UTF-8. It is replaced by U+FFFD, written here as its three bytes
  // EF BF BD, and the text around it survives.
  EXPECT_EQ(html_to_markdown("<p>bad \xFF byte</p>"), "bad \xEF\xBF\xBD byte");
}

// Out-of-range numeric references stand for U+FFFD; the parser alone wraps them into stray bytes.
TEST(WebFetchMarkdown, OutOfRangeNumericReferencesBecomeTheReplacementCharacter) {
  // The last code point is 10FFFF, so that reference is kept and 110000 is replaced. 0x100000041
  // shows the wrapping: reduced to 32 bits it would be 0x41, the letter A. Leading zeros do not
  // make a reference too large, so &#x0000000041; is still A. A decimal reference ends at the
  // first non-digit, which is why "A" and "FFFF;" stay as text. Some expected strings are split
  // because a hex escape would otherwise swallow a following A or F.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a &#x0F6d8888888888888888; b", "a \xEF\xBF\xBD b"},
      {"&#x80000000;|&#xFFFFFFFF;|&#x100000041;", "\xEF\xBF\xBD|\xEF\xBF\xBD|\xEF\xBF\xBD"},
      {"&#99999999999999999999;", "\xEF\xBF\xBD"},
      {"&#99999999999A|&#9990000000010FFFF;",
       "\xEF\xBF\xBD"
       "A|\xEF\xBF\xBD"
       "FFFF;"},
      {"<img src=\"/i.png\" alt=\"&#x110000;\">", "![\xEF\xBF\xBD](/i.png)"},
      {"&#x10FFFF;&#x0000000041;&#65;&#",
       "\xF4\x8F\xBF\xBF"
       "AA&#"},
  };
  for (const auto& [html, markdown] : cases) EXPECT_EQ(html_to_markdown(html), markdown) << html;
}

// ---------------------------------------------------------------- the whole call

class WebFetchCall : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so test code can dereference server_
  // without checking it. The optional is needed because a server is obtained from start(), which
  // can fail.
  void SetUp() override {
    auto s = ModelServer::start();
    ASSERT_TRUE(s) << s.error();
    server_.emplace(std::move(*s));
  }

  // Takes one entry or an array of them. In nlohmann's brace syntax a list made up of pairs that
  // begin with a string becomes an object, which is how a single entry is written. A failed ASSERT
  // leaves just this helper, and the test itself goes on.
  void script(const nlohmann::json& entries) { ASSERT_TRUE(server_->script(entries)); }

  // Returns a value, so it cannot use ASSERT, which needs a void function. On failure it records
  // the error and hands back an empty array, and the size checks in the tests then fail without
  // touching a missing value.
  nlohmann::json requests() {
    auto r = server_->requests();
    EXPECT_TRUE(r) << r.error();
    return r ? *r : nlohmann::json::array();
  }

  Result<nlohmann::json> fetch(std::string url, std::optional<std::uint64_t> max_chars = std::nullopt,
                               std::optional<std::uint64_t> timeout_ms = std::nullopt) {
    return run_sync(runtime_, web_fetch({std::move(url), max_chars, timeout_ms}, {.allow_loopback = true}));
  }

  // Declared before the runtime, and members are destroyed in reverse order, so the runtime is
  // gone before the server its calls talk to.
  std::optional<ModelServer> server_;
  rt::Runtime runtime_{2, 2};
};

TEST_F(WebFetchCall, ReadsAPlainPageWithItsHeaders) {
  // The text is 30000 bytes but 15000 characters. It stays whole under the default limit of 20000
  // because the limit counts characters, while contentLength below counts bytes.
  std::string text;
  for (int i = 0; i < 15000; ++i) text += "\xC3\xA9";  // 15000 two-byte characters
  script({{"route", "/page.txt"}, {"body", text}, {"headers", {{"content-type", "text/plain; charset=utf-8"}}}});
  // White space around the URL is trimmed before parsing, and the reported url comes back without
  // it.
  auto r = fetch("  \t" + server_->url("/page.txt") + "\n ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["url"], server_->url("/page.txt"));
  EXPECT_EQ((*r)["contentType"], "text/plain; charset=utf-8");
  EXPECT_EQ((*r)["content"], text);
  EXPECT_EQ((*r)["truncated"], false);
  EXPECT_EQ((*r)["contentLength"], 30000);
  // The answer has exactly the five keys compared above. An added key fails here and has to be a
  // deliberate change to the output.
  EXPECT_EQ(r->size(), 5u);

  auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "GET");
  EXPECT_EQ(seen[0]["headers"]["user-agent"], "VEXA/1.0");
  EXPECT_EQ(seen[0]["headers"]["accept"], "text/html, text/plain, application/xhtml+xml");
}

TEST_F(WebFetchCall, ConvertsByTheContentTypeSubstring) {
  const std::string html = "<html><body><h2>Head</h2><p>Body</p></body></html>";
  struct Case {
    // Empty means the response is sent without the header; the answer then reports an empty string
    // and leaves the body as it came.
    std::optional<std::string> content_type;
    std::string expected_type;
    bool converted;
  };
  // The type is searched for a substring, so parameters after it do not matter, but the search is
  // case-sensitive: "TEXT/HTML" is passed through unconverted.
  const std::vector<Case> cases = {
      {"text/html; charset=utf-8", "text/html; charset=utf-8", true},
      {"application/xhtml+xml", "application/xhtml+xml", true},
      {"TEXT/HTML", "TEXT/HTML", false},
      {"text/plain", "text/plain", false},
      {std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    nlohmann::json entry = {{"route", "/p"}, {"body", html}};
    if (c.content_type) entry["headers"] = {{"content-type", *c.content_type}};
    script(entry);
    auto r = fetch(server_->url("/p"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["contentType"], c.expected_type);
    EXPECT_EQ((*r)["content"], c.converted ? "## Head\n\nBody" : html) << c.expected_type;
  }
}

TEST_F(WebFetchCall, ContentTypeWithOtherBytesIsBlank) {
  // The é is sent as two non-ASCII bytes. Such a header value is treated as blank as a whole, and
  // since the blank type no longer contains "text/html", the markup is returned unconverted.
  script({{"route", "/p"}, {"body", "<p>x</p>"}, {"headers", {{"content-type", "text/html; name=\u00e9"}}}});
  auto r = fetch(server_->url("/p"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["contentType"], "");
  EXPECT_EQ((*r)["content"], "<p>x</p>");
}

TEST_F(WebFetchCall, CutsTheBodyAtItsBudgetAndTheTextAtItsLimit) {
  struct Case {
    std::string body;
    std::optional<std::uint64_t> max_chars;
    std::string content;
    bool truncated;
  };
  const std::string big(500000, 'a');
  // Two cuts can apply. With a limit of 100000, the 500000-byte body is first cut at 400000 bytes
  // and the text then at 100000 characters. "123456" with limit 5 fits its 20-byte budget and
  // loses a character in the second cut. With limit 0, "some text" counts as truncated, but an
  // empty body does not, since nothing was lost.
  const std::vector<Case> cases = {
      {"some text", 0, "", true},
      {"", 0, "", false},
      {big, 100000, std::string(100000, 'a'), true},
      {big, std::nullopt, std::string(20000, 'a'), true},
      {"12345", 5, "12345", false},
      {"123456", 5, "12345", true},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9", true},
  };
  for (const auto& c : cases) {
    script({{"route", "/t"}, {"body", c.body}, {"headers", {{"content-type", "text/plain"}}}});
    auto r = fetch(server_->url("/t"), c.max_chars);
    ASSERT_TRUE(r) << r.error();
    // The body size labels the case, so that a failure does not print half a megabyte as its
    // label.
    EXPECT_EQ((*r)["content"], c.content) << c.body.size();
    EXPECT_EQ((*r)["truncated"], c.truncated) << c.body.size();
    // The length is that of the returned content in bytes, not of the body received: the three é
    // cut to two give 4.
    EXPECT_EQ((*r)["contentLength"], c.content.size());
  }
}

TEST_F(WebFetchCall, ACharacterSplitAtTheBudgetBecomesAReplacement) {
  // Budget 40 bytes: "<p>" and nine 4-byte characters fill 39, the tenth is cut after one byte.
  std::string html = "<p>";
  for (int i = 0; i < 20; ++i) html += "\xF0\x9F\x98\x80";
  script({{"route", "/u"}, {"body", html}, {"headers", {{"content-type", "text/html"}}}});
  auto r = fetch(server_->url("/u"), 10);
  ASSERT_TRUE(r) << r.error();
  std::string expected;
  for (int i = 0; i < 9; ++i) expected += "\xF0\x9F\x98\x80";
  expected += "\xEF\xBF\xBD";
  EXPECT_EQ((*r)["content"], expected);
  // Nine whole characters and the replacement make ten, which is exactly the limit. The flag
  // therefore comes from the cut in the body, not from one in the text.
  EXPECT_EQ((*r)["truncated"], true);
}

TEST_F(WebFetchCall, FollowsFiveRedirectsAndRefusesTheSixth) {
  std::vector<nlohmann::json> chain;
  // Routes /r0 to /r4 redirect to their successor, with 307 at even and 301 at odd positions, so
  // both kinds count towards the same limit.
  for (int i = 0; i < 5; ++i)
    chain.push_back({{"route", fmt::format("/r{}", i)},
                     {"status", i % 2 ? 301 : 307},
                     {"headers", {{"location", fmt::format("/r{}", i + 1)}}}});
  chain.push_back({{"route", "/r5"}, {"body", "landed"}, {"headers", {{"content-type", "text/plain"}}}});
  script(chain);
  auto r = fetch(server_->url("/r0"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["content"], "landed");
  // The answer names the URL that was finally read, not the one asked for.
  EXPECT_EQ((*r)["url"], server_->url("/r5"));
  auto seen = requests();
  ASSERT_EQ(seen.size(), 6u);
  for (const auto& request : seen) EXPECT_EQ(request["method"], "GET");

  // Clears the request log, so that the count at the end covers the second run alone.
  ASSERT_TRUE(server_->reset());
  // Turns the landing page into a sixth redirect. /r6 would answer if asked, so six logged
  // requests, /r0 to /r5, show that the limit stops the call before the target is requested.
  chain.back() = {{"route", "/r5"}, {"status", 308}, {"headers", {{"location", "/r6"}}}};
  chain.push_back({{"route", "/r6"}, {"body", "never"}});
  script(chain);
  r = fetch(server_->url("/r0"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Fetch exceeded redirect limit");
  EXPECT_EQ(requests().size(), 6u);
}

TEST_F(WebFetchCall, EveryRedirectHopIsCheckedAgain) {
  // The fixture allows loopback, yet the name "LocalHost." is still refused, in any letter case
  // and with the trailing dot, and so are private addresses. The IPv4-mapped form is judged by the
  // address inside it. Port 0 parses as a URL and is turned down by a later check with its own
  // message.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://10.0.0.1/admin", "Fetching private/local URLs is not allowed"},
      {"http://[::ffff:192.168.0.1]/", "Fetching private/local URLs is not allowed"},
      {"http://metadata.internal/", "Fetching private/local URLs is not allowed"},
      {"http://LocalHost./x", "Fetching private/local URLs is not allowed"},
      {"ftp://example.com/", "URL must start with http:// or https://"},
      {"http://example.com:0/", "URL must include a valid port"},
  };
  for (const auto& [location, text] : cases) {
    ASSERT_TRUE(server_->reset());
    script({{"route", "/start"}, {"status", 302}, {"headers", {{"location", location}}}});
    auto r = fetch(server_->url("/start"));
    ASSERT_FALSE(r) << location;
    EXPECT_EQ(r.error().text, text) << location;
    EXPECT_EQ(requests().size(), 1u) << location;
  }
}

TEST_F(WebFetchCall, StatusFailures) {
  // Not every 3xx is a redirect: 304 and 300 are reported like 404. Only 302 is treated as one in
  // this list, and without a Location it gets the longer message.
  const std::vector<std::pair<int, std::string>> cases = {
      {304, "Fetch returned HTTP 304"},
      {300, "Fetch returned HTTP 300"},
      {404, "Fetch returned HTTP 404"},
      {500, "Fetch returned HTTP 500"},
      {302, "Fetch returned HTTP 302 without a Location header"},
  };
  for (const auto& [status, text] : cases) {
    script({{"route", "/s"}, {"status", status}, {"body", "x"}});
    auto r = fetch(server_->url("/s"));
    ASSERT_FALSE(r) << status;
    EXPECT_EQ(r.error().text, text);
  }
}

TEST_F(WebFetchCall, TransportAndBodyFailures) {
  // The server waits 5000 ms and the call allows 200, so the time limit ends it before any
  // response arrives.
  script({{"route", "/slow"}, {"delay_ms", 5000}, {"body", "late"}});
  auto r = fetch(server_->url("/slow"), std::nullopt, 200);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, StartsWith("Fetch failed: "));

  // The connection drops after the first of two chunks. The headers have arrived by then, so the
  // failure is reported as one of reading the body, and the part already received is not returned.
  script({{"route", "/cut"}, {"chunks", {"first part", "second part"}}, {"disconnect_after", 1}});
  r = fetch(server_->url("/cut"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, StartsWith("Failed to read response body: "));
}

TEST_F(WebFetchCall, TheToolEntryRefusesLoopbackAndLocalTargetsBeforeAnyRequest) {
  // Covers loopback, private and special addresses, local names, and IPv6 forms with an IPv4
  // address inside. In the numeric spellings, 2130706433 is 127 × 2^24 + 1, and 0x7f.1 has 0x7f =
  // 127 as its first byte and 1 as the rest.
  const std::vector<std::string> urls = {
      server_->url("/x"),
      fmt::format("http://localhost:{}/x", server_->port()),
      fmt::format("http://LOCALHOST.:{}/x", server_->port()),
      "http://a.localhost/",
      "http://printer.local/",
      "http://db.internal/",
      "http://0.0.0.0/",
      "http://100.64.0.1/",
      "http://192.0.0.8/",
      "http://[::1]/",
      "http://[::ffff:10.0.0.1]/",
      "http://[64:ff9b::a00:1]/",
      // Other spellings of 127.0.0.1, read as numbers by the resolver.
      fmt::format("http://2130706433:{}/x", server_->port()),
      fmt::format("http://0x7f.1:{}/x", server_->port()),
  };
  for (const auto& url : urls) {
    // Goes through the overload that takes JSON arguments, which has no option for loopback, so
    // even the running test server is refused.
    auto r = run_sync(runtime_, web_fetch(nlohmann::json{{"url", url}}));
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().text, "Fetching private/local URLs is not allowed") << url;
  }
  // The log is not reset inside the loop, so one check covers all the URLs that point at this
  // server.
  EXPECT_TRUE(requests().empty());

  auto bad = run_sync(runtime_, web_fetch(nlohmann::json{{"url", "ftp://example.com/"}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "URL must start with http:// or https://");
  // An object without "url" has to come back as an error; its wording is left open.
  auto missing = run_sync(runtime_, web_fetch(nlohmann::json::object()));
  EXPECT_FALSE(missing);
}

TEST_F(WebFetchCall, APinnedHostIsReachedWithoutALookup) {
  script({{"route", "/pinned"}, {"body", "via pin"}});
  http::Request request;
  request.url = fmt::format("http://pinned.test:{}/pinned", server_->port());
  // A pin reads host:port:address and replaces name resolution for that host and port. The .test
  // domain is reserved and does not exist in public DNS, so the request can succeed only through
  // the pin. It calls http::fetch directly, without the address rules of web_fetch.
  request.pins = {fmt::format("pinned.test:{}:127.0.0.1", server_->port())};
  auto r = run_sync(runtime_, http::fetch(request, {}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "via pin");
  auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  // The pin changes where the connection goes, not what is asked for: the Host header still
  // carries the name from the URL.
  EXPECT_THAT(seen[0]["headers"]["host"].get<std::string>(), HasSubstr("pinned.test"));
}

}  // namespace
}  // namespace web_fetch_test
}  // namespace vexa::assistant::tools
