/*
 * Decides which addresses a web request may reach, and turns untrusted page text into a gumbo
 * tree. For a hop, check_web_hop tests the scheme, host name and port first, then judges the
 * literal address or the resolver's answers, and returns the checked addresses as pins for the
 * connection. HtmlDocument repairs the UTF-8, rewrites oversized numeric references, cuts the text
 * where nesting grows too deep and only then parses. Its Heap records the parser's allocations, so
 * the tree lives exactly as long as the document object.
 */
#include "assistant/tools/web/web_common.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::tools {
namespace {

constexpr std::string_view kWebLog = "vexa_lib";

// ---------------------------------------------------------------- addresses

std::string_view strip_brackets(std::string_view host) {
  // "[::1]" becomes "::1", the form inet_pton reads; a host without both brackets comes back as it
  // was.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Lower case and no trailing dots, so that "LocalHost." compares equal to "localhost". The pin's
// host part is built from the same form.
std::string host_for_name_test(std::string_view host) {
  std::string_view h = strip_brackets(host);
  while (!h.empty() && h.back() == '.') h.remove_suffix(1);
  return ascii_lower(h);
}

bool is_loopback(const IpAddress& address) {
  if (const auto* v4 = std::get_if<Ipv4>(&address)) return (*v4)[0] == 127;
  const auto& v6 = std::get<Ipv6>(address);
  static constexpr Ipv6 kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (v6 == kLoopback) return true;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(v6.data(), kMapped, 12) == 0 && v6[12] == 127;
}

// The loopback exception has to come first, because is_private_address refuses loopback addresses
// itself.
Status check_address(const IpAddress& address, bool allow_loopback) {
  if (allow_loopback && is_loopback(address)) return {};
  return is_private_address(address);
}

std::string address_text(const IpAddress& address) {
  // INET6_ADDRSTRLEN is the larger of the two text sizes, so one buffer serves both families.
  char buffer[INET6_ADDRSTRLEN] = {};
  if (const auto* v4 = std::get_if<Ipv4>(&address)) {
    inet_ntop(AF_INET, v4->data(), buffer, sizeof buffer);
    return buffer;
  }
  inet_ntop(AF_INET6, std::get<Ipv6>(address).data(), buffer, sizeof buffer);
  // The brackets keep the colons of an IPv6 address apart from those that separate the fields of a
  // pin.
  return fmt::format("[{}]", buffer);
}

// The system resolver's answer for (host, port), in the order it gave.
Result<std::vector<IpAddress>> resolve_host(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  // Both families are asked for, because an IPv6 answer needs checking as much as an IPv4 one. The
  // stream type keeps the resolver from repeating an address for each socket type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  // This call can block for as long as the resolver takes, so check_web_hop runs it through
  // rt::blocking.
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return fail(ErrorKind::Other, fmt::format("Failed to resolve URL host: {}", gai_strerror(rc)));
  // Frees the list on the way out, also when growing the vector throws.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(list, &freeaddrinfo);
  std::vector<IpAddress> addresses;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      Ipv4 a;
      // The bytes are in network order, so a[0] is the first number of the dotted quad, as the
      // range tests expect. Entries of other families are skipped, which means the result can be
      // empty even when the lookup succeeds.
      std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      addresses.emplace_back(a);
    } else if (ai->ai_family == AF_INET6) {
      Ipv6 a;
      std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
      addresses.emplace_back(a);
    }
  }
  return addresses;
}

// ---------------------------------------------------------------- character references

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_dec_digit(char c) { return c >= '0' && c <= '9'; }

