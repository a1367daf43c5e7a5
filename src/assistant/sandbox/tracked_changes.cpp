#include "assistant/sandbox/tracked_changes.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "assistant/sandbox/guard/index_entries.hpp"
#include "assistant/tools/files/git_config.hpp"
#include "config/paths.hpp"
#include "util/path_confinement.hpp"

namespace vexa::assistant::sandbox {
namespace fs = std::filesystem;
using path_confinement::path_lies_inside;

namespace {

// File systems keep times as coarse as two seconds: a change made just after the start may
// carry a time before it.
constexpr long kTimeSlackSeconds = 2;
constexpr off_t kLargestIndex = off_t{1} << 30;
// How long a lock another git holds is waited for.
constexpr int kLockTries = 40;
constexpr auto kLockWait = std::chrono::milliseconds(25);
// Past this many entries an index is looked at by more threads, up to this many.
constexpr std::size_t kEntriesPerThread = 8192;
constexpr std::size_t kLookingThreads = 4;

// The whole file `p`, not followed; none when it is not there, `error` set when it cannot be read.
std::optional<std::string> read_index(const fs::path& p, std::string& error, mode_t* mode = nullptr) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) error = std::strerror(errno);
    return std::nullopt;
  }
  std::string out;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kLargestIndex) {
    error = "it is no file VEXA reads";
    ::close(fd);
    return std::nullopt;
  }
  if (mode) *mode = st.st_mode & 07777;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

// The checksum an index ends with, of `hash` bytes: SHA-1 or SHA-256 of what precedes it.
std::string index_checksum(std::string_view body, std::size_t hash) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(body.data(), body.size(), sum, &length, hash == 20 ? EVP_sha1() : EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(sum), length);
}

// Whether the index ends as git writes it for object names of `hash` bytes: its checksum, or
// zeros (index.skipHash).
bool ends_with_checksum(std::string_view index, std::size_t hash) {
  if (index.size() < hash) return false;
  const std::string_view tail = index.substr(index.size() - hash);
  return tail.find_first_not_of('\0') == std::string_view::npos ||
         tail == index_checksum(index.substr(0, index.size() - hash), hash);
}

// The entries of `index` and the length of its object names, as its checksum tells.
std::optional<std::pair<guard::IndexEntries, std::size_t>> entries_of(std::string_view index) {
  for (std::size_t hash : {std::size_t{20}, std::size_t{32}})
    if (auto read = guard::read_index_entries(index, hash); read && ends_with_checksum(index, hash))
      return std::pair{std::move(*read), hash};
  return std::nullopt;
}

bool at_or_after(const timespec& t, const timespec& since) {
  return t.tv_sec > since.tv_sec || (t.tv_sec == since.tv_sec && t.tv_nsec >= since.tv_nsec);
}

// Whether the entry's stat data is the file's as it is now: recorded after its last change
// (git writes the times, inode and size of a file it wrote or compared).
bool recorded_as(std::string_view index, std::size_t at, const struct stat& st) {
  using guard::index_field;
  return index_field(index, at) == static_cast<std::uint32_t>(st.st_ctim.tv_sec) &&
         index_field(index, at + 4) == static_cast<std::uint32_t>(st.st_ctim.tv_nsec) &&
         index_field(index, at + 8) == static_cast<std::uint32_t>(st.st_mtim.tv_sec) &&
         index_field(index, at + 12) == static_cast<std::uint32_t>(st.st_mtim.tv_nsec) &&
         index_field(index, at + 20) == static_cast<std::uint32_t>(st.st_ino) &&
         index_field(index, at + 36) == static_cast<std::uint32_t>(st.st_size);
}

bool stat_cleared(std::string_view index, std::size_t at) {
  for (std::size_t k = 0; k < guard::kIndexStatBytes; ++k)
    if ((k < 24 || k >= 28) && index[at + k] != '\0') return false;
  return true;
}

