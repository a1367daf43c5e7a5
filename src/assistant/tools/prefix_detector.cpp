/*
 * Reduces one shell command to the short prefix that names what it runs, such as `git log`, and to
 * a form without leading assignments and flags that can be compared with such a prefix. Both start
 * by splitting the text into words and skipping `NAME=value` words, then choose by word tables how
 * much of the command counts. The splitter keeps quotes and backslashes in the words and does not
 * split at operators such as `|` or `;`, so a caller passes one command at a time.
 */
#include "assistant/tools/prefix_detector.hpp"

#include <algorithm>
#include <array>

#include "util/utf8.hpp"

namespace vexa::assistant::tools {
namespace {

// Cut to the command alone: `grep -r foo src` gives `grep`. The written size must match the list:
// too small does not compile, too large adds empty words.
constexpr std::array<std::string_view, 83> kSingleWordCommands = {
    "ls",       "cat",      "less",     "more",    "head",     "tail",     "cp",        "mv",     "ln",
    "mkdir",    "rmdir",    "touch",    "stat",    "file",     "wc",       "sort",      "uniq",   "tr",
    "cut",      "tee",      "rev",      "tac",     "grep",     "egrep",    "fgrep",     "rg",     "ag",
    "ack",      "find",     "fd",       "locate",  "which",    "whereis",  "readlink",  "realpath",
    "basename", "dirname",  "pwd",      "echo",    "printf",   "date",     "whoami",    "hostname",
    "uname",    "id",       "uptime",   "free",    "df",       "du",       "ps",        "kill",   "killall",
    "pidof",    "top",      "htop",     "nproc",   "true",     "false",    "sleep",     "yes",    "seq",
    "expr",     "ping",     "traceroute", "host",  "dig",      "nslookup", "curl",      "wget",   "nc",
    "diff",     "patch",    "tar",      "gzip",    "gunzip",   "zip",      "unzip",     "md5sum", "sha1sum",
    "sha256sum", "base64",  "hexdump",  "xxd",
};

constexpr std::array<std::string_view, 36> kSubcommandTools = {
    "git",     "docker", "podman", "npm",  "yarn",   "pnpm",       "cargo",      "make", "go",
    "terraform", "tofu", "helm",   "flatpak", "apt", "apt-get",    "dpkg",       "yum",  "dnf",
    "pacman",  "snap",   "pip",    "pip3", "pipx",   "poetry",     "uv",         "systemctl",
    "journalctl", "brew", "rustup", "deno", "bun",   "tsc",        "ruff",       "black", "mypy",
    "pytest",
};

constexpr std::array<std::string_view, 10> kCloudTools = {
    "aws", "gcloud", "az", "gh", "glab", "doctl", "fly", "heroku", "vercel", "kubectl",
};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_path_like(std::string_view word) { return word.find('/') != std::string_view::npos || word.starts_with('~'); }

// Original spacing is not restored: each gap becomes one space. Since the tokenizer gives no empty
// words, an empty `out` means the first word.
std::string join_words(const std::vector<std::string>& words, std::size_t from) {
  std::string out;
  for (std::size_t k = from; k < words.size(); ++k) {
    if (!out.empty()) out += ' ';
    out += words[k];
  }
  return out;
}

std::size_t skip_assignments(const std::vector<std::string>& words) {
  std::size_t k = 0;
  while (k < words.size() && is_env_assignment(words[k])) ++k;
  return k;
}

}  // namespace

// `pos` must be inside the text. A broken or cut-off sequence counts as one non-space byte, so a
// caller's loop still advances. The bytes E3 80 80 give 3, then 0xC0, then 0x3000: a space of size
// 3.
TextChar text_char_at(std::string_view text, std::size_t pos) {
  auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return {1, is_unicode_white_space(lead)};
  std::size_t len = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  if (len == 0 || pos + len > text.size() || !is_valid_utf8(text.substr(pos, len))) return {1, false};
  char32_t cp = len == 2 ? (lead & 0x1F) : len == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3F);
  return {len, is_unicode_white_space(cp)};
}

