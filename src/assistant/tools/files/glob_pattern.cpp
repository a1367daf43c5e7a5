/*
 * Turns a glob into a flat list of elements and runs texts through it as a state machine. Pattern
 * and text are both decoded to code points first, so one step consumes one character, not one
 * byte, and error positions count characters. A state is an index into the elements, and the index
 * one past the last means the whole pattern has matched. Matching carries the set of live states
 * forward instead of backtracking, so the work per character is bounded by the pattern's length
 * however many stars it has.
 */
#include "assistant/tools/files/glob_pattern.hpp"

#include <algorithm>

namespace vexa::assistant::tools {
namespace {

constexpr std::string_view kBadRange = "invalid range pattern";
constexpr std::string_view kBadStars = "wildcards are either regular `*` or recursive `**`";
constexpr std::string_view kLoneRecursive = "recursive wildcards must form a single path component";

// Code points of valid UTF-8; a stray byte stands for itself as U+FFFD.
std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
      out.push_back(U'\uFFFD');
      ++i;
      continue;
    }
    // The shift leaves the lead byte's payload bits: with len 3 the mask is 0x0F, so E2 82 AC
    // builds up as 0x2, 0x82, 0x20AC.
    char32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

char32_t ascii_lower32(char32_t c) { return c >= U'A' && c <= U'Z' ? c + 32 : c; }
char32_t ascii_swap_case(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + 32;
  if (c >= U'a' && c <= U'z') return c - 32;
  return c;
}

std::string syntax_error(std::size_t pos, std::string_view reason) {
  return "Pattern syntax error near position " + std::to_string(pos) + ": " + std::string(reason);
}

bool in_set(const GlobElement& e, char32_t c) {
  auto hit = [&](char32_t x) {
    return std::any_of(e.ranges.begin(), e.ranges.end(), [x](const auto& r) { return x >= r.first && x <= r.second; });
  };
  // Both cases of the character are tried against the ranges as written, and negation applies
  // last, so "[!a]" rejects "A" as well as "a".
  bool found = hit(c) || (ascii_swap_case(c) != c && hit(ascii_swap_case(c)));
  return found != e.negated;
}

// Parses the set opening at `open`; returns the index past its "]".
Result<std::size_t> parse_set(const std::vector<char32_t>& g, std::size_t open, GlobElement& out) {
  out.kind = GlobElement::Kind::Set;
  std::size_t j = open + 1;
  if (j < g.size() && g[j] == U'!') {
    out.negated = true;
    ++j;
  }
  bool first = true;
  for (;;) {
    if (j >= g.size()) return fail(ErrorKind::Other, syntax_error(open, kBadRange));
    char32_t c = g[j];
    // A "]" in first place, also right after "!", is a member: "[]a]" holds "]" and "a".
    if (c == U']' && !first) return j + 1;
    first = false;
    // A "-" just before the closing "]" makes no range: "[a-]" holds "a" and "-".
    if (j + 2 < g.size() && g[j + 1] == U'-' && g[j + 2] != U']') {
      if (c > g[j + 2]) return fail(ErrorKind::Other, syntax_error(open, kBadRange));
      out.ranges.emplace_back(c, g[j + 2]);
      j += 3;
    } else {
      out.ranges.emplace_back(c, c);
      ++j;
    }
  }
}

GlobElement literal(char32_t c) {
  GlobElement e;
  e.ch = c;
  return e;
}

// `set` and `list` must change together: the flag keeps a state from being listed twice, which
// bounds the list and ends the closure.
void add_state(std::vector<char>& set, std::vector<std::size_t>& list, std::size_t s) {
  if (set[s]) return;
  set[s] = 1;
  list.push_back(s);
}

// Adds every state reachable from the listed ones without consuming a character.
void close_states(const GlobPattern& glob, std::vector<char>& set, std::vector<std::size_t>& list) {
  const auto& el = glob.elements;
  // The list grows during this loop, so it goes by index; newly added states get their own closure
  // too.
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::size_t s = list[i];
    if (s >= el.size()) continue;
    const auto kind = el[s].kind;
    if (kind == GlobElement::Kind::Star || kind == GlobElement::Kind::AnyPath || kind == GlobElement::Kind::Fork)
      add_state(set, list, s + 1);
    if (kind == GlobElement::Kind::Fork) add_state(set, list, static_cast<std::size_t>(el[s].skip_to));
  }
}

}  // namespace

