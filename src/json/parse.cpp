/*
 * Reads JSON text into a Node tree by recursive descent, in one forward pass over a single byte
 * position. value() looks at the next byte and hands over to the reader for that kind; containers
 * come back to value() one level deeper and gather their finished children on two stacks that
 * belong to the thread. A syntax error travels as a thrown ParseError and is caught at the entry
 * points, which turn it into a message with line and column, or into a plain false. TextCursor
 * drives the same Parser step by step, and value mode sorts the members once the tree is complete.
 */
#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <numeric>

#include "json/node.hpp"
#include "json/number.hpp"
#include "json/string_words.hpp"
#include "util/utf8.hpp"

namespace vexa::json {

const Node* Node::find(std::string_view key) const {
  // Searching from the back makes the last of repeated names win, the same choice
  // normalize_members makes.
  for (std::size_t i = members.size(); i-- > 0;)
    if (members[i].key == key) return &items[i];
  return nullptr;
}

std::string position_suffix(std::string_view text, std::uint32_t offset) {
  std::size_t line = 1, line_start = 0;
  std::size_t end = std::min<std::size_t>(offset, text.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

namespace {

struct ParseError {
  const char* message;
  std::uint32_t offset;  // bytes consumed when the error was found
};

// Elements and members are gathered on these stacks while a container is read, then moved
// into vectors of exactly their size: one allocation per vector, no regrowth. They are the
// thread's, kept from one parse to the next (a parse inside a sink's element uses them
// above the outer one's), so reading many small documents allocates no stack each time.
struct Stacks {
  std::vector<Node> values;
  std::vector<Member> keys;
};
Stacks& thread_stacks() {
  thread_local Stacks stacks;
  return stacks;
}
// What stays reserved between parses: a huge document's stacks are given back.
constexpr std::size_t kKeptStack = 1024;

// Between steps p_ never passes t_.size(), and whatever lies on the stacks above values_from_ and
// keys_from_ belongs to this parser. It holds references to the stacks of the thread that built
// it, so it must stay on that thread, and parsers that overlap there must end in the reverse order
// of their start, because each cuts the stacks back to its own marks.
class Parser {
 public:
  Parser(std::string_view t, const ReadOptions& options, ElementSink* sink = nullptr)
      : t_(t),
        sink_(sink),
        options_(options),
        values_(thread_stacks().values),
        keys_(thread_stacks().keys),
        values_from_(values_.size()),
        keys_from_(keys_.size()) {}
  ~Parser() {
    drop_gathered();
    // Only a parser that began on an empty stack may give the storage back; above another's
    // entries the swap would destroy them. An outer parser that has gathered nothing yet is not
    // disturbed, since it refers to the vector object and not to its storage.
    if (values_from_ == 0 && values_.capacity() > kKeptStack) std::vector<Node>().swap(values_);
    if (keys_from_ == 0 && keys_.capacity() > kKeptStack) std::vector<Member>().swap(keys_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // For TextCursor: the position, and single steps from it.
  std::size_t& position() { return p_; }
  void read_string(std::string& out) { string_body(out); }
  // The whole text as a string's inner bytes: its end ends the string, a quote fails.
  void read_inner_string(std::string& out) {
    inner_ = true;
    string_body(out);
  }
  Node read_value(int depth) { return value(depth); }
  // A parse that failed leaves what it gathered.
  void drop_gathered() {
    values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(values_from_), values_.end());
    keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(keys_from_), keys_.end());
  }

  Node document() {
    // Depth counts the containers around a value, so the root starts at 0 and a root array is read
    // at depth 1.
    Node root = value(0);
    skip_ws();
    if (p_ < t_.size()) fail_peek("trailing characters");
    return root;
  }

 private:
  std::string_view t_;
  std::size_t p_ = 0;
  ElementSink* sink_;  // takes the root array's elements, when set
  ReadOptions options_;
  bool inner_ = false;  // read_inner_string

  [[noreturn]] void fail_at(const char* msg, std::size_t consumed) {
    throw ParseError{msg, static_cast<std::uint32_t>(consumed)};
  }
  // Errors about the next byte report the column of that byte.
  [[noreturn]] void fail_peek(const char* msg) { fail_at(msg, p_ + 1); }
  [[noreturn]] void fail_eof(const char* msg) { fail_at(msg, t_.size()); }

  void skip_ws() {
    while (p_ < t_.size()) {
      char c = t_[p_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') ++p_;
      else break;
    }
  }

  Node value(int depth) {
    skip_ws();
    if (p_ >= t_.size()) fail_eof("EOF while parsing a value");
    char c = t_[p_];
    switch (c) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': {
        Node n;
        n.kind = Kind::String;
        ++p_;
        string_body(n.s);
        n.end = static_cast<std::uint32_t>(p_);
        return n;
      }
      case 't': return literal("true", Node::boolean(true));
      case 'f': return literal("false", Node::boolean(false));
      case 'n': return literal("null", Node::null());
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        fail_peek("expected value");
    }
  }

  // The switch in value() has already matched the first letter, so comparison starts at the
  // second. Text that stops early ("tru") is an EOF error, while a wrong letter ("trux") is
  // reported at that letter.
  Node literal(std::string_view word, Node n) {
    ++p_;
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (p_ >= t_.size()) fail_eof("EOF while parsing a value");
      if (t_[p_] != word[i]) fail_at("expected ident", p_ + 1);
      ++p_;
    }
    n.end = static_cast<std::uint32_t>(p_);
    return n;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  Node number() {
    std::size_t start = p_;
    bool neg = false;
    if (t_[p_] == '-') {
      neg = true;
      ++p_;
      if (p_ >= t_.size()) fail_eof("EOF while parsing a value");
    }
    if (!digit(t_[p_])) fail_at("invalid number", p_ + 1);
    // A leading zero ends the integer part, as the grammar demands. For "01" the number is 0 and
    // the 1 is left for the caller, which fails with "trailing characters" at the root or
    // "expected `,` or `]`" in an array.
    if (t_[p_] == '0') {
      ++p_;
    } else {
      while (p_ < t_.size() && digit(t_[p_])) ++p_;
    }
    bool is_float = false;
    if (p_ < t_.size() && t_[p_] == '.') {
      is_float = true;
      ++p_;
      if (p_ >= t_.size()) fail_eof("EOF while parsing a value");
      if (!digit(t_[p_])) fail_at("invalid number", p_ + 1);
      while (p_ < t_.size() && digit(t_[p_])) ++p_;
    }
    if (p_ < t_.size() && (t_[p_] == 'e' || t_[p_] == 'E')) {
      is_float = true;
      ++p_;
      if (p_ < t_.size() && (t_[p_] == '+' || t_[p_] == '-')) ++p_;
      if (p_ >= t_.size()) fail_eof("EOF while parsing a value");
      if (!digit(t_[p_])) fail_at("invalid number", p_ + 1);
      while (p_ < t_.size() && digit(t_[p_])) ++p_;
    }
    std::string_view lit = t_.substr(start, p_ - start);
    Node n;
    n.end = static_cast<std::uint32_t>(p_);
    // Without a fraction or exponent the sign picks the kind: "-5" is Int and "5" is UInt, so a
    // reader of signed fields has to accept both. 18446744073709551615 still fits UInt; one more
    // makes from_chars report a range error, and the literal falls through to Float.
    if (!is_float) {
      if (neg) {
        std::int64_t v;
        auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
        if (r.ec == std::errc()) {
          n.kind = Kind::Int;
          n.i = v;
          return n;
        }
      } else {
        std::uint64_t v;
        auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
        if (r.ec == std::errc()) {
          n.kind = Kind::UInt;
          n.u = v;
          return n;
        }
      }
      // Integers outside both ranges are read as floating point.
    }
    // Underflow reads as zero; overflow is an error unless tolerated.
    bool overflow = false;
    double d = number_value(lit, overflow);
    if (overflow && !options_.tolerant) fail_at("number out of range", p_);
    n.kind = Kind::Float;
    n.d = d;
    return n;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Leaves p_ after the four digits and returns 0 to 0xFFFF, which may be half of a surrogate
  // pair; the caller sorts that out.
  unsigned hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      if (p_ >= t_.size()) fail_eof("EOF while parsing a string");
      int d = hex_digit(t_[p_]);
      if (d < 0) fail_at("invalid escape", p_ + 1);
      ++p_;
      v = v * 16 + static_cast<unsigned>(d);
    }
    return v;
  }

  // A lone surrogate, read tolerantly: U+FFFD, or kept as it is.
  unsigned lone(unsigned cp) const { return options_.keep_lone_surrogates ? cp : 0xFFFD; }

  // The code point of the high surrogate `hi` and the escaped low one that must follow.
  // Tolerant, a high surrogate without one is lone and what follows is read anew.
  unsigned low_surrogate(unsigned hi) {
    if (options_.tolerant) {
      if (p_ + 6 <= t_.size() && t_[p_] == '\\' && t_[p_ + 1] == 'u') {
        unsigned lo = 0;
        // ~0u marks a bad hex digit and stops the loop. Four digits cannot reach it, and it lies
        // outside the low surrogate range, so the test below rejects it too.
        for (std::size_t k = 2; k < 6 && lo != ~0u; ++k) {
          int d = hex_digit(t_[p_ + k]);
          lo = d < 0 ? ~0u : lo * 16 + static_cast<unsigned>(d);
        }
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          p_ += 6;
          return 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00);
        }
      }
      return lone(hi);
    }
    if (p_ >= t_.size()) fail_eof("EOF while parsing a string");
    if (t_[p_] != '\\') fail_at("unexpected end of hex escape", p_ + 1);
    ++p_;
    if (p_ >= t_.size()) fail_eof("EOF while parsing a string");
    if (t_[p_] != 'u') fail_at("unexpected end of hex escape", p_ + 1);
    ++p_;
    unsigned lo = hex4();
    if (lo < 0xDC00 || lo > 0xDFFF) fail_at("lone leading surrogate in hex escape", p_);
    return 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00);
  }

  // Where the string that goes on at `from` ends, escapes skipped: its length in the text bounds
  // its decoded one.
  std::size_t raw_end(std::size_t from) const {
    const char* data = t_.data();
    for (std::size_t at = from; at < t_.size();) {
      const void* q = std::memchr(data + at, '"', t_.size() - at);
      if (!q) return t_.size();
      std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(q) - data);
      std::size_t slashes = 0;
      while (quote - slashes > from && data[quote - slashes - 1] == '\\') ++slashes;
      if (slashes % 2 == 0) return quote;
      at = quote + 1;
    }
    return t_.size();
  }

  // After the opening quote; leaves p_ after the closing quote.
  void string_body(std::string& out) {
    bool reserved = false;
    for (;;) {
      std::size_t run = p_;
      bool ascii = true;
      const char* data = t_.data();
      const std::size_t n = t_.size();
      // Eight bytes at a time while none of them ends the run.
      std::uint64_t high_bits = 0;
      while (p_ + 8 <= n) {
        std::uint64_t v;
        // memcpy because p_ can be at any alignment. The high bits are only collected here and
        // tested once after the loop.
        std::memcpy(&v, data + p_, 8);
        if (may_need_escape(v)) break;
        high_bits |= v;
        p_ += 8;
      }
      // A byte has its top bit set exactly when it is not ASCII, so one mask answers for all the
      // words taken.
      ascii = (high_bits & 0x8080808080808080ULL) == 0;
      // Finishes the run byte by byte: the tail of fewer than eight bytes, or everything from the
      // flagged word up to the byte that really ends the run.
      while (p_ < n) {
        unsigned char c = static_cast<unsigned char>(data[p_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ascii &= c < 0x80;
        ++p_;
      }
      if (!reserved && p_ < n && data[p_] == '\\') {
        // Escaped text would otherwise grow the string run by run.
        reserved = true;
        out.reserve(out.size() + (raw_end(p_) - run));
      }
      if (p_ > run) {
        // Plain ASCII needs no UTF-8 check.
        if (!ascii) {
          // A run stops only at an ASCII byte or the end of the text, so it cannot cut a
          // well-formed multi-byte sequence in two and can be checked by itself. The error points
          // at the first byte after the valid part.
          std::size_t valid = utf8_valid_prefix(t_.substr(run, p_ - run));
          if (run + valid < p_) fail_at("invalid unicode code point", run + valid + 1);
        }
        out.append(data + run, p_ - run);
      }
      if (p_ >= t_.size()) {
        // Only here may the end of the text end a string; inside an escape it is an error for
        // inner strings as well.
        if (inner_) return;
        fail_eof("EOF while parsing a string");
      }
      unsigned char c = static_cast<unsigned char>(t_[p_]);
      if (c == '"') {
        if (inner_) fail_peek("unescaped quote inside a string");
        ++p_;
        return;
      }
      if (c < 0x20) fail_at("control character (\\u0000-\\u001F) found while parsing a string", p_ + 1);
      ++p_;  // backslash
      if (p_ >= t_.size()) fail_eof("EOF while parsing a string");
      char e = t_[p_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = hex4();
          // A low half met here has no high half before it, since low_surrogate consumes the low
          // half of a proper pair itself.
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            if (!options_.tolerant) fail_at("lone leading surrogate in hex escape", p_);
            cp = lone(cp);
          } else if (cp >= 0xD800 && cp <= 0xDBFF) {
            cp = low_surrogate(cp);
          }
          // A surrogate gets this far only with keep_lone_surrogates set: strict reading has
          // failed by now, and lone() otherwise gave U+FFFD.
          if (cp >= 0xD800 && cp <= 0xDFFF) append_surrogate(out, cp);
          else append_codepoint(out, cp);
          break;
        }
        default: fail_at("invalid escape", p_);
      }
    }
  }

  std::vector<Node>& values_;
  std::vector<Member>& keys_;
  const std::size_t values_from_, keys_from_;

  // Everything above `base` is a direct child of `n`, because nested containers have already moved
  // their own children off the stack. The erase keeps the capacity for the next container.
  void take_values(Node& n, std::size_t base) {
    n.items.reserve(values_.size() - base);
    n.items.insert(n.items.end(), std::make_move_iterator(values_.begin() + static_cast<std::ptrdiff_t>(base)),
                   std::make_move_iterator(values_.end()));
    values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(base), values_.end());
  }

  Node array(int depth) {
    // `depth` includes this array. With the default limit of 127 the 128th nested bracket fails,
    // and the error points at that bracket.
    if (depth > options_.max_depth) fail_at("recursion limit exceeded", p_ + 1);
    ++p_;
    Node n;
    n.kind = Kind::Array;
    skip_ws();
    if (p_ >= t_.size()) fail_eof("EOF while parsing a list");
    if (t_[p_] == ']') {
      ++p_;
      n.end = static_cast<std::uint32_t>(p_);
      return n;
    }
    const std::size_t base = values_.size();
    // Depth 1 is the root array alone; arrays further down are built as usual even when a sink is
    // set.
    ElementSink* sink = depth == 1 ? sink_ : nullptr;
    for (;;) {
      if (sink) {
        Node element = value(depth);
        // The sink gets a finished element that it may move from. Nothing goes on the stack in
        // this mode, so take_values below finds nothing and the root stays empty.
        sink->element(element);
      } else {
        // The child is complete before the push, so the stack is back at this array's own level by
        // then and the children land in order.
        values_.push_back(value(depth));
      }
      skip_ws();
      if (p_ >= t_.size()) fail_eof("EOF while parsing a list");
      char c = t_[p_];
      if (c == ',') {
        ++p_;
        skip_ws();
        if (p_ >= t_.size()) fail_eof("EOF while parsing a value");
        // Checked here so that "[1,]" is reported as a trailing comma at the bracket, column 4,
        // and not as a missing value.
        if (t_[p_] == ']') fail_peek("trailing comma");
        continue;
      }
      if (c == ']') {
        ++p_;
        n.end = static_cast<std::uint32_t>(p_);
        take_values(n, base);
        return n;
      }
      fail_peek("expected `,` or `]`");
    }
  }

  Node object(int depth) {
    if (depth > options_.max_depth) fail_at("recursion limit exceeded", p_ + 1);
    ++p_;
    Node n;
    n.kind = Kind::Object;
    skip_ws();
    if (p_ >= t_.size()) fail_eof("EOF while parsing an object");
    if (t_[p_] == '}') {
      ++p_;
      n.end = static_cast<std::uint32_t>(p_);
      return n;
    }
    // Two marks are needed because the stacks differ in height while a value is read: the key is
    // pushed before its value. In {"a":{"b":1}} the inner object starts with base 0 and key_base
    // 1; it takes one entry from each stack, and then the outer value joins its key at the same
    // index.
    const std::size_t base = values_.size(), key_base = keys_.size();
    for (;;) {
      // p_ is inside the text on every pass: both ways into the loop body have just checked for
      // its end.
      if (t_[p_] != '"') fail_peek("key must be a string");
      ++p_;
      Member m;
      string_body(m.key);
      m.key_end = static_cast<std::uint32_t>(p_);
      skip_ws();
      if (p_ >= t_.size()) fail_eof("EOF while parsing an object");
      if (t_[p_] != ':') fail_peek("expected `:`");
      ++p_;
      keys_.push_back(std::move(m));
      values_.push_back(value(depth));
      skip_ws();
      if (p_ >= t_.size()) fail_eof("EOF while parsing an object");
      char c = t_[p_];
      if (c == ',') {
        ++p_;
        skip_ws();
        if (p_ >= t_.size()) fail_eof("EOF while parsing a value");
        if (t_[p_] == '}') fail_peek("trailing comma");
        continue;
      }
      if (c == '}') {
        ++p_;
        n.end = static_cast<std::uint32_t>(p_);
        take_values(n, base);
        n.members.reserve(keys_.size() - key_base);
        n.members.insert(n.members.end(),
                         std::make_move_iterator(keys_.begin() + static_cast<std::ptrdiff_t>(key_base)),
                         std::make_move_iterator(keys_.end()));
        keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(key_base), keys_.end());
        return n;
      }
      fail_peek("expected `,` or `}`");
    }
  }
};

}  // namespace

