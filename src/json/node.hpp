#pragma once
// The parsed JSON tree every record reader works on.
//
// Two reading modes share it. From text (configuration files, JSON columns) members keep
// their input order and duplicates, and every node knows where it ended in the text, so
// errors can name a line and column. From a value (command arguments, tool parameters)
// each member name occurs once (the later one wins) and members come in ascending byte
// order of their names.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace vexa::json {

enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };

enum class Mode : std::uint8_t { Text, Value };

// At most this many arrays and objects nest inside each other.
inline constexpr int kMaxDepth = 127;

struct Node;

struct Member {
  std::string key;
  std::uint32_t key_end = 0;  // byte offset just after the key (text mode)
};

struct Node {
  Kind kind = Kind::Null;
  std::uint32_t end = 0;  // byte offset just after the value (text mode)
  union {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double d;
  };
  std::string s;                // String
  std::vector<Node> items;      // Array elements, or Object member values
  std::vector<Member> members;  // Object member names, parallel to items

  Node() : u(0) {}
  static Node null() { return Node(); }
  static Node boolean(bool v) {
    Node n;
    n.kind = Kind::Bool;
    n.b = v;
    return n;
  }
  static Node string(std::string v) {
    Node n;
    n.kind = Kind::String;
    n.s = std::move(v);
    return n;
  }

  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_string() const { return kind == Kind::String; }
  bool is_number() const { return kind == Kind::UInt || kind == Kind::Int || kind == Kind::Float; }
  std::size_t size() const { return items.size(); }

  // Object lookup by exact name; the last occurrence when names repeat.
  const Node* find(std::string_view key) const;
};

// A parsed document: the tree plus the text it came from (for error positions).
struct Document {
  Node root;
  std::string_view text;  // the parsed text (it must outlive the document); empty for values
  Mode mode = Mode::Value;
};

// How far the reader bends for text that JSON's grammar admits but a record cannot hold.
struct ReadOptions {
  int max_depth = kMaxDepth;
  // For streams from outside, where one odd value must not lose the rest: an escaped
  // lone surrogate reads as U+FFFD and a number past a double's range as an infinity,
  // instead of failing.
  bool tolerant = false;
  // Tolerant only, for texts that a stream sends in pieces: an escaped lone surrogate reads
  // as its own three bytes (generalized UTF-8, ED A0..BF xx), not valid UTF-8, so that the
  // reader of the pieces can join it with the other half a later piece brings
  // (join_surrogate_halves).
  bool keep_lone_surrogates = false;
};

// Parses one JSON document. Text mode keeps order, duplicates and positions; value mode
// sorts members and keeps the last of repeated names. Errors carry " at line L column C".
Result<Document> parse(std::string_view text, Mode mode, const ReadOptions& options = {});

// Takes the elements of a root array one at a time (see parse_elements).
class ElementSink {
 public:
  virtual void element(Node& element) = 0;

 protected:
  ~ElementSink() = default;
};

// Parses as parse(text, Mode::Text) does, except that when the root is an array, each of
// its elements goes to `sink` as soon as it is read and is dropped after: the tree of the
// whole array is never held at once (the root keeps no elements). Errors are a whole
// parse's; the sink learns of none of them, so a syntax error anywhere still wins over
// what the sink found.
Result<Document> parse_elements(std::string_view text, ElementSink& sink);

// JSON text read piece by piece in a shape known beforehand, for a fast path that fills a
// record straight from the text and gives way to the tree reader (which also explains any
// error) wherever the text is not in that shape. Each step answers false for what it does
// not find next; after a false the cursor is of no further use.
class TextCursor {
 public:
  explicit TextCursor(std::string_view text);
  ~TextCursor();
  TextCursor(const TextCursor&) = delete;
  TextCursor& operator=(const TextCursor&) = delete;

  // Exactly these bytes next (no white space skipped).
  bool take(std::string_view bytes);
  // Whether the next byte is `c` (it is not taken).
  bool next_is(char c) const;
  // A string next, decoded into `out` as parse() decodes strings.
  bool string(std::string& out);
  // Any value next, as parse(text, Mode::Text) reads it inside `depth` arrays and objects
  // (white space before it skipped).
  bool value(Node& out, int depth);
  // Nothing is left.
  bool done() const;

  struct Impl;

 private:
  Impl* impl_;
};

// Appends the text of a JSON string's inner bytes (what stands between its quotes), decoded
// as parse() decodes strings; false where parse() would refuse the string, or a bare quote
// would end it early (`out` then holds part of the text).
bool unescape_string(std::string_view inner, std::string& out, const ReadOptions& options = {});

// Puts the members of every object into ascending byte order, dropping earlier duplicates.
void normalize_members(Node& node);

// " at line L column C" for a byte offset of `text`.
std::string position_suffix(std::string_view text, std::uint32_t offset);

}  // namespace vexa::json
