/*
 * Walks workspace folders with POSIX directory calls and turns what it meets into file entries,
 * totals and sorted lists. There are two walkers with different attitudes to errors:
 * walk_workspace_dir goes by path, builds an entry for each file and stops with a failure, while
 * ArtifactWalk goes by open descriptor, only adds up figures and passes over what it cannot read.
 * Both limit depth and number of entries, and both inspect entries without following links.
 */
#include "workspace/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <cerrno>
#include <string_view>

#include "workspace/paths.hpp"
#include "util/fs.hpp"
#include "util/tree.hpp"
#include "util/stable_sort.hpp"
#include "util/utf8.hpp"

namespace vexa::workspace {
namespace fs = std::filesystem;

// Whole seconds and the nanosecond part are joined, with the rest below a millisecond cut off: 1 s
// and 500,000,000 ns give 1500.
std::optional<std::int64_t> mtime_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

namespace {

// Entries must be lower-case and without the dot, because they are compared with an extension
// already brought to that form.
constexpr std::string_view kExternalExtensions[] = {
    "a",    "o",    "gz",   "xz",   "7z",   "so",    "db",    "pdf",   "doc",    "xls",    "ppt",  "odt",  "ods",
    "odp",  "rtf",  "png",  "jpg",  "gif",  "bmp",   "ico",   "tif",   "mp3",    "wav",    "ogg",  "m4a",  "aac",
    "mp4",  "mov",  "mkv",  "avi",  "wmv",  "m4v",   "zip",   "tar",   "tgz",    "bz2",    "rar",  "zst",  "exe",
    "dll",  "bin",  "jar",  "ttf",  "otf",  "eot",   "docx",  "xlsx",  "pptx",   "epub",   "jpeg", "webp", "tiff",
    "avif", "flac", "webm", "wasm", "woff", "dylib", "class", "woff2", "sqlite", "parquet"};

bool dot_or_dot_dot(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

// The key names sort by: upper-cased with the full Unicode mapping.
std::string upper_key(const std::string& name) {
  // g_utf8_strup expects valid UTF-8, so the name is repaired first. The result can be longer than
  // the input: "straße" becomes "STRASSE".
  const std::string valid = sanitize_utf8(name);
  gchar* up = g_utf8_strup(valid.data(), static_cast<gssize>(valid.size()));
  std::string out = up ? up : valid;
  g_free(up);
  return out;
}

}  // namespace

std::string file_viewer_kind(const fs::path& path) {
  std::string name = ascii_lower(path.filename().native());
  std::size_t dot = name.rfind('.');
  // A leading dot alone does not start an extension: ".json" has none and is text, while
  // "a.tar.gz" yields "gz" and is external.
  std::string ext = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
  if (ext == "canvas") return "canvas";
  // Has to come before the json test, since "sales.dashboard.json" also has the extension "json".
  if (name.ends_with(".dashboard.json")) return "dashboard";
  if (ext == "md" || ext == "markdown") return "markdown";
  if (ext == "htm" || ext == "html") return "html";
  if (ext == "json") return "json";
  if (!ext.empty() &&
      std::find(std::begin(kExternalExtensions), std::end(kExternalExtensions), ext) != std::end(kExternalExtensions))
    return "external";
  return "text";
}

std::optional<WorkspaceFileEntry> build_workspace_file_entry(const fs::path& base, const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return std::nullopt;
  // Both paths are normalized before the comparison, so that `..` parts cannot make an outside
  // path look like one below the base.
  fs::path p = normalize_path_lexically(path), b = normalize_path_lexically(base);
  if (!path_lies_inside(p, b)) return std::nullopt;
  WorkspaceFileEntry e;
  e.path = sanitize_utf8(p.lexically_relative(b).native());
  e.relative_path = e.path;
  std::string name = path.filename().native();
  e.name = is_valid_utf8(name) ? name : std::string();
  e.viewer = file_viewer_kind(path);
  e.size = static_cast<std::uint64_t>(st.st_size);
  e.updated_at = mtime_ms(st);
  return e;
}

namespace {
Status walk_dir_below(const fs::path& folder, const fs::path& base, std::vector<WorkspaceFileEntry>& out,
                      bool skip_protected, int depth) {
  if (out.size() >= WORKSPACE_WALK_MAX_ENTRIES) return {};
  DIR* d = ::opendir(folder.c_str());
  if (!d) return fail(ErrorKind::Other, "Failed to read " + folder.string() + ": " + os_error_text(errno));
  Status result;
  while (out.size() < WORKSPACE_WALK_MAX_ENTRIES) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared on each round because the calls in the loop body may have set it.
    errno = 0;
    dirent* ent = ::readdir(d);
    if (!ent) {
      if (errno != 0) result = fail(ErrorKind::Other, "Failed to inspect directory entry: " + os_error_text(errno));
      break;
    }
    if (dot_or_dot_dot(ent->d_name)) continue;
    fs::path child = folder / ent->d_name;
    struct stat st;
    if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      result = fail(ErrorKind::Other, "Failed to inspect directory entry: " + os_error_text(errno));
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      if (skip_protected && is_protected_name(ent->d_name)) continue;
      // Deeper folders are left out of the view rather than failing it.
      if (depth >= kMaxTreeDepth) continue;
      // Leaves the loop instead of returning, so the directory is still closed. Entries gathered
      // before the failure stay in `out`.
      if (auto r = walk_dir_below(child, base, out, skip_protected, depth + 1); !r) {
        result = r;
        break;
      }
      continue;
    }
    if (auto e = build_workspace_file_entry(base, child)) out.push_back(std::move(*e));
  }
  ::closedir(d);
  return result;
}
}  // namespace