struct TextCursor::Impl {
  Parser parser;
  std::string_view text;
  std::size_t& at() { return parser.position(); }
};

// A Parser can be neither copied nor moved; it is built directly in the member from the temporary.
// The cursor keeps views of `text`, which must outlive it.
TextCursor::TextCursor(std::string_view text) : impl_(new Impl{Parser(text, ReadOptions{}), text}) {}

TextCursor::~TextCursor() { delete impl_; }

// On a mismatch the position stays put. Near the end substr gives fewer bytes than asked for, so
// the comparison fails without reading past the text.
bool TextCursor::take(std::string_view bytes) {
  std::size_t& at = impl_->at();
  if (impl_->text.substr(at, bytes.size()) != bytes) return false;
  at += bytes.size();
  return true;
}

bool TextCursor::next_is(char c) const {
  std::size_t at = impl_->at();
  return at < impl_->text.size() && impl_->text[at] == c;
}

// Appends to `out`, so pass an empty string to get just this one. Strings use no stacks, hence
// there is nothing to drop on failure, though the position may be left inside the string.
bool TextCursor::string(std::string& out) {
  if (!take("\"")) return false;
  try {
    impl_->parser.read_string(out);
  } catch (const ParseError&) {
    return false;
  }
  return true;
}

bool unescape_string(std::string_view inner, std::string& out, const ReadOptions& options) {
  try {
    Parser(inner, options).read_inner_string(out);
  } catch (const ParseError&) {
    return false;
  }
  return true;
}

