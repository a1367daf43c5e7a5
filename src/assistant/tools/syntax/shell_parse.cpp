#include "assistant/tools/syntax/shell_parse.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>

#include "util/utf8.hpp"

namespace vexa::assistant::tools {
namespace {

// Substitutions nest; past this depth the text is not followed.
constexpr int kMaxShellNesting = 64;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_meta(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '|' || c == '&' || c == ';' || c == '(' || c == ')' || c == '<' ||
         c == '>';
}
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

// Characters a word takes as they are: none of them ends it, quotes, expands, continues a
// line or is looked at for globs, braces or a tilde.
constexpr std::array<bool, 256> kPlainInWord = [] {
  std::array<bool, 256> plain{};
  plain.fill(true);
  for (unsigned char c : std::string_view(" \t\n|&;()<>\\'\"$`*?[]{},.~")) plain[c] = false;
  return plain;
}();

// `source` without the shell's blanks around it, and `text` trimmed for display.
void set_text(ShellSegment& segment, std::string_view source) {
  while (!source.empty() && (is_blank(source.front()) || source.front() == '\n')) source.remove_prefix(1);
  while (!source.empty() && (is_blank(source.back()) || source.back() == '\n')) source.remove_suffix(1);
  segment.source = std::string(source);
  segment.text = std::string(trim_white_space(source));
}

// Thrown inside the parse where bash would refuse the text (or we cannot follow it);
// caught at the entry points.
struct NotParsed {};

// Where bash reads a list: what ends it besides the end of the text.
struct ListEnd {
  std::initializer_list<std::string_view> keywords;  // reserved words at command position
  bool paren = false;                                // ")"
  bool case_item = false;                            // ";;", ";&", ";;&"
};

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  ShellParse parse_line() {
    ShellParse out;
    segments_.reserve(s_.size() / 32 + 1);
    begins_.reserve(segments_.capacity());
    ends_.reserve(segments_.capacity());
    parse_list({}, /*top=*/true);
    if (!at_end()) throw NotParsed{};
    if (!pending_.empty()) read_heredoc_bodies();
    out.segments = std::move(segments_);
    if (syntax_error_ && !out.segments.empty()) throw NotParsed{};
    return out;
  }

  // Every word of the text into `into` (parts and all), as parse_shell_script says; false
  // where a line could not be read as bash reads it.
  bool script_words(std::vector<ShellWord>& into, std::size_t max_words) {
    script_ = &into;
    lenient_ = true;
    bool whole = true;
    while (into.size() < max_words) {
      skip_blanks_and_newlines();
      if (at_end()) break;
      const std::size_t start = i_;
      char c = cur();
      if (is_meta(c) && !((c == '<' || c == '>') && peek(1) == '(')) {
        while (!at_end() && is_meta(cur()) && !is_blank(cur()) && cur() != '\n') ++i_;
        continue;
      }
      try {
        (void)read_word();
      } catch (const NotParsed&) {
        // What bash would not read: the rest of its line as it stands, and on from the next.
        whole = false;
        raw_ = false;
        const std::size_t eol = s_.find('\n', start);
        const std::size_t stop = eol == std::string_view::npos ? s_.size() : eol;
        ShellWord rest;
        rest.text = rest.value = std::string(s_.substr(start, stop - start));
        rest.expansions = kShellOperator;
        rest.parts.push_back({ShellWordPart::Kind::Literal, true, rest.value, std::nullopt});
        into.push_back(std::move(rest));
        i_ = stop;
      }
    }
    return whole;
  }

