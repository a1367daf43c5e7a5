#include "util/path_confinement.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "util/fs.hpp"

namespace vexa::path_confinement {
namespace fs = std::filesystem;

namespace {

// Symbolic links followed while resolving one path, as the kernel allows.
constexpr int kMaxLinkHops = 40;

std::unexpected<Refusal> refuse(Fault fault, int err = 0) { return std::unexpected(Refusal{fault, err}); }

bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

std::optional<std::string> read_link(const fs::path& p) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

struct Anchored {
  fs::path real_root;
  fs::path real;
};

Guarded<fs::path> real_root_of(const fs::path& root) {
  auto real = real_location(root);
  if (!real) return refuse(Fault::RootUnavailable, ELOOP);
  struct stat st{};
  if (::stat(real->c_str(), &st) != 0) return refuse(Fault::RootUnavailable, errno);
  if (!S_ISDIR(st.st_mode)) return refuse(Fault::RootUnavailable, ENOTDIR);
  return std::move(*real);
}

fs::path below_root(const fs::path& root, const fs::path& p) { return p.is_absolute() ? p : root / p; }

Guarded<Anchored> anchor(const fs::path& root, const fs::path& p) {
  auto real_root = real_root_of(root);
  if (!real_root) return std::unexpected(real_root.error());
  auto real = real_location(below_root(root, p));
  // Links that never end lead nowhere that could be checked.
  if (!real || !path_lies_inside(*real, *real_root)) return refuse(Fault::Outside);
  return Anchored{std::move(*real_root), std::move(*real)};
}

// Why opening `name` in `dir` failed: a link found where the check saw none means the
// path changed under us, which is refused like any other way out.
Refusal refusal_at(int dir, const char* name, int err) {
  struct stat st{};
  if (err == ELOOP || (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)))
    return Refusal{Fault::Outside};
  return Refusal{Fault::Io, err};
}

// The folders a walk went through from the first one it made on, and whether it made each.
struct Trail {
  std::vector<std::pair<std::string, bool>> levels;
  bool inside_last = false;  // the walk's descriptor is in the last level, not its parent
};

// Removes the folders of `trail` that the walk made, climbing from `fd`. Only empty folders
// go: rmdir refuses anything else.
void remove_made_dirs(UniqueFd fd, Trail trail) {
  bool inside = trail.inside_last;
  for (std::size_t i = trail.levels.size(); i-- > 0;) {
    if (inside) {
      UniqueFd up(::openat(fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!up) return;
      fd = std::move(up);
    }
    inside = true;
    if (trail.levels[i].second && ::unlinkat(fd.get(), trail.levels[i].first.c_str(), AT_REMOVEDIR) != 0) return;
  }
}

// Opens the real root and walks down to `real` one name at a time, never following a link.
// With `create`, the folders it made are removed again when it fails.
Guarded<UniqueFd> walk_down(const Anchored& a, bool create, mode_t mode) {
  // Where the walk ends is checked by its name, which the system cannot give past PATH_MAX.
  if (!nameable(a.real)) return refuse(Fault::Io, ENAMETOOLONG);
  UniqueFd fd(::open(a.real_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return refuse(Fault::RootUnavailable, errno);
  auto names = path_components(a.real);
  names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(path_components(a.real_root).size()));
  Trail trail;
  auto failed = [&](Refusal r) {
    if (!trail.levels.empty()) remove_made_dirs(std::move(fd), std::move(trail));
    return std::unexpected(std::move(r));
  };
  for (const auto& name : names) {
    int next = -1;
    bool made = false;
    // A folder made and removed again by someone else between the two calls is retried.
    for (int tries = 0; tries < 3 && next < 0; ++tries) {
      next = ::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next >= 0) break;
      int err = errno;
      if (err != ENOENT || !create) return failed(refusal_at(fd.get(), name.c_str(), err));
      if (::mkdirat(fd.get(), name.c_str(), mode) == 0) {
        if (!made) trail.levels.emplace_back(name, true);
        made = true;
        trail.inside_last = false;
      } else if (errno != EEXIST) {
        return failed(Refusal{Fault::Io, errno});
      }
    }
    if (next < 0) return failed(Refusal{Fault::Io, ENOENT});
    if (!made && !trail.levels.empty()) trail.levels.emplace_back(name, false);
    fd = UniqueFd(next);
    trail.inside_last = !trail.levels.empty();
  }
  // A folder on the way moved elsewhere while it was walked is where the walk ended up.
  auto now = fd_location(fd.get());
  if (!now || !path_lies_inside(*now, a.real_root)) return failed(Refusal{Fault::Outside});
  return fd;
}

}  // namespace

Guarded<ParentDir> open_parent(const fs::path& root, const fs::path& p, bool create, mode_t mode) {
  fs::path full = normalize_path_lexically(below_root(root, p));
  // The root itself is there already; its parent is no business of the guard's.
  if (path_components(full) == path_components(normalize_path_lexically(root))) return refuse(Fault::Io, EEXIST);
  std::string name = full.filename().native();
  if (!plain_name(name)) return refuse(Fault::Io, EINVAL);
  auto dir = open_dir(root, full.parent_path(), create, mode);
  if (!dir) return std::unexpected(dir.error());
  return ParentDir{std::move(*dir), std::move(name)};
}

std::string Refusal::text() const {
  if (fault == Fault::Outside) return "outside the root";
  return os_error_text(err);
}

fs::path normalize_path_lexically(const fs::path& p) {
  bool rooted = false;
  std::vector<std::string> names;
  for (const auto& part : p) {
    const std::string& s = part.native();
    if (s == "/") rooted = true;
    else if (s == "..") {
      if (!names.empty()) names.pop_back();
    } else if (!s.empty() && s != ".") {
      names.push_back(s);
    }
  }
  fs::path out = rooted ? fs::path("/") : fs::path();
  for (auto& n : names) out /= n;
  return out;
}

std::vector<std::string> path_components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p)
    if (!part.empty() && part != ".") out.push_back(part.native());
  return out;
}