// "{" counts here although compile_glob makes it a literal, so true does not imply a wildcard
// element.
bool has_glob_meta(std::string_view segment) { return segment.find_first_of("*?[{") != std::string_view::npos; }

Result<GlobPattern> compile_glob(std::string_view pattern) {
  auto g = decode(pattern);
  GlobPattern out;
  auto& el = out.elements;
  for (std::size_t i = 0; i < g.size();) {
    char32_t c = g[i];
    if (c == U'?') {
      GlobElement e;
      e.kind = GlobElement::Kind::AnyChar;
      el.push_back(e);
      ++i;
    } else if (c == U'[') {
      GlobElement e;
      auto next = parse_set(g, i, e);
      if (!next) return fail(next.error());
      el.push_back(std::move(e));
      i = *next;
    } else if (c != U'*') {
      el.push_back(literal(c));
      ++i;
    } else {
      std::size_t run = 1;
      while (i + run < g.size() && g[i + run] == U'*') ++run;
      if (run > 2) return fail(ErrorKind::Other, syntax_error(i, kBadStars));
      if (run == 1) {
        GlobElement e;
        e.kind = GlobElement::Kind::Star;
        el.push_back(e);
        ++i;
        continue;
      }
      bool at_start = i == 0 || g[i - 1] == U'/';
      bool at_end = i + 2 == g.size() || g[i + 2] == U'/';
      if (!at_start || !at_end) return fail(ErrorKind::Other, syntax_error(i, kLoneRecursive));
      GlobElement any;
      any.kind = GlobElement::Kind::AnyPath;
      if (i + 2 == g.size()) {
        // "**" or ".../**": anything below.
        el.push_back(any);
        i += 2;
        continue;
      }
      // "**/" matches nothing or any folders with their trailing "/".
      GlobElement fork;
      fork.kind = GlobElement::Kind::Fork;
      fork.skip_to = static_cast<int>(el.size() + 3);
      el.push_back(fork);
      el.push_back(any);
      el.push_back(literal(U'/'));
      i += 3;
    }
  }
  return out;
}

bool glob_matches(const GlobPattern& glob, std::string_view text) {
  const auto& el = glob.elements;
  const std::size_t accept = el.size();
  // One slot more than the elements, for the accepting state.
  std::vector<char> set(accept + 1, 0), next_set(accept + 1, 0);
  std::vector<std::size_t> list, next_list;
  add_state(set, list, 0);
  close_states(glob, set, list);
  for (char32_t c : decode(text)) {
    std::fill(next_set.begin(), next_set.end(), 0);
    next_list.clear();
    for (std::size_t s : list) {
      // Text remains after a full match, so this state dies.
      if (s == accept) continue;
      const auto& e = el[s];
      switch (e.kind) {
        case GlobElement::Kind::Literal:
          if (ascii_lower32(c) == ascii_lower32(e.ch)) add_state(next_set, next_list, s + 1);
          break;
        case GlobElement::Kind::AnyChar:
          if (c != U'/') add_state(next_set, next_list, s + 1);
          break;
        case GlobElement::Kind::Set:
          if (c != U'/' && in_set(e, c)) add_state(next_set, next_list, s + 1);
          break;
        case GlobElement::Kind::Star:
          // The star stays live here; close_states provides the way past it, also for an empty
          // run.
          if (c != U'/') add_state(next_set, next_list, s);
          break;
        case GlobElement::Kind::AnyPath: add_state(next_set, next_list, s); break;
        case GlobElement::Kind::Fork: break;
      }
    }
    if (next_list.empty()) return false;
    close_states(glob, next_set, next_list);
    std::swap(set, next_set);
    std::swap(list, next_list);
  }
  // Acceptance counts only once the text is used up, so a matching prefix is not enough.
  return set[accept] != 0;
}

}  // namespace vexa::assistant::tools
