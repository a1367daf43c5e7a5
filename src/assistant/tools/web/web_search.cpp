/*
 * Sends a query to an HTML results page and turns the returned markup into a JSON list of titles,
 * URLs and snippets. web_search() encodes the query, follows redirects itself under one shared
 * deadline, and checks a redirect's target before requesting it. It then collects the body up to a
 * size limit, decodes it to UTF-8 by the declared charset and passes it to the parser. The parser
 * flattens the element tree into index ranges, so finding the link and snippet of a result is a
 * search in sorted lists instead of another tree walk.
 */
#include "assistant/tools/web/web_search.hpp"

#include "assistant/tools/web/web_common.hpp"
#include "assistant/tools/web/web_fetch.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <gumbo.h>
#include <iconv.h>
#include <nlohmann/json.hpp>

#include "util/cancel.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::tools {
namespace {

constexpr std::string_view kWebSearchLog = "vexa_lib";

// Indexed by a four-bit value in form_urlencode(), hence exactly sixteen digits in order.
constexpr char kHex[] = "0123456789ABCDEF";

// Returns -1 for anything that is not a hex digit, which form_urldecode() uses to leave a
// malformed escape alone.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// The charset parameter of a Content-Type value, unquoted; empty when there is none.
std::string charset_of(std::string_view content_type) {
  // What precedes the first semicolon is the media type and is skipped. From `text/html;
  // Charset="gbk"` the loop takes `Charset="gbk"`, matches the name without regard to case and
  // returns gbk.
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    auto rest = content_type.substr(pos + 1);
    auto next = rest.find(';');
    auto param = trim_ascii(rest.substr(0, next));
    auto eq = param.find('=');
    if (eq != std::string_view::npos && ascii_iequal(trim_ascii(param.substr(0, eq)), "charset")) {
      auto value = trim_ascii(param.substr(eq + 1));
      // The size test keeps a lone quote character from being treated as both the opening and the
      // closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(trim_ascii(value));
    }
    // `next` counts from the start of `rest`, which lies one past `pos`, so this turns it back
    // into a position in the whole value.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return {};
}

// Returns nothing only when iconv does not know the charset. Input that cannot be converted does
// not fail the call: it is replaced by U+FFFD and the rest is still read.
std::optional<std::string> iconv_to_utf8(std::string_view body, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.reserve(body.size() + body.size() / 2);
  char buffer[4096];
  // iconv's signature wants a non-const pointer, but it only advances the pointer and does not
  // write to the input.
  auto* in = const_cast<char*>(body.data());
  std::size_t in_left = body.size();
  while (in_left > 0) {
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    std::size_t r = iconv(cd, &in, &in_left, &dst, &dst_left);
    // Appended before the result is looked at, because iconv may have converted part of the input
    // before it stopped with an error.
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    if (r != static_cast<std::size_t>(-1)) continue;
    // The 4096-byte buffer is full; the next round goes on from the advanced input pointer with an
    // empty buffer.
    if (errno == E2BIG) continue;
    // A byte the charset does not map (EILSEQ) or a sequence cut off at the end (EINVAL).
    append_codepoint(out, U'\uFFFD');
    // The input ends in the middle of a character, so no later byte can complete it. One
    // replacement character stands for the whole tail.
    if (errno == EINVAL) break;
    // Stepping over one byte guarantees progress; without it the same bad byte would be met
    // forever. Afterwards conversion resumes at the next byte.
    ++in;
    --in_left;
  }
  iconv_close(cd);
  return out;
}

// Compares whole class names, with case. Searching for a substring would not do, since "result" is
// also the beginning of "result__a" and "result__snippet".
bool has_class(const GumboNode* element, std::string_view name) {
  const GumboAttribute* attr = gumbo_get_attribute(&element->v.element.attributes, "class");
  if (!attr) return false;
  std::string_view classes(attr->value);
  std::size_t i = 0;
  while (i < classes.size()) {
    while (i < classes.size() && is_ascii_space(classes[i])) ++i;
    std::size_t start = i;
    while (i < classes.size() && !is_ascii_space(classes[i])) ++i;
    if (i > start && classes.substr(start, i - start) == name) return true;
  }
  return false;
}

// The elements of a document in document order, each with the range of its descendants
// and the range of its descendant text inside one shared buffer, so selector look-ups
// and element texts cost the same however deeply the page nests.
struct FlatPage {
  // Borrowed from the parsed document, which must outlive this page. The four vectors run in
  // parallel, with one entry per element.
  std::vector<const GumboNode*> elements;
  // With body at 1 holding a at 2 and b at 3, the value is 4 for body, 3 for a and 4 for b, so an
  // element without descendants has its own index plus one.
  std::vector<std::size_t> subtree_end;  // index past the element's last descendant
  std::vector<std::size_t> text_begin;
  std::vector<std::size_t> text_end;
  std::string text;