namespace {

// The next name of `s` from `i` on, as path_components takes them (empty at the end).
std::string_view next_name(std::string_view s, std::size_t& i) {
  while (i < s.size()) {
    while (i < s.size() && s[i] == '/') ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != '/') ++i;
    const std::string_view name = s.substr(start, i - start);
    if (!name.empty() && name != ".") return name;
  }
  return {};
}

}  // namespace

bool path_lies_inside(const fs::path& p, const fs::path& root) {
  // path_components compared name by name, without making them.
  const std::string_view ps = p.native(), rs = root.native();
  const bool p_rooted = !ps.empty() && ps.front() == '/', r_rooted = !rs.empty() && rs.front() == '/';
  std::size_t i = 0, j = 0;
  if (r_rooted && !p_rooted) return false;
  if (p_rooted && !r_rooted) {
    std::size_t k = 0;
    return next_name(rs, k).empty();  // only a root of no names at all leads an absolute path
  }
  for (;;) {
    const std::string_view r = next_name(rs, j);
    if (r.empty()) return true;
    if (next_name(ps, i) != r) return false;
  }
}

bool nameable(const fs::path& real) { return real.native().size() < PATH_MAX; }

std::optional<fs::path> real_location(const fs::path& p) {
  std::error_code ec;
  fs::path abs = p.is_absolute() ? p : fs::absolute(p, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> pending;
  for (const auto& part : abs.relative_path()) pending.push_back(part.native());
  std::reverse(pending.begin(), pending.end());
  fs::path cur = abs.root_path();
  bool missing = false;
  int hops = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (cur.has_relative_path()) cur = cur.parent_path();
      continue;
    }
    fs::path next = cur / name;
    struct stat st{};
    // Past an entry that cannot be looked at, the operation itself would fail the same way.
    if (!missing && ::lstat(next.c_str(), &st) != 0) missing = true;
    if (!missing && S_ISLNK(st.st_mode)) {
      if (++hops > kMaxLinkHops) return std::nullopt;
      auto target = read_link(next);
      if (!target) return std::nullopt;
      fs::path t(*target);
      std::vector<std::string> parts;
      for (const auto& part : t.relative_path()) parts.push_back(part.native());
      pending.insert(pending.end(), parts.rbegin(), parts.rend());
      if (t.is_absolute()) cur = t.root_path();
      continue;
    }
    cur = std::move(next);
  }
  return cur;
}

Guarded<fs::path> confine(const fs::path& root, const fs::path& p) {
  auto a = anchor(root, p);
  if (!a) return std::unexpected(a.error());
  return std::move(a->real);
}

