// HTML → Markdown for `web_fetch`: a walk over the parsed page (iterative, so nesting
// depth costs no stack) that writes blocks, lists, quotes, tables, links and emphasis.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "assistant/tools/web/web_common.hpp"
#include "assistant/tools/web/web_fetch.hpp"

namespace vexa::assistant::tools {
namespace {

// Markup whitespace is exactly these five characters, tested without the locale; a non-breaking
// space is not among them and stays in the text.
bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool one_of(GumboTag tag, std::initializer_list<GumboTag> tags) {
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

// Elements whose whole subtree is dropped. convert() returns false for them, so walk() neither
// descends into them nor calls leave(), and enter() and leave() stay paired.
bool is_skipped(GumboTag tag) {
  return one_of(tag, {GUMBO_TAG_HEAD, GUMBO_TAG_SCRIPT, GUMBO_TAG_STYLE, GUMBO_TAG_NOSCRIPT, GUMBO_TAG_TEMPLATE,
                      GUMBO_TAG_IFRAME, GUMBO_TAG_OBJECT, GUMBO_TAG_EMBED, GUMBO_TAG_SVG, GUMBO_TAG_CANVAS,
                      GUMBO_TAG_SELECT, GUMBO_TAG_TEXTAREA, GUMBO_TAG_MATH});
}

bool is_plain_block(GumboTag tag) {
  return one_of(tag, {GUMBO_TAG_P, GUMBO_TAG_DIV, GUMBO_TAG_SECTION, GUMBO_TAG_ARTICLE, GUMBO_TAG_HEADER,
                      GUMBO_TAG_FOOTER, GUMBO_TAG_MAIN, GUMBO_TAG_NAV, GUMBO_TAG_ASIDE, GUMBO_TAG_FIGURE,
                      GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FORM, GUMBO_TAG_FIELDSET, GUMBO_TAG_ADDRESS, GUMBO_TAG_DETAILS,
                      GUMBO_TAG_SUMMARY, GUMBO_TAG_DL, GUMBO_TAG_CENTER});
}

// Zero means "not a heading", so enter() and leave() use the result directly as a condition.
int heading_level(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_H1: return 1;
    case GUMBO_TAG_H2: return 2;
    case GUMBO_TAG_H3: return 3;
    case GUMBO_TAG_H4: return 4;
    case GUMBO_TAG_H5: return 5;
    case GUMBO_TAG_H6: return 6;
    default: return 0;
  }
}

// The same marker opens and closes the element. An empty view means the tag carries no emphasis.
std::string_view emphasis_of(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_STRONG:
    case GUMBO_TAG_B: return "**";
    case GUMBO_TAG_EM:
    case GUMBO_TAG_I: return "*";
    case GUMBO_TAG_DEL:
    case GUMBO_TAG_S:
    case GUMBO_TAG_STRIKE: return "~~";
    default: return {};
  }
}

// A missing attribute and an empty one both give an empty view. The view points into the parsed
// tree, so it must not outlive the document.
std::string_view attribute(const GumboNode* node, const char* name) {
  const GumboAttribute* attr = gumbo_get_attribute(&node->v.element.attributes, name);
  return attr ? std::string_view(attr->value) : std::string_view();
}

// A link target as Markdown reads it: in angle brackets when it holds spaces or parentheses.
std::string link_target(std::string_view href) {
  std::string target(href);
  // Line breaks and tabs would end or split the link in Markdown, so they go before the bracket
  // test. For example, "a b(1)" becomes "<a b(1)>", while "a/b" stays bare.
  std::erase_if(target, [](char c) { return c == '\n' || c == '\r' || c == '\t'; });
  if (target.find_first_of(" ()<>") != std::string::npos) {
    std::string escaped;
    for (char c : target) {
      if (c == '<' || c == '>') escaped += '\\';
      escaped += c;
    }
    return "<" + escaped + ">";
  }
  return target;
}

// Builds the Markdown in one string. Breaks and spaces are only noted as pending and are written
// when later content arrives, which collapses runs of them and lets leading and trailing ones
// vanish. enter() and leave() must push and pop the stacks under the same conditions, because
// leave() takes the top entry unchecked.
class MarkdownWriter {
 public:
  void enter(const GumboNode* node);
  void leave(const GumboNode* node);
  void text(std::string_view s);

  // Breaks and spaces still pending are simply never written. The buffer is moved out, so the
  // writer is finished after this call.
  std::string finish() {
    while (!out_.empty() && is_html_space(out_.back())) out_.pop_back();
    return std::move(out_);
  }

