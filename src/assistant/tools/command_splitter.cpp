/*
 * Splits a command line at its top-level separators and decides whether it may run, is blocked or
 * needs the user's approval. A character-by-character lexer cuts the text and marks a segment
 * opaque when its leading words do not tell all it may run; a second pass joins loops and
 * conditionals into one opaque segment. The judging step takes the resulting segments in order and
 * tests the block lists before the approvals, so an approval does not lift a block. The opaque
 * mark made while lexing decides later how strictly an approval must match.
 */
#include "assistant/tools/command_splitter.hpp"

#include <algorithm>
#include <array>

#include "assistant/tools/launcher_options.hpp"
#include "assistant/tools/prefix_detector.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::tools {
namespace {

// Tested against a segment's first word after its assignments. These words belong to shell syntax
// or take another command as their argument: in "timeout 5 make", the leading word says nothing of
// "make".
constexpr std::array<std::string_view, 36> kOpaqueCommandWords = {
    ".",     "sh",    "if",    "fi",    "do",    "in",     "zsh",    "ksh",    "env",     "for",      "bash",    "dash",
    "fish",  "eval",  "time",  "nice",  "exec",  "then",   "elif",   "else",   "done",    "case",     "esac",    "xargs",
    "watch", "nohup", "while", "until", "break", "source", "select", "return", "timeout", "taskset", "function", "continue",
};

// Each word here needs its closing word in closes(), or its compound command is never merged. All
// six are also in the table above, so an opener left unmerged is still opaque.
constexpr std::array<std::string_view, 6> kCompoundOpeners = {"if", "for", "case", "while", "until", "select"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

// The views point into `text`, which must outlive them.
std::vector<std::string_view> white_space_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    auto ch = text_char_at(text, i);
    if (ch.white_space) {
      if (i > start) words.push_back(text.substr(start, i - start));
      // Moving the start past each blank keeps a run of blanks from producing empty words.
      start = i + ch.size;
    }
    i += ch.size;
  }
  if (i > start) words.push_back(text.substr(start));
  return words;
}

std::string_view first_word(std::string_view text) {
  auto words = white_space_words(text);
  return words.empty() ? std::string_view{} : words.front();
}

// Used to tell whether the next character begins a word.
bool ends_with_white_space(std::string_view buf) {
  if (buf.empty()) return false;
  // Starts at the last byte and steps back over at most three UTF-8 continuation bytes to find
  // where the last character begins. With E3 80 80 at the end it stops on E3, and only a character
  // of size 3 then reaches the end exactly.
  std::size_t start = buf.size() - 1;
  while (start > 0 && buf.size() - start < 4 && (static_cast<unsigned char>(buf[start]) & 0xC0) == 0x80) --start;
  auto ch = text_char_at(buf, start);
  return ch.size == buf.size() - start && ch.white_space;
}

