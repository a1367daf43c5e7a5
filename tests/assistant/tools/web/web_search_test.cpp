/*
 * Checks the web search tool from its HTML parser up to whole calls. Small builders produce result
 * pages in the markup the parser looks for, and table tests compare the extracted entries, the
 * query encoding, the charset decoding and the result limits. The fixture then serves such pages
 * from a scripted local HTTP server, runs web_search to completion and compares both the JSON
 * answer and the requests the server logged. Redirect rules, failures and cancellation are covered
 * there, since they need a real connection.
 */
#include "assistant/tools/web/web_search.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/model_server.hpp"
#include "support/run_sync.hpp"
#include "util/cancel.hpp"
#include "util/runtime.hpp"

namespace vexa::assistant::tools {
namespace web_search_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using vexa::testing::ModelServer;
using vexa::testing::run_sync;
using namespace std::chrono_literals;

// One result block as the service marks it up.
std::string result_block(std::string_view title, std::string_view href, std::optional<std::string_view> snippet = {}) {
  // The title, href and snippet are inserted without escaping, so callers write &amp; themselves
  // and can pass in broken bytes or inline tags on purpose.
  std::string out = fmt::format(R"(<div class="result results_links web-result"><h2 class="result__title">)"
                                R"(<a rel="nofollow" class="result__a" href="{}">{}</a></h2>)",
                                href, title);
  // Without a snippet the element is left out altogether, which is a different case from an
  // element that holds just white space.
  if (snippet) out += fmt::format(R"(<a class="result__snippet" href="{}">{}</a>)", href, *snippet);
  return out + "</div>\n";
}

std::string page(std::string_view blocks) {
  // The container has class "results", which is not the class word "result", so the wrapper itself
  // does not count as a result.
  return fmt::format(
      "<!DOCTYPE html><html><head><title>q</title></head><body><div class=\"results\">\n{}</div></body></html>",
      blocks);
}

std::string numbered_page(int count) {
  // Numbers start at 1, so the first entry of a page is "Result 1" and a test can tell both the
  // order and the count.
  std::string blocks;
  for (int i = 1; i <= count; ++i)
    blocks += result_block(fmt::format("Result {}", i), fmt::format("https://example.com/{}", i),
                           fmt::format("Snippet {}", i));
  return page(blocks);
}

// Holds the three compared fields. The defaulted equality lets EXPECT_EQ compare whole vectors,
// including order and length.
struct Entry {
  std::string title, url, snippet;
  bool operator==(const Entry&) const = default;
};

// Copies the parser's results into Entry values. The default limit of 10 is enough for the tables;
// tests about limits or deep nesting pass their own.
std::vector<Entry> parse(std::string_view html, std::uint64_t max_results = 10) {
  std::vector<Entry> out;
  for (auto& r : parse_search_results_html(html, max_results)) out.push_back({r.title, r.url, r.snippet});
  return out;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Entry.
// Without it a failed comparison would print the raw bytes of the struct.
void PrintTo(const Entry& e, std::ostream* os) { *os << "{" << e.title << " | " << e.url << " | " << e.snippet << "}"; }

// ---------------------------------------------------------------- extraction

struct ExtractionCase {
  // Printed when the case fails, as the page itself would be hard to recognise.
  std::string name;
  std::string html;
  std::vector<Entry> expected;
};

// The rules build on each other: find elements with the class word "result", take the first link
// and first snippet inside, unwrap a redirect link, then drop entries without a title or a usable
// href. A dropped entry leaves no gap and does not end the parse.
TEST(WebSearchParse, ReadsTitlesUrlsAndSnippetsByTheMarkupRules) {
  // Unwrapping depends on "uddg=" in the href and not on the host, since the cases with a bare /l/
  // path are unwrapped too.
  const std::string redirect = "//duckduckgo.com/l/?uddg=";
  // The value is cut at a literal ampersand before it is decoded, so %26 survives as part of the
  // URL. In "a+b%zz%4%FFc" the plus becomes a space, %zz and the lone %4 are no valid escapes and
  // stay, and %FF decodes to a byte that is not UTF-8 and becomes U+FFFD. An unwrapped value needs
  // no http prefix, as "one" shows. A plain href does, but the prefix is just "http", which is why
  // "httpish-but-kept" passes.
  const std::vector<ExtractionCase> cases = {
      {"plain results in page order",
       page(result_block("First", "https://a.example/1", "One") + result_block("Second", "http://b.example/", "Two")),
       {{"First", "https://a.example/1", "One"}, {"Second", "http://b.example/", "Two"}}},
      {"redirect link is unwrapped and decoded",
       page(result_block("R", redirect + "https%3A%2F%2Fexample.com%2Fa%2Fb&amp;rut=abc123", "s")),
       {{"R", "https://example.com/a/b", "s"}}},
      {"two escapes of one UTF-8 letter decode to that letter",
       page(result_block("Cafe", redirect + "https%3A%2F%2Fexample.com%2Fcaf%C3%A9&amp;rut=1", "s")),
       {{"Cafe", "https://example.com/café", "s"}}},
      {"an encoded ampersand survives the cut at the literal one",
       page(result_block("Q", redirect + "https%3A%2F%2Fexample.com%2F%3Fx%3D1%26y%3D2&amp;rut=9", "s")),
       {{"Q", "https://example.com/?x=1&y=2", "s"}}},
      {"value running to the end of the href",
       page(result_block("End", redirect + "https%3a%2f%2fexample.com%2flower", "s")),
       {{"End", "https://example.com/lower", "s"}}},
      {"plus is a space, stray percent signs stand, bad UTF-8 is replaced",
       page(result_block("Odd", "/l/?kh=-1&amp;uddg=a+b%zz%4%FFc", "s")),
       {{"Odd",
         "a b%zz%4\xEF\xBF\xBD"
         "c",
         "s"}}},
      {"the first uddg= wins and the match is case-sensitive",
       page(result_block("Twice", "/l/?UDDG=x&amp;uddg=one&amp;uddg=two", "s")),
       {{"Twice", "one", "s"}}},
      {"empty redirect value, non-http href and missing href skip without counting",
       page(result_block("Empty", redirect + "&amp;rut=1", "s") + result_block("Rel", "/relative/path", "s") +
            result_block("Ftp", "ftp://example.com/", "s") +
            R"(<div class="result"><a class="result__a">No href</a></div>)" +
            result_block("Kept", "httpish-but-kept", "s")),
       {{"Kept", "httpish-but-kept", "s"}}},
      {"titles are trimmed of Unicode white space and joined across inline tags",
       page(result_block("\n\t&nbsp; <b>Bold</b> part\xE3\x80\x80 ", "https://t.example/", "  <b>snip</b>pet \n")),
       {{"Bold part", "https://t.example/", "snippet"}}},
      {"white-space-only title skips; missing snippet is kept as empty",
       page(result_block(" &nbsp;\n", "https://skip.example/", "s") + result_block("NoSnippet", "https://k.example/")),
       {{"NoSnippet", "https://k.example/", ""}}},
      {"an empty snippet element keeps the result",
       page(result_block("T", "https://e.example/", " ")),
       {{"T", "https://e.example/", ""}}},
      {"only whole class words count",
       page(
           R"(<div class="results"><a class="result__a" href="https://no.example/">Container</a></div>)"
           R"(<a class="result__a" href="https://no.example/">Lone link</a>)"
           R"(<div class="result__snippet">Lone snippet</div>)"
           R"(<div class="Result"><a class="result__a" href="https://no.example/">Case</a></div>)"
           R"(<div class="result_x"><a class="result__a" href="https://no.example/">Near</a></div>)"
           R"(<div class="  web-result	result  "><a class="x result__a" href="https://yes.example/">Tabbed</a></div>)"),
       {{"Tabbed", "https://yes.example/", ""}}},
      {"the first link and first snippet in document order are used",
       page(R"(<div class="result"><div class="result__snippet">first snip</div>)"
            R"(<div><a class="result__a" href="https://one.example/">One</a></div>)"
            R"(<a class="result__a" href="https://two.example/">Two</a>)"
            R"(<div class="result__snippet">second snip</div></div>)"),
       {{"One", "https://one.example/", "first snip"}}},
      {"a result with its link outside is skipped",
       page(R"(<div class="result">empty</div><a class="result__a" href="https://x.example/">Outside</a>)"),
       {}},
      {"no results at all", "<html><body><p>No results.</p></body></html>", {}},
      {"empty page", "", {}},
      {"malformed markup still yields what is there",
       R"(<div class="result"><a class="result__a" href="https://m.example/">M <b>bold</a></span></td></table>)"
       R"(<p class="result__snippet">snip</div><div class="result"><a class=result__a href=https://n.example/>N</a>)",
       {{"M bold", "https://m.example/", "snip"}, {"N", "https://n.example/", ""}}},
      {"invalid UTF-8 in the page is replaced, not fatal",
       page(result_block("Bad \xFF\xFE byte", "https://u.example/", "\xC3")),
       {{"Bad \xEF\xBF\xBD\xEF\xBF\xBD byte", "https://u.example/", "\xEF\xBF\xBD"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.html), c.expected) << c.name;
}

TEST(WebSearchParse, StopsAtTheLimitCountingOnlyKeptEntries) {
  // Mixes two entries that are dropped, one for its relative href and one for its blank title,
  // with three that are kept.
  std::string blocks = result_block("Skipped", "/relative") + result_block("A", "https://a.example/") +
                       result_block("   ", "https://blank.example/") + result_block("B", "https://b.example/") +
                       result_block("C", "https://c.example/");
  // With a limit of 2 the answer is A and B. If dropped entries counted, the relative link would
  // use up the first place and B would be missing.
  auto two = parse(page(blocks), 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].title, "A");
  EXPECT_EQ(two[1].title, "B");

  EXPECT_TRUE(parse(page(blocks), 0).empty());
  // 25 is above the 20 that effective_max_results allows, so the cap belongs to the caller and not
  // to the parser.
  EXPECT_EQ(parse(numbered_page(30), 25).size(), 25u) << "the parser takes the limit it is given";
}

TEST(WebSearchParse, NestedResultsAreEachVisited) {
  // The outer result contains both links and takes the first in document order. The inner one is
  // still visited as a result of its own, and the outer entry comes first.
  auto entries =
      parse(R"(<div class="result"><a class="result__a" href="https://outer.example/">Outer</a>)"
            R"(<div class="result"><a class="result__a" href="https://inner.example/">Inner</a></div></div>)");
  std::vector<Entry> expected = {{"Outer", "https://outer.example/", ""}, {"Inner", "https://inner.example/", ""}};
  EXPECT_EQ(entries, expected);
}

TEST(WebSearchParse, SurvivesDeeplyNestedAndUnclosedMarkup) {
  std::string nested;
  // None of the 200 results is closed, so the link that follows lies inside every one of them and
  // each would yield the same entry. The limit of 20 is what ends the list.
  for (int i = 0; i < 200; ++i) nested += "<div class=\"result\"><span>";
  nested += R"(<a class="result__a" href="https://deep.example/">Deep</a>)";
  auto entries = parse(nested, 20);
  ASSERT_EQ(entries.size(), 20u) << "every nested result finds the one link";
  EXPECT_EQ(entries.front(), (Entry{"Deep", "https://deep.example/", ""}));

  // Far deeper than the parser copes with in reasonable time, or than a recursive walk
  // could go on a thread's stack: the page is read up to where it nests too deep.
  std::string deep = result_block("Before", "https://before.example/", "s");
  for (int i = 0; i < 300'000; ++i) deep += "<div class=\"result\">";
  deep += result_block("Lost", "https://lost.example/", "s");
  // The entry before the deep part is kept and the one behind it is lost, so reaching the depth
  // limit shortens the page and does not fail the parse.
  EXPECT_EQ(parse(deep), (std::vector<Entry>{{"Before", "https://before.example/", "s"}}));

  std::string unclosed;
  // Each round opens seven elements, one of them a result, and closes none. There is no link
  // anywhere, so the right answer is an empty list, reached without running out of stack or time.
  for (int i = 0; i < 50'000; ++i) unclosed += "<span class=\"result\"><b><i><div><table><tr><td>";
  EXPECT_TRUE(parse(unclosed).empty());

  std::string garbage;
  // Combines half-open tags, an unterminated attribute, an open comment and a script start, any of
  // which can swallow the rest of the input.
  for (int i = 0; i < 20'000; ++i) garbage += "<<a href='\"</a </div <!-- &#x110000; <![CDATA[ <script>";
  EXPECT_TRUE(parse(garbage).empty());

  // Stray end tags close nothing, formatting tags re-open: neither lets the depth run away.
  std::string tricky;
  // The ids differ so that the <b> elements are not alike: an HTML parser keeps at most three
  // identical formatting elements for re-opening, but distinct ones pile up. The text after </div>
  // is what makes it re-open them.
  for (int i = 0; i < 100'000; ++i) tricky += fmt::format("<div></p></span><b id={}></div>x", i);
  EXPECT_TRUE(parse(tricky).empty());
}

TEST(WebSearchEncoding, FormEncodesTheQuery) {
  // These are the form rules, not those for a URL path: a space becomes "+" and "*-._" stay, while
  // "~" is escaped. A literal plus has to become %2B to remain distinct from a space, so "  +"
  // gives "++%2B". Beyond ASCII each UTF-8 byte is escaped by itself.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"rust async", "rust+async"},
      {"a&b=c/d?e#f", "a%26b%3Dc%2Fd%3Fe%23f"},
      {"keep *-._ ~!", "keep+*-._+%7E%21"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"  +", "++%2B"},
      {"", ""},
  };
  for (const auto& [query, encoded] : cases) EXPECT_EQ(form_urlencode(query), encoded) << query;
}

TEST(WebSearchEncoding, DecodesTheDeclaredCharset) {
  // Each tuple is body, content type and expected UTF-8 text. The single byte E9 is é in both
  // Latin-1 and windows-1252 and becomes C3 A9; the charset value may be quoted. With no charset,
  // or one that is not known, the body is read as UTF-8, and bytes that do not fit are replaced.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"caf\xE9", "text/html; charset=ISO-8859-1", "caf\xC3\xA9"},
      {"caf\xE9", "text/html;charset=\"windows-1252\"", "caf\xC3\xA9"},
      {"caf\xC3\xA9", "text/html", "caf\xC3\xA9"},
      {"caf\xC3\xA9", "text/html; charset=utf-8", "caf\xC3\xA9"},
      {"bad \xFF", "", "bad \xEF\xBF\xBD"},
      {"caf\xC3\xA9", "text/html; charset=no-such-charset", "caf\xC3\xA9"},
  };
  for (const auto& [body, type, text] : cases) EXPECT_EQ(decode_response_text(body, type), text) << type;
}

TEST(WebSearchLimits, EffectiveMaxResults) {
  // An absent limit means 10 and larger values are lowered to 20, but an explicit 0 stays 0 and
  // does not fall back to the default.
  EXPECT_EQ(effective_max_results({"q", std::nullopt}), 10u);
  EXPECT_EQ(effective_max_results({"q", 0}), 0u);
  EXPECT_EQ(effective_max_results({"q", 7}), 7u);
  EXPECT_EQ(effective_max_results({"q", 20}), 20u);
  EXPECT_EQ(effective_max_results({"q", 50}), 20u);
}

// ---------------------------------------------------------------- the whole call

class WebSearchCall : public ::testing::Test {
 protected:
  // If the server does not start, the fatal failure keeps the test body from running, so the
  // helpers below may dereference server_ freely.
  void SetUp() override {
    auto s = ModelServer::start();
    ASSERT_TRUE(s) << s.error();
    server_.emplace(std::move(*s));
  }

  // The braces decide what is sent: one list of key and value pairs is a single entry, while a
  // list of such lists becomes an array of entries.
  void script(const nlohmann::json& entries) { ASSERT_TRUE(server_->script(entries)); }

  // A failed read is recorded and turned into an empty array, so callers can take the size without
  // a further check. The cancellation test also polls it from a second thread.
  nlohmann::json requests() {
    auto r = server_->requests();
    EXPECT_TRUE(r) << r.error();
    return r ? *r : nlohmann::json::array();
  }

  // Passed to web_search in place of the real service, so the tests do not depend on the network.
  std::string endpoint() { return server_->url("/html/"); }

  // Redirects within the stand-in (on 127.0.0.1) are let through.
  Result<nlohmann::json> search(std::string query, std::optional<std::uint64_t> max_results = std::nullopt) {
    return run_sync(runtime_, web_search({std::move(query), max_results}, endpoint(), true));
  }

  // Comes before the runtime, so it is destroyed after it and outlives whatever the runtime still
  // holds.
  std::optional<ModelServer> server_;
  rt::Runtime runtime_{2, 2};
};

TEST_F(WebSearchCall, SendsTheFormEncodedQueryWithItsUserAgent) {
  script({{"route", "/html/"}, {"body", numbered_page(1)}, {"headers", {{"content-type", "text/html"}}}});
  // The leading and trailing spaces are part of the check: the query is not trimmed, and they show
  // up below as plus signs at both ends.
  auto r = search(" rust async & caf\xC3\xA9/? ", 5);
  ASSERT_TRUE(r) << r.error();

  auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "GET");
  EXPECT_EQ(seen[0]["path"], "/html/");
  EXPECT_EQ(seen[0]["query"], "?q=+rust+async+%26+caf%C3%A9%2F%3F+");
  EXPECT_EQ(seen[0]["headers"]["user-agent"], "VEXA/1.0");
  // Compares the whole set of header names, so an extra header that the HTTP layer adds on its own
  // fails the test as well.
  std::set<std::string> names;
  for (const auto& [name, value] : seen[0]["headers"].items()) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"accept", "host", "user-agent"}));
}

TEST_F(WebSearchCall, AnswersWithQueryResultsAndCountInKeyOrder) {
  // The second block comes after the closing </html> tag. An HTML parser still places such content
  // in the body, so it is found like the first.
  script(
      {{"route", "/html/"},
       {"body", page(result_block("Example &amp; co", "//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.com%2F&amp;rut=x",
                                  "An <b>example</b> page")) +
                    result_block("No snippet", "https://second.example/")}});
  auto r = search("example");
  ASSERT_TRUE(r) << r.error();
  // nlohmann's default object type sorts its keys, which makes the dumped text stable.
  // "resultCount" precedes "results" because an upper-case C sorts before a lower-case s.
  EXPECT_EQ(r->dump(), R"({"query":"example","resultCount":2,"results":[)"
                       R"({"snippet":"An example page","title":"Example & co","url":"https://example.com/"},)"
                       R"({"snippet":"","title":"No snippet","url":"https://second.example/"}]})");
}

TEST_F(WebSearchCall, AppliesTheResultLimits) {
  struct Case {
    // Empty leaves the limit out of the call, which has to give the default of 10.
    std::optional<std::uint64_t> max_results;
    std::size_t expected;
  };
  for (auto c : {Case{std::nullopt, 10}, Case{3, 3}, Case{50, 20}, Case{0, 0}}) {
    ASSERT_TRUE(server_->reset());
    // 25 entries are more than the cap of 20, so each expected count is set by the limit and not
    // by the page running out.
    script({{"route", "/html/"}, {"body", numbered_page(25)}});
    auto r = search("many", c.max_results);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["results"].size(), c.expected);
    EXPECT_EQ((*r)["resultCount"], c.expected);
    EXPECT_EQ(requests().size(), 1u) << "the request goes out even for a limit of 0";
    // With a limit of 0 the array is empty and has no first entry to compare.
    if (c.expected > 0) {
      EXPECT_EQ((*r)["results"][0]["title"], "Result 1");
    }
  }
}

TEST_F(WebSearchCall, APageWithoutResultsIsAnEmptyAnswer) {
  // "no-results" is a single class word and does not match "result". Finding nothing is a
  // successful answer with a count of 0, not an error.
  script({{"route", "/html/"}, {"body", "<html><body><div class=\"no-results\">No results.</div></body></html>"}});
  auto r = search("zzzz");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"query":"zzzz","resultCount":0,"results":[]})");
}

TEST_F(WebSearchCall, StatusOutside2xxFailsWithItsCode) {
  // 304 and 300 are in the 3xx range but are reported like the other codes. The body holds two
  // valid results each time, so the failure comes from the status alone.
  for (int status : {500, 404, 403, 304, 300}) {
    ASSERT_TRUE(server_->reset());
    script({{"route", "/html/"}, {"status", status}, {"body", numbered_page(2)}});
    auto r = search("q");
    ASSERT_FALSE(r) << status;
    EXPECT_EQ(r.error().text, fmt::format("Web search returned HTTP {}", status));
  }
  // Any 2xx code will do, not just 200, and the body is then parsed as usual.
  for (int status : {201, 203, 299}) {
    ASSERT_TRUE(server_->reset());
    script({{"route", "/html/"}, {"status", status}, {"body", numbered_page(2)}});
    auto r = search("q");
    ASSERT_TRUE(r) << status << ": " << r.error();
    EXPECT_EQ((*r)["resultCount"], 2);
  }
}

TEST_F(WebSearchCall, FollowsUpToThreeRedirects) {
  // Exactly three redirects, one for each way to write a Location: an absolute path, a relative
  // name and a full URL. "hop2" is resolved against /hop1?a=1 and gives /hop2.
  script({
      {{"route", "/html/"}, {"status", 301}, {"headers", {{"location", "/hop1?a=1"}}}},
      {{"route", "/hop1"}, {"status", 302}, {"headers", {{"location", "hop2"}}}},
      {{"route", "/hop2"}, {"status", 307}, {"headers", {{"location", server_->url("/final")}}}},
      {{"route", "/final"}, {"body", numbered_page(1)}},
  });
  auto r = search("q");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["resultCount"], 1);
  auto seen = requests();
  ASSERT_EQ(seen.size(), 4u);
  // The query comes from the Location header; the search term of the first request is not added to
  // later hops.
  EXPECT_EQ(seen[1]["query"], "?a=1");
  EXPECT_EQ(seen[3]["path"], "/final");
  EXPECT_EQ(seen[3]["headers"]["user-agent"], "VEXA/1.0");
}

TEST_F(WebSearchCall, AFourthRedirectFailsTheRequest) {
  // The fourth redirect leads to a page that would answer with a result, so the failure can come
  // only from the limit.
  script({
      {{"route", "/html/"}, {"status", 302}, {"headers", {{"location", "/r1"}}}},
      {{"route", "/r1"}, {"status", 303}, {"headers", {{"location", "/r2"}}}},
      {{"route", "/r2"}, {"status", 308}, {"headers", {{"location", "/r3"}}}},
      {{"route", "/r3"}, {"status", 301}, {"headers", {{"location", "/r4"}}}},
      {{"route", "/r4"}, {"body", numbered_page(1)}},
  });
  auto r = search("q");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, StartsWith("Web search request failed: "));
  // The first request and three followed redirects make four. /r4 is not requested.
  EXPECT_EQ(requests().size(), 4u);
}