// A repository's work tree and index, as git finds them from a folder holding `.git`.
struct Repository {
  fs::path work_tree;
  fs::path git_dir;
};
std::optional<Repository> repository_of(const fs::path& folder) {
  const fs::path dot = folder / ".git";
  struct stat st{};
  if (::stat(dot.c_str(), &st) != 0) return std::nullopt;
  Repository r{folder, dot};
  if (S_ISREG(st.st_mode)) {
    auto text = tools::read_plain_file(dot, 4096);
    if (!text || !text->starts_with("gitdir: ")) return std::nullopt;
    std::string to = text->substr(8);
    while (!to.empty() && (to.back() == '\n' || to.back() == '\r')) to.pop_back();
    const fs::path named(to);
    r.git_dir = named.is_absolute() ? named : folder / named;
  } else if (!S_ISDIR(st.st_mode)) {
    return std::nullopt;
  }
  // core.worktree sends its work tree elsewhere.
  if (auto text = tools::read_plain_file(r.git_dir / "config", 1 << 20))
    for (const auto& e : tools::parse_git_config(*text))
      if (e.section == "core" && e.subsection.empty() && e.key == "worktree" && e.value)
        if (auto w = tools::git_config_path(*e.value, r.git_dir, config::home_dir())) r.work_tree = *w;
  return r;
}

// The entries of `index` whose files changed since `since` and were not recorded after,
// of those inside the roots (and in `among`, when given).
std::set<std::string> changed_entries(std::string_view index, const guard::IndexEntries& read, const Repository& repo,
                                      const TrackedChanges& changes, const std::set<std::string>* among) {
  std::set<std::string> out;
  // The roots as the entries' paths begin, from the work tree: "" for one holding it.
  std::vector<std::string> prefixes;
  for (const auto& r : changes.roots) {
    if (path_lies_inside(repo.work_tree, r)) prefixes.emplace_back();
    else if (path_lies_inside(r, repo.work_tree))
      prefixes.push_back(r.lexically_relative(repo.work_tree).string() + "/");
  }
  if (prefixes.empty()) return out;
  const int dir = ::open(repo.work_tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return out;
  auto changed = [&](const guard::IndexEntry& e) {
    if (e.stage != 0 || (e.mode & 0170000) == guard::kIndexGitlink || stat_cleared(index, e.at)) return false;
    if (among && !among->contains(e.path)) return false;
    if (std::none_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return e.path.starts_with(p); }))
      return false;
    struct stat st{};
    if (::fstatat(dir, e.path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;  // gone: git shows that
    return at_or_after(st.st_ctim, changes.since) && !recorded_as(index, e.at, st);
  };
  // A large index is looked at by a few threads, as git's own refresh does.
  const std::size_t n = read.entries.size();
  const std::size_t threads = n < kEntriesPerThread ? 1 : std::min<std::size_t>(kLookingThreads, n / kEntriesPerThread);
  std::vector<std::vector<std::size_t>> found(threads);
  auto look = [&](std::size_t t) {
    for (std::size_t i = t * n / threads; i < (t + 1) * n / threads; ++i)
      if (changed(read.entries[i])) found[t].push_back(i);
  };
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(look, t);
  look(0);
  for (auto& h : helpers) h.join();
  for (const auto& f : found)
    for (std::size_t i : f) out.insert(read.entries[i].path);
  ::close(dir);
  return out;
}

// What could not be marked in one repository: why, and the tracked files it found changed
// (none when it could not read which).
struct Unmarked {
  std::string why;
  std::set<std::string> files;
};

// Marks what changed in one repository's index; what it could not, else none.
std::optional<Unmarked> mark_repository(const Repository& repo, const TrackedChanges& changes) {
  const fs::path index_path = repo.git_dir / "index";
  std::string error;
  auto index = read_index(index_path, error);
  if (!index) return error.empty() ? std::nullopt : std::optional<Unmarked>({error, {}});
  auto read = entries_of(*index);
  if (!read) return Unmarked{"its index is of a form VEXA does not read whole (a split index, say)", {}};
  const auto changed = changed_entries(*index, read->first, repo, changes, nullptr);
  if (changed.empty()) return std::nullopt;

  // git's own lock: while it is held no git writes the index, and a lock another git holds is
  // that git's.
  const fs::path lock = repo.git_dir / "index.lock";
  int fd = -1;
  for (int attempt = 0; attempt < kLockTries; ++attempt) {
    fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) break;
    std::this_thread::sleep_for(kLockWait);
  }
  if (fd < 0)
    return Unmarked{
        errno == EEXIST ? std::string("another git held its index.lock") : std::string(std::strerror(errno)), changed};
  auto give_up = [&](std::string why) {
    ::close(fd);
    ::unlink(lock.c_str());
    return Unmarked{std::move(why), changed};
  };
  // The index as it is now, under the lock: what git wrote since is judged anew.
  mode_t mode = 0644;
  index = read_index(index_path, error, &mode);
  if (!index) return give_up(error.empty() ? "its index went meanwhile" : error);
  read = entries_of(*index);
  if (!read) return give_up("it is an index VEXA does not read whole (a split index, say)");
  const auto still = changed_entries(*index, read->first, repo, changes, &changed);
  if (still.empty()) {
    give_up({});
    return std::nullopt;
  }
  for (const auto& e : read->first.entries)
    if (e.stage == 0 && still.contains(e.path)) guard::clear_index_stat(*index, e.at);
  const std::size_t hash = read->second;
  const std::size_t body = index->size() - hash;
  if (index->find_first_not_of('\0', body) != std::string::npos) {
    const std::string sum = index_checksum(std::string_view(*index).substr(0, body), hash);
    std::copy(sum.begin(), sum.end(), index->begin() + static_cast<std::ptrdiff_t>(body));
  }
  for (std::string_view rest = *index; !rest.empty();) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return give_up(std::strerror(n < 0 ? errno : EIO));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fchmod(fd, mode) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(lock.c_str());
    return Unmarked{std::strerror(err), changed};
  }
  if (::rename(lock.c_str(), index_path.c_str()) != 0) {
    const int err = errno;
    ::unlink(lock.c_str());
    return Unmarked{std::strerror(err), changed};
  }
  return std::nullopt;
}

}  // namespace