  // The view points into `text` and is valid only while the page exists and its text is unchanged.
  std::string_view text_of(std::size_t i) const {
    return std::string_view(text).substr(text_begin[i], text_end[i] - text_begin[i]);
  }
};

// Elements get their index on the way down, while their ends are filled in when the frame is
// popped, after all descendants have added their entries and text.
FlatPage flatten(const GumboNode* root) {
  FlatPage page;
  struct Frame {
    const GumboNode* node;
    unsigned next_child;
    std::size_t index;  // in page.elements; unused for the document
  };
  std::vector<Frame> stack{{root, 0, 0}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    const GumboVector* children = html_children(top.node);
    if (top.next_child >= children->length) {
      if (top.node->type != GUMBO_NODE_DOCUMENT) {
        page.subtree_end[top.index] = page.elements.size();
        page.text_end[top.index] = page.text.size();
      }
      stack.pop_back();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(children->data[top.next_child++]);
    switch (child->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA: page.text += child->v.text.text; break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        std::size_t index = page.elements.size();
        page.elements.push_back(child);
        // A placeholder that keeps the vectors the same length until the element is closed.
        page.subtree_end.push_back(0);
        page.text_begin.push_back(page.text.size());
        page.text_end.push_back(0);
        stack.push_back({child, 0, index});  // `top` is not used past this point
        break;
      }
      default: break;
    }
  }
  return page;
}

// The first element of `matches` (ascending indices) inside the descendants of `i`.
std::optional<std::size_t> first_descendant(const FlatPage& page, const std::vector<std::size_t>& matches,
                                            std::size_t i) {
  // Document order makes the descendants of i the indices from i + 1 up to subtree_end[i].
  // upper_bound therefore excludes i itself: with i = 4, an end of 9 and matches 2, 4, 7, 11, the
  // answer is 7; with an end of 6 there is none.
  auto it = std::upper_bound(matches.begin(), matches.end(), i);
  if (it == matches.end() || *it >= page.subtree_end[i]) return std::nullopt;
  return *it;
}

// The target URL of a result link, none when the result is to be skipped.
std::optional<std::string> result_url(std::string_view href) {
  constexpr std::string_view kMarker = "uddg=";
  auto at = href.find(kMarker);
  if (at != std::string_view::npos) {
    // The real target is one parameter of a redirect link, cut at the next '&' before decoding so
    // that an encoded '&' inside it survives. "uddg=x%2Fy%26z&k=1" gives "x/y&z".
    auto value = href.substr(at + kMarker.size());
    value = value.substr(0, value.find('&'));
    if (value.empty()) return std::nullopt;
    return form_urldecode(value);
  }
  // Direct links are taken as written; relative ones are dropped, having no base here to resolve
  // them against.
  if (href.starts_with("http")) return std::string(href);
  return std::nullopt;
}

std::string send_error(std::string_view reason) { return fmt::format("Web search request failed: {}", reason); }

}  // namespace

