#pragma once
// One parse of a shell command line, as bash reads it: its commands with their words,
// assignments and redirections, and for every word what bash does to it before the
// program sees it. The splitter, the prefix detector, the launcher-option table, the
// judge and the shields' reader of what hooks run all read this plain data; none of them
// lexes the text again.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::assistant::tools {

// What bash does to a word beyond quote removal. A word with none of these reaches the
// program as its `value`.
enum ShellExpansion : unsigned {
  kShellParameter = 1u << 0,     // $x ${x} $1 $@
  kShellCommandSubst = 1u << 1,  // $(…) `…`
  kShellArithmetic = 1u << 2,    // $((…)) $[…]
  kShellProcessSubst = 1u << 3,  // <(…) >(…)
  kShellAnsiCQuote = 1u << 4,    // $'…'
  kShellLocaleQuote = 1u << 5,   // $"…"
  kShellGlob = 1u << 6,          // unquoted * ? […]
  kShellBrace = 1u << 7,         // unquoted {a,b} {1..3}
  kShellTilde = 1u << 8,         // unquoted ~ at the start or after = or :
  kShellOperator = 1u << 9,      // not a word: an operator met where only words were read
};
// Expansions that only make file names, lists or the home folder: they run nothing, but
// the words they make are not in the text.
inline constexpr unsigned kShellWordMaking = kShellGlob | kShellBrace | kShellTilde;
// Expansions that run a command of their own.
inline constexpr unsigned kShellRunning = kShellCommandSubst | kShellProcessSubst;

// One piece of a word, for a reader that needs what a word is made of (parse_shell_script).
struct ShellWordPart {
  enum class Kind : std::uint8_t {
    Literal,    // characters the program gets as they stand
    Parameter,  // $name, ${name…}
    Output,     // what a command prints: $(…), `…`, <(…), >(…), ${ list; }
    Other,      // what else expands ($((…)), $[…], $'…'): nothing the text names
  };
  Kind kind = Kind::Literal;
  bool quoted = false;  // Literal: quoted or escaped, so no glob character in it is one
  std::string text;     // Literal: the characters; Parameter: its name (or the special one)
  // Parameter: the word it stands for in place of the value, as written (`${V:-word}`,
  // `${V-word}`, `${V:=word}`, `${V=word}`, `${V:+word}`, `${V+word}`); none in other forms.
  std::optional<std::string> alternative;
};

struct ShellWord {
  std::string text;   // as written, line continuations removed
  std::string value;  // after quote removal: what the program gets when `literal()`
  unsigned expansions = 0;
  // Filled by parse_shell_script only.
  std::vector<ShellWordPart> parts;
  bool literal() const { return expansions == 0; }
};

struct ShellRedirection {
  std::string text;  // the operator and its target as written
  bool heredoc = false;
};

enum class ShellSegmentKind : std::uint8_t {
  Simple,    // one simple command
  Compound,  // if, loops, case, ( ), { }, [[ ]], (( )), a function definition
  Heredocs,  // the commands of a line that carries here-documents, bodies included
  Unparsed,  // the whole text: bash would refuse it, or the parse cannot follow it
};

// One command of the line's lists and pipelines.
struct ShellSegment {
  ShellSegmentKind kind = ShellSegmentKind::Simple;
  std::string text;  // trimmed, line continuations removed
  // The same with only the shell's own blanks trimmed: what bash reads.
  std::string source;
  // The parts of the (first) simple command; empty for Compound and Unparsed.
  std::vector<ShellWord> assignments;  // leading NAME=…, NAME+=…, NAME[…]=…
  std::vector<ShellWord> words;        // the command word and its arguments
  std::vector<ShellRedirection> redirections;
};

struct ShellParse {
  std::vector<ShellSegment> segments;
  // False when the text did not parse: `segments` then holds it whole, Unparsed.
  bool complete = true;
};

ShellParse parse_shell_command(std::string_view text);

// `word` is one of `table`'s words.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

// The words of a text read as the arguments of one command (a stored prefix, a segment
// text): an operator becomes a word of its own marked kShellOperator, and an unterminated
// quote or substitution ends the last word. Reading stops after `max_words` words.
std::vector<ShellWord> parse_shell_words(std::string_view text, std::size_t max_words = SIZE_MAX);

// Every word of a script as bash reads it when it runs the text, each with its parts: the
// words of its commands at any depth (inside compound commands, functions and every kind of
// substitution, backquotes included), redirection targets and the lines of here-documents
// among them, comments left out, in the order read (a substitution's words before the word
// holding it). Reading stops once `max_words` words are read (a word read with the words
// of its substitutions may take it past). A stretch bash would refuse (an
// unterminated quote) is taken as one word of the rest of its line, as it stands, and
// `whole` is false; reading goes on with the next line.
struct ShellScript {
  std::vector<ShellWord> words;
  bool whole = true;
};
ShellScript parse_shell_script(std::string_view text, std::size_t max_words = SIZE_MAX);

// NAME=…, NAME+=… or NAME[…]=… as bash recognises an assignment: the name unquoted.
bool is_shell_assignment(std::string_view word_text);

}  // namespace vexa::assistant::tools
