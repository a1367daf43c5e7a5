#include "assistant/tools/web_common.hpp"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::tools {
namespace {

constexpr std::string_view kLog = "vexa_lib";

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// ---------------------------------------------------------------- character references

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_dec_digit(char c) { return c >= '0' && c <= '9'; }

// Gumbo's numeric character references overflow past 32 bits and then give stray
// bytes. A value past U+10FFFF stands for U+FFFD, so such references are written so.
std::string bound_numeric_references(std::string text) {
  constexpr unsigned long kMaxCodePoint = 0x10FFFF;
  std::string out;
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
      if (over) continue;
      int d = is_dec_digit(text[end]) ? text[end] - '0' : (text[end] | 0x20) - 'a' + 10;
      value = value * (hex ? 16 : 10) + static_cast<unsigned long>(d);
      over = value > kMaxCodePoint;
    }
    if (over) {
      // Closed here, so digits after a decimal one (`&#99999999999A`) cannot extend it.
      out.append(text, copied, i - copied);
      out += "&#xFFFD;";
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
constexpr std::size_t kMaxNesting = 512;

bool name_in(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_void_element(std::string_view name) {
  return name_in(name, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image", "img",
                        "input", "keygen", "link", "meta", "param", "source", "track", "wbr"});
}

bool is_raw_text_element(std::string_view name) {
  return name_in(name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "noscript"});
}

// Elements the parser may re-open after an outer end tag has closed them.
bool is_formatting_element(std::string_view name) {
  return name_in(name, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u"});
}

// Start tags that close an open element of the same family first.
bool closes_same(std::string_view open, std::string_view name) {
  if (open == name) return name_in(name, {"p", "li", "option", "optgroup", "tr", "tbody", "thead", "tfoot", "rb", "rt", "rp"});
  if (name_in(name, {"td", "th"})) return name_in(open, {"td", "th"});
  if (name_in(name, {"dt", "dd"})) return name_in(open, {"dt", "dd"});
  return false;
}

bool is_tag_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Where to cut `html` so that no element opens deeper than kMaxNesting; npos when the
// whole page stays within it. A rough tokenizer that errs towards counting too deep.
std::size_t nesting_cut(std::string_view html) {
  std::vector<std::string> open;
  std::size_t lingering = 0;  // formatting elements closed by an outer end tag
  std::size_t foreign = 0;    // open svg/math elements, where "/>" closes a tag
  std::size_t i = 0;
  auto name_at = [&](std::size_t from) {
    std::size_t end = from;
    while (end < html.size() && !is_ascii_space(html[end]) && html[end] != '/' && html[end] != '>') ++end;
    std::string name(html.substr(from, end - from));
    for (char& c : name) c = ascii_lower(c);
    return std::pair{name, end};
  };
  auto pop_to = [&](std::size_t index) {
    for (std::size_t k = index + 1; k < open.size(); ++k)
      if (is_formatting_element(open[k])) ++lingering;
    for (std::size_t k = index; k < open.size(); ++k)
      if (open[k] == "svg" || open[k] == "math") --foreign;
    open.resize(index);
  };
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
        pop_to(*k);
      } else if (is_formatting_element(name) && lingering > 0) {
        --lingering;
      }
    } else if (rest.size() > 1 && is_tag_name_start(rest[1])) {
      auto [name, end] = name_at(i + 1);
      // Attributes up to the closing '>', quoted values may hold one.
      char quote = 0;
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
      bool self_closing = k > end && html[k - 1] == '/';
      i = k + 1;
      if (is_void_element(name) || (self_closing && foreign > 0)) continue;
      if (is_raw_text_element(name)) {
        std::size_t close = i;
        for (;;) {
          close = html.find("</", close);
          if (close == std::string_view::npos) return std::string_view::npos;
          if (name_at(close + 2).first == name) break;
          close += 2;
        }
        i = close;
        continue;
      }
      if (!open.empty() && closes_same(open.back(), name)) pop_to(open.size() - 1);
      if (open.size() + lingering >= kMaxNesting) return tag_start;
      if (name == "svg" || name == "math") ++foreign;
      open.push_back(std::move(name));
    } else {
      ++i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Gumbo frees its tree recursively, which a deeply nested page would turn into a stack
// overflow. Its allocations are tracked here instead and released in one sweep.
struct HtmlDocument::Heap {
  std::unordered_set<void*> live;

  static void* allocate(void* self, std::size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (p) static_cast<Heap*>(self)->live.insert(p);
    return p;
  }
  static void release(void* self, void* p) {
    if (!p) return;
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
  options.userdata = heap_.get();
  options.max_errors = 0;  // the error list is never read
  // Gumbo reads UTF-8 only; bad bytes would be taken as they stand.
  text_ = bound_numeric_references(sanitize_utf8(html));
  if (auto cut = nesting_cut(text_); cut != std::string::npos) {
    log::warn(kLog, "{} nests deeper than {} elements; read up to byte {}", what, kMaxNesting, cut);
    text_.resize(cut);
  }
  output_ = gumbo_parse_with_options(&options, text_.data(), text_.size());
}

// The tree's memory goes with `heap_`; gumbo_destroy_output would walk it recursively.
HtmlDocument::~HtmlDocument() = default;

const GumboNode* HtmlDocument::root() const { return output_ ? output_->document : nullptr; }

const GumboVector* html_children(const GumboNode* node) {
  switch (node->type) {
    case GUMBO_NODE_DOCUMENT: return &node->v.document.children;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: return &node->v.element.children;
    default: return nullptr;
  }
}

}  // namespace vexa::assistant::tools