std::uint64_t effective_max_results(const WebSearchParams& params) {
  return params.max_results ? std::min(*params.max_results, kWebSearchResultCap) : kWebSearchDefaultResults;
}

std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Without the unsigned cast, bytes above 0x7F could be negative and index kHex out of range.
    // "é a" in UTF-8 becomes "%C3%A9+a".
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string form_urldecode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // Checked only once all bytes are together, since a multi-byte character arrives as several
  // separate escapes.
  return sanitize_utf8(bytes);
}

std::string decode_response_text(std::string_view body, std::string_view content_type) {
  std::string charset = charset_of(content_type);
  if (!charset.empty() && !ascii_iequal(charset, "utf-8") && !ascii_iequal(charset, "utf8")) {
    // An unknown charset falls through to the UTF-8 reading below, so decoding yields text in
    // either case.
    if (auto decoded = iconv_to_utf8(body, charset)) return std::move(*decoded);
    log::debug(kWebSearchLog, "unknown response charset `{}`, read as UTF-8", charset);
  }
  return sanitize_utf8(body);
}

std::vector<SearchResult> parse_search_results_html(std::string_view html, std::uint64_t max_results) {
  std::vector<SearchResult> entries;
  if (max_results == 0) return entries;

  // Must stay alive to the end of the function, because the page's element pointers and the href
  // views refer to its tree.
  HtmlDocument document(html, "Search results page");
  if (!document.root()) return entries;

  FlatPage page = flatten(document.root());
  std::vector<std::size_t> results, links, snippets;
  // One pass in index order leaves the three lists sorted, as the binary search in
  // first_descendant() requires.
  for (std::size_t i = 0; i < page.elements.size(); ++i) {
    if (has_class(page.elements[i], "result")) results.push_back(i);
    if (has_class(page.elements[i], "result__a")) links.push_back(i);
    if (has_class(page.elements[i], "result__snippet")) snippets.push_back(i);
  }

  for (std::size_t r : results) {
    // Counts kept entries only, so results passed over for lack of a link, title or URL do not use
    // up the limit.
    if (entries.size() >= max_results) break;
    auto link = first_descendant(page, links, r);
    if (!link) continue;
    auto title = trim_white_space(page.text_of(*link));
    if (title.empty()) continue;
    const GumboAttribute* href = gumbo_get_attribute(&page.elements[*link]->v.element.attributes, "href");
    auto url = result_url(href ? std::string_view(href->value) : std::string_view());
    if (!url) continue;
    std::string snippet;
    // A missing snippet does not disqualify a result; the field just stays empty.
    if (auto s = first_descendant(page, snippets, r)) snippet = std::string(trim_white_space(page.text_of(*s)));
    entries.push_back({std::string(title), std::move(*url), std::move(snippet)});
  }
  return entries;
}