bool ends_heredoc_delimiter(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// The lexer's state while it walks one command.
struct Lexer {
  // A view: the command must outlive the lexer, while finished segments own their text.
  std::string_view cmd;
  std::size_t i = 0;
  // The current segment as it will be judged. It can differ from the command, since line
  // continuations and comments are left out.
  std::string buf;
  bool escaped = false, in_single = false, in_double = false, in_backtick = false, opaque = false;
  // Open groups and expansions. Separators cut only while this is zero.
  int depth = 0;
  std::vector<RawSegment> segments;

  // Gives '\0' past the end, so looking ahead needs no bounds check.
  char at(std::size_t k) const { return k < cmd.size() ? cmd[k] : '\0'; }
  bool done() const { return i >= cmd.size(); }

  // Appends the current character (whole, however many bytes) and moves past it.
  void take() {
    auto n = text_char_at(cmd, i).size;
    buf.append(cmd.substr(i, n));
    i += n;
  }
  // For bytes already known to be ASCII and present; other text goes through take(), which keeps a
  // character whole.
  void take_bytes(std::size_t n) {
    buf.append(cmd.substr(i, n));
    i += n;
  }
  void take_following(std::string_view set) {
    while (!done() && set.find(cmd[i]) != std::string_view::npos) take_bytes(1);
  }

  // Blank text yields no segment, so "a;;b" gives just "a" and "b".
  void push_segment(bool is_opaque) {
    auto text = trim_white_space(buf);
    if (!text.empty()) segments.push_back({std::string(text), is_opaque});
  }
  void reset() {
    buf.clear();
    escaped = in_single = in_double = in_backtick = opaque = false;
    depth = 0;
  }
  void end_segment() {
    push_segment(opaque);
    reset();
  }

  // Newer shells run "${ list; }" and "${| list; }" in the current shell; older ones
  // reject them, so treating them as opaque loses nothing. `k` is the position of "$".
  void mark_brace_substitution(std::size_t k) {
    if (at(k + 1) != '{') return;
    // A blank after the brace marks "${ ls; }", while "${HOME}" stays unmarked.
    if (at(k + 2) == '|' || (k + 2 < cmd.size() && text_char_at(cmd, k + 2).white_space)) opaque = true;
  }

  // Reads one character or operator, and must not be called once done() holds. The order of the
  // tests matters: an escaped character is consumed before it can open or close anything, and
  // quotes are tested before depth because they may lie inside a group.
  void step() {
    char c = cmd[i];
    if (escaped) {
      escaped = false;
      if (c == '\n' || c == '\r') {
        // A backslash before a line break joins the lines, so both are dropped: "git pu",
        // backslash, break, "sh" becomes "git push" and meets the prefixes as that. A CR LF pair
        // counts as one break.
        if (!buf.empty() && buf.back() == '\\') buf.pop_back();
        i += (c == '\r' && at(i + 1) == '\n') ? 2 : 1;
      } else {
        take();
      }
      return;
    }
    if (in_single) {
      take();
      if (c == '\'') in_single = false;
      return;
    }
    if (in_double) {
      // Must come before take(), which moves `i` off the "$".
      if (c == '$') mark_brace_substitution(i);
      take();
      if (c == '"') {
        in_double = in_single = false;
      } else if (c == '$' && at(i) == '(') {
        // Quoted text does not count ")", so the depth stays raised: `echo "$(date)"` ends
        // unbalanced and becomes one opaque segment of the whole command.
        take_bytes(1);
        ++depth;
        opaque = true;
      } else if (c == '`') {
        in_backtick = opaque = true;
      } else if (c == '\\') {
        escaped = true;
      }
      return;
    }
    if (in_backtick) {
      take();
      if (c == '`') {
        in_backtick = in_single = in_double = false;
      } else if (c == '\\') {
        escaped = true;
      }
      return;
    }
    // Inside a group ";", "|" and "&" are plain text, so "(a; b)" stays one segment.
    if (depth > 0) {
      nested(c);
      return;
    }
    top_level(c);
  }

  void nested(char c) {
    if (c == '$') mark_brace_substitution(i);
    take();
    switch (c) {
      case '"': in_double = true; break;
      case '\'': in_single = true; break;
      case '$':
        if (at(i) == '(') {
          take_bytes(1);
          ++depth;
          opaque = true;
        } else if (at(i) == '{') {
          take_bytes(1);
          // A parameter expansion raises the depth without making the segment opaque.
          ++depth;
        }
        break;
      case '(': case '[': case '{': ++depth; break;
      case ')': case ']': case '}': --depth; break;
      case '\\': escaped = true; break;
      case '`': in_backtick = opaque = true; break;
      default: break;
    }
  }

  // Reads text outside quotes and groups. Apart from a heredoc's end, only here is a segment ended
  // before the end of the command.
  void top_level(char c) {
    char next = at(i + 1);
    switch (c) {
      case '\n': case '\r': case ';':
        ++i;
        end_segment();
        return;
      case '&':
        // Tested before the separator case: "&>" is a redirection and does not end the segment.
        if (next == '>') {
          take_bytes(2);
          opaque = true;
          // Takes the rest of the operator, so that the second ">" of "&>>" is not read as a new
          // one.
          take_following("->|");
          return;
        }
        i += next == '&' ? 2 : 1;
        end_segment();
        return;
      case '|':
        i += (next == '|' || next == '&') ? 2 : 1;
        end_segment();
        return;
      case '<': case '>':
        if (next == '(') {
          take_bytes(2);
          opaque = true;
          depth = 1;
          return;
        }
        // A here-string "<<<" has no body and falls through to the plain redirections.
        if (c == '<' && next == '<' && at(i + 2) != '<') {
          heredoc();
          return;
        }
        take_bytes(1);
        opaque = true;
        // Without this the "&" in "2>&1" would be read as a separator and cut the segment in two.
        take_following("&-<>|");
        return;
      case '$':
        mark_brace_substitution(i);
        // Two parentheses are open at once, hence depth 2: in "$((1+2))" the closing pair brings
        // it back to 0.
        if (next == '(' && at(i + 2) == '(') {
          take_bytes(3);
          depth = 2;
        } else if (next == '(') {
          take_bytes(2);
          opaque = true;
          depth = 1;
        } else if (next == '{') {
          take_bytes(2);
          depth = 1;
        } else {
          take_bytes(1);
        }
        return;
      case '(':
        take_bytes(1);
        opaque = true;
        depth = 1;
        return;
      case '{': {
        // A brace opens a group only at the start of a word: "{ ls; }" does, "file{1,2}" does not
        // and stays simple.
        bool word_start = buf.empty() || ends_with_white_space(buf);
        take_bytes(1);
        if (word_start) {
          opaque = true;
          depth = 1;
        }
        return;
      }
      case '[':
        // Leaves the depth alone, so a later separator still ends the segment.
        take_bytes(1);
        opaque = true;
        return;
      case '"':
        take_bytes(1);
        in_double = true;
        return;
      case '\'':
        take_bytes(1);
        in_single = true;
        return;
      case '\\':
        take_bytes(1);
        escaped = true;
        return;
      case '`':
        take_bytes(1);
        in_backtick = opaque = true;
        return;
      case '#':
        // "#" starts a comment only at the start of a word; in "a#b" it is text. The line break is
        // left in place and ends the segment on the next step.
        if (buf.empty() || ends_with_white_space(buf)) {
          while (!done() && cmd[i] != '\n') ++i;
        } else {
          take_bytes(1);
        }
        return;
      default:
        take();
        return;
    }
  }

  void take_delimiter_char(std::string& delimiter) {
    auto n = text_char_at(cmd, i).size;
    // The delimiter is copied without its quotes, while the segment keeps the text as typed.
    delimiter.append(cmd.substr(i, n));
    take();
  }

  // At "<<" (not "<<<"): the command line, the body and the delimiter line become one
  // opaque segment.
  void heredoc() {
    // For "cat <<EOF", "hi", "EOF", "ls" on four lines, the first three become one opaque segment
    // and lexing starts afresh at "ls".
    take_bytes(2);
    if (at(i) == '-') take_bytes(1);
    while (at(i) == ' ' || at(i) == '\t') take_bytes(1);
    std::string delimiter;
    char quote = at(i);
    if (quote == '"' || quote == '\'') {
      take_bytes(1);
      while (!done() && cmd[i] != quote) take_delimiter_char(delimiter);
      if (!done()) take_bytes(1);
    } else {
      while (!done() && !ends_heredoc_delimiter(cmd[i])) take_delimiter_char(delimiter);
    }
    // With no delimiter there is no body to look for; the rest is lexed as usual.
    if (delimiter.empty()) {
      opaque = true;
      return;
    }
    auto take_line = [&] {
      auto eol = cmd.find('\n', i);
      auto line = cmd.substr(i, eol == std::string_view::npos ? std::string_view::npos : eol - i);
      take_bytes(line.size());
      // The segment keeps the line break, but the returned line lacks it, so it can be compared
      // with the delimiter.
      if (!done()) take_bytes(1);
      return line;
    };
    // The rest of the command line is taken first, so it is not compared with the delimiter.
    take_line();
    while (!done()) {
      auto line = take_line();
      // A line that is not valid UTF-8 counts as empty here, which cannot equal the non-empty
      // delimiter.
      auto trimmed = is_valid_utf8(line) ? trim_white_space(line) : std::string_view{};
      if (trimmed == delimiter) break;
    }
    push_segment(true);
    reset();
  }
};

// Byte range in the command, end excluded; 0 to 0 means the text was not found.
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
};

