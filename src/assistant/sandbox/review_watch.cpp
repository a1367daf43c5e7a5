#include "assistant/sandbox/review_watch.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>

#include <fmt/format.h>

#include "util/fs.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::sandbox {
namespace fs = std::filesystem;
using path_confinement::path_lies_inside;
using path_confinement::UniqueFd;

namespace {

// Named in a result at most; the rest are counted.
constexpr std::size_t kListedAtMost = 20;

struct Record {
  char kind;
  std::string path, text;
};

// The guard's records (its review.cpp): a kind, then each field with its length before it;
// the saved texts ('S', 'T') have two fields.
std::vector<Record> read_records(std::string_view log) {
  std::vector<Record> out;
  auto field = [&](std::string& into) {
    std::uint32_t n = 0;
    if (log.size() < sizeof n) return false;
    std::memcpy(&n, log.data(), sizeof n);
    log.remove_prefix(sizeof n);
    if (log.size() < n) return false;
    into.assign(log.substr(0, n));
    log.remove_prefix(n);
    return true;
  };
  while (!log.empty()) {
    Record r{log.front(), {}, {}};
    log.remove_prefix(1);
    if (!field(r.path)) break;
    if ((r.kind == 'S' || r.kind == 'T') && !field(r.text)) break;
    out.push_back(std::move(r));
  }
  return out;
}

bool folder_kind(char k) { return k >= 'a' && k <= 'z'; }
bool made_kind(char k) { return k == 'C' || k == 'c' || k == 'M' || k == 'm'; }
bool gone_kind(char k) { return k == 'F' || k == 'f' || k == 'R' || k == 'r'; }

struct Entry {
  bool there = false, folder = false;
};
Entry entry_at(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return {};
  return {true, S_ISDIR(st.st_mode)};
}

std::string thousands(std::size_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string shown(const fs::path& p, const fs::path& from) {
  if (!from.empty() && path_lies_inside(p, from) && !path_confinement::paths_coincide(p, from))
    return sanitize_utf8(p.lexically_relative(from).generic_string());
  return sanitize_utf8(p.native());
}

// A rule file the command wrote put back as it was: its earlier text, or none when the
// command made it. Through the folder that holds it, never through a link put there.
std::string put_back(const tools::ReviewScope& scope, const fs::path& path, const std::optional<std::string>& before) {
  const auto root = std::find_if(scope.roots.begin(), scope.roots.end(),
                                 [&](const fs::path& r) { return path_lies_inside(path, r); });
  if (root == scope.roots.end()) return "it could not be put back";
  auto parent = path_confinement::open_parent(*root, path);
  if (!parent) return "it could not be put back: " + parent.error().text();
  if (!before) {
    if (::unlinkat(parent->dir.get(), parent->name.c_str(), 0) != 0 && errno != ENOENT)
      return "it could not be removed: " + os_error_text(errno);
    return "removed";
  }
  if (auto failed = write_file_atomically_at(parent->dir.get(), path.parent_path(), parent->name,
                                             parent->name + ".vexa-put-back", *before, 0644))
    return "it could not be put back: " + failed->cause;
  return "put back as it was";
}

}  // namespace

Result<ReviewLog> open_review_log(const fs::path& folder) {
  ReviewLog log{folder / "written", {}};
  log.fd = UniqueFd(::open(log.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600));
  if (!log.fd) return fail(ErrorKind::Other, "the log of the command's writes: " + os_error_text(errno));
  return log;
}

std::vector<std::string> written_out_of_review(const tools::ReviewScope& scope, const fs::path& log,
                                               const fs::path& shown_from) {
  auto text = read_file(log);
  if (!text)
    return {"Note: what this command wrote could not be read back, so nothing of it is listed: " + text.error().text};
  const auto records = read_records(*text);
  std::vector<std::string> lines;
  bool cut = false;
  // What was made (folders apart), what is to be looked at, and the rule files' earlier texts.
  std::set<std::string> made, made_folders;
  std::map<std::string, bool> touched;  // path -> folder
  std::map<std::string, std::optional<std::string>> earlier;
  std::set<std::string> too_large, rule_files;
  for (const auto& r : records) {
    if (r.kind == 'X') {
      cut = true;
      continue;
    }
    if (r.kind == 'S' || r.kind == 'T') {
      if (!earlier.contains(r.path) && !made.contains(r.path)) {
        earlier[r.path] = r.kind == 'S' ? std::optional<std::string>(r.text) : std::nullopt;
        if (r.kind == 'T') too_large.insert(r.path);
      }
      continue;
    }
    const fs::path p(r.path);
    if (tools::is_rule_file_name(p.filename().native())) rule_files.insert(r.path);
    if (made_kind(r.kind) && !earlier.contains(r.path)) {
      made.insert(r.path);
      if (folder_kind(r.kind)) made_folders.insert(r.path);
    }
    if (!gone_kind(r.kind)) touched[r.path] = folder_kind(r.kind);
  }

  // The rule files it changed: each may hide only what the command made.
  std::vector<tools::RuleFileChange> changes;
  for (const auto& f : rule_files) {
    auto was = earlier.find(f);
    changes.push_back({f, was == earlier.end() ? std::nullopt : was->second});
  }
  std::vector<fs::path> made_paths(made.begin(), made.end());
  for (const auto& hides : tools::rule_files_hide(scope, changes, made_paths)) {
    const std::string where = shown(hides.path, shown_from);
    std::string what = hides.failed;
    for (const auto& [p, why] : hides.hidden) what += (what.empty() ? "" : ", ") + shown(p, shown_from) + ": " + why;
    if (hides.count > hides.hidden.size())
      what += fmt::format(" and {} more", thousands(hides.count - hides.hidden.size()));
    if (too_large.contains(hides.path.native())) {
      lines.push_back(
          fmt::format("Refused: the rule file {} that this command wrote hides what was there before it "
                      "({}); its earlier text was too large to keep, so it stays as the command wrote it: "
                      "look at it before you commit.",
                      where, what));
      continue;
    }
    auto was = earlier.find(hides.path.native());
    const std::optional<std::string> before = was == earlier.end() ? std::nullopt : was->second;
    lines.push_back(
        fmt::format("Refused: the rule file {} that this command wrote would hide what was there before it "
                    "({}): {}.",
                    where, what, put_back(scope, hides.path, before)));
  }

  // What it wrote that is there now, by the outermost folder it made that review does not
  // show, else on its own.
  std::vector<fs::path> folders;  // made, there now, holding something it wrote
  for (const auto& f : made_folders)
    if (entry_at(f).folder) folders.emplace_back(f);
  std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) < std::distance(b.begin(), b.end());
  });
  std::set<std::string> hidden_folders;
  auto under_hidden = [&](const fs::path& p) -> std::optional<std::string> {
    std::optional<std::string> outer;
    for (fs::path at = p.parent_path(); at.has_relative_path(); at = at.parent_path())
      if (hidden_folders.contains(at.native())) outer = at.native();
    return outer;
  };
  {
    // Level by level, a folder below one found hidden is hidden with it.
    std::size_t at = 0;
    while (at < folders.size()) {
      const auto depth = std::distance(folders[at].begin(), folders[at].end());
      std::vector<tools::ReviewEntry> asked;
      for (; at < folders.size() && std::distance(folders[at].begin(), folders[at].end()) == depth; ++at)
        if (!under_hidden(folders[at]) && !hidden_folders.contains(folders[at].native()))
          asked.push_back({folders[at], true});
      auto answers = tools::hidden_from_review(scope, asked);
      for (std::size_t k = 0; k < asked.size(); ++k)
        if (answers[k]) hidden_folders.insert(asked[k].path.native());
    }
  }
  std::map<std::string, std::size_t> counted;  // hidden folder -> files written in it
  std::vector<tools::ReviewEntry> alone;
  for (const auto& [path, folder] : touched) {
    const fs::path p(path);
    const auto there = entry_at(p);
    if (!there.there || there.folder) continue;
    auto outer = hidden_folders.contains(path) ? std::optional<std::string>(path) : under_hidden(p);
    if (outer) ++counted[*outer];
    else alone.push_back({p, false});
  }
  auto answers = tools::hidden_from_review(scope, alone);
  std::vector<std::string> listed;
  std::size_t more = 0;
  auto list = [&](std::string item) {
    if (listed.size() < kListedAtMost) listed.push_back(std::move(item));
    else ++more;
  };
  for (const auto& [folder, n] : counted)
    list(fmt::format("{}/ ({} file{}, a folder it made)", shown(folder, shown_from), thousands(n), n == 1 ? "" : "s"));
  for (std::size_t k = 0; k < alone.size(); ++k)
    if (answers[k]) list(shown(alone[k].path, shown_from));
  if (!listed.empty() || cut) {
    std::string line = "Note: this command wrote where the user's review (git status, git diff) does not show it: ";
    for (std::size_t k = 0; k < listed.size(); ++k) line += (k ? ", " : "") + listed[k];
    if (more) line += fmt::format(" and {} more", thousands(more));
    if (cut) line += listed.empty() ? "more than can be listed" : ", and more than can be listed";
    lines.push_back(line + ".");
  }
  return lines;
}

