/*
 * Derives two strings from a shell command segment: the prefix to offer for an "always" decision,
 * and a normalized form to match against prefixes. Both start from the parse's words as written
 * and locate the command word after any leading assignments. `suggest` then uses the three tables
 * below to decide how many words the prefix keeps, while `command_match_form` drops assignments
 * and the flags directly after the command. For `A=1 git --no-pager log -3` the prefix is `git
 * log` and the match form is `git log -3`.
 */
#include "assistant/tools/shell/prefix_detector.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "util/utf8.hpp"

namespace vexa::assistant::tools {
namespace {

// For these the command word alone is the prefix, and `command_match_form` leaves their flags in
// place. The array size must follow the entries: too large a number still compiles and pads the
// table with empty names.
constexpr std::array<std::string_view, 83> kSingleWordCommands = {
    "ls",     "cat",     "less",     "more",       "head",     "tail",     "cp",       "mv",     "ln",      "mkdir",
    "rmdir",  "touch",   "stat",     "file",       "wc",       "sort",     "uniq",     "tr",     "cut",     "tee",
    "rev",    "tac",     "grep",     "egrep",      "fgrep",    "rg",       "ag",       "ack",    "find",    "fd",
    "locate", "which",   "whereis",  "readlink",   "realpath", "basename", "dirname",  "pwd",    "echo",    "printf",
    "date",   "whoami",  "hostname", "uname",      "id",       "uptime",   "free",     "df",     "du",      "ps",
    "kill",   "killall", "pidof",    "top",        "htop",     "nproc",    "true",     "false",  "sleep",   "yes",
    "seq",    "expr",    "ping",     "traceroute", "host",     "dig",      "nslookup", "curl",   "wget",    "nc",
    "diff",   "patch",   "tar",      "gzip",       "gunzip",   "zip",      "unzip",    "md5sum", "sha1sum", "sha256sum",
    "base64", "hexdump", "xxd",
};

// The second word is kept whatever its shape, so `make all.o` gives `make all.o`; an unlisted
// command keeps it only if it is a plain word.
constexpr std::array<std::string_view, 36> kSubcommandTools = {
    "git",       "docker", "podman", "npm",     "yarn", "pnpm",    "cargo", "make",      "go",
    "terraform", "tofu",   "helm",   "flatpak", "apt",  "apt-get", "dpkg",  "yum",       "dnf",
    "pacman",    "snap",   "pip",    "pip3",    "pipx", "poetry",  "uv",    "systemctl", "journalctl",
    "brew",      "rustup", "deno",   "bun",     "tsc",  "ruff",    "black", "mypy",      "pytest",
};

constexpr std::array<std::string_view, 10> kCloudTools = {
    "aws", "gcloud", "az", "gh", "glab", "doctl", "fly", "heroku", "vercel", "kubectl",
};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A slash anywhere counts, so `/usr/bin/git status` is treated as a path and gets no subcommand
// handling.
bool is_path_like(std::string_view word) { return word.find('/') != std::string_view::npos || word.starts_with('~'); }

// Spacing between words becomes a single space; `from` at or past the end gives an empty string.
std::string join_words(std::span<const std::string_view> words, std::size_t from) {
  std::string out;
  for (std::size_t k = from; k < words.size(); ++k) {
    if (!out.empty()) out += ' ';
    out += words[k];
  }
  return out;
}

std::string one_space_apart(std::initializer_list<std::string_view> words) {
  std::string out;
  for (auto w = words.begin(); w != words.end(); ++w) {
    if (w != words.begin()) out += ' ';
    out += *w;
  }
  return out;
}

// The written words of a text.
std::vector<std::string_view> texts_of(const std::vector<ShellWord>& words) {
  // The views borrow from `words`, so callers keep the parse in a local that outlives them; a
  // temporary would leave them dangling.
  std::vector<std::string_view> out;
  out.reserve(words.size());
  for (const auto& w : words) out.push_back(w.text);
  return out;
}

// Where the command word is: after the leading assignments.
std::size_t command_index(std::span<const std::string_view> words) {
  std::size_t at = 0;
  while (at < words.size() && is_shell_assignment(words[at])) ++at;
  return at;
}

std::string suggest(std::span<const std::string_view> words, std::size_t cmd_at, std::string_view trimmed_segment) {
  // Nothing but assignments: there is no command word to shorten to, so the whole text is offered.
  if (cmd_at == words.size()) return std::string(trimmed_segment);
  std::string_view cmd = words[cmd_at];
  // Tested before the first-character check, which would otherwise reject `./run.sh` and
  // `~/bin/x`.
  if (is_path_like(cmd)) return std::string(cmd);
  // A command word that begins with a quote or `$` gets no prefix. Reading `cmd[0]` relies on the
  // parse yielding no empty words.
  if (!is_ascii_letter(cmd[0]) && !is_ascii_digit(cmd[0]) && cmd[0] != '_') return {};
  if (listed(kSingleWordCommands, cmd)) return std::string(cmd);

  std::size_t sub_at = cmd_at + 1;
  while (sub_at < words.size() && is_flag_word(words[sub_at])) ++sub_at;
  if (sub_at == words.size()) return std::string(cmd);
  std::string_view sub = words[sub_at];

  if (listed(kSubcommandTools, cmd)) return one_space_apart({cmd, sub});
  if (listed(kCloudTools, cmd)) {
    std::size_t third_at = sub_at + 1;
    if (third_at < words.size()) {
      std::string_view third = words[third_at];
      // For kubectl a hyphenated third word is left out: `kubectl logs web-7f9` gives `kubectl
      // logs`, while `kubectl get pods` keeps all three.
      bool usable = !is_flag_word(third) && is_plain_word(third) &&
                    (cmd != "kubectl" || third.find('-') == std::string_view::npos);
      if (usable) return one_space_apart({cmd, sub, third});
    }
    return one_space_apart({cmd, sub});
  }
  // Keeps file names and paths out of the prefix: `python3 app.py` gives `python3` because of the
  // dot.
  if (is_plain_word(sub)) return one_space_apart({cmd, sub});
  return std::string(cmd);
}

}  // namespace

std::vector<std::string> tokenize_shell_words(std::string_view text) {
  std::vector<std::string> out;
  for (auto& w : parse_shell_words(text)) out.push_back(std::move(w.text));
  return out;
}

bool is_plain_word(std::string_view word) {
  if (word.empty() || word.size() > 25 || word[0] < 'a' || word[0] > 'z') return false;
  return std::all_of(word.begin() + 1, word.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '_' || c == '-'; });
}