bool closes(std::string_view word, std::string_view top) {
  if (word == "fi") return top == "if";
  if (word == "esac") return top == "case";
  if (word == "done") return top == "for" || top == "while" || top == "until" || top == "select";
  return false;
}

// `raw` must come from lexing this same `command`, since the texts are searched for in it. "for f
// in a b; do rm $f; done" arrives as three segments and leaves as one.
std::vector<RawSegment> merge_compound_commands(std::string_view command, std::vector<RawSegment> raw) {
  bool any_opener = std::any_of(raw.begin(), raw.end(),
                                [](const RawSegment& s) { return listed(kCompoundOpeners, first_word(s.text)); });
  if (!any_opener) return raw;

  std::vector<Span> spans;
  std::size_t offset = 0;
  for (const auto& s : raw) {
    // Searching on from the previous hit gives equal texts their own places: in "ls; ls" they are
    // 0 to 2 and 4 to 6.
    auto pos = command.find(s.text, offset);
    if (pos == std::string_view::npos) {
      // Happens when a line continuation was dropped from the segment. The offset stays, so later
      // segments can still be found.
      spans.push_back({});
    } else {
      spans.push_back({pos, pos + s.text.size()});
      offset = pos + s.text.size();
    }
  }

  std::vector<RawSegment> out;
  for (std::size_t i = 0; i < raw.size();) {
    auto opener = first_word(raw[i].text);
    if (!listed(kCompoundOpeners, opener)) {
      out.push_back(std::move(raw[i++]));
      continue;
    }
    // Holds the openers still waiting for a closer, so an inner "done" does not end an outer loop.
    std::vector<std::string_view> stack{opener};
    std::size_t j = i + 1;
    for (; j < raw.size(); ++j) {
      auto word = first_word(raw[j].text);
      if (listed(kCompoundOpeners, word)) {
        stack.push_back(word);
      } else if (closes(word, stack.back())) {
        stack.pop_back();
        if (stack.empty()) break;
      }
    }
    // No closer was found: only the opener's segment is passed on, and the search resumes right
    // after it, so a complete compound further on is still merged.
    if (j == raw.size()) {
      out.push_back(std::move(raw[i++]));
      continue;
    }
    // A span that could not be located is replaced by the whole command.
    Span span{spans[i].start, spans[j].end};
    auto text = span.end > span.start ? trim_white_space(command.substr(span.start, span.end - span.start))
                                      : trim_white_space(command);
    out.push_back({std::string(text), true});
    i = j + 1;
  }
  return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Conditions and bare assignments run nothing of their own. A redirection or process
// substitution would, and so would a line break hidden in a brace or parenthesis group;
// an assignment value with quotes or escapes can carry a command substitution that a
// later arithmetic expansion runs.
bool allowed_without_asking(std::string_view text) {
  text = trim_white_space(text);
  if (text.empty()) return false;
  // This also catches arithmetic: "A=$((1+2))" contains "$(" and is not let through here.
  if (contains(text, "$(") || contains(text, "`")) return false;
  if (text.find_first_of("<>\n\r") != std::string_view::npos) return false;
  auto words = white_space_words(text);
  auto first = words.front();
  if (first == "test" || first == "[[" || first == "[") return true;
  // Every word must be an assignment: "A=1 B=2" passes, "A=1 ls" does not.
  return text.find_first_of("\\'\"") == std::string_view::npos &&
         std::all_of(words.begin(), words.end(), [](std::string_view w) { return is_env_assignment(w); });
}

// The prefix must end at a word boundary: "git push" covers "git push origin" but not "git pushx".
bool matches_prefix_text(std::string_view segment, std::string_view prefix) {
  if (segment == prefix) return true;
  return segment.size() > prefix.size() && segment.starts_with(prefix) && segment[prefix.size()] == ' ';
}

// Allowing is stricter than blocking: an opaque segment cannot be judged by its leading
// words, so only an identical approval lets it run; the match form is not used, since the
// assignments and global flags it drops can change what the command does; and a prefix
// never covers options that make the program start another one.
bool allowed_by_prefix(const RawSegment& segment, const std::vector<std::string>& prefixes) {
  for (const auto& stored : prefixes) {
    auto prefix = trim_white_space(stored);
    if (prefix.empty()) continue;
    if (segment.opaque) {
      if (segment.text == prefix) return true;
    } else if (matches_prefix_text(segment.text, prefix) && !starts_another_program(segment.text, prefix)) {
      return true;
    }
  }
  return false;
}

// Applies to simple and opaque segments alike. Segment texts are already trimmed, so only the
// stored side needs it.
bool approved_exactly(const RawSegment& segment, const std::vector<std::string>& segments) {
  return std::any_of(segments.begin(), segments.end(),
                     [&](const std::string& s) { return trim_white_space(s) == segment.text; });
}

// Blocking is looser than the plain prefix test: the shell reads any run of blanks
// between words as one separator, so "git  push" or "git<TAB>push" is still "git push".
// Whether the segment could read otherwise with its blanks folded: a blank other than a
// single space, or a byte outside ASCII (which may be one).
bool has_unusual_blanks(std::string_view segment) {
  for (std::size_t i = 0; i < segment.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(segment[i]);
    if (c >= 0x80 || (c != ' ' && (c < 0x21 || c == 0x7F)) || (c == ' ' && i + 1 < segment.size() && segment[i + 1] == ' '))
      return true;
  }
  return false;
}

// Tries the segment as written, then with its words joined by single spaces. The result is the
// entry as stored in the list.
std::optional<std::string> blocking_prefix(std::string_view segment, const std::vector<std::string>& prefixes) {
  if (auto hit = match_command_prefix(segment, prefixes)) return hit;
  if (!has_unusual_blanks(segment)) return std::nullopt;
  std::string spaced;
  for (const auto& word : tokenize_shell_words(segment)) {
    if (!spaced.empty()) spaced += ' ';
    spaced += word;
  }
  // Folding changed nothing, and this text was already tested above.
  if (spaced == segment) return std::nullopt;
  return match_command_prefix(spaced, prefixes);
}

// Segments with the same suggested prefix become one entry, in the place of the first. Those
// without a suggestion are kept apart, as an empty prefix says nothing in common.
std::vector<CommandSegment> merge_equal_suggestions(std::vector<CommandSegment> pending) {
  std::vector<CommandSegment> out;
  for (auto& segment : pending) {
    auto same = segment.suggested_prefix.empty()
                    ? out.end()
                    : std::find_if(out.begin(), out.end(), [&](const CommandSegment& kept) {
                        return kept.suggested_prefix == segment.suggested_prefix;
                      });
    if (same == out.end()) {
      out.push_back(std::move(segment));
    } else if (segment.kind == SegmentKind::Opaque) {
      // One opaque member makes the merged entry opaque, whichever came first.
      same->kind = SegmentKind::Opaque;
    }
  }
  return out;
}

}  // namespace