TEST_F(WebSearchCall, ARedirectToAPrivateAddressIsRefusedBeforeItIsFollowed) {
  const std::string port = std::to_string(server_->port());
  // Several targets point back at the running server, where /final would answer, so a missed check
  // would show up as a second request. The relative "/final" is refused as well, because what
  // counts is the resolved address.
  const std::vector<std::string> locations = {"http://127.0.0.1:" + port + "/final",
                                              "/final",
                                              "http://10.0.0.7/",
                                              "http://[::1]:" + port + "/final",
                                              "http://localhost:" + port + "/final",
                                              "http://169.254.169.254/latest/meta-data",
                                              "http://[::ffff:10.0.0.1]/"};
  for (const auto& location : locations) {
    SCOPED_TRACE(location);
    ASSERT_TRUE(server_->reset());
    script({{{"route", "/html/"}, {"status", 302}, {"headers", {{"location", location}}}},
            {{"route", "/final"}, {"body", numbered_page(1)}}});
    // Leaves out the flag that the search helper sets. The endpoint is on loopback too and is
    // still reached, so the address rules apply to redirect targets and not to the configured
    // endpoint.
    auto r = run_sync(runtime_, web_search({"q", std::nullopt}, endpoint()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Web search request failed: Fetching private/local URLs is not allowed");
    EXPECT_EQ(requests().size(), 1u) << "the redirect was followed";
  }
}

TEST_F(WebSearchCall, ARedirectOffTheWebFailsTheRequest) {
  // The scheme leaves HTTP, so the redirect cannot be followed. The rest of the message after the
  // prefix is left open.
  script({{"route", "/html/"}, {"status", 302}, {"headers", {{"location", "file:///etc/passwd"}}}});
  auto r = search("q");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, StartsWith("Web search request failed: "));
}

TEST_F(WebSearchCall, AnUnreachableServiceFailsTheRequest) {
  // The port has to be read first, as the server object is gone after the next line.
  auto port = server_->port();
  // This is the reset of the optional, which destroys the server. The reset used in other tests,
  // server_->reset(), clears a running one. After this, endpoint() may no longer be called, so the
  // URL is put together by hand.
  server_.reset();
  auto r = run_sync(runtime_, web_search({"q", std::nullopt}, fmt::format("http://127.0.0.1:{}/html/", port)));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, StartsWith("Web search request failed: "));
}