TrackedChanges watch_tracked_changes(const tools::SandboxSpec& spec) {
  TrackedChanges out;
  if (spec.read_only || !spec.guard) return out;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  out.since = {now.tv_sec - kTimeSlackSeconds, now.tv_nsec};
  out.roots = spec.guard->roots;
  std::set<std::string> seen;
  auto add = [&](const fs::path& folder) {
    if (seen.insert(folder.native()).second) out.work_trees.push_back(folder);
  };
  for (const auto& w : spec.guard->work_trees) add(w);
  // A root inside a work tree: the nearest folder above it that holds a `.git`, as git finds it.
  for (const auto& root : out.roots)
    for (fs::path up = root.parent_path(); !up.empty(); up = up.parent_path()) {
      struct stat st{};
      if (::lstat((up / ".git").c_str(), &st) == 0) {
        add(up);
        break;
      }
      if (!up.has_relative_path()) break;
    }
  return out;
}

std::vector<std::string> mark_tracked_changes(const TrackedChanges& changes) {
  std::vector<std::string> notices;
  std::set<std::string> indexes;
  for (const auto& folder : changes.work_trees) {
    auto repo = repository_of(folder);
    if (!repo) continue;
    const fs::path index = path_confinement::real_location(repo->git_dir / "index").value_or(repo->git_dir / "index");
    if (!indexes.insert(index.native()).second) continue;
    auto unmarked = mark_repository(*repo, changes);
    if (!unmarked) continue;
    std::string files;
    for (const auto& f : unmarked->files) files += (files.empty() ? "" : ", ") + f;
    notices.push_back(
        files.empty()
            ? fmt::format("Note: git in {} may not show a change this command made to a tracked file that kept its "
                          "size and time: {}.",
                          repo->work_tree.string(), unmarked->why)
            : fmt::format("Note: git in {} may not show that this command changed {} (with the size and time it had "
                          "before): {}.",
                          repo->work_tree.string(), files, unmarked->why));
  }
  return notices;
}

}  // namespace vexa::assistant::sandbox
