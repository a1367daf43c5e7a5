/*
 * Reads git configuration text into entries, sorts the entries by what their value leads to, and
 * turns path values into absolute paths. A character source feeds the parser, which handles
 * section headers and values in helpers of their own and stops at the first line it refuses,
 * keeping the entries before it. The classifier relies on the lower-case names the parser stores,
 * and its answer tells callers how to treat a value: as a file to include, a path, a program, or a
 * line to search for paths. The identity builder at the end uses these parts together: it finds
 * the user's global files, follows their includes and writes out the name and email that win.
 */
#include "assistant/tools/files/git_config.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <functional>

#include "util/path_confinement.hpp"

namespace vexa::assistant::tools {
namespace fs = std::filesystem;

namespace {

// ASCII only and independent of the locale; bytes above 0x7F pass unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Newline counts as white space here, so callers that care about line ends must test for it
// separately.
bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_key_char(int c) { return is_alpha(c) || (c >= '0' && c <= '9') || c == '-'; }

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

// The characters of a file as git's reader takes them: "\r\n" as "\n", and the end as a
// last "\n" with `eof` set.
class Source {
 public:
  explicit Source(std::string_view text) : text_(text) {
    // Left in place, the byte order mark would fail the parser's first-letter test and the file
    // would give no entries.
    if (text_.starts_with("\xEF\xBB\xBF")) text_.remove_prefix(3);
  }
  int next() {
    // The end is noticed only by reading past it: "a\n" gives 'a', '\n', and then '\n' again with
    // eof set. Further calls repeat that newline, so a loop that stops at a newline also stops at
    // the end of the text.
    if (at_ >= text_.size()) {
      eof_ = true;
      return '\n';
    }
    char c = text_[at_++];
    // A lone "\r" is passed on and counts as white space.
    if (c == '\r' && at_ < text_.size() && text_[at_] == '\n') c = text_[at_++];
    // The cast keeps bytes from 0x80 up positive where char is signed.
    return static_cast<unsigned char>(c);
  }
  bool eof() const { return eof_; }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  bool eof_ = false;
};

// After "[": "name]", "name.sub]" or `name "sub"]`. False where git refuses the line.
bool read_section(Source& in, std::string& section, std::string& subsection) {
  // The caller reuses both strings from header to header, so what the last one left must go first.
  section.clear();
  subsection.clear();
  for (;;) {
    int c = in.next();
    if (in.eof()) return false;
    if (c == ']') break;
    if (is_space(c)) {
      // `[name "sub"]`: the subsection keeps its case; a backslash takes the next character
      // as it is.
      while (is_space(c)) {
        if (c == '\n') return false;
        c = in.next();
      }
      if (c != '"') return false;
      for (;;) {
        c = in.next();
        if (c == '\n') return false;
        if (c == '"') break;
        // `[a "x\"y"]` gives the subsection x"y. No escape has a special meaning here, so \t is
        // just t.
        if (c == '\\') {
          c = in.next();
          if (c == '\n') return false;
        }
        subsection += static_cast<char>(c);
      }
      // The bracket must follow the closing quote at once, and a header with a subsection but no
      // name is refused.
      return in.next() == ']' && !section.empty();
    }
    if (!is_key_char(c) && c != '.') return false;
    section += lower(static_cast<char>(c));
  }
  // The older `[name.sub]` spelling, lower case throughout.
  if (auto dot = section.find('.'); dot != std::string::npos) {
    // Split at the first dot, so [a.b.c] is section a with subsection b.c. The tail is copied
    // before the resize cuts it off.
    subsection = section.substr(dot + 1);
    section.resize(dot);
  }
  return !section.empty();
}

// After "=": the value to the end of its line (or lines, continued by a backslash). None
// where git refuses it: an unknown escape, a quote left open.
std::optional<std::string> read_value(Source& in) {
  std::string value;
  bool quote = false, comment = false;
  // Length of the value before the current run of white space, or 0 when no run is pending. For `a
  // b  ; x` it is 1 after the first space, 0 again at b, then 3; the comment is skipped and the
  // resize to 3 leaves "a b".
  std::size_t trim = 0;
  for (;;) {
    int c = in.next();
    if (c == '\n') {
      if (quote) return std::nullopt;
      if (trim) value.resize(trim);
      return value;
    }
    // Skips everything up to the newline, backslashes included, so a comment cannot continue onto
    // the next line.
    if (comment) continue;
    // White space inside quotes falls through to the plain case below, which keeps it even at the
    // end of the value.
    if (is_space(c) && !quote) {
      // Leading white space goes; inner white space stays; trailing goes at the end.
      if (!trim) trim = value.size();
      if (!value.empty()) value += static_cast<char>(c);
      continue;
    }
    if (!quote && (c == ';' || c == '#')) {
      comment = true;
      continue;
    }
    // Any other character makes the pending white space inner, so it must no longer be cut.
    trim = 0;
    if (c == '\\') {
      c = in.next();
      switch (c) {
        // Continues the outer loop: the backslash and the newline both vanish and the value goes
        // on with the next line.
        case '\n': continue;
        case 't': c = '\t'; break;
        case 'b': c = '\b'; break;
        case 'n': c = '\n'; break;
        case '\\':
        case '"': break;
        default: return std::nullopt;
      }
      value += static_cast<char>(c);
      continue;
    }
    if (c == '"') {
      // The quotes themselves are not stored and may open mid-value: a"b c"d reads as ab cd.
      quote = !quote;
      continue;
    }
    value += static_cast<char>(c);
  }
}

bool is_boolean(std::string_view v) {
  std::string l = lowered(v);
  for (const char* b : {"", "true", "yes", "on", "false", "no", "off"})
    if (l == b) return true;
  int n = 0;
  // "12" must be used up whole; "12k" leaves exactly one character, which must be a unit. That
  // length test comes before the read of *end, which would otherwise go past the view.
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec == std::errc() && end == v.data() + v.size()) return true;
  // git's integers may carry a unit.
  return ec == std::errc() && end + 1 == v.data() + v.size() &&
         std::string_view("kKmMgG").find(*end) != std::string_view::npos;
}

// Judged by the first characters alone; nothing is looked up on disk.
bool reads_as_path(std::string_view word) {
  return word.starts_with('/') || word.starts_with("./") || word.starts_with("../") || word.starts_with('~');
}

std::optional<fs::path> user_home(const std::string& user) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no size, hence the fallback.
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  // A zero return with `found` still null means there is no such user. pw_dir points into the
  // local buffer, so it is copied into a path before returning.
  if (::getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found || !pw.pw_dir)
    return std::nullopt;
  return fs::path(pw.pw_dir);
}

}  // namespace