TEST_F(WebSearchCall, ABodyCutOffMidwayFailsTheRead) {
  // The first chunk is a complete page with one usable result, yet the call fails: results from a
  // body that was cut off are not returned. The response had begun, hence a different message than
  // for a failed request.
  script({{"route", "/html/"},
          {"chunks", {page(result_block("A", "https://a.example/")), "<div>"}},
          {"disconnect_after", 1}});
  auto r = search("q");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, StartsWith("Failed to read search response: "));
}

TEST_F(WebSearchCall, ReadsTheBodyInItsDeclaredCharset) {
  std::string latin1 = page(result_block("Caf\xE9", "https://cafe.example/", "cr\xE8me"));
  std::string hex;
  // JSON strings have to be UTF-8, so the Latin-1 body is scripted as hex digits. The loop
  // variable is unsigned because a signed char such as E9 would be formatted as a negative number.
  for (unsigned char c : latin1) hex += fmt::format("{:02x}", c);
  script({{"route", "/html/"},
          {"chunks", {{{"hex", hex}}}},
          {"headers", {{"content-type", "text/html; charset=iso-8859-1"}}}});
  auto r = search("q");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ((*r)["resultCount"], 1);
  // The byte E9 arrives as C3 A9, so the body was converted by its declared charset before
  // parsing. Read as UTF-8, it would have become U+FFFD.
  EXPECT_EQ((*r)["results"][0]["title"], "Caf\xC3\xA9");
  EXPECT_EQ((*r)["results"][0]["snippet"], "cr\xC3\xA8me");
}

