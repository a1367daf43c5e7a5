/*
 * Checks paths for workspace copies and moves and then carries the work out. check_copy_paths and
 * check_move_paths judge a path first by its text, then by where it really lies, and return real
 * locations; copy_entry_into and move_entry_into expect those results, not raw input. Creating an
 * entry doubles as the test for a free name: a taken name makes the call fail with EEXIST and the
 * loop tries the next number. Folder copies recurse through open descriptors, and what a failed
 * copy has made is removed before the error is returned.
 */
#include "workspace/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "workspace/paths.hpp"
#include "util/fs.hpp"
#include "util/tree.hpp"
#include "util/utf8.hpp"

namespace vexa::workspace {
namespace fs = std::filesystem;
using path_confinement::UniqueFd;

namespace {

std::string ticked(const fs::path& p) { return "`" + p.string() + "`"; }

enum class Walk { Ok, Protected, Outside };

// "." is ignored; a protected name anywhere, or "..", a root or anything else that is not
// a plain name, decides (the first one met).
Walk walk_components(std::string_view rel) {
  for (const auto& part : fs::path(std::string(rel))) {
    const std::string& n = part.native();
    if (n.empty() || n == ".") continue;
    // An absolute path yields "/" as its first part, so /etc/x is Outside, and so is a/../b
    // although it would end up inside.
    if (n == ".." || n == "/") return Walk::Outside;
    if (is_valid_utf8(n) && is_protected_name(n)) return Walk::Protected;
  }
  return Walk::Ok;
}

// Resolves links and demands that the result exists. A path whose real location cannot be told is
// reported with the system's text for ELOOP.
Result<fs::path> real_folder(const fs::path& p) {
  auto real = path_confinement::real_location(p);
  if (!real) return fail(ErrorKind::Other, os_error_text(ELOOP));
  struct stat st{};
  if (::stat(real->c_str(), &st) != 0) return fail(ErrorKind::Other, os_error_text(errno));
  return std::move(*real);
}

bool same_components(const fs::path& a, const fs::path& b) {
  return path_confinement::path_components(a) == path_confinement::path_components(b);
}

// Copies the entries of the open folder `src` into the open folder `dst`; `depth` counts the
// folders entered below the one copied.
Status copy_dir_contents(int src, int dst, const fs::path& src_path, const fs::path& dst_path, int depth = 0) {
  // The limit bounds both the recursion and the descriptors held, since two per level stay open
  // until that level returns.
  if (depth > kMaxTreeDepth)
    return fail(ErrorKind::Other, "Failed to copy " + ticked(src_path) + ": " + too_deep_text());
  auto entries = path_confinement::list_open_dir(src);
  if (!entries) return fail(ErrorKind::Other, "Failed to read " + ticked(src_path) + ": " + entries.error().text());
  for (const auto& e : *entries) {
    const char* name = e.name.c_str();
    fs::path target = dst_path / e.name;
    if (e.kind == path_confinement::EntryKind::Folder) {
      // Applies at any depth, so a protected folder nested in the copied one stays behind without
      // an error.
      if (is_protected_name(e.name)) continue;
      // The owner bits are forced on so that the new folder can be filled: a source folder with
      // 0555 is requested as 0755 here. Set-id and sticky bits are masked off.
      if (::mkdirat(dst, name, (e.st.st_mode & 0777) | 0700) != 0)
        return fail(ErrorKind::Other, "Failed to create " + ticked(target) + ": " + os_error_text(errno));
      // O_NOFOLLOW makes the open fail if the name has become a link since the listing, so the
      // copy is not led elsewhere.
      UniqueFd from(::openat(src, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      UniqueFd to(::openat(dst, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!from || !to)
        return fail(ErrorKind::Other, "Failed to read " + ticked(src_path / e.name) + ": " + os_error_text(errno));
      if (auto r = copy_dir_contents(from.get(), to.get(), src_path / e.name, target, depth + 1); !r) return r;
    } else if (e.kind == path_confinement::EntryKind::File) {
      // Links, sockets, pipes and devices are left out: a pipe would block the copy.
      UniqueFd from(::openat(src, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      // When `from` failed, the second open is not tried, so errno still holds the first error for
      // the line below. A source with 0444 is requested as 0644.
      UniqueFd to(from ? ::openat(dst, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                                  (e.st.st_mode & 0777) | 0600)
                       : -1);
      int err = !from || !to ? errno : stream_copy(from.get(), to.get());
      if (err != 0)
        return fail(ErrorKind::Other, "Failed to copy " + ticked(src_path / e.name) + ": " + os_error_text(err));
    }
  }
  return {};
}

}  // namespace

Status make_path_not_found_error(Status metadata, std::string_view path) {
  if (!metadata)
    return fail(ErrorKind::NotFound, "Path not found: " + std::string(path) + ": " + metadata.error().text);
  return {};
}

Status make_delete_failed_error(Status removal, std::string_view path) {
  if (!removal) return fail("Failed to delete " + std::string(path) + ": " + removal.error());
  return {};
}

Result<CopySource> check_copy_paths(const fs::path& root, std::string_view path) {
  std::string rel(trim_white_space(path));
  if (rel.empty()) return fail(ErrorKind::Other, "Cannot copy the workspace root.");
  std::string outside = "Path " + rel + " is outside the workspace root";
  switch (walk_components(rel)) {
    case Walk::Protected: return fail(ErrorKind::Other, "Refusing to copy a protected path: " + rel);
    case Walk::Outside: return fail(ErrorKind::Other, outside);
    case Walk::Ok: break;
  }
  fs::path base = normalize_path_lexically(root);
  fs::path target = normalize_path_lexically(root / fs::path(rel));
  if (!path_lies_inside(target, base)) return fail(ErrorKind::Other, outside);
  // A path such as "./" passes the text check yet means the root itself, so equality is tested
  // after normalizing.
  if (same_components(target, base)) return fail(ErrorKind::Other, "Cannot copy the workspace root.");
  struct stat st{};
  if (auto found = make_path_not_found_error(
          ::lstat(target.c_str(), &st) == 0 ? Status{} : fail(ErrorKind::Other, os_error_text(errno)), rel);
      !found)
    return fail(std::move(found.error()));
  // lstat looks at the entry itself, so this catches a link in the last place; links among the
  // folders before it are resolved further down.
  if (S_ISLNK(st.st_mode)) return fail(ErrorKind::Other, "Refusing to copy a symlink: " + rel);
  auto real_root = real_folder(root);
  if (!real_root) return fail("Failed to resolve the source workspace root: " + real_root.error());
  auto real = real_folder(target);
  if (!real) return fail("Failed to resolve " + rel + ": " + real.error());
  if (!path_lies_inside(*real, *real_root))
    return fail(ErrorKind::Other, "Path " + rel + " resolves outside the workspace root");
  // With alias a link to a protected folder, alias/x passes the text check, but its real relative
  // path starts with the protected name and is refused here.
  if (walk_components(real->lexically_relative(*real_root).native()) == Walk::Protected)
    return fail(ErrorKind::Other, "Refusing to copy a protected path: " + rel);
  std::string name = target.filename().native();
  if (name.empty() || !is_valid_utf8(name)) return fail(ErrorKind::Other, "`" + rel + "` has no file name.");
  return CopySource{std::move(*real), std::move(name), S_ISDIR(st.st_mode)};
}

Result<fs::path> check_move_paths(const fs::path& root, std::string_view dest_text) {
  std::string dest(trim_white_space(dest_text));
  std::string outside = "Path " + dest + " is outside the workspace root";
  switch (walk_components(dest)) {
    case Walk::Protected: return fail(ErrorKind::Other, "Refusing to move into a protected path: " + dest);
    case Walk::Outside: return fail(ErrorKind::Other, outside);
    case Walk::Ok: break;
  }
  fs::path target = normalize_path_lexically(root / fs::path(dest));
  if (!path_lies_inside(target, normalize_path_lexically(root))) return fail(ErrorKind::NotFound, outside);
  struct stat st{};
  if (::lstat(target.c_str(), &st) != 0)
    return fail(ErrorKind::NotFound, "Destination folder not found: " + dest + ": " + os_error_text(errno));
  if (S_ISLNK(st.st_mode)) return fail(ErrorKind::Other, "Refusing to move into a symlink: " + dest);
  if (!S_ISDIR(st.st_mode)) return fail(ErrorKind::Other, "Destination is not a folder: " + dest);
  auto real_root = real_folder(root);
  if (!real_root) return fail("Failed to resolve the workspace root: " + real_root.error());
  // Linked folders on the way are allowed as long as they lead to a place inside the root; the
  // caller gets that place, not the typed path.
  auto real = real_folder(target);
  if (!real) return fail("Failed to resolve destination " + dest + ": " + real.error());
  if (!path_lies_inside(*real, *real_root))
    return fail(ErrorKind::Other, "Destination " + dest + " resolves outside the workspace root");
  if (walk_components(real->lexically_relative(*real_root).native()) == Walk::Protected)
    return fail(ErrorKind::Other, "Refusing to move into a protected path: " + dest);
  return std::move(*real);
}

// Resolves the parent and appends the last name as it is, so a link is judged by where the link
// itself lies. With /w/a linked to /w/b, the target /w/a/x gives b/x.
std::optional<fs::path> real_relative_location(const fs::path& root, const fs::path& target) {
  auto real_root = path_confinement::real_location(root);
  auto real_parent = path_confinement::real_location(target.parent_path());
  if (!real_root || !real_parent) return std::nullopt;
  fs::path entry = *real_parent / target.filename();
  if (!path_lies_inside(entry, *real_root)) return std::nullopt;
  return entry.lexically_relative(*real_root);
}

std::string numbered_name(std::string_view name, unsigned attempt) {
  if (attempt == 0) return std::string(name);
  // The last dot splits off the extension. With no dot, or just a leading one, the number goes at
  // the end: README becomes README (2) on attempt 2.
  std::size_t dot = name.rfind('.');
  std::string n = " (" + std::to_string(attempt) + ")";
  if (dot == std::string_view::npos || dot == 0) return std::string(name) + n;
  return std::string(name.substr(0, dot)) + n + std::string(name.substr(dot));
}

int stream_copy(int in, int out) {
  for (;;) {
    // Null offsets make the kernel use and advance the descriptors' own positions, so each round
    // continues the last one and the fallback below takes over exactly where this loop stops. A
    // call may copy less than asked.
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) return 0;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // These errors say that the kernel cannot copy between this pair of files in this way; others,
    // such as ENOSPC, are real failures and are returned.
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EBADF) break;
    return errno;
  }
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // write may take part of the buffer: of 262144 bytes read, a first write of 100000 leaves done
    // at 100000 and 162144 bytes for the next round.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += w;
    }
  }
}

int remove_entry_at(int dir, const char* name) { return remove_tree_at(dir, name); }

Result<fs::path> copy_file_without_overwrite(int source_fd, const fs::path& source, const UniqueFd& dir,
                                             const fs::path& dir_path, std::string_view name) {
  for (unsigned attempt = 0;; ++attempt) {
    std::string candidate = numbered_name(name, attempt);
    auto made = path_confinement::create_new_in(dir, candidate, 0644);
    if (!made) {
      if (made.error().err == EEXIST) continue;
      return fail(ErrorKind::Other, "Failed to create " + ticked(dir_path / candidate) + ": " + made.error().text());
    }
    std::string error;
    // The caller's descriptor may stand anywhere, and the copy must start at the first byte.
    if (::lseek(source_fd, 0, SEEK_SET) < 0) error = "Failed to rewind " + ticked(source) + ": " + os_error_text(errno);
    else if (int err = stream_copy(source_fd, made->get()); err != 0)
      error = "Failed to copy " + ticked(source) + ": " + os_error_text(err);
    // The new file already exists at this point, so it is unlinked before failing; otherwise an
    // incomplete file would keep the name.
    if (!error.empty()) {
      ::unlinkat(dir.get(), candidate.c_str(), 0);
      return fail(ErrorKind::Other, error);
    }
    return dir_path / candidate;
  }
}

Result<fs::path> copy_entry_into(const fs::path& source, const fs::path& dest_root, const fs::path& dest_dir,
                                 std::string_view name, bool is_dir) {
  auto dir = path_confinement::open_dir(dest_root, dest_dir);
  if (!dir) return fail(ErrorKind::Other, "Failed to read " + ticked(dest_dir) + ": " + dir.error().text());
  if (!is_dir) {
    // O_NONBLOCK keeps the open from hanging on a pipe. The type is then asked of the descriptor,
    // so the answer holds for what was really opened.
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st{};
    if (!in) return fail(ErrorKind::Other, "Failed to open " + ticked(source) + ": " + os_error_text(errno));
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
      return fail(ErrorKind::Other, "Failed to open " + ticked(source) + ": " + os_error_text(EINVAL));
    return copy_file_without_overwrite(in.get(), source, *dir, dest_dir, name);
  }
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return fail(ErrorKind::Other, "Failed to read " + ticked(source) + ": " + os_error_text(errno));
  for (unsigned attempt = 0;; ++attempt) {
    std::string candidate = numbered_name(name, attempt);
    fs::path made = dest_dir / candidate;
    if (::mkdirat(dir->get(), candidate.c_str(), 0755) != 0) {
      if (errno == EEXIST) continue;
      return fail(ErrorKind::Other, "Failed to create " + ticked(made) + ": " + os_error_text(errno));
    }
    UniqueFd out(::openat(dir->get(), candidate.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Status copied =
        out ? copy_dir_contents(in.get(), out.get(), source, made)
            : Status(fail(ErrorKind::Other, "Failed to create " + ticked(made) + ": " + os_error_text(errno)));
    // Also reached when the new folder could not be opened. The removal takes the partial tree
    // with it, and its own result is ignored in favour of the copy's error.
    if (!copied) {
      remove_entry_at(dir->get(), candidate.c_str());
      return fail(copied.error());
    }
    return made;
  }
}

Result<fs::path> move_entry_into(const fs::path& root, const fs::path& source, const fs::path& folder,
                                 std::string_view name) {
  // Without this, a move to the folder the entry is already in would find its own name taken and
  // end up under a numbered one.
  if (same_components(source.parent_path(), folder)) return source;
  for (unsigned attempt = 0;; ++attempt) {
    fs::path candidate = folder / numbered_name(name, attempt);
    if (same_components(candidate, source)) return source;
    auto moved = path_confinement::rename_no_replace(root, source, candidate);
    if (moved) return candidate;
    if (moved.error().err == EEXIST) continue;
    return fail(ErrorKind::Other,
                "Failed to move " + ticked(source) + " to " + ticked(candidate) + ": " + moved.error().text());
  }
}

}  // namespace vexa::workspace