// Gumbo's numeric character references overflow past 32 bits and then give stray
// bytes. A value past U+10FFFF stands for U+FFFD, so such references are written so.
std::string bound_numeric_references(std::string text) {
  // For "&#x110000;" the value passes 0x10FFFF at the last digit and the reference is replaced by
  // "&#xFFFD;". References within the limit are left exactly as written.
  constexpr unsigned long kMaxCodePoint = 0x10FFFF;
  std::string out;
  // End of the input already dealt with in `out`. It stays 0 until the first replacement, which
  // lets unchanged text be returned without a copy being built.
  std::size_t copied = 0;
  for (std::size_t i = text.find("&#"); i != std::string::npos; i = text.find("&#", i)) {
    std::size_t at = i + 2;
    bool hex = at < text.size() && (text[at] == 'x' || text[at] == 'X');
    if (hex) ++at;
    auto digit = hex ? is_hex_digit : is_dec_digit;
    std::size_t end = at;
    unsigned long value = 0;
    bool over = false;
    for (; end < text.size() && digit(text[end]); ++end) {
      // The remaining digits are still consumed but no longer added up, so `value` cannot overflow
      // however long the reference is.
      if (over) continue;
      // Setting bit 0x20 folds a letter to lower case: 'F' becomes 'f', and 'f' - 'a' + 10 gives
      // 15.
      int d = is_dec_digit(text[end]) ? text[end] - '0' : (text[end] | 0x20) - 'a' + 10;
      value = value * (hex ? 16 : 10) + static_cast<unsigned long>(d);
      over = value > kMaxCodePoint;
    }
    if (over) {
      // Closed here, so digits after a decimal one (`&#99999999999A`) cannot extend it.
      out.append(text, copied, i - copied);
      out += "&#xFFFD;";
      // The replacement brings its own semicolon, so the original one is swallowed rather than
      // left behind as text.
      if (end < text.size() && text[end] == ';') ++end;
      copied = end;
    }
    i = std::max(end, i + 2);
  }
  if (copied == 0) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

// ---------------------------------------------------------------- nesting guard

// Gumbo's tree building slows with the depth of open elements (many start tags look
// through the whole stack), so a page nested past this is read only up to that point.
constexpr std::size_t kMaxHtmlNesting = 512;

bool name_in(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// These have no content and no end tag, so nesting_cut must not push them: a page with a thousand
// br tags would otherwise seem a thousand levels deep.
bool is_void_element(std::string_view name) {
  return name_in(name, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image", "img",
                        "input", "keygen", "link", "meta", "param", "source", "track", "wbr"});
}

// A '<' inside these is taken as text, so nesting_cut jumps to the matching end tag instead of
// counting what looks like tags in a script.
bool is_raw_text_element(std::string_view name) {
  return name_in(name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "noscript"});
}