std::vector<RawSegment> lex_command_segments(std::string_view command) {
  Lexer lexer{command};
  while (!lexer.done()) lexer.step();
  // The last segment has no separator after it to end it.
  lexer.push_segment(lexer.opaque);

  // An open quote or group means the cuts cannot be relied on, so they are discarded: `ls; echo
  // "a` becomes one opaque segment.
  bool balanced = lexer.depth == 0 && !lexer.in_single && !lexer.in_double && !lexer.in_backtick;
  if (!balanced) {
    auto whole = trim_white_space(command);
    if (whole.empty()) return {};
    return {RawSegment{std::string(whole), true}};
  }

  auto segments = std::move(lexer.segments);
  for (auto& segment : segments) {
    if (segment.opaque) continue;
    auto words = white_space_words(segment.text);
    // Assignments are skipped to reach the command word: "A=1 env ls" is opaque because of "env".
    auto command_word = std::find_if_not(words.begin(), words.end(), [](std::string_view w) { return is_env_assignment(w); });
    if (command_word != words.end() && listed(kOpaqueCommandWords, *command_word)) segment.opaque = true;
  }
  return segments;
}

std::vector<RawSegment> final_command_segments(std::string_view command) {
  return merge_compound_commands(command, lex_command_segments(command));
}

std::optional<std::string> match_command_prefix(std::string_view segment, const std::vector<std::string>& prefixes) {
  // The outer optional tells whether the form was computed, the inner one whether there is one. It
  // is computed at most once, and only after a plain comparison has failed.
  std::optional<std::optional<std::string>> form;
  for (const auto& stored : prefixes) {
    auto prefix = trim_white_space(stored);
    if (prefix.empty()) continue;
    if (matches_prefix_text(segment, prefix)) return stored;
    if (!form) form = command_match_form(segment);
    if (*form && matches_prefix_text(**form, prefix)) return stored;
  }
  return std::nullopt;
}