bool TextCursor::value(Node& out, int depth) {
  try {
    out = impl_->parser.read_value(depth);
  } catch (const ParseError&) {
    // The parser lives on in the cursor, so its destructor does not clear up here as it does for a
    // one-off parse. Children of unfinished containers must go now, or they would stay on the
    // thread's stacks. `out` is unchanged.
    impl_->parser.drop_gathered();
    return false;
  }
  return true;
}

// White space after the last value counts as something left; a caller that admits it has to take
// it first.
bool TextCursor::done() const { return impl_->at() == impl_->text.size(); }

void normalize_members(Node& node) {
  if (node.kind == Kind::Array) {
    for (auto& c : node.items) normalize_members(c);
    return;
  }
  if (node.kind != Kind::Object) return;
  // Children go first, while names and values still stand at matching indices. Members about to be
  // dropped are normalized as well, which costs time but changes nothing.
  for (auto& c : node.items) normalize_members(c);
  const std::size_t n = node.members.size();
  if (n < 2) return;
  // Sorting indices leaves both vectors in place until the final move, so they stay parallel. For
  // {"b":1,"a":2,"b":3} the order becomes 1, 0, 2; the first b is skipped because the next name
  // equals it, leaving a:2 and b:3.
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  // Ties keep input order (the position breaks them), so the last of equal names wins.
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    int c = node.members[a].key.compare(node.members[b].key);
    return c != 0 ? c < 0 : a < b;
  });
  std::vector<Member> members;
  std::vector<Node> items;
  members.reserve(n);
  items.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::uint32_t idx = order[k];
    // Looks ahead, never back: the entry before may have been moved from already, while the next
    // one is still whole.
    if (k + 1 < n && node.members[order[k + 1]].key == node.members[idx].key) continue;
    members.push_back(std::move(node.members[idx]));
    items.push_back(std::move(node.items[idx]));
  }
  node.members = std::move(members);
  node.items = std::move(items);
}

// A root that is not an array never reaches the sink and comes back whole in the document. Members
// keep their input order and duplicates, since nothing is normalized here.
Result<Document> parse_elements(std::string_view text, ElementSink& sink) {
  Document doc;
  doc.mode = Mode::Text;
  try {
    Parser p(text, ReadOptions{}, &sink);
    doc.root = p.document();
  } catch (const ParseError& e) {
    return fail(ErrorKind::InvalidInput, std::string(e.message) + position_suffix(text, e.offset));
  }
  doc.text = text;
  return doc;
}

Result<Document> parse(std::string_view text, Mode mode, const ReadOptions& options) {
  Document doc;
  doc.mode = mode;
  try {
    Parser p(text, options);
    doc.root = p.document();
  } catch (const ParseError& e) {
    return fail(ErrorKind::InvalidInput, std::string(e.message) + position_suffix(text, e.offset));
  }
  // Normalizing waits for the complete tree, so a repeated member that will be dropped must still
  // be valid JSON. The text is recorded in text mode only, where readers need it to turn a node's
  // `end` into a line and column.
  if (mode == Mode::Value) {
    normalize_members(doc.root);
  } else {
    doc.text = text;
  }
  return doc;
}

}  // namespace vexa::json