 private:
  struct Mark {
    std::size_t at;   // where the opening marker starts
    std::size_t end;  // where it ends: nothing written since means the element was empty
  };
  struct List {
    bool ordered;
    // Incremented before use, so the first item of an ordered list is number 1.
    int counter = 0;
  };
  struct Table {
    // Rows finished so far; the header rule is written when the first one ends.
    int rows = 0;
    // Cells finished in the current row, which gives the rule its number of columns.
    int cells = 0;
  };

  // Asks for 1 (new line) or 2 (blank line) newlines before the next content. Taking the maximum
  // means that a closing paragraph followed by an opening one yields one blank line, not two.
  // Inside a cell the request becomes a space, because a table row has to stay on one line.
  void block(int breaks) {
    if (cell_depth_ > 0) {
      space_ = true;
      return;
    }
    breaks_ = std::max(breaks_, breaks);
    space_ = false;
  }

  // Writes the pending newlines. Breaks before the first output are dropped. When the last line
  // has already been ended, one newline fewer is needed, so a request for 1 then writes nothing.
  void flush() {
    if (out_.empty()) {
      breaks_ = 0;
      return;
    }
    int n = breaks_;
    breaks_ = 0;
    if (n == 0) return;
    if (line_start_) --n;
    for (int i = 0; i < n; ++i) {
      // From the second newline on, the line being ended is blank and still needs its quote mark.
      // In a quote, a request for 2 after "> a" gives "> a", then ">", then a fresh line.
      if (i > 0) {
        std::string prefix = joined_prefix();
        while (!prefix.empty() && prefix.back() == ' ') prefix.pop_back();
        out_ += prefix;
      }
      out_ += '\n';
    }
    line_start_ = true;
    space_ = false;
  }

  std::string joined_prefix() const {
    std::string p;
    for (const auto& part : prefixes_) p += part;
    return p;
  }

  // The prefix is written only when content arrives, so it reflects the quotes and items open at
  // that moment, not those open when the line was broken.
  void begin_line() {
    if (line_start_) {
      out_ += joined_prefix();
      line_start_ = false;
    }
  }

  // Content: flushes pending breaks and the pending space first.
  void put(std::string_view s) {
    // Breaks go first because they cancel the pending space. The space is also dropped at a line
    // start, after another space and right after an opening marker, so " x" inside a bold element
    // gives "**x**", not "** x**".
    flush();
    if (space_ && !line_start_ && out_.size() != open_end_ && !out_.ends_with(' ')) out_ += ' ';
    space_ = false;
    begin_line();
    out_ += s;
  }

  Mark open(std::string_view marker) {
    // Settles pending breaks and the space first, so they land outside the marker and are not
    // removed with it if the element proves empty.
    put("");
    std::size_t at = out_.size();
    out_ += marker;
    open_end_ = out_.size();
    return {at, out_.size()};
  }

  // Drops the marker when nothing came after it; true when it was kept.
  bool close(const Mark& mark) {
    // Nested empty elements collapse together: with "**" at 0..2 and "*" at 2..3, closing the
    // inner one shrinks the text to 2, which equals the outer end, so the outer marker goes too.
    if (out_.size() == mark.end) {
      out_.resize(mark.at);
      return false;
    }
    return true;
  }