// Elements the parser may re-open after an outer end tag has closed them.
bool is_formatting_element(std::string_view name) {
  return name_in(name,
                 {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u"});
}

// Start tags that close an open element of the same family first.
bool closes_same(std::string_view open, std::string_view name) {
  // Without this, a list written as `<li>a<li>b` with no end tags would gain a level per item.
  if (open == name)
    return name_in(name, {"p", "li", "option", "optgroup", "tr", "tbody", "thead", "tfoot", "rb", "rt", "rp"});
  if (name_in(name, {"td", "th"})) return name_in(open, {"td", "th"});
  if (name_in(name, {"dt", "dd"})) return name_in(open, {"dt", "dd"});
  return false;
}

bool is_tag_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Where to cut `html` so that no element opens deeper than kMaxHtmlNesting; npos when the
// whole page stays within it. A rough tokenizer that errs towards counting too deep.
std::size_t nesting_cut(std::string_view html) {
  // Names of the elements counted as open, outermost first. Its size plus `lingering` is the depth
  // held against the limit.
  std::vector<std::string> open;
  std::size_t lingering = 0;  // formatting elements closed by an outer end tag
  std::size_t foreign = 0;    // open svg/math elements, where "/>" closes a tag
  std::size_t i = 0;
  // Gives the lower-cased tag name starting at `from` and the position just after it, so later
  // comparisons can be exact.
  auto name_at = [&](std::size_t from) {
    std::size_t end = from;
    while (end < html.size() && !is_ascii_space(html[end]) && html[end] != '/' && html[end] != '>') ++end;
    std::string name(html.substr(from, end - from));
    for (char& c : name) c = ascii_lower(c);
    return std::pair{name, end};
  };
  // Closes the element at `index` and those inside it. For `<div><b><i></div>` the index is 0: b
  // and i lie above it, so `lingering` grows by 2 and the stack empties. The element at `index`
  // itself was closed by name and does not linger.
  auto pop_to = [&](std::size_t index) {
    for (std::size_t k = index + 1; k < open.size(); ++k)
      if (is_formatting_element(open[k])) ++lingering;
    // This loop starts at `index` itself, since closing an svg or math element ends its own
    // foreign section too.
    for (std::size_t k = index; k < open.size(); ++k)
      if (open[k] == "svg" || open[k] == "math") --foreign;
    open.resize(index);
  };
  // Searches from the innermost element outwards, so an end tag closes the nearest element of its
  // name.
  auto find_open = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t k = open.size(); k-- > 0;)
      if (open[k] == name) return k;
    return std::nullopt;
  };
  while ((i = html.find('<', i)) != std::string_view::npos) {
    std::size_t tag_start = i;
    auto rest = html.substr(i);
    if (rest.starts_with("<!--")) {
      auto end = html.find("-->", i + 4);
      // An unterminated comment holds no further tags to count, so the scan ends without a cut.
      if (end == std::string_view::npos) break;
      i = end + 3;
    } else if (rest.starts_with("<!") || rest.starts_with("<?")) {
      auto end = html.find('>', i);
      if (end == std::string_view::npos) break;
      i = end + 1;
    } else if (rest.size() > 2 && rest[1] == '/' && is_tag_name_start(rest[2])) {
      auto [name, end] = name_at(i + 2);
      i = html.find('>', end);
      if (i == std::string_view::npos) break;
      ++i;
      if (auto k = find_open(name)) {
        // An end tag that matches nothing open leaves the stack alone, but a stray `</b>` may
        // still end one lingering element.
        pop_to(*k);
      } else if (is_formatting_element(name) && lingering > 0) {
        --lingering;
      }
    } else if (rest.size() > 1 && is_tag_name_start(rest[1])) {
      auto [name, end] = name_at(i + 1);
      // Attributes up to the closing '>', quoted values may hold one.
      char quote = 0;
      // In `<a title="x>y">` the first '>' stands inside quotes and must not end the tag, or the
      // rest of the value would be scanned as page text.
      std::size_t k = end;
      for (; k < html.size(); ++k) {
        char c = html[k];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      if (k >= html.size()) break;
      // `k > end` makes sure the slash lies after the name, within this tag.
      bool self_closing = k > end && html[k - 1] == '/';
      i = k + 1;
      // In HTML proper the slash is ignored, so `<div/>` still opens a div; only inside svg or
      // math does it close the element at once.
      if (is_void_element(name) || (self_closing && foreign > 0)) continue;
      if (is_raw_text_element(name)) {
        std::size_t close = i;
        for (;;) {
          close = html.find("</", close);
          // With no end tag the rest of the page is text, so nothing after this point can nest.
          if (close == std::string_view::npos) return std::string_view::npos;
          // The whole name is compared, so `</scripts>` does not end a script.
          if (name_at(close + 2).first == name) break;
          close += 2;
        }
        // `i` stops at the end tag, which the next round reads; raw text elements are never
        // pushed, so it pops nothing.
        i = close;
        continue;
      }
      // Only the innermost element is looked at. Nothing lies above it, so this pop adds nothing
      // to `lingering`.
      if (!open.empty() && closes_same(open.back(), name)) pop_to(open.size() - 1);
      // Tested before the push: with 512 levels counted, the next opening tag is where the text
      // ends. Cutting at its '<' leaves no half tag behind.
      if (open.size() + lingering >= kMaxHtmlNesting) return tag_start;
      if (name == "svg" || name == "math") ++foreign;
      open.push_back(std::move(name));
    } else {
      // A bare '<', as in "a < b", is text; stepping over it keeps the loop moving.
      ++i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise. It accepts only the
  // full notation: "127.1" is no literal here, so check_web_hop sends it to the resolver and
  // judges the answer.
  std::string s(text);
  Ipv4 v4;
  if (inet_pton(AF_INET, s.c_str(), v4.data()) == 1) return v4;
  Ipv6 v6;
  if (inet_pton(AF_INET6, s.c_str(), v6.data()) == 1) return v6;
  return std::nullopt;
}

bool is_non_public_ipv4(const Ipv4& a) {
  const unsigned b0 = a[0], b1 = a[1], b2 = a[2];
  if (b0 == 0 && b1 == 0 && b2 == 0 && a[3] == 0) return true;
  if (b0 == 10 || b0 == 127 || b0 >= 224) return true;
  if (b0 == 100 && (b1 & 0xC0) == 64) return true;
  if (b0 == 169 && b1 == 254) return true;
  if (b0 == 172 && (b1 & 0xF0) == 16) return true;
  if (b0 == 192 && b1 == 0 && (b2 == 0 || b2 == 2)) return true;
  if (b0 == 192 && b1 == 168) return true;
  if (b0 == 198 && (b1 & 0xFE) == 18) return true;
  if (b0 == 198 && b1 == 51 && b2 == 100) return true;
  if (b0 == 203 && b1 == 0 && b2 == 113) return true;
  return false;
}

Status is_private_address(const IpAddress& address) {
  auto verdict = [](bool refused) -> Status {
    if (refused) return fail(ErrorKind::Other, std::string(kPrivateUrlRefused));
    return {};
  };
  if (const auto* v4 = std::get_if<Ipv4>(&address)) return verdict(is_non_public_ipv4(*v4));
  const auto& a = std::get<Ipv6>(address);
  auto embedded = [&] { return Ipv4{a[12], a[13], a[14], a[15]}; };
  auto zero = [&](std::size_t from, std::size_t to) {
    return std::all_of(a.begin() + static_cast<std::ptrdiff_t>(from), a.begin() + static_cast<std::ptrdiff_t>(to),
                       [](unsigned char b) { return b == 0; });
  };
  if (zero(0, 10) && a[10] == 0xff && a[11] == 0xff) return verdict(is_non_public_ipv4(embedded()));
  bool nat64 = a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xff && a[3] == 0x9b;
  // The local-use NAT64 prefix 64:ff9b:1::/48 is refused whole. The well-known prefix 64:ff9b::/96
  // on the next line is judged by the IPv4 address it carries.
  if (nat64 && a[4] == 0x00 && a[5] == 0x01) return verdict(true);
  if (nat64 && zero(4, 12)) return verdict(is_non_public_ipv4(embedded()));
  // The unspecified address :: and loopback ::1.
  if (zero(0, 15) && a[15] <= 1) return verdict(true);
  if (a[0] == 0xff) return verdict(true);
  if ((a[0] & 0xFE) == 0xFC) return verdict(true);
  // The second byte's top bit covers fe80::/10 (link-local) and fec0::/10 (site-local) in one
  // test.
  if (a[0] == 0xFE && (a[1] & 0x80) == 0x80) return verdict(true);
  if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0d && a[3] == 0xb8) return verdict(true);
  // 6to4 addresses carry an IPv4 address in bytes 2 to 5; the whole prefix is refused without
  // looking at it.
  if (a[0] == 0x20 && a[1] == 0x02) return verdict(true);
  return {};
}

bool is_local_hostname(std::string_view host) {
  // Expects lower case without trailing dots, as host_for_name_test gives it. The leading dots in
  // the suffixes let a name such as "mylocalhost" pass.
  return host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local") || host.ends_with(".internal");
}

http::Task<Result<std::vector<std::string>>> check_web_hop(const boost::urls::url& url, bool allow_loopback) {
  if (url.scheme() != "http" && url.scheme() != "https")
    co_return fail(ErrorKind::Other, "URL must start with http:// or https://");
  if (!url.has_authority() || url.encoded_host().empty()) co_return fail(ErrorKind::Other, "URL must include a host");
  const std::string host(url.encoded_host());
  if (is_local_hostname(host_for_name_test(host))) co_return fail(ErrorKind::Other, std::string(kPrivateUrlRefused));

  std::uint16_t port = url.scheme() == "https" ? 443 : 80;
  if (url.has_port() && !url.port().empty()) port = url.port_number();
  if (port == 0) co_return fail(ErrorKind::Other, "URL must include a valid port");

  std::vector<std::string> pins;
  if (auto literal = parse_ip_address(strip_brackets(host))) {
    if (auto allowed = check_address(*literal, allow_loopback); !allowed) co_return fail(allowed.error());
    // A literal address needs no lookup, so there is nothing to pin.
    co_return pins;
  }
  // Capturing `host` by reference works because it lives in the coroutine frame, which outlasts
  // the awaited call.
  auto lookup = [&host, port] { return resolve_host(host, port); };
  auto resolved = co_await rt::blocking(lookup);
  if (!resolved) co_return fail(resolved.error());
  // One refused address fails the whole host, since the connection could use whichever of the
  // listed addresses it likes.
  for (const auto& address : *resolved)
    if (auto allowed = check_address(address, allow_loopback); !allowed) co_return fail(allowed.error());
  if (resolved->empty()) co_return fail(ErrorKind::Other, "URL host did not resolve to any address");
  // Builds "name:port:address,address", keeping the resolver's order.
  std::string pin = host_for_name_test(host) + ":" + std::to_string(port) + ":";
  for (std::size_t i = 0; i < resolved->size(); ++i) pin += (i ? "," : "") + address_text((*resolved)[i]);
  pins.push_back(std::move(pin));
  co_return pins;
}

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Gumbo frees its tree recursively, which a deeply nested page would turn into a stack
// overflow. Its allocations are tracked here instead and released in one sweep.
struct HtmlDocument::Heap {
  // Blocks handed to gumbo and not yet given back.
  std::unordered_set<void*> live;

  static void* allocate(void* self, std::size_t size) {
    // malloc(0) may return null, which would look like a failed allocation, so at least one byte
    // is asked for.
    void* p = std::malloc(size ? size : 1);
    if (p) static_cast<Heap*>(self)->live.insert(p);
    return p;
  }
  static void release(void* self, void* p) {
    if (!p) return;
    // The pointer must leave the set, or the destructor would free it a second time.
    static_cast<Heap*>(self)->live.erase(p);
    std::free(p);
  }
  ~Heap() {
    for (void* p : live) std::free(p);
  }
};

HtmlDocument::HtmlDocument(std::string_view html, std::string_view what) : heap_(std::make_unique<Heap>()) {
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &Heap::allocate;
  options.deallocator = &Heap::release;
  // Gumbo passes this pointer back to both callbacks. The Heap sits behind a unique_ptr, so its
  // address stays fixed.
  options.userdata = heap_.get();
  options.max_errors = 0;  // the error list is never read
  // Gumbo reads UTF-8 only; bad bytes would be taken as they stand.
  text_ = bound_numeric_references(sanitize_utf8(html));
  if (auto cut = nesting_cut(text_); cut != std::string::npos) {
    log::warn(kWebLog, "{} nests deeper than {} elements; read up to byte {}", what, kMaxHtmlNesting, cut);
    // The offset belongs to the rewritten text, so the cut has to follow the rewriting. It must
    // also precede the parse, because gumbo's nodes point into this buffer: `text_` may not change
    // afterwards.
    text_.resize(cut);
  }
  output_ = gumbo_parse_with_options(&options, text_.data(), text_.size());
}

// The tree's memory goes with `heap_`; gumbo_destroy_output would walk it recursively.
HtmlDocument::~HtmlDocument() = default;

// This is the document node, not the html element; callers reach the elements through
// html_children.
const GumboNode* HtmlDocument::root() const { return output_ ? output_->document : nullptr; }

const GumboVector* html_children(const GumboNode* node) {
  // Which member of the union `v` is valid depends on the node type; templates use the element
  // member, while text and comment nodes have no children.
  switch (node->type) {
    case GUMBO_NODE_DOCUMENT: return &node->v.document.children;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: return &node->v.element.children;
    default: return nullptr;
  }
}

}  // namespace vexa::assistant::tools