std::optional<fs::path> fd_location(int fd) {
  auto text = read_link("/proc/self/fd/" + std::to_string(fd));
  if (!text || text->empty() || text->front() != '/') return std::nullopt;
  return fs::path(std::move(*text));
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Guarded<UniqueFd> open_dir(const fs::path& root, const fs::path& dir, bool create, mode_t mode) {
  auto a = anchor(root, dir);
  if (!a) return std::unexpected(a.error());
  return walk_down(*a, create, mode);
}

namespace {
// Opens the real location of `p` itself with `flags`; its last name was resolved already,
// so a link there now is refused.
Guarded<UniqueFd> open_real(const fs::path& root, const fs::path& p, int flags, mode_t mode) {
  auto a = anchor(root, p);
  if (!a) return std::unexpected(a.error());
  if (path_components(a->real).size() == path_components(a->real_root).size()) {
    UniqueFd fd(::open(a->real_root.c_str(), flags | O_CLOEXEC));
    if (!fd) return refuse(Fault::Io, errno);
    return fd;
  }
  std::string name = a->real.filename().native();
  Anchored parent{a->real_root, a->real.parent_path()};
  auto dir = walk_down(parent, false, 0);
  if (!dir) return std::unexpected(dir.error());
  UniqueFd fd(::openat(dir->get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(refusal_at(dir->get(), name.c_str(), errno));
  return fd;
}
}  // namespace

Guarded<UniqueFd> open_read(const fs::path& root, const fs::path& p, int flags) {
  return open_real(root, p, O_RDONLY | flags, 0);
}

Guarded<UniqueFd> open_write(const fs::path& root, const fs::path& p, mode_t mode) {
  return open_real(root, p, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

Guarded<UniqueFd> create_new_in(const UniqueFd& dir, std::string_view name, mode_t mode) {
  if (!plain_name(name)) return refuse(Fault::Io, EINVAL);
  std::string n(name);
  UniqueFd fd(::openat(dir.get(), n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return refuse(Fault::Io, errno);
  return fd;
}

Guarded<void> rename_no_replace(const fs::path& root, const fs::path& from, const fs::path& to) {
  auto src = open_parent(root, from);
  if (!src) return std::unexpected(src.error());
  auto dst = open_parent(root, to);
  if (!dst) return std::unexpected(dst.error());
  if (::renameat2(src->dir.get(), src->name.c_str(), dst->dir.get(), dst->name.c_str(), RENAME_NOREPLACE) != 0)
    return refuse(Fault::Io, errno);
  return {};
}

Guarded<void> remove_file(const fs::path& root, const fs::path& p) {
  auto parent = open_parent(root, p);
  if (!parent) return std::unexpected(parent.error());
  if (::unlinkat(parent->dir.get(), parent->name.c_str(), 0) != 0) return refuse(Fault::Io, errno);
  return {};
}

Guarded<std::vector<DirEntry>> list_dir(const fs::path& root, const fs::path& dir) {
  auto fd = open_dir(root, dir);
  if (!fd) return std::unexpected(fd.error());
  return list_open_dir(*fd);
}

Guarded<std::vector<DirEntry>> list_open_dir(const UniqueFd& dir) { return list_open_dir(dir.get()); }

Guarded<std::vector<DirEntry>> list_open_dir(int dir) {
  // fdopendir takes the descriptor over; a duplicate leaves the caller's open.
  UniqueFd own(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!own) return refuse(Fault::Io, errno);
  DIR* d = ::fdopendir(own.get());
  if (!d) return refuse(Fault::Io, errno);
  own.release();
  ::rewinddir(d);
  std::vector<DirEntry> out;
  int err = 0;
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(d);
    if (!ent) {
      err = errno;
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    DirEntry e;
    e.name = std::string(name);
    if (::fstatat(::dirfd(d), ent->d_name, &e.st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since the folder was read
      err = errno;
      break;
    }
    e.kind = S_ISLNK(e.st.st_mode)   ? EntryKind::Link
             : S_ISDIR(e.st.st_mode) ? EntryKind::Folder
             : S_ISREG(e.st.st_mode) ? EntryKind::File
                                     : EntryKind::Other;
    out.push_back(std::move(e));
  }
  ::closedir(d);
  if (err != 0) return refuse(Fault::Io, err);
  return out;
}

Guarded<UniqueFd> open_dir_in(const UniqueFd& dir, std::string_view name, bool create, mode_t mode) {
  if (!plain_name(name)) return refuse(Fault::Io, EINVAL);
  std::string n(name);
  if (create && ::mkdirat(dir.get(), n.c_str(), mode) != 0 && errno != EEXIST) return refuse(Fault::Io, errno);
  UniqueFd fd(::openat(dir.get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return refuse(Fault::Io, errno);
  return fd;
}

Guarded<UniqueFd> open_read_in(const UniqueFd& dir, std::string_view name, int flags) {
  if (!plain_name(name)) return refuse(Fault::Io, EINVAL);
  std::string n(name);
  UniqueFd fd(::openat(dir.get(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | flags));
  if (!fd) return refuse(Fault::Io, errno);
  return fd;
}

Guarded<UniqueFd> open_write_in(const UniqueFd& dir, std::string_view name, mode_t mode) {
  if (!plain_name(name)) return refuse(Fault::Io, EINVAL);
  std::string n(name);
  UniqueFd fd(::openat(dir.get(), n.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return refuse(Fault::Io, errno);
  return fd;
}

}  // namespace vexa::path_confinement