  std::vector<ShellWord> words_only(std::size_t max_words) {
    std::vector<ShellWord> words;
    lenient_ = true;
    while (words.size() < max_words) {
      skip_blanks_and_newlines();
      if (at_end()) break;
      std::size_t start = i_;
      char c = cur();
      if (is_meta(c) && !((c == '<' || c == '>') && peek(1) == '(')) {
        while (!at_end() && is_meta(cur()) && !is_blank(cur()) && cur() != '\n') ++i_;
        ShellWord op;
        op.text = clean(start, i_);
        op.value = op.text;
        op.expansions = kShellOperator;
        words.push_back(std::move(op));
        continue;
      }
      try {
        words.push_back(read_word());
      } catch (const NotParsed&) {
        // An unterminated quote or substitution: the rest is the last word.
        ShellWord rest;
        rest.text = clean(start, s_.size());
        rest.value = rest.text;
        rest.expansions = kShellOperator;
        words.push_back(std::move(rest));
        break;
      }
    }
    return words;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  int nesting_ = 0;
  bool raw_ = false;      // inside single quotes, comments, here-document bodies
  bool lenient_ = false;  // words only
  bool syntax_error_ = false;
  std::vector<std::size_t> continuations_;  // positions of removed backslash-newline pairs

  struct PendingHeredoc {
    std::string delimiter;
    bool strip_tabs = false;
    bool quoted = false;
  };
  std::vector<PendingHeredoc> pending_;

  std::vector<ShellSegment> segments_;

  // With parse_shell_script: every word read goes here, with its parts (only those of the
  // word itself, never what an expansion inside it holds: `in_expansion_`).
  std::vector<ShellWord>* script_ = nullptr;
  int in_expansion_ = 0;

  bool recording() const { return script_ && in_expansion_ == 0; }
  void literal(ShellWord& w, std::string_view s, bool quoted) {
    if (!recording() || s.empty()) return;
    if (!w.parts.empty() && w.parts.back().kind == ShellWordPart::Kind::Literal && w.parts.back().quoted == quoted) {
      w.parts.back().text.append(s);
      return;
    }
    w.parts.push_back({ShellWordPart::Kind::Literal, quoted, std::string(s), std::nullopt});
  }
  void part(ShellWord& w, ShellWordPart::Kind kind, std::string text = {},
            std::optional<std::string> alternative = std::nullopt) {
    if (recording()) w.parts.push_back({kind, false, std::move(text), std::move(alternative)});
  }
  // Inside an expansion, what is read belongs to it, not to the word.
  struct InExpansion {
    Parser& p;
    explicit InExpansion(Parser& parser) : p(parser) { ++p.in_expansion_; }
    ~InExpansion() { --p.in_expansion_; }
  };
  // A word read inside an expansion ("$(cmd arg)") has parts of its own.
  struct OwnWord {
    Parser& p;
    int saved;
    explicit OwnWord(Parser& parser) : p(parser), saved(std::exchange(parser.in_expansion_, 0)) {}
    ~OwnWord() { p.in_expansion_ = saved; }
  };

  // --- characters -------------------------------------------------------------------

  bool at_end() {
    skip_continuations();
    return i_ >= s_.size();
  }
  // A backslash-newline outside single quotes is removed before anything else reads the
  // text, even inside an operator or a word.
  void skip_continuations() {
    while (!raw_ && i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == '\n') {
      continuations_.push_back(i_);
      i_ += 2;
    }
  }
  char cur() {
    skip_continuations();
    return i_ < s_.size() ? s_[i_] : '\0';
  }
  // The character `n` places after the current one, continuations skipped.
  char peek(std::size_t n) {
    skip_continuations();
    std::size_t j = i_;
    for (std::size_t k = 0; k < n && j < s_.size(); ++k) {
      ++j;
      while (j + 1 < s_.size() && s_[j] == '\\' && s_[j + 1] == '\n') j += 2;
    }
    return j < s_.size() ? s_[j] : '\0';
  }
  // Moves past `n` characters, continuations between them skipped.
  void advance(std::size_t n = 1) {
    for (std::size_t k = 0; k < n; ++k) {
      skip_continuations();
      if (i_ < s_.size()) ++i_;
    }
  }

  // The source between two positions without its continuations.
  std::string clean(std::size_t from, std::size_t to) const {
    auto it = std::lower_bound(continuations_.begin(), continuations_.end(), from);
    if (it == continuations_.end() || *it + 1 >= to) return std::string(s_.substr(from, to - from));
    std::string out;
    out.reserve(to - from);
    std::size_t k = from;
    while (k < to) {
      while (it != continuations_.end() && *it < k) ++it;
      if (it != continuations_.end() && *it == k && k + 1 < to) {
        k += 2;
        continue;
      }
      out += s_[k++];
    }
    return out;
  }

  void skip_blanks() {
    while (is_blank(cur())) ++i_;
  }
  void skip_comment() {
    raw_ = true;
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
    raw_ = false;
  }
  // Blanks, comments and line ends (reading the bodies of pending here-documents).
  void skip_blanks_and_newlines() {
    while (true) {
      skip_blanks();
      char c = cur();
      if (c == '#' && (!lenient_ || script_)) {
        skip_comment();
      } else if (c == '\n') {
        ++i_;
        if (!pending_.empty() && !lenient_) read_heredoc_bodies();
      } else {
        return;
      }
    }
  }

  // Whether the reserved word `kw` stands at the current position.
  bool at_keyword(std::string_view kw) {
    if (cur() != kw[0]) return false;
    for (std::size_t k = 1; k < kw.size(); ++k)
      if (peek(k) != kw[k]) return false;
    char after = peek(kw.size());
    if (after == '\0' || is_meta(after)) return true;
    // "{" and "}" need a blank or a line end after them; "!" too.
    return false;
  }
  bool at_any_keyword(std::initializer_list<std::string_view> kws) {
    char c = cur();
    return std::any_of(kws.begin(), kws.end(), [&](std::string_view k) { return k[0] == c && at_keyword(k); });
  }
  void expect_keyword(std::string_view kw) {
    if (!at_keyword(kw)) throw NotParsed{};
    advance(kw.size());
  }

  struct Nest {
    Parser& p;
    explicit Nest(Parser& parser) : p(parser) {
      if (++p.nesting_ > kMaxShellNesting) throw NotParsed{};
    }
    ~Nest() { --p.nesting_; }
  };

  // --- words ------------------------------------------------------------------------

  struct WordState {
    ShellWord& word;
    std::size_t start;
    bool bracket_open = false;  // an unquoted "[" waits for its "]"
    int brace_depth = 0;        // unquoted "{" not yet closed
    bool brace_list = false;    // an unquoted "," or ".." inside them
    char last_unquoted = '\0';  // the last character outside quotes, '\0' after a quote
    bool at_start = true;
  };

  // The character at the current position, whole however many bytes it takes.
  void append_char(std::string& out) {
    std::size_t n = 1;
    if (static_cast<unsigned char>(s_[i_]) >= 0xC0)
      while (i_ + n < s_.size() && n < 4 && (static_cast<unsigned char>(s_[i_ + n]) & 0xC0) == 0x80) ++n;
    out.append(s_.substr(i_, n));
    i_ += n;
  }

  ShellWord read_word() {
    OwnWord own(*this);
    ShellWord word;
    WordState w{word, i_};
    while (true) {
      char c = cur();
      if (i_ >= s_.size()) break;
      if (is_meta(c)) {
        if ((c == '<' || c == '>') && peek(1) == '(') {
          advance(2);
          {
            InExpansion inside(*this);
            parse_nested_list();
          }
          word.expansions |= kShellProcessSubst;
          part(word, ShellWordPart::Kind::Output);
          w.last_unquoted = '\0';
          w.at_start = false;
          continue;
        }
        break;
      }
      bool at_start = w.at_start;
      w.at_start = false;
      if (kPlainInWord[static_cast<unsigned char>(c)]) {
        std::size_t end = i_ + 1;
        while (end < s_.size() && kPlainInWord[static_cast<unsigned char>(s_[end])]) ++end;
        word.value.append(s_.substr(i_, end - i_));
        literal(word, s_.substr(i_, end - i_), false);
        w.last_unquoted = s_[end - 1];
        i_ = end;
        continue;
      }
      if (c == '\\' || c == '\'' || c == '"' || c == '$' || c == '`') {
        read_quoted(word, c);
        w.last_unquoted = '\0';
        continue;
      }
      switch (c) {
        case '*':
        case '?': word.expansions |= kShellGlob; break;
        case '[': w.bracket_open = true; break;
        case ']':
          if (w.bracket_open) word.expansions |= kShellGlob;
          break;
        case '{': ++w.brace_depth; break;
        case '}':
          if (w.brace_depth > 0) {
            --w.brace_depth;
            if (w.brace_list) word.expansions |= kShellBrace;
          }
          break;
        case ',':
          if (w.brace_depth > 0) w.brace_list = true;
          break;
        case '.':
          if (w.brace_depth > 0 && w.last_unquoted == '.') w.brace_list = true;
          break;
        case '~':
          if (at_start || w.last_unquoted == '=' || w.last_unquoted == ':') word.expansions |= kShellTilde;
          break;
        default: break;
      }
      w.last_unquoted = c;
      const std::size_t from = word.value.size();
      append_char(word.value);
      literal(word, std::string_view(word.value).substr(from), false);
    }
    word.text = clean(w.start, i_);
    if (script_) script_->push_back(word);
    return word;
  }

  // An escape, a quoted stretch or an expansion that starts with `c` in a word.
  void read_quoted(ShellWord& word, char c) {
    switch (c) {
      case '\\':
        ++i_;
        if (i_ >= s_.size()) {
          word.value += '\\';  // a backslash at the very end stays
          literal(word, "\\", true);
        } else {
          const std::size_t from = word.value.size();
          append_char(word.value);
          literal(word, std::string_view(word.value).substr(from), true);
        }
        return;
      case '\'': read_single_quoted(word); return;
      case '"': read_double_quoted(word); return;
      case '$': read_dollar(word, /*in_double=*/false); return;
      default: read_backtick(word); return;
    }
  }

  void read_single_quoted(ShellWord& word) {
    raw_ = true;
    std::size_t close = s_.find('\'', i_ + 1);
    raw_ = false;
    if (close == std::string_view::npos) throw NotParsed{};
    word.value.append(s_.substr(i_ + 1, close - i_ - 1));
    literal(word, s_.substr(i_ + 1, close - i_ - 1), true);
    i_ = close + 1;
  }

  void read_double_quoted(ShellWord& word) {
    ++i_;
    while (true) {
      char c = cur();
      if (i_ >= s_.size()) throw NotParsed{};
      if (c == '"') {
        ++i_;
        return;
      }
      if (c == '\\') {
        char n = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
        if (n == '$' || n == '`' || n == '"' || n == '\\') {
          word.value += n;
          literal(word, std::string_view(&n, 1), true);
          i_ += 2;
        } else {
          word.value += '\\';
          literal(word, "\\", true);
          ++i_;
        }
      } else if (c == '$') {
        read_dollar(word, /*in_double=*/true);
      } else if (c == '`') {
        read_backtick(word);
      } else {
        word.value += c;
        literal(word, std::string_view(&c, 1), true);
        ++i_;
      }
    }
  }

  // From the opening `quote` at the current position past its closing one; a backslash
  // escapes the next character.
  void skip_escaped_to(char quote) {
    std::size_t k = i_ + 1;
    while (k < s_.size() && s_[k] != quote) k += s_[k] == '\\' ? 2 : 1;
    if (k >= s_.size()) throw NotParsed{};
    i_ = k + 1;
  }

  void read_backtick(ShellWord& word) {
    word.expansions |= kShellCommandSubst;
    part(word, ShellWordPart::Kind::Output);
    const std::size_t open = i_;
    skip_escaped_to('`');
    if (!script_) return;
    // Its command, as bash reads it: with the backslashes before `$`, `` ` `` and `\` removed.
    Nest nest(*this);
    std::string inner;
    for (std::size_t k = open + 1; k + 1 < i_; ++k) {
      if (s_[k] == '\\' && k + 2 < i_ && std::string_view("$`\\").find(s_[k + 1]) != std::string_view::npos) ++k;
      inner += s_[k];
    }
    Parser nested(inner);
    nested.nesting_ = nesting_;
    nested.script_words(*script_, SIZE_MAX);
  }

  // At "$": every form bash gives it. Marks the word; `value` keeps the text for the
  // forms that expand (it is not what the program gets then).
  void read_dollar(ShellWord& word, bool in_double) {
    char n = peek(1);
    if (n == '\'' && !in_double) {
      word.expansions |= kShellAnsiCQuote;
      part(word, ShellWordPart::Kind::Other);
      advance(1);
      skip_escaped_to('\'');
      return;
    }
    if (n == '"' && !in_double) {
      word.expansions |= kShellLocaleQuote;
      advance(1);
      read_double_quoted(word);
      return;
    }
    if (n == '(') {
      if (peek(2) == '(') {
        std::size_t at = i_;
        auto conts = continuations_.size();
        advance(3);
        if (scan_arithmetic(word)) {
          word.expansions |= kShellArithmetic;
          part(word, ShellWordPart::Kind::Other);
          return;
        }
        i_ = at;
        continuations_.resize(conts);
      }
      advance(2);
      {
        InExpansion inside(*this);
        parse_nested_list();
      }
      word.expansions |= kShellCommandSubst;
      part(word, ShellWordPart::Kind::Output);
      return;
    }
    if (n == '{') {
      advance(2);
      char c = cur();
      // "${ list; }" and "${| list; }" run a command in newer shells.
      const bool runs = is_blank(c) || c == '\n' || c == '|';
      if (runs) word.expansions |= kShellCommandSubst;
      const std::size_t from = i_;
      scan_braced_parameter(word);
      word.expansions |= kShellParameter;
      if (runs) part(word, ShellWordPart::Kind::Output);
      else if (recording()) braced_parameter(word, clean(from, i_ - 1));
      return;
    }
    if (n == '[') {
      advance(2);
      scan_old_arithmetic(word);
      word.expansions |= kShellArithmetic;
      part(word, ShellWordPart::Kind::Other);
      return;
    }
    if (is_name_start(n)) {
      advance(1);
      const std::size_t from = i_;
      while (is_name_char(cur())) ++i_;
      word.expansions |= kShellParameter;
      part(word, ShellWordPart::Kind::Parameter, std::string(s_.substr(from, i_ - from)));
      return;
    }
    if (is_digit(n) || n == '@' || n == '*' || n == '#' || n == '?' || n == '-' || n == '$' || n == '!') {
      advance(2);
      word.expansions |= kShellParameter;
      part(word, ShellWordPart::Kind::Parameter, std::string(1, n));
      return;
    }
    word.value += '$';
    literal(word, "$", in_double);
    ++i_;
  }

  // What "${…}" holds (`inside`), as a part of the word: the parameter's name, and the word
  // it stands for in place of the value in the forms that have one (a default, an
  // alternate). Its length ("${#v}"), an indirection ("${!v}") and the patterns stand for
  // nothing the text says.
  void braced_parameter(ShellWord& word, std::string_view inside) {
    std::size_t k = 0;
    bool named_by_value = false;
    if (inside.size() > 1 && (inside[0] == '#' || inside[0] == '!') &&
        (is_name_start(inside[1]) || is_digit(inside[1]) ||
         std::string_view("@*#?-$!").find(inside[1]) != std::string_view::npos)) {
      named_by_value = true;
      k = 1;
    }
    const std::size_t name_at = k;
    if (k < inside.size() && is_name_start(inside[k])) {
      while (k < inside.size() && is_name_char(inside[k])) ++k;
    } else if (k < inside.size() && is_digit(inside[k])) {
      while (k < inside.size() && is_digit(inside[k])) ++k;
    } else if (k < inside.size()) {
      ++k;
    }
    std::string name(inside.substr(name_at, k - name_at));
    if (k < inside.size() && inside[k] == '[') {
      const auto close = inside.find(']', k);
      k = close == std::string_view::npos ? inside.size() : close + 1;
    }
    std::optional<std::string> alternative;
    const std::string_view op = inside.substr(k);
    if (!named_by_value) {
      if (op.starts_with(":-") || op.starts_with(":=") || op.starts_with(":+")) alternative = std::string(op.substr(2));
      else if (op.starts_with('-') || op.starts_with('=') || op.starts_with('+'))
        alternative = std::string(op.substr(1));
    }
    part(word, ShellWordPart::Kind::Parameter, std::move(name), std::move(alternative));
  }

  // Inside an expansion: an escape, a quoted stretch or a nested expansion at `c`, read
  // whole (what it holds marks `word`); false for any other character.
  bool skip_nested(char c, ShellWord& word) {
    switch (c) {
      case '\\': i_ = std::min(i_ + 2, s_.size()); return true;
      case '\'': read_single_quoted(word); return true;
      case '"': read_double_quoted(word); return true;
      case '$': read_dollar(word, false); return true;
      case '`': read_backtick(word); return true;
      default: return false;
    }
  }
  char next_inside() {
    char c = cur();
    if (i_ >= s_.size()) throw NotParsed{};
    return c;
  }

  // After "$((": true at the matching "))", false where the text is a command
  // substitution of a subshell after all. What is nested inside marks `word`.
  bool scan_arithmetic(ShellWord& word) {
    Nest nest(*this);
    InExpansion inside(*this);
    for (int depth = 0;;) {
      char c = next_inside();
      if (skip_nested(c, word)) continue;
      if (c == ')' && depth == 0) {
        if (peek(1) != ')') return false;
        advance(2);
        return true;
      }
      depth += c == '(' ? 1 : c == ')' ? -1 : 0;
      ++i_;
    }
  }

  // After "$[": to the matching "]".
  void scan_old_arithmetic(ShellWord& word) {
    Nest nest(*this);
    InExpansion inside(*this);
    for (int depth = 0;;) {
      char c = next_inside();
      if (skip_nested(c, word)) continue;
      ++i_;
      if (c == ']' && depth-- == 0) return;
      if (c == '[') ++depth;
    }
  }

  // After "${": to the matching "}". Quotes hide braces (also inside double quotes, where
  // they stay in the value); only "${" nests, a plain "{" does not.
  void scan_braced_parameter(ShellWord& word) {
    Nest nest(*this);
    InExpansion inside(*this);
    while (true) {
      char c = next_inside();
      if (skip_nested(c, word)) continue;
      ++i_;
      if (c == '}') return;
    }
  }

  // After "$(" or "<(": a list to the matching ")".
  void parse_nested_list() {
    Nest nest(*this);
    parse_list({{}, /*paren=*/true, false}, /*top=*/false);
    if (cur() != ')') throw NotParsed{};
    ++i_;
  }

  // --- here-documents ----------------------------------------------------------------

  // The delimiter as bash compares it: quotes removed, nothing expanded.
  static std::string heredoc_delimiter(std::string_view text, bool& quoted) {
    std::string out;
    quoted = false;
    for (std::size_t k = 0; k < text.size(); ++k) {
      char c = text[k];
      if (c == '\\' && k + 1 < text.size()) {
        quoted = true;
        out += text[++k];
      } else if (c == '\'') {
        quoted = true;
        auto close = text.find('\'', k + 1);
        if (close == std::string_view::npos) close = text.size();
        out.append(text.substr(k + 1, close - k - 1));
        k = close;
      } else if (c == '"') {
        quoted = true;
        for (++k; k < text.size() && text[k] != '"'; ++k) {
          if (text[k] == '\\' && k + 1 < text.size() &&
              std::string_view("$`\"\\").find(text[k + 1]) != std::string_view::npos)
            ++k;
          out += text[k];
        }
      } else if (c == '$' && k + 1 < text.size() && (text[k + 1] == '\'' || text[k + 1] == '"')) {
        quoted = true;
      } else {
        out += c;
      }
    }
    return out;
  }

  // After the line end that follows "<<" operators: their bodies, in order. A body ends at
  // a line that is exactly its delimiter (leading tabs dropped for "<<-"; with an
  // unquoted delimiter, backslash-newline joins lines first), or at the end of the text.
  void read_heredoc_bodies() {
    raw_ = true;
    for (const auto& h : pending_) {
      while (i_ < s_.size()) {
        std::string line;
        while (true) {
          std::size_t eol = s_.find('\n', i_);
          std::size_t stop = eol == std::string_view::npos ? s_.size() : eol;
          std::string_view piece = s_.substr(i_, stop - i_);
          i_ = eol == std::string_view::npos ? s_.size() : eol + 1;
          std::size_t slashes = 0;
          while (slashes < piece.size() && piece[piece.size() - 1 - slashes] == '\\') ++slashes;
          if (!h.quoted && slashes % 2 == 1 && eol != std::string_view::npos) {
            line.append(piece.substr(0, piece.size() - 1));
            continue;
          }
          line.append(piece);
          break;
        }
        std::string_view cmp = line;
        if (h.strip_tabs)
          while (!cmp.empty() && cmp.front() == '\t') cmp.remove_prefix(1);
        if (cmp == h.delimiter) break;
      }
    }
    raw_ = false;
    pending_.clear();
    heredoc_end_ = i_;
  }

  // --- commands -----------------------------------------------------------------------

  bool at_redirection() {
    char c = cur();
    if (c == '<' || c == '>') return peek(1) != '(';
    if (c == '&' && peek(1) == '>') return true;
    // A file descriptor number or {name} written right before the operator.
    std::size_t k = 0;
    if (is_digit(c)) {
      while (is_digit(peek(k))) ++k;
    } else if (c == '{') {
      k = 1;
      if (!is_name_start(peek(k))) return false;
      while (is_name_char(peek(k))) ++k;
      if (peek(k) != '}') return false;
      ++k;
    } else {
      return false;
    }
    char op = peek(k);
    return (op == '<' || op == '>') && peek(k + 1) != '(';
  }

  ShellRedirection read_redirection() {
    std::size_t start = i_;
    while (cur() != '<' && cur() != '>' && cur() != '&') advance(1);
    bool heredoc = false, strip_tabs = false;
    char c = cur();
    if (c == '&') {
      advance(2);  // "&>"
      if (cur() == '>') advance(1);
    } else if (c == '<') {
      advance(1);
      if (cur() == '<') {
        advance(1);
        if (cur() == '<') {
          advance(1);  // here-string
        } else {
          heredoc = true;
          if (cur() == '-') {
            strip_tabs = true;
            advance(1);
          }
        }
      } else if (cur() == '&' || cur() == '>') {
        advance(1);
      }
    } else {
      advance(1);
      if (cur() == '>' || cur() == '&' || cur() == '|') advance(1);
    }
    skip_blanks();
    char t = cur();
    if (at_end() || (is_meta(t) && !((t == '<' || t == '>') && peek(1) == '('))) throw NotParsed{};
    ShellWord target = read_word();
    if (heredoc) {
      PendingHeredoc h;
      h.strip_tabs = strip_tabs;
      h.delimiter = heredoc_delimiter(target.text, h.quoted);
      pending_.push_back(std::move(h));
    }
    return {clean(start, i_), heredoc};
  }

  // Redirections after a compound command.
  void skip_trailing_redirections() {
    while (true) {
      skip_blanks();
      if (!at_redirection()) return;
      (void)read_redirection();
    }
  }

  // A list: commands joined by ";", "&", "&&", "||", "|", "|&" and line ends, up to
  // `end` (not consumed). At the top level every command becomes a segment.
  void parse_list(const ListEnd& end, bool top) {
    std::size_t heredoc_from = kNone;  // the first segment of a line with here-documents
    bool operand_due = false;          // after "&&", "||" or a pipe a command must follow
    while (true) {
      skip_blanks_and_newlines();
      if (top && heredoc_from != kNone && pending_.empty()) {
        merge_segments(heredoc_from, heredoc_end_);
        heredoc_from = kNone;
      }
      char c = cur();
      if (at_end() || (end.paren && c == ')') || (end.case_item && c == ';' && (peek(1) == ';' || peek(1) == '&')) ||
          at_any_keyword(end.keywords)) {
        if (operand_due) throw NotParsed{};
        break;
      }
      if (c == ';' || (c == '&' && peek(1) != '>') || c == '|' || c == ')') {
        // A separator without a command before it.
        if (!top) throw NotParsed{};
        syntax_error_ = true;
        advance(1);
        continue;
      }

      auto pending_before = pending_.size();
      operand_due = false;
      parse_command(top);
      if (top && heredoc_from == kNone && pending_.size() > pending_before) heredoc_from = segments_.size() - 1;

      skip_blanks();
      c = cur();
      if (c == '#') {
        skip_comment();
        c = cur();
      }
      if (at_end() || c == '\n') continue;
      if (end.paren && c == ')') break;
      if (c == ';') {
        if (peek(1) == ';' || peek(1) == '&') {
          if (end.case_item) break;
          throw NotParsed{};
        }
        advance(1);
        continue;
      }
      if (c == '&') {
        operand_due = peek(1) == '&';
        advance(operand_due ? 2 : 1);
        continue;
      }
      if (c == '|') {
        operand_due = true;
        advance(peek(1) == '|' || peek(1) == '&' ? 2 : 1);
        continue;
      }
      throw NotParsed{};
    }
    if (top && heredoc_from != kNone) merge_segments(heredoc_from, s_.size());
  }

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> begins_, ends_;  // where each segment starts and ends in the text
  std::size_t heredoc_end_ = 0;             // where the last bodies read ended

  // The segments of a line with here-documents, from the first command that carries one,
  // become one segment that ends with the last body.
  void merge_segments(std::size_t from, std::size_t stop) {
    if (from >= segments_.size()) return;
    ShellSegment merged = std::move(segments_[from]);
    for (std::size_t k = from + 1; k < segments_.size(); ++k)
      for (auto& r : segments_[k].redirections) merged.redirections.push_back(std::move(r));
    merged.kind = ShellSegmentKind::Heredocs;
    stop = std::max(stop, ends_.back());
    set_text(merged, clean(begins_[from], stop));
    segments_.resize(from);
    begins_.resize(from + 1);
    ends_.resize(from + 1);
    ends_.back() = stop;
    segments_.push_back(std::move(merged));
  }

  void emit_compound(std::size_t begin) {
    ShellSegment segment;
    segment.kind = ShellSegmentKind::Compound;
    emit(std::move(segment), begin);
  }

  void emit(ShellSegment segment, std::size_t begin) {
    set_text(segment, clean(begin, i_));
    segments_.push_back(std::move(segment));
    begins_.push_back(begin);
    ends_.push_back(i_);
  }

  void parse_command(bool top) {
    Nest nest(*this);
    skip_blanks();
    while (at_keyword("!")) {
      advance(1);
      skip_blanks();
    }
    std::size_t begin = i_;
    if (parse_compound()) {
      skip_trailing_redirections();
      if (top) emit_compound(begin);
      return;
    }
    if (at_any_keyword({"then", "else", "elif", "fi", "do", "done", "esac", "}", "]]", "coproc"})) throw NotParsed{};

    ShellSegment seg;
    while (true) {
      skip_blanks();
      char c = cur();
      if (at_end() || c == '\n' || c == ';' || c == '|' || c == ')') break;
      if (c == '&' && peek(1) != '>') break;
      if (at_redirection()) {
        seg.redirections.push_back(read_redirection());
        continue;
      }
      if (c == '#') break;  // a comment at a word's start
      if (c == '(') {
        // name () compound-command
        if (seg.words.size() != 1 || !seg.assignments.empty() || !seg.redirections.empty() ||
            seg.words[0].text.empty() || !seg.words[0].literal())
          throw NotParsed{};
        parse_function_body();
        skip_trailing_redirections();
        if (top) emit_compound(begin);
        return;
      }
      std::size_t at = i_;
      ShellWord word = read_word();
      if (i_ == at) throw NotParsed{};
      if (seg.words.empty() && is_shell_assignment(word.text)) {
        // An array assignment "a=(…)" is not followed.
        if (cur() == '(' && word.text.back() == '=') throw NotParsed{};
        seg.assignments.push_back(std::move(word));
      } else {
        // Room for a usual command's words at once.
        if (seg.words.empty()) seg.words.reserve(4);
        seg.words.push_back(std::move(word));
      }
    }
    if (seg.words.empty() && seg.assignments.empty() && seg.redirections.empty()) throw NotParsed{};
    if (top) emit(std::move(seg), begin);
  }

  // A compound command at the current position, consumed whole; false when there is none.
  bool parse_compound() {
    char c = cur();
    if (c == '(') {
      if (peek(1) == '(') {
        std::size_t at = i_;
        auto conts = continuations_.size();
        advance(2);
        ShellWord scratch;
        if (scan_arithmetic(scratch)) return true;
        i_ = at;
        continuations_.resize(conts);
      }
      advance(1);
      parse_list({{}, /*paren=*/true, false}, false);
      if (cur() != ')') throw NotParsed{};
      advance(1);
      return true;
    }
    // The first characters of the reserved words below.
    if (std::string_view("{iwufsc[").find(c) == std::string_view::npos) return false;
    if (at_keyword("{")) {
      advance(1);
      parse_list({{"}"}}, false);
      expect_keyword("}");
      return true;
    }
    if (at_keyword("if")) {
      advance(2);
      parse_list({{"then"}}, false);
      expect_keyword("then");
      parse_list({{"elif", "else", "fi"}}, false);
      while (at_keyword("elif")) {
        advance(4);
        parse_list({{"then"}}, false);
        expect_keyword("then");
        parse_list({{"elif", "else", "fi"}}, false);
      }
      if (at_keyword("else")) {
        advance(4);
        parse_list({{"fi"}}, false);
      }
      expect_keyword("fi");
      return true;
    }
    if (at_keyword("while") || at_keyword("until")) {
      advance(5);
      parse_list({{"do"}}, false);
      parse_do_group();
      return true;
    }
    if (at_keyword("for") || at_keyword("select")) {
      bool is_for = at_keyword("for");
      advance(is_for ? 3 : 6);
      skip_blanks();
      if (is_for && cur() == '(' && peek(1) == '(') {
        advance(2);
        ShellWord scratch;
        if (!scan_arithmetic(scratch)) throw NotParsed{};
        skip_blanks();
        if (cur() == ';') advance(1);
      } else {
        ShellWord name = read_word();
        if (name.text.empty() || !name.literal()) throw NotParsed{};
        skip_blanks_and_newlines();
        if (at_keyword("in")) {
          advance(2);
          while (true) {
            skip_blanks();
            char w = cur();
            if (at_end() || w == ';' || w == '\n') break;
            if (is_meta(w) && !((w == '<' || w == '>') && peek(1) == '(')) throw NotParsed{};
            (void)read_word();
          }
          if (cur() == ';') advance(1);
        } else if (cur() == ';') {
          advance(1);
        }
      }
      skip_blanks_and_newlines();
      parse_do_group();
      return true;
    }
    if (at_keyword("case")) {
      advance(4);
      skip_blanks();
      (void)read_word();
      skip_blanks_and_newlines();
      expect_keyword("in");
      while (true) {
        skip_blanks_and_newlines();
        if (at_keyword("esac")) {
          advance(4);
          return true;
        }
        if (at_end()) throw NotParsed{};
        if (cur() == '(') advance(1);
        while (true) {
          skip_blanks();
          char p = cur();
          if (is_meta(p)) throw NotParsed{};
          (void)read_word();
          skip_blanks();
          if (cur() == '|') {
            advance(1);
            continue;
          }
          if (cur() != ')') throw NotParsed{};
          advance(1);
          break;
        }
        parse_list({{"esac"}, false, /*case_item=*/true}, false);
        if (cur() == ';') {
          advance(2);
          if (cur() == '&') advance(1);
        }
      }
    }
    if (at_keyword("[[")) {
      advance(2);
      while (true) {
        skip_blanks_and_newlines();
        if (at_end()) throw NotParsed{};
        if (at_keyword("]]")) {
          advance(2);
          return true;
        }
        char k = cur();
        if (k == '&' || k == '|') {
          if (peek(1) != k) throw NotParsed{};
          advance(2);
        } else if (k == '(' || k == ')' || k == '<' || k == '>') {
          if ((k == '<' || k == '>') && peek(1) == '(') {
            (void)read_word();
          } else {
            advance(1);
          }
        } else if (k == ';') {
          throw NotParsed{};
        } else {
          (void)read_word();
        }
      }
    }
    if (at_keyword("function")) {
      advance(8);
      skip_blanks();
      ShellWord name = read_word();
      if (name.text.empty()) throw NotParsed{};
      skip_blanks();
      if (cur() == '(') {
        parse_function_body();
      } else {
        skip_blanks_and_newlines();
        if (!parse_compound()) throw NotParsed{};
      }
      return true;
    }
    return false;
  }

  // At "(" after a function's name: "()", then the compound command that is its body.
  void parse_function_body() {
    advance(1);
    skip_blanks();
    if (cur() != ')') throw NotParsed{};
    advance(1);
    skip_blanks_and_newlines();
    if (!parse_compound()) throw NotParsed{};
  }

  void parse_do_group() {
    expect_keyword("do");
    parse_list({{"done"}}, false);
    expect_keyword("done");
  }
};

}  // namespace

bool is_shell_assignment(std::string_view text) {
  if (text.empty() || !is_name_start(text[0])) return false;
  std::size_t k = 1;
  while (k < text.size() && is_name_char(text[k])) ++k;
  if (k < text.size() && text[k] == '[') {
    int depth = 0;
    for (; k < text.size(); ++k) {
      if (text[k] == '[') ++depth;
      else if (text[k] == ']' && --depth == 0) break;
    }
    if (k >= text.size()) return false;
    ++k;
  }
  if (k < text.size() && text[k] == '+') ++k;
  return k < text.size() && text[k] == '=';
}

ShellParse parse_shell_command(std::string_view text) {
  ShellParse out;
  if (text.find('\0') == std::string_view::npos) {
    try {
      Parser p(text);
      out = p.parse_line();
      return out;
    } catch (const NotParsed&) {
    }
  }
  // Bash would not run it as we read it (or sees only up to a NUL): one opaque whole.
  out.complete = false;
  out.segments.clear();
  auto whole = trim_white_space(text);
  if (!whole.empty()) {
    ShellSegment s;
    s.kind = ShellSegmentKind::Unparsed;
    set_text(s, text);
    out.segments.push_back(std::move(s));
  }
  return out;
}

ShellScript parse_shell_script(std::string_view text, std::size_t max_words) {
  ShellScript out;
  Parser p(text);
  out.whole = p.script_words(out.words, max_words);
  return out;
}

std::vector<ShellWord> parse_shell_words(std::string_view text, std::size_t max_words) {
  Parser p(text);
  return p.words_only(max_words);
}

}  // namespace vexa::assistant::tools
