/*
 * Tells which of a command's writes the user's review would not show. written_out_of_review
 * replays the guard's log into maps of paths, undoes rule files that hide what was already there,
 * and only then asks which of the remaining files and folders are hidden and words the notes.
 * ReviewAnswers works on single changes instead: its thread answers the guard's questions over a
 * socket pair, one message each way, and reports refusals. The paths in the maps are views into
 * the log's text, which must outlive them.
 */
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
#include <unordered_set>

#include <fmt/format.h>

#include "util/fs.hpp"
#include "util/stable_sort.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::sandbox {
namespace fs = std::filesystem;
using path_confinement::path_lies_inside;
using path_confinement::UniqueFd;

namespace {

// Named in a result at most; the rest are counted.
constexpr std::size_t kListedAtMost = 20;

// Views into the log's text.
struct Record {
  char kind;
  std::string_view path, text;
};

// The guard's records (its review.cpp): a kind, then each field with its length before it;
// the saved texts ('S', 'T') have two fields.
std::vector<Record> read_records(std::string_view log) {
  std::vector<Record> out;
  // Takes one field off the front of the log: a four-byte length in the machine's own byte order,
  // copied out because it may lie unaligned, then that many bytes. False when the log ends too
  // soon.
  auto field = [&](std::string_view& into) {
    std::uint32_t n = 0;
    if (log.size() < sizeof n) return false;
    std::memcpy(&n, log.data(), sizeof n);
    log.remove_prefix(sizeof n);
    if (log.size() < n) return false;
    into = log.substr(0, n);
    log.remove_prefix(n);
    return true;
  };
  while (!log.empty()) {
    Record r{log.front(), {}, {}};
    log.remove_prefix(1);
    // A record cut short at the end of the log is dropped, and the whole ones before it are kept.
    if (!field(r.path)) break;
    if ((r.kind == 'S' || r.kind == 'T') && !field(r.text)) break;
    out.push_back(std::move(r));
  }
  return out;
}

// The case of the letter tells folders from files: 'c' is a folder the command made, 'C' a file.
bool folder_kind(char k) { return k >= 'a' && k <= 'z'; }
bool made_kind(char k) { return k == 'C' || k == 'c' || k == 'M' || k == 'm'; }
bool gone_kind(char k) { return k == 'F' || k == 'f' || k == 'R' || k == 'r'; }

struct Entry {
  bool there = false, folder = false;
};
Entry entry_at(const fs::path& p) {
  struct stat st{};
  // lstat does not follow links, so a link to a folder is there but is no folder; a failure of any
  // kind counts as nothing there.
  if (::lstat(p.c_str(), &st) != 0) return {};
  return {true, S_ISDIR(st.st_mode)};
}

std::string thousands(std::size_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where a multiple of three digits remains: for 1234567 that is before index 1
    // (six left) and index 4 (three left), giving 1,234,567.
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
  // O_EXCL refuses a file or link that is already there, so the log starts out empty; O_APPEND
  // puts each write at its end.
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
  // What was made (folders apart), what it left written (by path, whether a folder), and the
  // rule files' earlier texts. Paths as texts: there may be hundreds of thousands.
  std::unordered_set<std::string_view> made;
  std::set<std::string_view> made_folders;
  std::map<std::string_view, bool> touched;
  std::map<std::string_view, std::optional<std::string_view>> earlier;
  std::set<std::string_view> too_large, rule_files;
  for (const auto& r : records) {
    if (r.kind == 'X') {
      cut = true;
      continue;
    }
    if (r.kind == 'S' || r.kind == 'T') {
      // Only the first saved text counts, and only for a path the command had not made before: a
      // later one would hold the command's own work. A 'T' leaves no text, just the mark in
      // too_large.
      if (!earlier.contains(r.path) && !made.contains(r.path)) {
        earlier[r.path] = r.kind == 'S' ? std::optional<std::string_view>(r.text) : std::nullopt;
        if (r.kind == 'T') too_large.insert(r.path);
      }
      continue;
    }
    if (tools::is_rule_file_name(r.path.substr(r.path.find_last_of('/') + 1))) rule_files.insert(r.path);
    // A path with an earlier text was there before the command, so deleting it and making it anew
    // does not turn it into one the command made.
    if (made_kind(r.kind) && !earlier.contains(r.path)) {
      made.insert(r.path);
      if (folder_kind(r.kind)) made_folders.insert(r.path);
    }
    if (!gone_kind(r.kind)) {
      touched[r.path] = folder_kind(r.kind);
      continue;
    }
    // Gone from there, with what it held: the paths below it sort between "<it>/" and "<it>0".
    touched.erase(r.path);
    // '0' is the character right after '/': for `/w/a` this drops `/w/a/x` but keeps `/w/a-b` and
    // `/w/a0`.
    const std::string below = std::string(r.path) + "/", past = std::string(r.path) + "0";
    touched.erase(touched.lower_bound(below), touched.lower_bound(past));
  }

  // The rule files it changed: each may hide only what the command made.
  if (!rule_files.empty()) {
    std::vector<tools::RuleFileChange> changes;
    for (const auto& f : rule_files) {
      auto was = earlier.find(f);
      const bool known = was != earlier.end() && was->second;
      changes.push_back({fs::path(std::string(f)), known ? std::optional<std::string>(*was->second) : std::nullopt});
    }
    std::vector<fs::path> made_paths;
    for (const auto& m : made) made_paths.emplace_back(std::string(m));
    for (const auto& hides : tools::rule_files_hide(scope, changes, made_paths)) {
      const std::string where = shown(hides.path, shown_from);
      std::string what = hides.failed;
      for (const auto& [p, why] : hides.hidden) what += (what.empty() ? "" : ", ") + shown(p, shown_from) + ": " + why;
      if (hides.count > hides.hidden.size())
        what += fmt::format(" and {} more", thousands(hides.count - hides.hidden.size()));
      // This has to come before put_back: `earlier` holds no text for such a file, and put_back
      // takes a missing text to mean that the command made the file, and would remove it.
      if (too_large.contains(std::string_view(hides.path.native()))) {
        lines.push_back(
            fmt::format("Refused: the rule file {} that this command wrote hides what was there before it "
                        "({}); its earlier text was too large to keep, so it stays as the command wrote it: "
                        "look at it before you commit.",
                        where, what));
        continue;
      }
      auto was = earlier.find(std::string_view(hides.path.native()));
      const std::optional<std::string> before =
          was == earlier.end() || !was->second ? std::nullopt : std::optional<std::string>(*was->second);
      // put_back runs while the line is being formatted, so the file on disk changes here, and the
      // questions further down are asked afterwards.
      lines.push_back(
          fmt::format("Refused: the rule file {} that this command wrote would hide what was there before it "
                      "({}): {}.",
                      where, what, put_back(scope, hides.path, before)));
    }
  }

  // What it wrote, by the outermost folder it made that review does not show, else on its
  // own. The folders it made, shallowest first: one below a folder found hidden is hidden
  // with it, and is not asked about.
  auto depth = [](std::string_view p) { return std::count(p.begin(), p.end(), '/'); };
  std::vector<std::string_view> folders;
  for (const auto& f : made_folders)
    if (touched.contains(f)) folders.push_back(f);
  vexa::stable_sort(folders.begin(), folders.end(),
                    [&](std::string_view a, std::string_view b) { return depth(a) < depth(b); });
  std::set<std::string_view> hidden_folders;
  // The outermost hidden folder at or above `p` (its own path included when `self`).
  auto hidden_above = [&](std::string_view p, bool self) -> std::optional<std::string_view> {
    std::optional<std::string_view> outer;
    if (self && hidden_folders.contains(p)) outer = p;
    for (auto slash = p.find_last_of('/'); slash != std::string_view::npos && slash > 0;
         slash = p.find_last_of('/', slash - 1)) {
      // Each match replaces the one before as the walk goes up, so the last is the outermost: with
      // `/w/a` and `/w/a/b` hidden, `/w/a/b/c` gives `/w/a`.
      if (auto it = hidden_folders.find(p.substr(0, slash)); it != hidden_folders.end()) outer = *it;
    }
    return outer;
  };
  // One question per depth rather than per folder. Folders of equal depth cannot contain each
  // other, so the answers can wait until the level is collected, but they must be in before the
  // next level is filtered.
  for (std::size_t at = 0; at < folders.size();) {
    const auto level = depth(folders[at]);
    std::vector<tools::ReviewEntry> asked;
    std::vector<std::string_view> of;
    for (; at < folders.size() && depth(folders[at]) == level; ++at)
      if (!hidden_above(folders[at], false)) {
        asked.push_back({fs::path(std::string(folders[at])), true});
        of.push_back(folders[at]);
      }
    auto answers = tools::hidden_from_review(scope, asked);
    for (std::size_t k = 0; k < asked.size(); ++k)
      if (answers[k]) hidden_folders.insert(of[k]);
  }
  std::map<std::string_view, std::size_t> counted;  // hidden folder -> files written in it
  // Starts at zero, so that a hidden folder with no files in it is listed too. Only outermost
  // folders get an entry, and hidden_above returns just those, so the lookup below finds one.
  for (const auto& f : hidden_folders)
    if (!hidden_above(f, false)) counted[f] = 0;
  std::vector<tools::ReviewEntry> alone;
  for (const auto& [path, folder] : touched) {
    if (folder) continue;
    if (auto outer = hidden_above(path, false)) ++counted.find(*outer)->second;
    else alone.push_back({fs::path(std::string(path)), false});
  }
  auto answers = tools::hidden_from_review(scope, alone);
  std::vector<std::string> listed;
  std::size_t more = 0;
  auto list = [&](std::string item) {
    if (listed.size() < kListedAtMost) listed.push_back(std::move(item));
    else ++more;
  };
  for (const auto& [folder, n] : counted)
    if (entry_at(fs::path(std::string(folder))).folder)
      list(fmt::format("{}/ ({} file{} written, a folder it made)", shown(fs::path(std::string(folder)), shown_from),
                       thousands(n), n == 1 ? "" : "s"));
  // A file is listed only if it still exists: a rule file that put_back removed may be in `alone`
  // but is no longer on disk.
  for (std::size_t k = 0; k < alone.size(); ++k)
    if (answers[k] && entry_at(alone[k].path).there) list(shown(alone[k].path, shown_from));
  // `cut` alone is enough for a note, so that an incomplete log does not pass for a command that
  // hid nothing.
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
  // Started last, since serve reads the fields set above without a lock. The thread keeps a bare
  // pointer, which holds because the object stays in place on the heap and its destructor joins.
  answers->thread_ = std::thread([a = answers.get()] { a->serve(); });
  return answers;
}

ReviewAnswers::~ReviewAnswers() {
  // The shutdown wakes a recv that is waiting, which lets serve return; without it the join could
  // wait forever. The descriptor is closed only after the join, so its number is not reused under
  // the thread.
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
    // No objection is sent as a single zero byte, since an empty message would look like the end
    // of the connection; otherwise the reason is the reply.
    std::string reply = why ? *why : std::string(1, '\0');
    if (reply.size() > 4000) reply.resize(4000);
    // Runs on this thread and before the reply goes out, so a slow callback keeps the guard
    // waiting. It gets the whole reason, not the shortened reply.
    if (why && refused_) refused_(fmt::format("{}: not written: {}", sanitize_utf8(path.native()), *why));
    if (::send(ours_.get(), reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
  }
}

}  // namespace vexa::assistant::sandbox
