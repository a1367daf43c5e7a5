/*
 * Keeps git from running programs that a repository's own settings name, in two halves that rely
 * on each other. The environment half pins settings through variables git reads at start. The
 * inspection half walks from the start folder up to the root, follows each git folder to its
 * configuration files, parses them and judges every entry. The first reason found goes back up the
 * calls as a string, and an empty optional means none was found. A configuration that exists but
 * cannot be opened or parsed is itself a reason.
 */
#include "assistant/tools/shell/git_read_only.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>
#include <vector>

namespace vexa::assistant::tools {
namespace fs = std::filesystem;

namespace {

// Settings given on git's command line win over every file git reads, includes too.
constexpr std::pair<std::string_view, std::string_view> kFixedConfig[] = {
    {"core.fsmonitor", "false"},
    {"core.hooksPath", "/dev/null"},
    {"core.pager", "cat"},
    {"core.sshCommand", "false"},
    // No transport at all: a partial clone's lazy fetch would run the remote's
    // upload-pack or ssh command. A repository's own `protocol.<name>.allow` would win
    // over the general setting, so each transport is pinned by name as well.
    {"protocol.allow", "never"},
    {"protocol.file.allow", "never"},
    {"protocol.git.allow", "never"},
    {"protocol.ssh.allow", "never"},
    {"protocol.http.allow", "never"},
    {"protocol.https.allow", "never"},
    {"protocol.ftp.allow", "never"},
    {"protocol.ftps.allow", "never"},
    {"protocol.ext.allow", "never"},
    {"protocol.fd.allow", "never"},
    {"protocol.rsync.allow", "never"},
    {"safe.bareRepository", "explicit"},
    {"diff.ignoreSubmodules", "all"},
    {"diff.submodule", "short"},
    {"submodule.recurse", "false"},
    {"status.submoduleSummary", "false"},
    {"log.showSignature", "false"},
    {"gpg.program", "gpg"},
    {"gpg.openpgp.program", "gpg"},
    {"gpg.x509.program", "gpgsm"},
    {"gpg.ssh.program", "ssh-keygen"},
};

// Variables git looks at directly; the settings above travel as numbered GIT_CONFIG pairs instead.
// GIT_OPTIONAL_LOCKS=0 keeps commands such as status from refreshing the index on disk.
constexpr std::pair<std::string_view, std::string_view> kFixedVariables[] = {
    {"GIT_CONFIG_NOSYSTEM", "1"},
    {"GIT_CONFIG_GLOBAL", "/dev/null"},
    {"GIT_ATTR_NOSYSTEM", "1"},
    {"GIT_OPTIONAL_LOCKS", "0"},
    {"GIT_PAGER", "cat"},
    {"GIT_NO_REPLACE_OBJECTS", "1"},
    {"GIT_TERMINAL_PROMPT", "0"},
    // A list of allowed transports overrides every configuration; no transport or remote
    // helper is named "/".
    {"GIT_ALLOW_PROTOCOL", "/"},
    {"GIT_NO_LAZY_FETCH", "1"},
};

// Past these a folder's git data is not looked through: the command asks.
constexpr std::size_t kMaxConfigBytes = 1 << 20;
// The budget is per git folder and counts the `modules` folder itself, so the 513th folder is
// refused. Depth starts at 0 there, so a folder at depth 9 is refused.
constexpr std::size_t kMaxModuleFolders = 512;
constexpr int kMaxModuleDepth = 8;

// --- git's configuration syntax, as git reads it --------------------------------------

struct ConfigEntry {
  std::string section;     // lower case
  std::string subsection;  // as written (lower case in the old "[a.b]" form)
  bool has_subsection = false;
  std::string key;  // lower case
  std::string value;
};

// Reads the text once, front to back, with a shared cursor that the header and entry readers move
// on. It holds just a view, so the text must outlive the reader.
class ConfigReader {
 public:
  explicit ConfigReader(std::string_view text) : s_(text) {
    if (s_.starts_with("\xEF\xBB\xBF")) s_.remove_prefix(3);
  }