std::vector<GitConfigEntry> parse_git_config(std::string_view text) {
  std::vector<GitConfigEntry> out;
  Source in(text);
  std::string section, subsection;
  bool in_section = false, comment = false;
  for (;;) {
    int c = in.next();
    if (c == '\n') {
      // The end arrives as a newline, so this is where a file that ends between entries finishes.
      if (in.eof()) return out;
      comment = false;
      continue;
    }
    if (comment || is_space(c)) continue;
    if (c == '#' || c == ';') {
      comment = true;
      continue;
    }
    if (c == '[') {
      if (!read_section(in, section, subsection)) return out;
      in_section = true;
      continue;
    }
    // The letter is already consumed, so it becomes the first character of the key below. Section
    // and subsection are copied, as later keys under the same header need them too.
    if (!is_alpha(c)) return out;
    GitConfigEntry e{section, subsection, std::string(1, lower(static_cast<char>(c))), std::nullopt};
    for (;;) {
      c = in.next();
      if (in.eof() || !is_key_char(c)) break;
      e.key += lower(static_cast<char>(c));
    }
    while (c == ' ' || c == '\t') c = in.next();
    // A key alone on its line keeps no value, while "key =" gets an empty one; the classifier
    // treats the two differently. The loop above skips only blanks and tabs so that this newline
    // is still seen.
    if (c != '\n') {
      if (c != '=') return out;
      e.value = read_value(in);
      if (!e.value) return out;
    }
    // A key before any section names nothing git looks up.
    if (in_section) out.push_back(std::move(e));
    // Checked after the push, so an entry on a last line without a newline is kept.
    if (in.eof()) return out;
  }
}

