#pragma once
// Pieces the web tools share: the client's identity, redirect statuses, the address
// checks every hop passes and a parsed HTML page that is safe to build from any input.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/url/url.hpp>
#include <gumbo.h>

#include "util/http.hpp"
#include "util/result.hpp"

namespace vexa::assistant::tools {

// Space, tab, line feed, form feed or carriage return: the white space of HTML and HTTP
// header values.
constexpr bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

inline constexpr std::string_view kWebUserAgent = "VEXA/1.0";
inline constexpr std::string_view kPrivateUrlRefused = "Fetching private/local URLs is not allowed";

// 301, 302, 303, 307 and 308.
bool is_redirect_status(int status);

using Ipv4 = std::array<unsigned char, 4>;
using Ipv6 = std::array<unsigned char, 16>;
using IpAddress = std::variant<Ipv4, Ipv6>;

// The address a text spells in the usual notation (dotted quad, or IPv6 without brackets).
std::optional<IpAddress> parse_ip_address(std::string_view text);

bool is_non_public_ipv4(const Ipv4& address);
// Succeeds for a public address; fails with kPrivateUrlRefused.
Status is_private_address(const IpAddress& address);
bool is_local_hostname(std::string_view host);

// What every hop of the web tools passes before it connects: an http or https URL with a
// host and a port, a host that is no local name, and a literal address, or every address
// the name resolves to, that is public (`allow_loopback` lets 127.0.0.0/8 and ::1 through:
// tests only). The result pins the connection to the addresses checked (none for a
// literal address), so no second lookup can lead elsewhere.
http::Task<Result<std::vector<std::string>>> check_web_hop(const boost::urls::url& url, bool allow_loopback);

// A page parsed by gumbo. The text is made valid UTF-8 first, and a page nested
// deeper than gumbo handles well is read only up to that depth (logged under `what`).
// The tree is freed in one sweep, never recursively.
class HtmlDocument {
 public:
  HtmlDocument(std::string_view html, std::string_view what);
  ~HtmlDocument();
  HtmlDocument(const HtmlDocument&) = delete;
  HtmlDocument& operator=(const HtmlDocument&) = delete;

  // None when gumbo could not parse the page.
  const GumboNode* root() const;

 private:
  struct Heap;
  std::unique_ptr<Heap> heap_;
  std::string text_;
  GumboOutput* output_ = nullptr;
};

// The child list of a document or element; none for other nodes.
const GumboVector* html_children(const GumboNode* node);

}  // namespace vexa::assistant::tools