Result<std::unique_ptr<ReviewAnswers>> ReviewAnswers::start(tools::ReviewScope scope,
                                                            std::function<void(const std::string&)> refused) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
    return fail(ErrorKind::Other, "the answers to the agent's writes: " + os_error_text(errno));
  auto answers = std::make_unique<ReviewAnswers>();
  answers->scope_ = std::move(scope);
  answers->refused_ = std::move(refused);
  answers->ours_ = UniqueFd(pair[0]);
  answers->guard_end_ = UniqueFd(pair[1]);
  answers->thread_ = std::thread([a = answers.get()] { a->serve(); });
  return answers;
}

ReviewAnswers::~ReviewAnswers() {
  if (ours_) ::shutdown(ours_.get(), SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
}

void ReviewAnswers::serve() {
  std::string question(8192, '\0');
  for (;;) {
    ssize_t n;
    do n = ::recv(ours_.get(), question.data(), question.size(), 0);
    while (n < 0 && errno == EINTR);
    if (n <= 1) return;  // the guard is gone (or said nothing it could mean)
    const char kind = question[0];
    const fs::path path(question.substr(1, static_cast<std::size_t>(n) - 1));
    auto why = tools::unreviewed_change(scope_, path, folder_kind(kind));
    std::string reply = why ? *why : std::string(1, '\0');
    if (reply.size() > 4000) reply.resize(4000);
    if (why && refused_) refused_(fmt::format("{}: not written: {}", sanitize_utf8(path.native()), *why));
    if (::send(ours_.get(), reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
  }
}

}  // namespace vexa::assistant::sandbox