// Gives none when the value needs a home that is not known, or when the result would not be
// absolute. A relative value hangs below `base`: with /etc/a, "b/c" becomes /etc/a/b/c.
std::optional<fs::path> git_config_path(std::string_view value, const fs::path& base,
                                        const std::optional<fs::path>& home) {
  if (value.empty() || value.starts_with("%(prefix)/")) return std::nullopt;
  fs::path p;
  if (value.starts_with('~')) {
    auto slash = value.find('/');
    // "~user/x" has its slash at 5, so four characters from 1 give "user"; "~/x" gives an empty
    // name, meaning the home passed in.
    std::string user(value.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1));
    std::optional<fs::path> from = user.empty() ? home : user_home(user);
    if (!from) return std::nullopt;
    p = *from;
    // The slash is dropped before joining, because appending an absolute path would replace the
    // home folder.
    if (slash != std::string_view::npos) p /= std::string(value.substr(slash + 1));
  } else {
    p = fs::path(std::string(value));
    if (!p.is_absolute()) p = base / p;
  }
  // As written: where ".." leads after a link is the system's to say.
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

// The first rule that fits decides, so the order matters: exact keys come before the general tests
// on the value and on key endings.
GitConfigTarget git_config_target(const GitConfigEntry& e) {
  if (!e.value) return GitConfigTarget::None;
  if (e.key == "path" &&
      ((e.section == "include" && e.subsection.empty()) || (e.section == "includeif" && !e.subsection.empty())))
    return GitConfigTarget::Include;
  if (e.section == "core" && e.subsection.empty()) {
    if (e.key == "hookspath" || e.key == "excludesfile" || e.key == "attributesfile") return GitConfigTarget::Path;
    // A boolean turns git's own monitor on or off; anything else is a program it runs.
    if (e.key == "fsmonitor") return is_boolean(*e.value) ? GitConfigTarget::None : GitConfigTarget::Program;
  }
  // The folder new repositories take their hooks and settings from.
  if (e.section == "init" && e.subsection.empty() && e.key == "templatedir") return GitConfigTarget::Path;
  // Catches an alias such as alias.x = !make, whatever its key is called.
  if (e.value->starts_with('!')) return GitConfigTarget::Program;
  // pager.<command>: a boolean, or the pager to run.
  if (e.section == "pager" && e.subsection.empty())
    return is_boolean(*e.value) ? GitConfigTarget::None : GitConfigTarget::Program;
  // A tool's program (difftool.<tool>.path and its kin); a submodule's path is a folder, and
  // git reads no include of that form.
  if (e.key == "path" && !e.subsection.empty() && e.section != "submodule" && !e.section.starts_with("include"))
    return GitConfigTarget::Program;
  // Endings cover whole families: core.sshCommand arrives as "sshcommand" and ends with "command".
  for (std::string_view end : {"cmd", "command", "program", "helper", "driver", "editor", "pager", "proxy", "askpass",
                               "textconv", "hook", "pack", "external", "browser", "httpd", "filter"})
    if (e.key.ends_with(end)) return GitConfigTarget::Program;
  // These names are common words, and count only under a filter section.
  for (std::string_view key : {"clean", "smudge", "process"})
    if (e.section == "filter" && e.key == key) return GitConfigTarget::Program;
  // What no rule knows is not dropped: its value is still searched for words that look like paths.
  return GitConfigTarget::Command;
}

std::vector<std::string> git_config_target_texts(const GitConfigEntry& e, GitConfigTarget kind) {
  std::vector<std::string> out;
  if (!e.value || kind == GitConfigTarget::None) return out;
  std::string_view v = *e.value;
  if (kind == GitConfigTarget::Include || kind == GitConfigTarget::Path) {
    // Taken whole, so a path with spaces in it is not split.
    out.emplace_back(v);
    return out;
  }
  // A program's command line is the shields' to read, as a hook's text is (shields.cpp).
  if (kind == GitConfigTarget::Program) return out;
  // For `run '/opt/a' ./b; /opt/a` the words lose their quotes and the semicolon, "run" is no
  // path, and the second /opt/a is already there, which leaves /opt/a and ./b.
  std::size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && is_space(v[i])) ++i;
    std::size_t start = i;
    while (i < v.size() && !is_space(v[i])) ++i;
    std::string_view word = v.substr(start, i - start);
    while (!word.empty() && (word.front() == '!' || word.front() == '"' || word.front() == '\'')) word.remove_prefix(1);
    while (!word.empty() && (word.back() == '"' || word.back() == '\'' || word.back() == ';')) word.remove_suffix(1);
    if (reads_as_path(word) && std::find(out.begin(), out.end(), word) == out.end()) out.emplace_back(word);
  }
  return out;
}