http::Task<Result<nlohmann::json>> web_search(WebSearchParams params, std::string endpoint,
                                              bool allow_loopback_redirects) {
  using Clock = std::chrono::steady_clock;
  const std::uint64_t max_results = effective_max_results(params);

  std::string url = endpoint;
  // An endpoint that already has a query string is extended with '&' instead of starting a second
  // one.
  url += endpoint.find('?') == std::string::npos ? '?' : '&';
  url += "q=";
  url += form_urlencode(params.query);

  // Set once, before the loop: redirects share the ten seconds, and each request is given only
  // what is left of them.
  const auto deadline = Clock::now() + std::chrono::milliseconds(kWebSearchTimeoutMs);
  CancellationToken never;
  std::unique_ptr<http::Stream> stream;
  // The endpoint is ours; where a redirect leads is the answer's, checked as web_fetch
  // checks every hop and pinned to the addresses checked.
  std::vector<std::string> pins;
  for (int redirects = 0;; ++redirects) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      co_return fail(ErrorKind::Other, send_error(fmt::format("timed out after {} milliseconds", kWebSearchTimeoutMs)));
    http::Request request;
    request.url = url;
    request.headers = {{"User-Agent", std::string(kWebUserAgent)}};
    request.connect_timeout = std::min(request.connect_timeout, left);
    request.total_timeout = left;
    // Empty for the first request; after a redirect it holds the addresses returned by the check
    // of that target.
    request.pins = std::move(pins);
    auto opened = co_await http::open_stream(std::move(request), never);
    if (!opened) co_return fail(ErrorKind::Other, send_error(opened.error().text));
    stream = std::move(*opened);

    int status = stream->status();
    bool redirect = is_redirect_status(status);
    auto location = stream->header("location");
    // A redirect status without a location cannot be followed, so it leaves the loop and is judged
    // by the status test below.
    if (!redirect || !location) break;
    // With a limit of 3, the rounds numbered 0, 1 and 2 may redirect; a redirect in answer to the
    // fourth request is an error.
    if (redirects == kWebSearchMaxRedirects)
      co_return fail(ErrorKind::Other,
                     send_error(fmt::format("too many redirects (more than {})", kWebSearchMaxRedirects)));

    // Both parse results are views of the strings they were made from, so `url` must not be
    // reassigned until the target has been resolved into `next`.
    auto base = boost::urls::parse_uri(url);
    auto reference = boost::urls::parse_uri_reference(*location);
    if (!base || !reference) co_return fail(ErrorKind::Other, send_error("redirect to an invalid location"));
    boost::urls::url next;
    if (auto resolved = boost::urls::resolve(*base, *reference, next); !resolved)
      co_return fail(ErrorKind::Other, send_error("redirect to an invalid location"));
    if (next.scheme_id() != boost::urls::scheme::http && next.scheme_id() != boost::urls::scheme::https)
      co_return fail(ErrorKind::Other, send_error("redirect to a URL that is neither http nor https"));
    // A fragment is meant for the client and is not part of an HTTP request.
    next.remove_fragment();
    stream.reset();  // ends the redirect's transfer
    auto target = parse_fetch_url(next.buffer());
    if (!target) co_return fail(ErrorKind::Other, send_error("redirect to an invalid location"));
    auto checked = co_await check_web_hop(*target, allow_loopback_redirects);
    if (!checked) co_return fail(ErrorKind::Other, send_error(checked.error().text));
    // The address and its pins are replaced together, so the next request goes to exactly the
    // target that was checked.
    pins = std::move(*checked);
    url = std::string(target->buffer());
  }

  if (stream->status() < 200 || stream->status() > 299)
    co_return fail(ErrorKind::Other, fmt::format("Web search returned HTTP {}", stream->status()));

  std::string body;
  const std::size_t max_body = http::Request{}.max_body;
  for (;;) {
    auto chunk = co_await stream->next_chunk();
    if (!chunk) co_return fail(ErrorKind::Other, fmt::format("Failed to read search response: {}", chunk.error()));
    if (!*chunk) break;
    // Tested before appending, so the collected body never grows past the limit.
    if (body.size() + (*chunk)->size() > max_body)
      co_return fail(ErrorKind::Other,
                     fmt::format("Failed to read search response: response body exceeds {} bytes", max_body));
    body += **chunk;
  }
  // The header is read here because the stream is released on the next line.
  std::string text = decode_response_text(body, stream->header("content-type").value_or(""));
  stream.reset();

  nlohmann::json results = nlohmann::json::array();
  for (auto& entry : parse_search_results_html(text, max_results))
    results.push_back(
        {{"title", std::move(entry.title)}, {"url", std::move(entry.url)}, {"snippet", std::move(entry.snippet)}});
  nlohmann::json answer = nlohmann::json::object();
  answer["query"] = params.query;
  // Has to come before the move below, which empties the array being counted.
  answer["resultCount"] = results.size();
  answer["results"] = std::move(results);
  co_return answer;
}

}  // namespace vexa::assistant::tools