TEST_F(WebSearchCall, AnAbandonedCallDropsItsRequest) {
  script({{"route", "/html/"}, {"chunks", {"<html>"}}, {"stall_after", 1}});
  CancellationToken cancel;
  // Waits until the server has logged the request, so that the cancel hits a call in progress.
  // After 500 tries of 10 ms, about five seconds, it cancels regardless; otherwise the main thread
  // could wait forever.
  std::thread canceller([&] {
    for (int i = 0; i < 500 && requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    cancel.cancel();
  });
  // The answer stalls for good: only the cancel ends the call.
  auto r = run_sync(runtime_, rt::race(web_search({"q", std::nullopt}, endpoint()), cancel));
  // A thread that is still joinable when destroyed ends the program, and this one refers to local
  // variables, so it is joined before any check.
  canceller.join();
  EXPECT_FALSE(r.has_value());

  bool aborted = false;
  // The server notices the dropped connection some time after the call has returned, so the flag
  // is polled for up to 200 × 10 ms, about two seconds. The test for an empty log comes first
  // because seen[0] needs an entry.
  for (int i = 0; i < 200 && !aborted; ++i) {
    auto seen = requests();
    aborted = !seen.empty() && seen[0]["aborted"] == true;
    if (!aborted) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(aborted);
}

}  // namespace
}  // namespace web_search_test
}  // namespace vexa::assistant::tools