std::optional<std::string> read_plain_file(const fs::path& p, std::size_t max_bytes, bool follow) {
  // O_NONBLOCK keeps the open of a named pipe from waiting for a writer; the type check below then
  // turns it away. Without `follow`, a link as the last part of the path makes the open fail.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::optional<std::string> out;
  // Asks the open descriptor rather than the path, so type and size belong to the very file being
  // read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) <= max_bytes) {
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
      ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      // A file that shrank since the size was taken ends here, and the resize cuts off the unread
      // zero bytes. Growth beyond that size is not read.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    out = std::move(text);
  }
  ::close(fd);
  return out;
}

namespace {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to nothing counts as unset.
  return v && *v ? std::optional<std::string>(v) : std::nullopt;
}

// The global files in git's order, the later one winning.
std::vector<fs::path> global_git_config_files(const std::optional<fs::path>& home) {
  std::vector<fs::path> out;
  // The variable replaces both files under the home folder, and works without a home.
  if (auto global = env_value("GIT_CONFIG_GLOBAL")) {
    out.emplace_back(*global);
  } else if (home) {
    auto xdg = env_value("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is passed over in favour of the folder under home.
    out.push_back(xdg && fs::path(*xdg).is_absolute() ? fs::path(*xdg) / "git" / "config"
                                                      : *home / ".config" / "git" / "config");
    out.push_back(*home / ".gitconfig");
  }
  std::erase_if(out, [](const fs::path& p) { return !p.is_absolute(); });
  return out;
}

}  // namespace

std::vector<fs::path> user_git_config_files(const std::optional<fs::path>& home) {
  auto out = global_git_config_files(home);
  // The system's file is appended after the global ones, so this list does not run in the order in
  // which later files win.
  if (!env_value("GIT_CONFIG_NOSYSTEM")) out.emplace_back(env_value("GIT_CONFIG_SYSTEM").value_or("/etc/gitconfig"));
  std::erase_if(out, [](const fs::path& p) { return !p.is_absolute(); });
  return out;
}

// Applies the files in order, and an include at the very place it stands, so a name set after an
// include overrides the included one.
std::string user_git_identity_config(const std::optional<fs::path>& home) {
  constexpr std::size_t kFiles = 64;
  constexpr int kDepth = 10;
  constexpr std::uintmax_t kBytes = 1 << 20;
  std::optional<std::string> name, email;
  std::size_t read = 0;
  std::function<void(const fs::path&, int)> take = [&](const fs::path& file, int depth) {
    // Depth 0 is the global file itself and depth 10 is still read, which ends a file that
    // includes itself. The count runs across all the files and bounds includes that branch; a file
    // that cannot be read uses up a place too.
    if (depth > kDepth || ++read > kFiles) return;
    auto text = read_plain_file(file, kBytes);
    if (!text) return;
    for (const auto& e : parse_git_config(*text)) {
      if (git_config_target(e) == GitConfigTarget::Include) {
        // An entry classed as an include has a value, so the dereference holds. Relative paths
        // start at the folder of the including file.
        if (auto p = git_config_path(*e.value, file.parent_path(), home)) take(*p, depth + 1);
      } else if (e.section == "user" && e.subsection.empty() && e.value) {
        if (e.key == "name") name = e.value;
        if (e.key == "email") email = e.value;
      }
    }
  };
  // The system's file the sandbox shows as it is: only the global ones stand in for it.
  for (const auto& f : global_git_config_files(home)) take(f, 0);
  // Written so that read_value gets the same text back: quotes protect outer spaces, ';' and '#',
  // and a newline becomes \n because a raw one would break the value off. The name a"b is written
  // as "a\"b".
  auto quoted = [](const std::string& v) {
    std::string out = "\"";
    for (char c : v) {
      if (c == '\n') {
        out += "\\n";
        continue;
      }
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + '"';
  };
  // With neither found the result is empty rather than a bare [user] header; one alone is written
  // without the other.
  if (!name && !email) return {};
  std::string out = "[user]\n";
  if (name) out += "\tname = " + quoted(*name) + "\n";
  if (email) out += "\temail = " + quoted(*email) + "\n";
  return out;
}

}  // namespace vexa::assistant::tools