Status walk_workspace_dir(const fs::path& folder, const fs::path& base, std::vector<WorkspaceFileEntry>& out,
                          bool skip_protected) {
  return walk_dir_below(folder, base, out, skip_protected, 0);
}

void sort_workspace_artifacts(std::vector<WorkspaceFileEntry>& entries) {
  vexa::stable_sort(entries.begin(), entries.end(), [](const WorkspaceFileEntry& a, const WorkspaceFileEntry& b) {
    // Times of 20, none and 10 come out as 20, 10, none.
    if (a.updated_at.has_value() != b.updated_at.has_value()) return a.updated_at.has_value();
    if (a.updated_at && *a.updated_at != *b.updated_at) return *a.updated_at > *b.updated_at;
    return a.path < b.path;
  });
}

void sort_dir_entries(std::vector<WorkspaceDirEntry>& entries) {
  if (entries.size() < 2) return;
  struct Keyed {
    bool dir;
    std::string key;
    std::size_t index;
  };
  // Each upper-cased key is built once instead of in every comparison; the index then leads back
  // to the entry, which is moved exactly once.
  std::vector<Keyed> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    keys.push_back({entries[i].kind == "directory", upper_key(entries[i].name), i});
  vexa::stable_sort(keys.begin(), keys.end(), [](const Keyed& a, const Keyed& b) {
    if (a.dir != b.dir) return a.dir;
    return a.key < b.key;  // byte order of UTF-8
  });
  std::vector<WorkspaceDirEntry> sorted;
  sorted.reserve(entries.size());
  for (const auto& k : keys) sorted.push_back(std::move(entries[k.index]));
  entries = std::move(sorted);
}

namespace {

struct ArtifactWalk {
  ArtifactSummary summary;
  std::size_t visited = 0;
  bool stopped = false;

  void raise(const struct stat& st) {
    if (auto t = mtime_ms(st); t && *t > summary.latest_modified_at) summary.latest_modified_at = *t;
  }

  // Takes ownership of `fd`. Folders nested deeper than the walk bound are not entered.
  void walk(int fd, int depth = 0) {
    // On success the stream owns the descriptor and closedir releases it; on failure it is still
    // ours to close.
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return;
    }
    // `stopped` is shared by all levels of the recursion, so reaching the limit ends each outer
    // loop too, and every level still closes its directory.
    while (!stopped) {
      dirent* ent = ::readdir(d);
      if (!ent) break;
      if (dot_or_dot_dot(ent->d_name)) continue;
      struct stat st;
      if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      bool dir = S_ISDIR(st.st_mode);
      if (dir && is_protected_name(ent->d_name)) continue;
      // Tested before the visit is counted, so entry 25,000 is still handled and the next one
      // stops the walk.
      if (visited >= ARTIFACT_WALK_LIMIT) {
        stopped = true;
        break;
      }
      ++visited;
      // A link uses up a visit but adds neither to the count nor to the latest time. Folders do
      // raise the time, though only other entries are counted.
      if (S_ISLNK(st.st_mode)) continue;
      raise(st);
      if (dir) {
        if (depth >= kMaxTreeDepth) continue;
        int child = ::openat(::dirfd(d), ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) walk(child, depth + 1);
      } else {
        ++summary.count;
      }
    }
    ::closedir(d);
  }
};

}  // namespace

ArtifactSummary summarize_workspace_artifacts(const fs::path& root) {
  ArtifactWalk w;
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) w.walk(fd);
  // Also true when the tree has exactly 25,000 visited entries and nothing was left out.
  w.summary.capped = w.visited >= ARTIFACT_WALK_LIMIT;
  struct stat st;
  // The walk sees only what lies below the root, so the root's own time is added here; deleting a
  // file directly in it shows up in that time.
  if (::stat(root.c_str(), &st) == 0) w.raise(st);
  return w.summary;
}

}  // namespace vexa::workspace
