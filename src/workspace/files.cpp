/*
 * Carries out the workspace file commands: listing, reading, searching, writing, deleting, moving,
 * copying, importing and storing images. A workspace path is first checked against the root, and
 * the work then goes through descriptors opened below it. Text and base64 reads share
 * open_workspace_file and read_bounded, which hold them to regular files and bounded sizes; moves
 * and copies hand over to the file_ops functions after their checks. Files the user picks outside
 * the workspace, such as import sources and the download target, are opened directly by their
 * path.
 */
#include "workspace/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "assistant/images/image_store.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/tree.hpp"
#include "util/utf8.hpp"
#include "workspace/file_ops.hpp"
#include "workspace/paths.hpp"
#include "workspace/scan.hpp"

namespace vexa::workspace {
namespace fs = std::filesystem;
using path_confinement::UniqueFd;

namespace {

// System calls stop at the first NUL, so a path containing one would be checked as one text and
// opened as a shorter one.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Reads up to `cap` bytes from `fd`.
Result<std::string> read_bounded(int fd, std::size_t cap) {
  // The whole cap is allocated up front and shrunk at the end. Callers that must notice an
  // oversized file pass their limit plus one: a result longer than the limit means there was more.
  std::string out;
  out.resize(cap);
  std::size_t got = 0;
  while (got < cap) {
    ssize_t n = ::read(fd, out.data() + got, cap - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ErrorKind::Other, os_error_text(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// Gives 0 when the folder cannot be opened, so one unreadable folder does not spoil the listing it
// appears in. Counting stops at kChildCountCap, so a result equal to the cap can stand for more.
std::int64_t count_children(int parent, const char* name) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* d = ::fdopendir(fd);
  // fdopendir takes over the descriptor only on success; after a failure it is still ours to
  // close.
  if (!d) {
    ::close(fd);
    return 0;
  }
  std::int64_t n = 0;
  while (n < kChildCountCap) {
    dirent* ent = ::readdir(d);
    if (!ent) break;
    std::string_view nm = ent->d_name;
    if (nm == "." || nm == "..") continue;
    // A protected name is left out only if it is a folder, hence the look at the type; the extra
    // stat runs just where the file system reports DT_UNKNOWN.
    if (is_protected_name(nm)) {
      bool dir = ent->d_type == DT_DIR;
      if (ent->d_type == DT_UNKNOWN) {
        struct stat st{};
        dir = ::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (dir) continue;
    }
    ++n;
  }
  ::closedir(d);
  return n;
}

// The file `rel` opened for reading below the root: regular files only. NotFound unless
// the file is there and could not be opened.
Result<std::pair<UniqueFd, fs::path>> open_workspace_file(const fs::path& root, std::string_view rel) {
  if (has_nul(rel)) return fail(ErrorKind::NotFound, "File not found: " + std::string(rel));
  auto file = resolve_workspace_file(root, rel);
  if (!file) return fail(ErrorKind::NotFound, std::move(file.error().text));
  // O_NONBLOCK keeps a pipe from blocking the open; whether this is a regular file is then asked
  // of the descriptor, not of the name.
  auto fd = path_confinement::open_read(root, *file, O_NONBLOCK);
  // The one failure here that is not NotFound: read_workspace_text relies on the kind to decide
  // which message to show.
  if (!fd) return fail(ErrorKind::Other, "Failed to read " + file->string() + ": " + fd.error().text());
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(ErrorKind::NotFound, "Not a file: " + file->string());
  return std::pair{std::move(*fd), std::move(*file)};
}

// Depth first below `dir`, links never followed, protected folders skipped; folders nested
// deeper than the walk bound are not entered.
struct SearchWalk {
  // Must be lowercased by the caller, since walk compares it with lowercased paths.
  std::string query;
  std::vector<WorkspaceArtifact> results;
  bool too_deep = false;

  // Takes ownership of `fd` and closes it on each way out. `rel` is one buffer shared by the whole
  // recursion; it holds the path of the current folder and must be back at that value when a call
  // returns.
  void walk(int fd, std::string& rel, int depth = 0) {
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return;
    }
    while (results.size() < kSearchResultCap) {
      dirent* ent = ::readdir(d);
      if (!ent) break;
      std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = ent->d_type;
      struct stat st{};
      bool have_stat = false;
      // Some file systems do not fill in d_type. The stat made here is kept so that a matching
      // file is not examined twice.
      if (type == DT_UNKNOWN) {
        if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        have_stat = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_LNK) continue;
      // In folder src the length 3 is kept, main.cpp makes the path src/main.cpp, and the resize
      // at the end restores src. A continue placed between the two would leave the name stuck in
      // the path.
      std::size_t keep = rel.size();
      if (!rel.empty()) rel += '/';
      rel += name;
      if (type == DT_DIR) {
        // Each level holds an open directory, so the depth has to be bounded; the flag lets the
        // caller log that something was left out.
        if (depth >= kMaxTreeDepth) {
          too_deep = true;
        } else if (!is_protected_name(name)) {
          int child = ::openat(::dirfd(d), ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (child >= 0) walk(child, rel, depth + 1);
        }
      } else if (type == DT_REG && utf8_lower(rel).find(query) != std::string::npos) {
        // The match is against the whole relative path, so the query src/ma finds src/main.cpp,
        // and a folder's name finds the files below it.
        if (have_stat || ::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          if (S_ISREG(st.st_mode)) {
            WorkspaceArtifact a;
            a.path = sanitize_utf8(rel);
            a.relative_path = a.path;
            a.name = is_valid_utf8(name) ? std::string(name) : std::string();
            a.viewer = file_viewer_kind(fs::path(std::string(name)));
            a.size = static_cast<std::uint64_t>(st.st_size);
            a.updated_at = mtime_ms(st);
            results.push_back(std::move(a));
          }
        }
      }
      rel.resize(keep);
    }
    ::closedir(d);
  }
};

Result<assistant::records::ContentPart> stored_part(const fs::path& root, std::string_view bytes,
                                                    std::string_view media_type, std::optional<std::string> filename) {
  auto stored = assistant::store_workspace_image(root, bytes, media_type, std::move(filename));
  if (!stored) return fail(stored.error());
  return assistant::records::ContentPart{assistant::image_part_of(std::move(*stored))};
}

}  // namespace

std::string mime_type_for_path(const fs::path& path) {
  std::string name = path.filename().native();
  std::size_t dot = name.rfind('.');
  // ".json" is a name without extension, like ".env".
  if (dot == std::string::npos || dot == 0 || !is_valid_utf8(name)) return "application/octet-stream";
  // Lowercased so that Photo.JPG matches jpg. Only the last extension counts: a.tar.gz looks up
  // gz, which is not in the table and gets the general type, as does a name ending in a dot.
  std::string ext = ascii_lower(std::string_view(name).substr(dot + 1));
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"cjs", "text/javascript"},   {"css", "text/css"},
      {"htm", "text/html"},         {"html", "text/html"},
      {"json", "application/json"}, {"txt", "text/plain"},
      {"svg", "image/svg+xml"},     {"png", "image/png"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"webp", "image/webp"},
      {"avif", "image/avif"},       {"bmp", "image/bmp"},
      {"ico", "image/x-icon"},      {"woff", "font/woff"},
      {"woff2", "font/woff2"},      {"ttf", "font/ttf"},
      {"otf", "font/otf"},          {"eot", "application/vnd.ms-fontobject"},
      {"mp3", "audio/mpeg"},        {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},         {"mp4", "video/mp4"},
      {"webm", "video/webm"}};
  for (const auto& [e, m] : table)
    if (e == ext) return std::string(m);
  return "application/octet-stream";
}

Result<std::vector<WorkspaceDirEntry>> list_workspace_dir(const fs::path& root, std::string_view rel) {
  fs::path base = normalize_path_lexically(root);
  fs::path target = normalize_path_lexically(root / fs::path(std::string(rel)));
  std::string outside = "Path " + target.string() + " is outside the workspace root";
  if (has_nul(rel) || !path_lies_inside(target, base)) return fail(ErrorKind::Other, outside);
  if (auto st = confine_to_real_root(root, target); !st) return fail(st.error());
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(ErrorKind::Other, "Not a directory: " + std::string(rel));
  auto dir = path_confinement::open_dir(root, target);
  if (!dir) return fail(ErrorKind::Other, "Failed to read " + target.string() + ": " + dir.error().text());
  DIR* d = ::fdopendir(dir->get());
  if (!d) return fail(ErrorKind::Other, "Failed to read " + target.string() + ": " + os_error_text(errno));
  // From here on the DIR owns the descriptor: releasing it earlier would leak it when fdopendir
  // fails, and not releasing it would close it twice.
  dir->release();
  auto prefix = relative_slash_path(target, base);
  // For the root the lead is empty and an entry is a.txt; for src it is src/a.txt.
  std::string lead = prefix && !prefix->empty() ? *prefix + "/" : std::string();
  std::vector<WorkspaceDirEntry> entries;
  std::string error;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    dirent* ent = ::readdir(d);
    if (!ent) {
      if (errno != 0) error = "Failed to inspect directory entry: " + os_error_text(errno);
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat es{};
    if (::fstatat(::dirfd(d), ent->d_name, &es, AT_SYMLINK_NOFOLLOW) != 0) {
      // The entry vanished between the reading of its name and the stat, which is normal in a live
      // folder and no reason to fail the listing.
      if (errno == ENOENT) continue;
      error = "Failed to inspect directory entry: " + os_error_text(errno);
      break;
    }
    if (S_ISLNK(es.st_mode)) continue;
    WorkspaceDirEntry e;
    e.path = sanitize_utf8(lead + std::string(name));
    e.name = is_valid_utf8(name) ? std::string(name) : std::string();
    if (S_ISDIR(es.st_mode)) {
      // Protected folders are hidden from the listing; a plain file with such a name is still
      // shown.
      if (is_protected_name(name)) continue;
      e.kind = "directory";
      e.child_count = count_children(::dirfd(d), ent->d_name);
    } else {
      e.kind = "file";
      e.viewer = file_viewer_kind(fs::path(std::string(name)));
      e.size = static_cast<std::uint64_t>(es.st_size);
      e.updated_at = mtime_ms(es);
    }
    entries.push_back(std::move(e));
  }
  ::closedir(d);
  if (!error.empty()) return fail(ErrorKind::Other, error);
  sort_dir_entries(entries);
  return entries;
}

Result<FileTextContent> read_workspace_text(const fs::path& root, const std::string& rel) {
  auto opened = open_workspace_file(root, rel);
  if (!opened) {
    // Failures to open keep their own text, while NotFound is reworded with the path as the caller
    // gave it instead of the resolved location.
    if (!opened.error().is(ErrorKind::NotFound)) return fail(std::move(opened.error()));
    return fail(ErrorKind::NotFound, "File not found: " + rel);
  }
  auto& [fd, file] = *opened;
  // One byte past the cap shows whether the cut falls inside a character.
  auto bytes = read_bounded(fd.get(), kTextReadCap + 1);
  if (!bytes) return fail("Failed to read " + file.string() + ": " + bytes.error());
  std::optional<bool> truncated;
  if (bytes->size() > kTextReadCap) {
    // Steps back over continuation bytes (10xxxxxx) to the start of a character. If é, bytes C3
    // A9, has its A9 at the cap, cut drops by one to the C3 and the text ends before it. The index
    // is valid because one byte more than the cap was read.
    std::size_t cut = kTextReadCap;
    while (cut > 0 && (static_cast<unsigned char>((*bytes)[cut]) & 0xC0) == 0x80) --cut;
    bytes->resize(cut);
    truncated = true;
  }
  // Runs after the cut, so that a character split by the cap does not make a valid text look
  // broken.
  if (!is_valid_utf8(*bytes)) return fail(ErrorKind::Other, file.string() + " does not contain UTF-8 text");
  return FileTextContent{rel, file_viewer_kind(file), std::move(*bytes), truncated};
}

Result<FileBase64Content> read_workspace_base64(const fs::path& root, const std::string& rel) {
  auto opened = open_workspace_file(root, rel);
  if (!opened) return fail(std::move(opened.error()));
  auto& [fd, file] = *opened;
  struct stat st{};
  ::fstat(fd.get(), &st);
  auto too_large = [&](std::uint64_t n) {
    return fail(ErrorKind::Other, file.string() + " is too large to inline (" + std::to_string(n) + " bytes)");
  };
  // Refuses a large file before loading it. The second test below catches one that grew after the
  // stat; the number reported is then the cap plus one, not the full size.
  if (static_cast<std::uint64_t>(st.st_size) > kInlineBinaryCap) return too_large(st.st_size);
  auto bytes = read_bounded(fd.get(), kInlineBinaryCap + 1);
  if (!bytes) return fail("Failed to read " + file.string() + ": " + bytes.error());
  if (bytes->size() > kInlineBinaryCap) return too_large(bytes->size());
  return FileBase64Content{rel, mime_type_for_path(file), base64_encode(*bytes)};
}

std::vector<WorkspaceArtifact> search_workspace_artifacts(const fs::path& root, std::string_view query) {
  SearchWalk w;
  w.query = utf8_lower(trim_white_space(query));
  // An empty text is found in any path, so a blank query would return every file the walk meets,
  // up to the cap.
  if (w.query.empty()) return {};
  // A root that cannot be opened gives an empty result rather than an error. The release below
  // hands the descriptor to walk, which closes it.
  if (auto dir = path_confinement::open_dir(root, root)) {
    std::string rel;
    w.walk(dir->release(), rel);
  }
  if (w.too_deep)
    log::warn("workspace", "workspace_search_artifacts left out folders nested deeper than {} levels query={}",
              kMaxTreeDepth, query);
  if (w.results.size() >= kSearchResultCap)
    log::warn("workspace", "workspace_search_artifacts results truncated query={} cap={}", query, kSearchResultCap);
  // Sorting comes after the cap, so a truncated result holds the first matches in directory order,
  // not the first in sorted order.
  sort_workspace_artifacts(w.results);
  return std::move(w.results);
}

Status write_workspace_file(const fs::path& root, std::string_view rel, std::string_view content) {
  std::string path(rel);
  if (has_nul(path)) return fail(ErrorKind::Other, "Path " + path + " is outside the workspace root");
  auto target = resolve_workspace_target_path(root, path);
  if (!target) return fail(target.error());
  // As for delete: a protected first name refuses, by the path and by where it leads (a
  // link inside the workspace to .vexa/config.json is the configuration itself).
  auto protected_first = [](const fs::path& p) {
    auto first = p.begin();
    return first != p.end() && is_valid_utf8(first->native()) && is_protected_name(first->native());
  };
  std::string refused = "Refusing to write a protected path: " + path;
  if (protected_first(target->lexically_relative(normalize_path_lexically(root))))
    return fail(ErrorKind::Other, refused);
  if (auto real_root = path_confinement::real_location(root), real = path_confinement::real_location(*target);
      real_root && real && path_lies_inside(*real, *real_root) && protected_first(real->lexically_relative(*real_root)))
    return fail(ErrorKind::Other, refused);
  // The folders above the file are made if missing. The root itself is left out, as its parent
  // lies outside the workspace.
  if (!path_confinement::path_components(*target).empty() &&
      path_confinement::path_components(*target) != path_confinement::path_components(normalize_path_lexically(root))) {
    fs::path parent = target->parent_path();
    if (auto dir = path_confinement::open_dir(root, parent, true, 0755); !dir)
      return fail(ErrorKind::Other, "Failed to prepare " + parent.string() + ": " + dir.error().text());
  }
  auto fd = path_confinement::open_write(root, *target, 0644);
  if (!fd) return fail(ErrorKind::Other, "Failed to write " + target->string() + ": " + fd.error().text());
  std::string_view rest = content;
  // write may accept part of the content, so the view is advanced until nothing is left; empty
  // content skips the loop.
  while (!rest.empty()) {
    ssize_t n = ::write(fd->get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ErrorKind::Other, "Failed to write " + target->string() + ": " + os_error_text(errno));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status delete_workspace_path(const fs::path& root, std::string_view path) {
  std::string rel(trim_white_space(path));
  if (rel.empty()) return fail(ErrorKind::Other, "Cannot delete the workspace root.");
  if (is_protected_workspace_name(rel)) return fail(ErrorKind::Other, "Refusing to delete a protected path: " + rel);
  fs::path base = normalize_path_lexically(root);
  fs::path target = normalize_path_lexically(root / fs::path(rel));
  std::string outside = "Path " + rel + " is outside the workspace root";
  if (has_nul(rel) || !path_lies_inside(target, base)) return fail(ErrorKind::Other, outside);
  // A path such as "." normalizes to the root, which the check for empty text above does not
  // catch.
  if (path_confinement::path_components(target) == path_confinement::path_components(base))
    return fail(ErrorKind::Other, "Cannot delete the workspace root.");
  struct stat st{};
  // lstat, not stat: a dangling link exists as an entry and can be deleted, and its target plays
  // no part.
  if (auto found = make_path_not_found_error(
          ::lstat(target.c_str(), &st) == 0 ? Status{} : fail(ErrorKind::Other, os_error_text(errno)), rel);
      !found)
    return fail(std::move(found.error()));
  // Protected names hold where the entry really is: alias/config.json, with alias a link to
  // .vexa, is the workspace's own configuration.
  if (auto real = real_relative_location(root, target); real && is_protected_workspace_name(real->native()))
    return fail(ErrorKind::Other, "Refusing to delete a protected path: " + rel);
  // The folder holding the entry must really lie inside: a linked folder on the way
  // would lead the removal out of the workspace.
  auto parent = path_confinement::open_dir(root, target.parent_path());
  if (!parent) {
    if (parent.error().fault == path_confinement::Fault::Outside) return fail(ErrorKind::Other, outside);
    return make_delete_failed_error(fail(ErrorKind::Other, parent.error().text()), rel);
  }
  std::string name = target.filename().native();
  // Removes by name within the opened parent, so the path is not walked again after the checks.
  int err = remove_entry_at(parent->get(), name.c_str());
  return make_delete_failed_error(err == 0 ? Status{} : fail(ErrorKind::Other, os_error_text(err)), rel);
}

Result<std::string> move_workspace_path(const fs::path& root, std::string_view rel, std::string_view dest_dir) {
  if (has_nul(rel) || has_nul(dest_dir)) return fail(ErrorKind::Other, "Path contains an interior NUL byte.");
  auto src = check_copy_paths(root, rel);
  if (!src) return fail(src.error());
  auto dest = check_move_paths(root, dest_dir);
  if (!dest) return fail(dest.error());
  // Both paths are real locations, so a link cannot disguise the nesting. Moving /w/a into /w/a/b
  // is refused, and so is moving /w/a into /w/a.
  if (src->is_dir && path_lies_inside(*dest, src->canonical))
    return fail(ErrorKind::Other, "Cannot move a folder into itself or one of its subfolders.");
  std::error_code ec;
  // The source and destination are real locations by now, so the root has to be one as well for
  // the rename and the relative result to match.
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return fail(ErrorKind::Other, "Failed to resolve the workspace root: " + os_error_text(ec));
  auto moved = move_entry_into(real_root, src->canonical, *dest, src->name);
  if (!moved) return fail(moved.error());
  return relative_slash_path(*moved, real_root);
}

Result<std::string> copy_workspace_path(const fs::path& from, std::string_view rel, const fs::path& to) {
  if (has_nul(rel)) return fail(ErrorKind::Other, "Path contains an interior NUL byte.");
  auto src = check_copy_paths(from, rel);
  if (!src) return fail(src.error());
  // `to` is passed both as the root and as the folder, so the copy lands at the top level of the
  // target workspace.
  auto copied = copy_entry_into(src->canonical, to, to, src->name, src->is_dir);
  if (!copied) return fail(copied.error());
  std::string name = copied->filename().native();
  // The name returned can differ from the source's: if report.pdf is taken, the caller gets report
  // (1).pdf.
  return is_valid_utf8(name) ? name : src->name;
}

Status download_workspace_file(const fs::path& root, std::string_view rel, const std::string& destination) {
  auto opened = open_workspace_file(root, rel);
  // Reported as not found whatever the cause. The source is opened first because opening the
  // destination truncates it: a missing source leaves an existing file untouched.
  if (!opened) return fail(ErrorKind::NotFound, "File not found: " + std::string(rel));
  if (has_nul(destination)) return fail(ErrorKind::Other, "Failed to save file: " + os_error_text(EINVAL));
  // The destination is where the user chose to save: not confined.
  UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out) return fail(ErrorKind::Other, "Failed to save file: " + os_error_text(errno));
  if (int err = stream_copy(opened->first.get(), out.get()); err != 0)
    return fail(ErrorKind::Other, "Failed to save file: " + os_error_text(err));
  return {};
}

Result<std::vector<std::string>> import_workspace_files(const fs::path& root, const std::vector<std::string>& sources,
                                                        const std::optional<std::string>& dest_rel) {
  auto dest = resolve_in_workspace_root(root, dest_rel);
  if (!dest) return fail(dest.error());
  struct stat st{};
  if (::stat(dest->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(ErrorKind::Other, "Destination is not a directory.");
  // Opened once, so that the files go into the same folder even if its path changes during the
  // import.
  auto dir = path_confinement::open_dir(root, *dest);
  if (!dir) return fail(ErrorKind::Other, "Destination is not a directory.");
  std::vector<std::string> names;
  for (const auto& source : sources) {
    // Sources are files the user picked anywhere on the disk.
    UniqueFd in(has_nul(source) ? -1 : ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat ss{};
    if (!in || ::fstat(in.get(), &ss) != 0 || !S_ISREG(ss.st_mode))
      return fail(ErrorKind::Other, "`" + source + "` is not a regular file.");
    std::string name = fs::path(source).filename().native();
    if (name.empty()) return fail(ErrorKind::Other, "`" + source + "` has no file name.");
    auto made = copy_file_without_overwrite(in.get(), source, *dir, *dest, name);
    // Stops at the first failure; files imported before it stay in place, and their names are not
    // returned.
    if (!made) return fail(made.error());
    names.push_back(made->filename().native());
  }
  return names;
}

Status remove_workspace_folder(const fs::path& root) {
  std::error_code ec;
  // symlink_status does not follow a link at the root path. A folder that is already gone counts
  // as removed, as does ENOENT from the removal below, when it disappears in between.
  if (!fs::exists(fs::symlink_status(root, ec))) return {};
  if (int err = remove_tree_at(AT_FDCWD, root.c_str()); err != 0 && err != ENOENT)
    return fail(ErrorKind::Other, "Failed to delete workspace directory " + root.string() + ": " + os_error_text(err));
  return {};
}

Result<assistant::records::ContentPart> store_workspace_image_data(const fs::path& root, std::string_view data_base64,
                                                                   std::string_view media_type,
                                                                   std::optional<std::string> filename) {
  // White space around the text, such as a trailing newline, is dropped before decoding.
  auto bytes = base64_decode(trim_white_space(data_base64));
  if (!bytes) return fail(ErrorKind::Other, "Invalid base64 image data: the text is not standard padded Base64");
  return stored_part(root, *bytes, media_type, std::move(filename));
}

Result<assistant::records::ContentPart> store_workspace_image_file(const fs::path& root, const fs::path& path) {
  if (!path.is_absolute()) return fail(ErrorKind::Other, "Invalid file path: not an absolute path");
  auto mime = assistant::image_mime_type(path);
  if (!mime) return fail(ErrorKind::Other, "Unsupported image type. Use PNG, JPEG, GIF, or WebP.");
  std::string name = path.filename().native();
  std::optional<std::string> filename;
  // An image whose name is not UTF-8 is still stored, just without a file name.
  if (is_valid_utf8(name)) filename = name;
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st{};
  if (!in || ::fstat(in.get(), &st) != 0)
    return fail(ErrorKind::Other, "Could not read image file: " + os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::Other, "Could not read image file: " + os_error_text(EINVAL));
  // Bounded before it loads: one byte over the limit is enough for the store to refuse.
  auto bytes = read_bounded(in.get(), assistant::kMaxImageBytes + 1);
  if (!bytes) return fail("Could not read image file: " + bytes.error());
  // The message gives the size from the stat, since the bytes read stop one past the limit.
  if (bytes->size() > assistant::kMaxImageBytes)
    return fail(ErrorKind::Other, "Image is too large (" + std::to_string(st.st_size) + " bytes, max 10000000)");
  return stored_part(root, *bytes, *mime, std::move(filename));
}

}  // namespace vexa::workspace
