#pragma once
// `web_search`: the query goes to the search service's HTML results page; titles, target
// URLs and snippets of the first results are read out of the returned markup.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "assistant/tools/params/params.hpp"
#include "util/http.hpp"
#include "util/result.hpp"

namespace vexa::assistant::tools {

inline constexpr std::string_view search_results_endpoint = "https://html.duckduckgo.com/html/";
inline constexpr std::uint64_t kWebSearchDefaultResults = 10;
inline constexpr std::uint64_t kWebSearchResultCap = 20;
inline constexpr int kWebSearchTimeoutMs = 10'000;
inline constexpr int kWebSearchMaxRedirects = 3;

struct SearchResult {
  std::string title;
  std::string url;
  std::string snippet;
};

// 10 when absent, else the value capped at 20 (0 stays 0).
std::uint64_t effective_max_results(const WebSearchParams& params);

// application/x-www-form-urlencoded: a space becomes '+', bytes other than ASCII
// alphanumerics and "*-._" become %XX.
std::string form_urlencode(std::string_view text);
// The reverse: '+' is a space, %XX (either case) the byte it names, a '%' without two hex
// digits stays; the bytes are read as UTF-8 with bad sequences replaced by U+FFFD.
std::string form_urldecode(std::string_view text);

// The body as UTF-8 text, decoded by the charset that `content_type` declares (UTF-8
// when it declares none or one the system does not know).
std::string decode_response_text(std::string_view body, std::string_view content_type);

// The result entries of a results page in page order, at most `max_results`. Never fails:
// a page without recognisable results gives an empty list.
std::vector<SearchResult> parse_search_results_html(std::string_view html, std::uint64_t max_results);

// The tool body. `endpoint` is the results page address (tests point it at 127.0.0.1);
// a redirect is followed only to a public address, as web_fetch checks every hop
// (`allow_loopback_redirects` lets 127.0.0.0/8 and ::1 through: tests only).
// Success is {"query", "resultCount", "results"}; failures carry the tool's own texts.
http::Task<Result<nlohmann::json>> web_search(WebSearchParams params,
                                              std::string endpoint = std::string(search_results_endpoint),
                                              bool allow_loopback_redirects = false);

}  // namespace vexa::assistant::tools
