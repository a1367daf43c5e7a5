#pragma once
// Pieces the web tools share: the client's identity, redirect statuses and a parsed
// HTML page that is safe to build from any input.
#include <memory>
#include <string>
#include <string_view>

#include <gumbo.h>

namespace vexa::assistant::tools {

inline constexpr std::string_view kWebUserAgent = "VEXA/1.0";

// 301, 302, 303, 307 and 308.
bool is_redirect_status(int status);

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