  // False when git would refuse the text.
  bool read(std::vector<ConfigEntry>& out) {
    bool comment = false;
    bool in_section = false;
    ConfigEntry current;
    while (true) {
      int c = next();
      if (c == '\n') {
        // The end of the text arrives as a line end with eof_ set, so a last line without a
        // newline is finished first and the loop ends on the following call.
        if (eof_) return true;
        comment = false;
        continue;
      }
      if (comment) continue;
      if (std::isspace(c)) continue;
      if (c == '#' || c == ';') {
        comment = true;
        continue;
      }
      if (c == '[') {
        if (!read_header(current)) return false;
        in_section = true;
        continue;
      }
      // A key must start with a letter and stand under some header. The entry then starts as a
      // copy of the current header, so each one carries its own section.
      if (!std::isalpha(c) || !in_section) return false;
      ConfigEntry e = current;
      e.key = static_cast<char>(std::tolower(c));
      if (!read_entry(e)) return false;
      out.push_back(std::move(e));
    }
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  bool eof_ = false;

  static bool is_key_char(int c) { return std::isalnum(c) || c == '-'; }

  // A line end for "\n", "\r\n" and the end of the text.
  int next() {
    // The cursor stays put at the end, so further calls keep giving a line end and no inner loop
    // can run past the text.
    if (i_ >= s_.size()) {
      eof_ = true;
      return '\n';
    }
    int c = static_cast<unsigned char>(s_[i_++]);
    if (c == '\r' && i_ < s_.size() && s_[i_] == '\n') c = static_cast<unsigned char>(s_[i_++]);
    return c;
  }

  // Handles the plain form and splits at the first dot: "[Diff.Tool]" gives the section "diff" and
  // the subsection "tool". A blank after the name hands over to the quoted form.
  bool read_header(ConfigEntry& e) {
    std::string name;
    while (true) {
      int c = next();
      if (eof_) return false;
      if (c == ']') break;
      if (std::isspace(c)) return read_extended_header(e, name, c);
      if (!is_key_char(c) && c != '.') return false;
      name += static_cast<char>(std::tolower(c));
    }
    if (name.empty()) return false;
    auto dot = name.find('.');
    e.section = name.substr(0, dot);
    e.has_subsection = dot != std::string::npos;
    e.subsection = e.has_subsection ? name.substr(dot + 1) : std::string();
    return true;
  }

  // `c` is the blank that ended the name. The quoted subsection keeps its case and dots, so [diff
  // "My.Tool"] gives "My.Tool"; a line end before the closing bracket refuses the header.
  bool read_extended_header(ConfigEntry& e, const std::string& name, int c) {
    do {
      if (c == '\n') return false;
      c = next();
    } while (std::isspace(c));
    if (c != '"') return false;
    std::string sub;
    while (true) {
      c = next();
      if (c == '\n') return false;
      if (c == '"') break;
      // A backslash takes the next character as it is, so an escaped quote does not end the
      // subsection.
      if (c == '\\') {
        c = next();
        if (c == '\n') return false;
      }
      sub += static_cast<char>(c);
    }
    if (next() != ']') return false;
    if (name.empty()) return false;
    // "[a.b "c"]" names the section "a.b" with the subsection "c"; what matters here is
    // the first part.
    e.section = name.substr(0, name.find('.'));
    e.has_subsection = true;
    e.subsection = std::move(sub);
    return true;
  }

  // Expects the first letter of the key in e.key already and appends the rest, then the value up
  // to the line end. False means the syntax is refused.
  bool read_entry(ConfigEntry& e) {
    int c;
    while (true) {
      c = next();
      if (eof_ || !is_key_char(c)) break;
      e.key += static_cast<char>(std::tolower(c));
    }
    while (c == ' ' || c == '\t') c = next();
    if (c == '\n') return true;  // a boolean without a value
    if (c != '=') return false;
    bool quote = false, comment = false;
    std::size_t spaces = 0;
    while (true) {
      c = next();
      // A quote still open at the line end makes the whole text invalid.
      if (c == '\n') return !quote;
      if (comment) continue;
      // Blanks outside quotes are only counted, and written once something follows them. So "  a
      // b  # note" gives "a  b": leading blanks and those before a comment or line end are
      // dropped.
      if (std::isspace(c) && !quote) {
        if (!e.value.empty()) ++spaces;
        continue;
      }
      if (!quote && (c == ';' || c == '#')) {
        comment = true;
        continue;
      }
      e.value.append(spaces, ' ');
      spaces = 0;
      if (c == '\\') {
        c = next();
        // A backslash before a line end joins the next line to this value.
        if (c == '\n') continue;
        if (c == 't') c = '\t';
        else if (c == 'b') c = '\b';
        else if (c == 'n') c = '\n';
        else if (c != '\\' && c != '"') return false;
        e.value += static_cast<char>(c);
        continue;
      }
      if (c == '"') {
        quote = !quote;
        continue;
      }
      e.value += static_cast<char>(c);
    }
  }
};

// "<transport>::<address>": git starts the program git-remote-<transport>.
bool names_remote_helper(std::string_view url) {
  auto at = url.find("::");
  if (at == std::string_view::npos || at == 0) return at == 0;
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return false;
  return std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(at), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// Sections and keys arrive in lower case from the reader, so plain comparison is enough. Whether a
// subsection exists matters for diff: [diff "x"] defines a driver, while plain [diff] is refused
// just for `external`.
std::optional<std::string> entry_hazard(const ConfigEntry& e) {
  if (e.section == "include" || e.section == "includeif") return "it includes another configuration file";
  if (e.section == "filter") return "it defines a filter driver";
  if (e.section == "diff" && e.has_subsection) return "it defines a diff driver";
  if (e.section == "diff" && e.key == "external") return "it sets an external diff program";
  // Per-submodule settings win over the fixed one that keeps git out of submodules.
  if (e.section == "submodule" && e.key == "ignore" && e.value != "all") return "it makes git look into submodules";
  // What would start a transport or a program for one: the fixed settings refuse every
  // transport, and these are not trusted to stay behind that.
  if (e.section == "extensions" && e.key == "partialclone") return "it makes the repository a partial clone";
  if (e.section == "protocol") return "it allows a transport";
  if (e.section == "remote" && e.has_subsection) {
    if (e.key == "promisor" || e.key == "partialclonefilter") return "it makes a remote a promisor";
    if (e.key == "uploadpack" || e.key == "receivepack" || e.key == "vcs") return "it names a program for a remote";
    if ((e.key == "url" || e.key == "pushurl") && names_remote_helper(e.value))
      return "it sends a remote through a helper program";
  }
  if (e.section == "core" &&
      (e.key == "gitproxy" || e.key == "sshcommand" || e.key == "askpass" || e.key == "alternaterefscommand"))
    return "it names a program git starts for a transport";
  if (e.section == "credential" && e.key == "helper") return "it names a credential helper";
  return std::nullopt;
}

// --- files ----------------------------------------------------------------------------

enum class FileState { Absent, Read, Unusable };

// A small regular file, read without waiting on a FIFO or a device.
FileState read_small_file(const fs::path& path, std::string& out, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  // Only a path that does not exist is Absent. Other failures, such as a denied permission, must
  // not pass for a missing configuration.
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? FileState::Absent : FileState::Unusable;
  struct stat st{};
  FileState state = FileState::Read;
  // Type and size are taken from the open descriptor, so they belong to the very file that is
  // read, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > limit) {
    state = FileState::Unusable;
  } else {
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < out.size()) {
      auto n = ::read(fd, out.data() + got, out.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
  }
  ::close(fd);
  return state;
}

// A missing file is no hazard, an unusable one is. The path goes in front of the reason so the
// user can tell which file is meant.
std::optional<std::string> config_file_hazard(const fs::path& path) {
  std::string text;
  switch (read_small_file(path, text, kMaxConfigBytes)) {
    case FileState::Absent: return std::nullopt;
    case FileState::Unusable: return path.string() + " cannot be read as a git configuration";
    case FileState::Read: break;
  }
  if (auto h = git_config_hazard(text)) return path.string() + ": " + *h;
  return std::nullopt;
}

// Removes line ends only; trailing spaces stay, as they can be part of a path.
std::string trimmed_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// As git tests a folder for a repository, or looser: HEAD, objects and refs there.
bool looks_like_git_dir(const fs::path& dir) {
  struct stat st{};
  for (const char* name : {"HEAD", "objects", "refs"})
    if (::lstat((dir / name).c_str(), &st) != 0) return false;
  return true;
}

// One instance serves a whole walk. The two sets remember what was visited, so shared parents and
// git folders reached twice are read once. Returning no hazard for a visited one is correct
// because the first hazard found ends the walk.
class RepositoryInspection {
 public:
  std::optional<std::string> folder(const fs::path& dir) {
    if (!seen_.insert(dir).second) return std::nullopt;
    // A folder that is a repository itself (HEAD, objects/, refs/): git takes it for a
    // bare one.
    if (looks_like_git_dir(dir))
      if (auto h = git_dir(dir)) return h;
    fs::path entry = dir / ".git";
    struct stat st{};
    // lstat rather than stat, so that a link is seen as a link and refused below instead of being
    // followed.
    if (::lstat(entry.c_str(), &st) != 0) {
      // No `.git` here is the normal case on the way up. Any other error leaves open what git
      // would find, so it counts as a hazard.
      if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
      return entry.string() + " cannot be inspected";
    }
    if (S_ISLNK(st.st_mode)) return entry.string() + " is a symbolic link";
    if (S_ISDIR(st.st_mode)) {
      if (auto h = git_dir(entry)) return h;
    } else if (S_ISREG(st.st_mode)) {
      if (auto h = git_file(dir, entry)) return h;
    } else {
      return entry.string() + " is neither a folder nor a file";
    }
    // Git also takes per-submodule settings such as `ignore` from this file, so it is judged by
    // the same rules as a configuration.
    return config_file_hazard(dir / ".gitmodules");
  }

 private:
  std::set<fs::path> seen_;
  std::set<fs::path> seen_git_dirs_;

  // A `.git` file: "gitdir: <path>", relative to the folder that holds it.
  std::optional<std::string> git_file(const fs::path& dir, const fs::path& entry) {
    std::string text;
    if (read_small_file(entry, text, 1 << 16) != FileState::Read || !text.starts_with("gitdir: "))
      return entry.string() + " is not a git file that can be inspected";
    // Skips the 8 characters of "gitdir: ". In /r/a, "gitdir: ../.git/modules/a" becomes
    // /r/a/../.git/modules/a.
    fs::path target = trimmed_line(text.substr(8));
    if (target.is_relative()) target = dir / target;
    std::error_code ec;
    if (!fs::is_directory(target, ec)) return std::nullopt;  // git refuses it
    return git_dir(target);
  }

  std::optional<std::string> git_dir(const fs::path& g) {
    // The normal form is just the key of the set, so /r/a/../.git/modules/a and /r/.git/modules/a
    // count as one folder; files are still opened through the path as given.
    if (!seen_git_dirs_.insert(g.lexically_normal()).second) return std::nullopt;
    for (const char* name : {"config", "config.worktree"})
      if (auto h = config_file_hazard(g / name)) return h;
    // A linked worktree has a `commondir` file naming the git folder that holds the shared
    // configuration. A relative name starts at `g`; without the file both are the same folder.
    fs::path common = g;
    std::string text;
    switch (read_small_file(g / "commondir", text, 1 << 16)) {
      case FileState::Absent: break;
      case FileState::Unusable: return (g / "commondir").string() + " cannot be inspected";
      case FileState::Read: {
        fs::path named = trimmed_line(text);
        common = named.is_relative() ? g / named : named;
        for (const char* name : {"config", "config.worktree"})
          if (auto h = config_file_hazard(common / name)) return h;
        break;
      }
    }
    // One budget for both `modules` trees below, so together they cannot exceed the limit.
    std::size_t budget = kMaxModuleFolders;
    if (auto h = modules(common / "modules", 0, budget)) return h;
    if (common != g)
      if (auto h = modules(g / "modules", 0, budget)) return h;
    // With an error code, a missing `worktrees` folder gives an empty iteration instead of an
    // exception.
    std::error_code ec;
    for (const auto& w : fs::directory_iterator(common / "worktrees", ec))
      if (auto h = config_file_hazard(w.path() / "config.worktree")) return h;
    return std::nullopt;
  }

  // The git data of submodules: every configuration below `modules`.
  std::optional<std::string> modules(const fs::path& dir, int depth, std::size_t& budget) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(dir, ec))) return std::nullopt;
    // Too deep or too many is reported as a hazard, not skipped: configurations nobody looked at
    // must not pass.
    if (depth > kMaxModuleDepth || budget == 0) return dir.string() + " holds too many submodules to inspect";
    --budget;
    for (const char* name : {"config", "config.worktree"})
      if (auto h = config_file_hazard(dir / name)) return h;
    // A submodule name may contain slashes, so "libs/a" lies in modules/libs/a, and submodules can
    // have their own `modules`. Hence every level is searched for configurations, not just the
    // first.
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (!e.is_directory(ec) || e.is_symlink(ec)) continue;
      if (auto h = modules(e.path(), depth + 1, budget)) return h;
    }
    return std::nullopt;
  }
};

}  // namespace

