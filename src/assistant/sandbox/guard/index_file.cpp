// The gitlinks of a git index file: entries of mode 160000, each sending git into the
// repository at its path. Versions 2 to 4, object names of either length.
#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assistant/sandbox/guard/guard.hpp"
#include "assistant/sandbox/guard/index_entries.hpp"

namespace vexa::guard {
namespace {

constexpr off_t kLargestIndex = off_t{1} << 30;

// The whole file `name` in `dir` (not followed), or -errno; a missing one reads empty
// when `missing_ok`.
int read_whole(int dir, const std::string& name, bool missing_ok, std::string& out, mode_t* mode = nullptr,
               timespec* times = nullptr) {
  out.clear();
  Fd f(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f) return missing_ok && errno == ENOENT ? 0 : -errno;
  struct stat st{};
  if (::fstat(f.get(), &st) != 0) return -errno;
  if (!S_ISREG(st.st_mode)) return -EPERM;
  if (st.st_size > kLargestIndex) return -EFBIG;
  if (mode) *mode = st.st_mode & 07777;
  if (times) times[0] = st.st_atim, times[1] = st.st_mtim;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) return 0;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > static_cast<std::size_t>(kLargestIndex)) return -EFBIG;
  }
}

int write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? -errno : -EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

bool is_index(std::string_view bytes) { return bytes.starts_with("DIRC"); }

int replace_by_copy(int from_dir, const std::string& from, int to_dir, const std::string& to, bool must_be_index,
                    bool may_hide) {
  std::string next, current;
  mode_t mode = 0644;
  timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  if (int r = read_whole(from_dir, from, false, next, &mode, times); r) return r;
  if (int r = read_whole(to_dir, to, true, current); r) return r;
  if (must_be_index || is_index(next))
    if (auto added = added_gitlink(current, next)) {
      if (added->empty())
        std::fprintf(stderr,
                     "vexa-guard: the index was not written: it is no index the guard reads whole "
                     "(a split index, for one, is not written in the sandbox)\n");
      else
        std::fprintf(stderr,
                     "vexa-guard: the index was not written: it would link the repository at %s, which it "
                     "does not link yet (a submodule or an embedded repository is added outside VEXA)\n",
                     added->c_str());
      return -EPERM;
    }
  if (!may_hide && (must_be_index || is_index(next)))
    if (auto hidden = added_unlooked(current, next); hidden && !hidden->empty()) {
      std::fprintf(stderr,
                   "vexa-guard: the index was not written: it would have git skip the file %s in the work tree "
                   "(assume-unchanged or skip-worktree), which hides its changes from review; only git the user "
                   "approved sets that\n",
                   hidden->c_str());
      return -EPERM;
    }
  if (!may_hide && (must_be_index || is_index(next))) {
    auto cleared = with_changed_stat_cleared(current, next);
    if (!cleared) {
      std::fprintf(stderr,
                   "vexa-guard: the index was not written: the guard cannot check an index of SHA-256 object "
                   "names that code other than git the user approved changed\n");
      return -EPERM;
    }
    next = std::move(*cleared);
  }
  unsigned char random[8];
  if (::getrandom(random, sizeof random, 0) != sizeof random) return -EIO;
  std::string own = "." + to + ".vexa-guard-";
  for (unsigned char b : random) own += "0123456789abcdef"[b >> 4], own += "0123456789abcdef"[b & 15];
  Fd f(::openat(to_dir, own.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!f) return -errno;
  int r = write_whole(f.get(), next);
  if (r == 0 && ::fchmod(f.get(), mode) != 0) r = -errno;
  // Its times are the file's it copies: git tells racily clean entries by the index's.
  if (r == 0 && ::futimens(f.get(), times) != 0) r = -errno;
  f = Fd();
  if (r == 0 && ::renameat(to_dir, own.c_str(), to_dir, to.c_str()) != 0) r = -errno;
  if (r != 0) {
    ::unlinkat(to_dir, own.c_str(), 0);
    return r;
  }
  // As a rename would have: the name it came by is gone.
  ::unlinkat(from_dir, from.c_str(), 0);
  return 0;
}

namespace {

// A path of `of` that `next` holds and `current` does not, "" when `next` is no index this
// reader knows whole; nothing when there is none.
std::optional<std::string> added_path(std::string_view current, std::string_view next,
                                      std::set<std::string> IndexEntries::* of) {
  bool read = false;
  // The length of object names is not in the file: every length it reads whole with must agree.
  for (std::size_t hash : {std::size_t{20}, std::size_t{32}}) {
    auto added = read_index_entries(next, hash);
    if (!added) continue;
    read = true;
    const auto before = read_index_entries(current, hash).value_or(IndexEntries{});
    for (const auto& p : (*added).*of)
      if (!(before.*of).contains(p)) return p.empty() ? std::string(".") : p;
  }
  if (!read) return std::string();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> added_gitlink(std::string_view current, std::string_view next) {
  return added_path(current, next, &IndexEntries::gitlinks);
}

std::optional<std::string> added_unlooked(std::string_view current, std::string_view next) {
  return added_path(current, next, &IndexEntries::unlooked);
}

std::optional<std::string> with_changed_stat_cleared(std::string_view current, std::string_view next) {
  for (std::size_t hash : {std::size_t{20}, std::size_t{32}}) {
    const auto read = read_index_entries(next, hash);
    if (!read) continue;
    // An entry's stat data, mode, object name and flags.
    const std::size_t fixed = kIndexStatBytes + hash + 2;
    std::map<std::string, std::string_view, std::less<>> before;
    if (const auto was = read_index_entries(current, hash))
      for (const auto& e : was->entries) before[e.path] = current.substr(e.at, fixed);
    std::string out(next);
    bool changed = false;
    for (const auto& e : read->entries) {
      if (auto it = before.find(e.path); it != before.end() && it->second == next.substr(e.at, fixed)) continue;
      changed = clear_index_stat(out, e.at) || changed;
    }
    if (!changed) return out;
    const std::size_t end = out.size() - hash;
    // An index git writes without its checksum (index.skipHash) ends in zeros.
    if (out.find_first_not_of('\0', end) == std::string::npos) return out;
    if (hash != 20) return std::nullopt;
    const auto sum = sha1_of(std::string_view(out).substr(0, end));
    std::copy(sum.begin(), sum.end(), out.begin() + static_cast<std::ptrdiff_t>(end));
    return out;
  }
  return std::nullopt;
}

bool adds_no_gitlink(std::string_view current, std::string_view next) { return !added_gitlink(current, next); }

}  // namespace vexa::guard