// Quotes only stop white space from splitting; they stay in the word, so `-m "a b"` gives `-m` and
// `"a b"`, and `""` is a word of two characters. No word is ever empty, which lets callers read
// `word[0]`. An unclosed quote runs to the end of the text.
std::vector<std::string> tokenize_shell_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_single = false, in_double = false;
  for (std::size_t i = 0; i < text.size();) {
    auto ch = text_char_at(text, i);
    char c = text[i];
    if (in_single) {
      if (c == '\'') in_single = false;
    } else if (in_double) {
      if (c == '"') {
        in_double = false;
      } else if (c == '\\' && i + 1 < text.size()) {
        // The backslash and the character after it are both kept, and that character is passed
        // over unexamined, so `\"` does not end the quotes.
        word += c;
        ++i;
        ch = text_char_at(text, i);
      }
    } else if (ch.white_space) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has no guaranteed content, so it is emptied before the next word.
      word.clear();
      i += ch.size;
      continue;
    } else if (c == '\'') {
      in_single = true;
    } else if (c == '"') {
      in_double = true;
    } else if (c == '\\' && i + 1 < text.size()) {
      word += c;
      ++i;
      ch = text_char_at(text, i);
    }
    word.append(text.substr(i, ch.size));
    i += ch.size;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool is_plain_word(std::string_view word) {
  if (word.empty() || word.size() > 25 || word[0] < 'a' || word[0] > 'z') return false;
  return std::all_of(word.begin() + 1, word.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '_' || c == '-'; });
}

// A lone `-` and `--` are not flags, so skipping flags stops at them.
bool is_flag_word(std::string_view word) { return word.size() > 1 && word[0] == '-' && word != "--"; }

// The name ends at the first `=`: `A=b=c` assigns to `A`, while `=x` and `1A=x` are no
// assignments.
bool is_env_assignment(std::string_view word) {
  auto eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  auto name = word.substr(0, eq);
  if (!is_ascii_letter(name[0]) && name[0] != '_') return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; });
}

std::string detect_command_prefix(std::string_view segment) {
  auto words = tokenize_shell_words(segment);
  std::size_t cmd_at = skip_assignments(words);
  // Nothing but assignments, or no words at all: the whole trimmed segment stands as its own
  // prefix.
  if (cmd_at == words.size()) return std::string(trim_white_space(segment));
  const std::string& cmd = words[cmd_at];
  if (is_path_like(cmd)) return cmd;
  // A command that starts with a quote, `$` or another sign has no prefix. Paths were returned
  // above, so `./run.sh` does not end here.
  if (!is_ascii_letter(cmd[0]) && !is_ascii_digit(cmd[0]) && cmd[0] != '_') return {};
  if (listed(kSingleWordCommands, cmd)) return cmd;

  std::size_t sub_at = cmd_at + 1;
  while (sub_at < words.size() && is_flag_word(words[sub_at])) ++sub_at;
  if (sub_at == words.size()) return cmd;
  const std::string& sub = words[sub_at];

  // The second word is taken as it is, without the plain-word test: `make Build` stays `make
  // Build`.
  if (listed(kSubcommandTools, cmd)) return cmd + ' ' + sub;
  if (listed(kCloudTools, cmd)) {
    std::size_t third_at = sub_at + 1;
    if (third_at < words.size()) {
      const std::string& third = words[third_at];
      // `gh pr list` keeps three words. For kubectl a hyphen marks the third word as unfit:
      // `kubectl logs web-1` gives `kubectl logs`, `kubectl get pods` stays whole.
      bool usable = !is_flag_word(third) && is_plain_word(third) &&
                    (cmd != "kubectl" || third.find('-') == std::string::npos);
      if (usable) return cmd + ' ' + sub + ' ' + third;
    }
    return cmd + ' ' + sub;
  }
  // For an unlisted command the second word counts only if it looks like a subcommand: `python
  // script.py` gives `python` because of the dot.
  if (is_plain_word(sub)) return cmd + ' ' + sub;
  return cmd;
}

// `A=1 git --no-pager log -5` gives `git log -5`, which starts with the detected prefix `git log`.
// nullopt means there was nothing to strip or no command.
std::optional<std::string> command_match_form(std::string_view segment) {
  auto words = tokenize_shell_words(segment);
  std::size_t cmd_at = skip_assignments(words);
  if (cmd_at == words.size()) return std::nullopt;
  bool skipped_assignments = cmd_at > 0;
  const std::string& cmd = words[cmd_at];

  // The prefix of these is the command alone, so their flags need no stripping: `A=1 ls -la` gives
  // `ls -la`, plain `ls -la` gives nullopt.
  if (is_path_like(cmd) || listed(kSingleWordCommands, cmd)) {
    if (skipped_assignments) return join_words(words, cmd_at);
    return std::nullopt;
  }
  std::size_t next = cmd_at + 1;
  if (next < words.size() && is_flag_word(words[next])) {
    while (next < words.size() && is_flag_word(words[next])) ++next;
    std::string form = cmd;
    if (next < words.size()) form += ' ' + join_words(words, next);
    return form;
  }
  if (skipped_assignments) return join_words(words, cmd_at);
  return std::nullopt;
}

}  // namespace vexa::assistant::tools