ShellCommandCheck split_command_segments(const config::ShellCapabilityConfig& shell, std::string_view command,
                                         const std::vector<std::string>& approved_prefixes,
                                         const std::vector<std::string>& denied_prefixes,
                                         const std::vector<std::string>& approved_segments) {
  auto segments = final_command_segments(command);
  // Blank input or a lone comment ends here, in every shell mode.
  if (segments.empty()) return CommandBlocked{"", std::string(kEmptyCommandPrefix)};

  std::vector<CommandSegment> pending;
  for (const auto& segment : segments) {
    // Runs in every mode and before any approval is looked at. The first blocked segment ends the
    // check, dropping whatever was pending.
    auto blocked = blocking_prefix(segment.text, shell.blocked_command_prefixes);
    if (!blocked) blocked = blocking_prefix(segment.text, denied_prefixes);
    if (blocked) return CommandBlocked{segment.text, std::move(*blocked)};

    // Continues instead of returning, because later segments must still pass the block lists.
    if (shell.mode != config::ShellMode::Restricted) continue;
    if (allowed_without_asking(segment.text) || approved_exactly(segment, approved_segments)) continue;
    if (allowed_by_prefix(segment, approved_prefixes) || allowed_by_prefix(segment, shell.allowed_command_prefixes))
      continue;
    pending.push_back({segment.text, segment.opaque ? SegmentKind::Opaque : SegmentKind::Simple,
                       detect_command_prefix(segment.text)});
  }
  if (pending.empty()) return CommandAllowed{};
  return CommandNeedsApproval{merge_equal_suggestions(std::move(pending))};
}

}  // namespace vexa::assistant::tools
