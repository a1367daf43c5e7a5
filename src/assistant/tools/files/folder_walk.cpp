#include "assistant/tools/files/folder_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <iterator>

#include "assistant/tools/files/shields.hpp"

namespace vexa::assistant::tools {
namespace fs = std::filesystem;
using path_confinement::EntryKind;
using path_confinement::UniqueFd;

namespace {

std::atomic<std::int64_t> g_settle_ns{kWalkSettleTime.count()};

std::int64_t ns_of(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// File systems on which the kernel itself sets a folder's times at every change of its
// entries: a local disk's and memory's. On any other (a network's, where another machine
// changes folders; one a program serves, with whatever times it likes) unchanged times
// prove nothing, and the walk is made anew.
bool keeps_folder_times(int fd, const fs::path& path) {
  struct statfs s{};
  if ((fd >= 0 ? ::fstatfs(fd, &s) : ::statfs(path.c_str(), &s)) != 0) return false;
  constexpr std::uint32_t kKeeping[] = {
      0xEF53,      // ext2, ext3, ext4
      0x58465342,  // xfs
      0x9123683E,  // btrfs
      0x01021994,  // tmpfs
      0xF2F52010,  // f2fs
      0xCA451A4E,  // bcachefs
      0x2FC12FC1,  // zfs
  };
  const auto type = static_cast<std::uint32_t>(s.f_type);
  return std::find(std::begin(kKeeping), std::end(kKeeping), type) != std::end(kKeeping);
}

EntryKind kind_of(mode_t mode) {
  return S_ISLNK(mode)   ? EntryKind::Link
         : S_ISDIR(mode) ? EntryKind::Folder
         : S_ISREG(mode) ? EntryKind::File
                         : EntryKind::Other;
}

// The entries of the open folder `fd`, "." and ".." aside; none when it cannot be read.
std::optional<std::vector<FolderEntry>> folder_entries(int fd, std::vector<char>& buffer) {
  std::vector<FolderEntry> out;
  for (;;) {
    const ssize_t n = ::getdents64(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    for (ssize_t at = 0; at < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buffer.data() + at);
      at += d->d_reclen;
      const std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      EntryKind kind = EntryKind::Other;
      switch (d->d_type) {
        case DT_DIR: kind = EntryKind::Folder; break;
        case DT_REG: kind = EntryKind::File; break;
        case DT_LNK: kind = EntryKind::Link; break;
        case DT_UNKNOWN: {
          struct stat st{};
          if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // removed since the folder was read
            return std::nullopt;
          }
          kind = kind_of(st.st_mode);
          break;
        }
        default: break;
      }
      out.push_back({std::string(name), kind});
    }
  }
}

// A listed folder whose subfolders wait their turn. At most kHeldFolders are held open; the
// others are opened again from the root, one name at a time, when their turn comes, and
// must then be the folder that was listed.
constexpr std::size_t kHeldFolders = 64;
struct Listed {
  UniqueFd fd;
  fs::path path;
  std::uint32_t record = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  std::size_t* held = nullptr;  // the walk's count, when this one is counted in it
  Listed() = default;
  Listed(const Listed&) = delete;
  Listed& operator=(const Listed&) = delete;
  ~Listed() {
    if (held) --*held;
  }
};

struct Queued {
  fs::path path;
  std::string name;
  int depth = 0;
  std::shared_ptr<Listed> parent;  // none for the root
  std::string rel;                 // the path below the root
};

// The folder `rel` below the open folder `root`, one plain name at a time, never through a link.
UniqueFd open_below(int root, const fs::path& rel) {
  UniqueFd at;
  int from = root;
  for (const auto& name : rel) {
    UniqueFd next(::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return {};
    at = std::move(next);
    from = at.get();
  }
  return at;
}

// `q`'s folder, opened from its parent's descriptor (the parent opened again when it was let go).
UniqueFd open_queued(const Queued& q, const Listed& root) {
  Listed& parent = *q.parent;
  if (!parent.fd) {
    UniqueFd again = open_below(root.fd.get(), parent.path.lexically_relative(root.path));
    struct stat st{};
    if (!again || ::fstat(again.get(), &st) != 0 || st.st_dev != parent.dev || st.st_ino != parent.ino) return {};
    parent.fd = std::move(again);
  }
  return UniqueFd(::openat(parent.fd.get(), q.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

void set_walk_settle_time(std::chrono::nanoseconds settle) { g_settle_ns = settle.count(); }

WalkRecord::WalkRecord() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  started_ns_ = ns_of(now);
}

std::uint32_t WalkRecord::folder(std::uint32_t parent, std::string_view name, int fd, const fs::path& path,
                                 const struct stat& st, Entries entries) {
  if (!checked_ || st.st_dev != checked_dev_) {
    checked_ = true;
    checked_dev_ = st.st_dev;
    if (!keeps_folder_times(fd, path)) sure_ = false;
  }
  // The change time is the kernel's own (a program can set the modification time back).
  newest_ns_ = std::max(newest_ns_, ns_of(st.st_ctim));
  const auto at = static_cast<std::uint32_t>(folders_.size());
  folders_.push_back(
      {parent, std::string(name), st.st_dev, st.st_ino, ns_of(st.st_mtim), ns_of(st.st_ctim), std::move(entries)});
  by_path_.emplace(path.native(), at);
  return at;
}

WalkRecord::Entries WalkRecord::reusable(const std::string& path, const struct stat& st) const {
  if (!sure_) return nullptr;
  auto it = by_path_.find(path);
  if (it == by_path_.end()) return nullptr;
  const Folder& f = folders_[it->second];
  if (f.dev != st.st_dev || f.ino != st.st_ino || f.mtime_ns != ns_of(st.st_mtim) || f.ctime_ns != ns_of(st.st_ctim) ||
      f.ctime_ns + g_settle_ns.load() > started_ns_)
    return nullptr;
  return f.entries;
}

bool WalkRecord::still_holds() const {
  if (!sure_ || newest_ns_ + g_settle_ns.load() > started_ns_) return false;
  // Parents come before their folders: a folder's path is its root's and the names below
  // it, looked at from the root's descriptor. A name on the way that is a link now was
  // renamed or replaced in its parent, whose times tell.
  std::vector<UniqueFd> roots;
  struct Place {
    std::size_t root;
    std::string rel;
  };
  std::vector<Place> places;
  places.reserve(folders_.size());
  for (const auto& f : folders_) {
    struct stat st{};
    int r;
    if (f.parent == kNoParent) {
      roots.emplace_back(::open(f.name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      r = roots.back() ? ::fstat(roots.back().get(), &st) : -1;
      places.push_back({roots.size() - 1, {}});
    } else {
      const Place& parent = places[f.parent];
      places.push_back({parent.root, parent.rel.empty() ? f.name : parent.rel + '/' + f.name});
      r = ::fstatat(roots[parent.root].get(), places.back().rel.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    }
    if (r != 0 || !S_ISDIR(st.st_mode) || st.st_dev != f.dev || st.st_ino != f.ino || ns_of(st.st_mtim) != f.mtime_ns ||
        ns_of(st.st_ctim) != f.ctime_ns)
      return false;
  }
  return true;
}

void walk_folders(const fs::path& root, std::size_t& visited, WalkRecord& record, const FolderVisit& visit,
                  const std::function<void(const fs::path&)>& past, const WalkRecord* earlier) {
  std::vector<char> buffer(32 * 1024);
  std::size_t held = 0;
  // Held for the whole walk: the folders let go of are opened again from it.
  std::shared_ptr<Listed> top;
  std::deque<Queued> queue;
  queue.push_back({root, {}, 0, nullptr});
  while (!queue.empty()) {
    if (visited >= kShieldWalkFolders) {
      for (const auto& q : queue) past(q.path);
      return;
    }
    Queued q = std::move(queue.front());
    queue.pop_front();
    ++visited;
    struct stat st{};
    WalkRecord::Entries entries;
    UniqueFd fd;
    // A folder below the root as an earlier walk listed it, looked at by its path alone.
    if (earlier && q.parent && ::fstatat(top->fd.get(), q.rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode))
      entries = earlier->reusable(q.path.native(), st);
    if (!entries) {
      fd = q.parent ? open_queued(q, *top) : UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (fd && ::fstat(fd.get(), &st) == 0) {
        if (!q.parent && earlier) entries = earlier->reusable(q.path.native(), st);
        if (!entries)
          if (auto listed = folder_entries(fd.get(), buffer)) {
            std::sort(listed->begin(), listed->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
            entries = std::make_shared<const std::vector<FolderEntry>>(std::move(*listed));
          }
      }
    }
    if (!entries) {
      // What cannot be listed cannot be known: it is held whole, and the walk is not reused.
      past(q.path);
      record.unsure();
      continue;
    }
    const std::uint32_t at = record.folder(q.parent ? q.parent->record : WalkRecord::kNoParent,
                                           q.parent ? q.name : root.native(), fd.get(), q.path, st, entries);
    auto into = visit(q.path, *entries, fd.get());
    if (into.empty() && q.parent) continue;
    auto listed = std::make_shared<Listed>();
    listed->path = q.path;
    listed->record = at;
    listed->dev = st.st_dev;
    listed->ino = st.st_ino;
    if (!q.parent) {
      listed->fd = std::move(fd);
      top = listed;
    } else if (fd && held < kHeldFolders) {
      listed->fd = std::move(fd);
      listed->held = &held;
      ++held;
    }
    for (auto& name : into) {
      fs::path p = q.path / name;
      if (q.depth + 1 > kShieldWalkDepth) past(p);
      else {
        std::string rel = q.rel.empty() ? name : q.rel + '/' + name;
        queue.push_back({std::move(p), std::move(name), q.depth + 1, listed, std::move(rel)});
      }
    }
  }
}

}  // namespace vexa::assistant::tools