  std::string out_;
  int breaks_ = 0;
  // True while the current line holds nothing, not even its prefix.
  bool line_start_ = true;
  bool space_ = false;
  // End of the latest opening marker or cell start; npos matches no real size.
  std::size_t open_end_ = std::string::npos;
  // One entry per open list item or quote, outermost first.
  std::vector<std::string> prefixes_;
  std::vector<List> lists_;
  std::vector<Table> tables_;
  std::vector<Mark> marks_;  // one per open inline element that wrote a marker
  int pre_depth_ = 0;
  int cell_depth_ = 0;
};

// Preformatted text is copied character by character, with the line prefix added as lines begin.
// Other text is split into words, and a run of whitespace only sets space_, which survives into
// the next text node, so words in neighbouring elements keep their gap.
void MarkdownWriter::text(std::string_view s) {
  if (pre_depth_ > 0) {
    put("");
    for (char c : s) {
      if (c == '\n') {
        out_ += '\n';
        line_start_ = true;
      } else {
        begin_line();
        out_ += c;
      }
    }
    return;
  }
  std::size_t i = 0;
  while (i < s.size()) {
    if (is_html_space(s[i])) {
      space_ = true;
      while (i < s.size() && is_html_space(s[i])) ++i;
      continue;
    }
    std::size_t start = i;
    while (i < s.size() && !is_html_space(s[i])) ++i;
    put(s.substr(start, i - start));
  }
}

void MarkdownWriter::enter(const GumboNode* node) {
  GumboTag tag = node->v.element.tag;
  if (int level = heading_level(tag)) {
    block(2);
    // The "# " run is recorded as a mark, so a heading without content disappears in leave().
    marks_.push_back(open(std::string(static_cast<std::size_t>(level), '#') + " "));
    return;
  }
  if (auto marker = emphasis_of(tag); !marker.empty()) {
    marks_.push_back(open(marker));
    return;
  }
  if (is_plain_block(tag)) return block(2);
  switch (tag) {
    case GUMBO_TAG_DT:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_CAPTION: return block(1);
    case GUMBO_TAG_BR:
      if (cell_depth_ > 0) return block(1);
      // Two trailing spaces make a Markdown hard break. They are skipped when a break is already
      // pending, and since the count is a maximum, two of these in a row still give one newline.
      if (!line_start_ && breaks_ == 0) out_ += "  ";
      breaks_ = std::max(breaks_, 1);
      return;
    case GUMBO_TAG_HR:
      block(2);
      put("---");
      return block(2);
    case GUMBO_TAG_PRE:
      block(2);
      put("```");
      // Written directly, not as a pending break, so the code starts right below the fence and its
      // first line gets the current prefix.
      out_ += '\n';
      line_start_ = true;
      ++pre_depth_;
      return;
    case GUMBO_TAG_CODE:
      if (pre_depth_ == 0) marks_.push_back(open("`"));
      return;
    case GUMBO_TAG_A: {
      auto href = attribute(node, "href");
      // leave() repeats this test on the same attribute; if the two differed, it would pop a mark
      // belonging to another element.
      if (!href.empty() && !href.starts_with("javascript:")) marks_.push_back(open("["));
      return;
    }
    case GUMBO_TAG_IMG: {
      auto src = attribute(node, "src");
      if (!src.empty()) put(fmt::format("![{}]({})", attribute(node, "alt"), link_target(src)));
      return;
    }
    case GUMBO_TAG_UL:
    case GUMBO_TAG_OL:
      // Tested before the push: an outermost list is set off by a blank line, a nested one only by
      // a new line.
      block(lists_.empty() ? 2 : 1);
      lists_.push_back({tag == GUMBO_TAG_OL});
      return;
    case GUMBO_TAG_LI: {
      block(1);
      std::string marker = "- ";
      if (!lists_.empty() && lists_.back().ordered) marker = fmt::format("{}. ", ++lists_.back().counter);
      marks_.push_back(open(marker));
      // As wide as the marker, so continuation lines align under the item text: "10. " gives four
      // spaces. Pushed after the marker is written, or the item would indent its own first line.
      prefixes_.push_back(std::string(marker.size(), ' '));
      return;
    }
    case GUMBO_TAG_BLOCKQUOTE:
      block(2);
      // Writes the blank line while only the outer prefixes apply; after the push it would carry
      // the new quote mark as well.
      flush();
      prefixes_.push_back("> ");
      return;
    case GUMBO_TAG_TABLE:
      block(2);
      tables_.push_back({});
      return;
    case GUMBO_TAG_TR:
      if (tables_.empty()) return;
      block(1);
      put("|");
      tables_.back().cells = 0;
      return;
    case GUMBO_TAG_TD:
    case GUMBO_TAG_TH:
      if (tables_.empty()) return;
      ++cell_depth_;
      // Two cells "a" and "b" build "| a | b |": the row wrote "|", and each cell adds a space,
      // its text and " |".
      out_ += ' ';
      open_end_ = out_.size();
      return;
    default: return;
  }
}

void MarkdownWriter::leave(const GumboNode* node) {
  GumboTag tag = node->v.element.tag;
  if (heading_level(tag)) {
    close(marks_.back());
    marks_.pop_back();
    return block(2);
  }
  if (auto marker = emphasis_of(tag); !marker.empty()) {
    // The marker is appended directly, leaving a pending space for later: bold "x " followed by
    // "y" becomes "**x** y".
    if (close(marks_.back())) out_ += marker;
    marks_.pop_back();
    return;
  }
  if (is_plain_block(tag)) return block(2);
  switch (tag) {
    case GUMBO_TAG_DT:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_CAPTION: return block(1);
    case GUMBO_TAG_PRE:
      --pre_depth_;
      // Code that already ends in a newline gets no second one, so no blank line appears above the
      // closing fence.
      if (!line_start_) out_ += '\n';
      line_start_ = true;
      begin_line();
      out_ += "```";
      return block(2);
    case GUMBO_TAG_CODE:
      if (pre_depth_ == 0) {
        if (close(marks_.back())) out_ += '`';
        marks_.pop_back();
      }
      return;
    case GUMBO_TAG_A: {
      auto href = attribute(node, "href");
      if (href.empty() || href.starts_with("javascript:")) return;
      if (close(marks_.back())) out_ += fmt::format("]({})", link_target(href));
      marks_.pop_back();
      return;
    }
    case GUMBO_TAG_UL:
    case GUMBO_TAG_OL: lists_.pop_back(); return block(lists_.empty() ? 2 : 1);
    case GUMBO_TAG_LI:
      prefixes_.pop_back();
      marks_.pop_back();  // an empty item keeps its marker
      return block(1);
    case GUMBO_TAG_BLOCKQUOTE:
      // The break is written later, after the pop, so the blank line below the quote has no quote
      // mark.
      block(2);
      prefixes_.pop_back();
      return;
    case GUMBO_TAG_TABLE: tables_.pop_back(); return block(2);
    case GUMBO_TAG_TR: {
      if (tables_.empty()) return;
      Table& table = tables_.back();
      // The first row serves as the header whatever its cell type, since Markdown tables need one.
      // Its rule can be written only now that the cells are counted: two cells give "| --- | ---
      // |".
      if (table.rows++ == 0 && table.cells > 0) {
        block(1);
        std::string rule = "|";
        for (int i = 0; i < table.cells; ++i) rule += " --- |";
        put(rule);
      }
      return block(1);
    }
    case GUMBO_TAG_TD:
    case GUMBO_TAG_TH:
      if (tables_.empty()) return;
      --cell_depth_;
      space_ = false;
      out_ += " |";
      ++tables_.back().cells;
      return;
    default: return;
  }
}

// Depth-first walk in document order with an explicit stack. When on_enter returns false, the
// subtree is skipped and on_leave is not called for it; document nodes get no on_leave because
// they have no tag.
template <class Visit, class Enter, class Leave>
void walk(const GumboNode* root, Visit on_text, Enter on_enter, Leave on_leave) {
  struct Frame {
    const GumboNode* node;
    unsigned next;
  };
  std::vector<Frame> stack{{root, 0}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    const GumboVector* children = html_children(top.node);
    if (top.next >= children->length) {
      if (top.node->type != GUMBO_NODE_DOCUMENT) on_leave(top.node);
      stack.pop_back();
      continue;
    }
    // The child index advances before the push below, which may reallocate the stack and leave
    // `top` dangling.
    const auto* child = static_cast<const GumboNode*>(children->data[top.next++]);
    switch (child->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA: on_text(std::string_view(child->v.text.text)); break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        if (on_enter(child)) stack.push_back({child, 0});  // `top` is not used past this point
        break;
      default: break;
    }
  }
}

std::optional<std::string> convert(std::string_view html) {
  HtmlDocument document(html, "Fetched page");
  if (!document.root()) return std::nullopt;
  MarkdownWriter writer;
  walk(
      document.root(), [&](std::string_view s) { writer.text(s); },
      [&](const GumboNode* node) {
        if (is_skipped(node->v.element.tag)) return false;
        writer.enter(node);
        return true;
      },
      [&](const GumboNode* node) { writer.leave(node); });
  return writer.finish();
}

// Every text node of the page in document order, nothing between them.
std::string text_nodes(std::string_view html) {
  // Unlike convert(), this skips no tags and adds no separators.
  HtmlDocument document(html, "Fetched page");
  std::string out;
  if (!document.root()) return out;
  walk(
      document.root(), [&](std::string_view s) { out += s; }, [](const GumboNode*) { return true; },
      [](const GumboNode*) {});
  return out;
}

}  // namespace

std::string html_to_markdown(std::string_view html) {
  // Only a missing result leads to the second parse; an empty string is a valid conversion and is
  // returned as it is.
  if (auto markdown = convert(html)) return std::move(*markdown);
  return text_nodes(html);
}

}  // namespace vexa::assistant::tools