bool is_flag_word(std::string_view word) { return word.size() > 1 && word[0] == '-' && word != "--"; }

// The first `=` ends the name, so `A=b=c` and `A=` pass while `A+=1` does not. Skipping of leading
// assignments uses `is_shell_assignment`, not this test.
bool is_env_assignment(std::string_view word) {
  auto eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  auto name = word.substr(0, eq);
  if (!is_ascii_letter(name[0]) && name[0] != '_') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; });
}

std::string detect_command_prefix(std::string_view segment) {
  const auto parsed = parse_shell_words(segment);
  const auto words = texts_of(parsed);
  return suggest(words, command_index(words), trim_white_space(segment));
}

// A compound command offers no prefix: only its exact text could ever allow it again.
// Text the parse could not follow is read for its leading words.
std::string detect_command_prefix(const ShellSegment& segment) {
  if (segment.kind == ShellSegmentKind::Compound) return {};
  if (segment.kind == ShellSegmentKind::Unparsed) return detect_command_prefix(std::string_view(segment.text));
  std::vector<std::string_view> words;
  words.reserve(segment.assignments.size() + segment.words.size());
  // Assignments go first so that their count is also the index of the command word.
  for (const auto& a : segment.assignments) words.push_back(a.text);
  for (const auto& w : segment.words) words.push_back(w.text);
  return suggest(words, segment.assignments.size(), segment.text);
}

std::optional<std::string> command_match_form(std::string_view segment) {
  // Without leading assignments, and with no flag after the command word, there is no
  // form: the first two words tell, and most texts need no more read.
  const auto head = parse_shell_words(segment, 2);
  if (head.size() == 2 && !is_shell_assignment(head[0].text) && !is_flag_word(head[1].text)) return std::nullopt;
  const auto parsed = parse_shell_words(segment);
  const auto words = texts_of(parsed);
  return command_match_form(words, command_index(words));
}

std::optional<std::string> command_match_form(std::span<const std::string_view> words, std::size_t cmd_at) {
  if (cmd_at == words.size()) return std::nullopt;
  bool skipped_assignments = cmd_at > 0;
  std::string_view cmd = words[cmd_at];

  // Flags stay for these commands, so only dropped assignments make a form: `A=1 ls -la` gives `ls
  // -la`, and plain `ls -la` gives none.
  if (is_path_like(cmd) || listed(kSingleWordCommands, cmd)) {
    if (skipped_assignments) return join_words(words, cmd_at);
    return std::nullopt;
  }
  std::size_t next = cmd_at + 1;
  // Only the run of flags right after the command goes; later ones stay. With nothing after them
  // the form is the bare command, as `npm --version` gives `npm`.
  if (next < words.size() && is_flag_word(words[next])) {
    while (next < words.size() && is_flag_word(words[next])) ++next;
    std::string form(cmd);
    if (next < words.size()) form += ' ' + join_words(words, next);
    return form;
  }
  if (skipped_assignments) return join_words(words, cmd_at);
  return std::nullopt;
}

}  // namespace vexa::assistant::tools