// Replaces variables of the same names already in the map. Git reads as many pairs as
// GIT_CONFIG_COUNT says, numbered from 0 without gaps: the 25 settings become 0 to 24 with a count
// of 25. A new row in the table needs no change here.
void add_read_only_git_environment(std::map<std::string, std::string>& environment) {
  for (const auto& [name, value] : kFixedVariables) environment[std::string(name)] = std::string(value);
  std::size_t n = 0;
  for (const auto& [key, value] : kFixedConfig) {
    environment["GIT_CONFIG_KEY_" + std::to_string(n)] = std::string(key);
    environment["GIT_CONFIG_VALUE_" + std::to_string(n)] = std::string(value);
    ++n;
  }
  environment["GIT_CONFIG_COUNT"] = std::to_string(n);
}

// Parses the whole text before judging any entry, so a syntax error near the end counts even when
// the entries before it are harmless.
std::optional<std::string> git_config_hazard(std::string_view text) {
  std::vector<ConfigEntry> entries;
  if (!ConfigReader(text).read(entries)) return "git would not read this configuration";
  for (const auto& e : entries)
    if (auto h = entry_hazard(e)) return h;
  return std::nullopt;
}

std::optional<std::string> read_only_git_hazard(const fs::path& start) {
  RepositoryInspection inspection;
  std::vector<fs::path> starts = {start.lexically_normal()};
  std::error_code ec;
  auto real = fs::canonical(start, ec);
  // Through a link the parents differ: for /w/link pointing to /data/repo, one walk goes over /w
  // and the other over /data. Both are taken, as git may see either. If the path cannot be
  // resolved, the walk over the written path remains.
  if (!ec && real != starts.front()) starts.push_back(real);
  for (const auto& from : starts) {
    for (fs::path dir = from;; dir = dir.parent_path()) {
      if (auto h = inspection.folder(dir)) return h;
      // The root is inspected too before the loop ends. The second test also stops a path without
      // a root, whose last parent is the empty path.
      if (dir == dir.root_path() || dir.parent_path() == dir) break;
    }
  }
  return std::nullopt;
}

}  // namespace vexa::assistant::tools
