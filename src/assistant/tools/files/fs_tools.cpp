#include "assistant/tools/files/fs_tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "assistant/tools/files/fs_policy.hpp"
#include "assistant/tools/files/fs_walk.hpp"
#include "assistant/tools/files/glob_pattern.hpp"
#include "assistant/tools/files/shields.hpp"
#include "platform/process.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::tools {
namespace fs = std::filesystem;
using path_confinement::Fault;
using path_confinement::UniqueFd;

namespace {

// A read holds one chunk of the file at a time, whatever the file's size.
constexpr std::size_t kReadChunk = 1 << 20;
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// Refusals by the grants leave a notice on the run.
Result<nlohmann::json> refused(const ToolContext& context, AccessRefusal refusal) {
  if (refusal.denied) record_run_notice(context, records::RunNoticeKind::PathDenied, refusal.text);
  return fail(ErrorKind::Other, std::move(refusal.text));
}

// The path guard's refusal as the tool says it: a way out of the grants found while
// opening (a link or a move made after the check), or the system's failure under `what`.
Result<nlohmann::json> open_refused(const ToolContext& context, const fs::path& p, const path_confinement::Refusal& r,
                                    const std::string& what) {
  if (r.fault == Fault::Outside) return refused(context, {link_escape_text(p), true});
  return fail(ErrorKind::Other, what + p.string() + ": " + r.text());
}

// The repeated grant check on where the descriptor `fd` really is (`name` below it, when
// given, for an entry about to be made in that folder).
Access<void> check_opened(int fd, const fs::path& p, std::span<const GrantRoot> roots, bool need_write,
                          std::string_view name = {}) {
  auto at = path_confinement::fd_location(fd);
  if (!at) return std::unexpected(AccessRefusal{link_escape_text(p), true});
  if (!name.empty()) *at /= std::string(name);
  return check_opened_location(*at, p, roots, need_write);
}

// What a repository's settings name for git to run or read (a hook, an included settings
// file) is held as its control files are: found as the sandbox finds it, the repositories
// on the way to the file looked at whatever the walk's bounds. The work trees found.
Access<std::vector<fs::path>> check_git_settings_targets(const fs::path& p, std::span<const GrantRoot> roots) {
  auto real_p = path_confinement::real_location(p);
  if (!real_p) return std::unexpected(AccessRefusal{link_escape_text(p), true});
  auto found = shields_on_the_way(*real_p, roots);
  auto holds = [&](const std::vector<fs::path>& entries) {
    return std::any_of(entries.begin(), entries.end(), [&](const fs::path& e) { return path_lies_inside(*real_p, e); });
  };
  if (holds(found.read_only) || holds(found.held))
    return std::unexpected(AccessRefusal{
        "Path " + p.string() +
            " is not writable for this agent: a repository's settings name it for git to run or read (a hook, what a "
            "hook or driver runs, an included settings file), which decides what git runs",
        true});
  return std::move(found.work_trees);
}

// No write the user's review would not show: a file git ignores or does not look at, one
// whose change git diff folds away, a rule file that would hide what review shows (review.hpp).
// A grant of the path itself, asked for on its card, lets it be written.
Access<void> check_reviewed(const fs::path& p, std::span<const GrantRoot> roots, std::span<const fs::path> work_trees,
                            std::string_view content) {
  auto scope = review_scope_of(roots, work_trees);
  if (!scope) return {};
  auto real_p = path_confinement::real_location(p);
  if (!real_p) return std::unexpected(AccessRefusal{link_escape_text(p), true});
  auto why = unreviewed_write(*scope, *real_p, content);
  if (!why) return {};
  return std::unexpected(AccessRefusal{"Path " + p.string() + " is not writable for this agent: " + *why +
                                           ". A grant of this path (fs_request_grant) lets it be written.",
                                       true});
}

// A folder git would take for a repository of its own (HEAD beside objects and refs, or
// beside a commondir) is found before the repository above it: its settings would run in
// the user's git there. No name the write makes completes one: `dir`, where it really is,
// about to hold `name`.
Access<void> check_makes_no_repository(const fs::path& p, const fs::path& dir, std::string_view name) {
  if (!makes_repository_folder(dir, name)) return {};
  return std::unexpected(AccessRefusal{"Path " + p.string() + " is not writable for this agent: " + std::string(name) +
                                           " would make " + dir.string() +
                                           " a git repository (HEAD beside objects and refs, or beside commondir), "
                                           "whose settings decide what git runs",
                                       true});
}

// The same for the first folder a write with parents makes, the rest lying inside it.
Access<void> check_made_folders(const fs::path& p) {
  auto real = path_confinement::real_location(p);
  if (!real) return std::unexpected(AccessRefusal{link_escape_text(p), true});
  fs::path first = real->parent_path();
  while (first.has_relative_path() && !path_exists(first.parent_path())) first = first.parent_path();
  if (path_exists(first) || !first.has_relative_path()) return {};
  return check_makes_no_repository(p, first.parent_path(), first.filename().native());
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The characters [begin, end) of a file's text, read chunk by chunk: the whole file is
// checked as UTF-8 and its characters counted, and only the window is kept.
class TextWindowReader {
 public:
  TextWindowReader(std::uint64_t begin, std::uint64_t end) : begin_(begin), end_(end) {}

  // False at the first byte that cannot continue valid UTF-8.
  bool feed(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
      // Eight ASCII bytes at once: the common case, and all of a file of zeros.
      if (need_ == 0 && n - i >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        if ((word & 0x8080808080808080ULL) == 0) {
          keep_ascii(p + i, 8);
          i += 8;
          continue;
        }
      }
      if (!byte(p[i])) return false;
      ++i;
    }
    return true;
  }
  bool complete() const { return need_ == 0; }
  std::uint64_t chars() const { return chars_; }
  std::string& window() { return window_; }

 private:
  void keep_ascii(const unsigned char* p, std::size_t n) {
    if (chars_ + n > begin_ && chars_ < end_) {
      std::uint64_t from = chars_ < begin_ ? begin_ - chars_ : 0;
      std::uint64_t to = std::min<std::uint64_t>(n, end_ - chars_);
      window_.append(reinterpret_cast<const char*>(p) + from, to - from);
    }
    chars_ += n;
  }

  bool byte(unsigned char b) {
    if (need_ > 0) {
      if (b < lo_ || b > hi_) return false;
      --need_;
      lo_ = 0x80;
      hi_ = 0xBF;
      if (keeping_) window_ += static_cast<char>(b);
      return true;
    }
    // The bounds of the first continuation byte rule out overlong forms, surrogates and
    // values above U+10FFFF.
    if (b < 0x80) need_ = 0;
    else if (b >= 0xC2 && b <= 0xDF) start(1, 0x80, 0xBF);
    else if (b == 0xE0) start(2, 0xA0, 0xBF);
    else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) start(2, 0x80, 0xBF);
    else if (b == 0xED) start(2, 0x80, 0x9F);
    else if (b == 0xF0) start(3, 0x90, 0xBF);
    else if (b >= 0xF1 && b <= 0xF3) start(3, 0x80, 0xBF);
    else if (b == 0xF4) start(3, 0x80, 0x8F);
    else return false;
    keeping_ = chars_ >= begin_ && chars_ < end_;
    if (keeping_) window_ += static_cast<char>(b);
    ++chars_;
    return true;
  }
  void start(int need, unsigned char lo, unsigned char hi) {
    need_ = need;
    lo_ = lo;
    hi_ = hi;
  }

  std::uint64_t begin_, end_;
  std::uint64_t chars_ = 0;
  std::string window_;
  int need_ = 0;
  unsigned char lo_ = 0x80, hi_ = 0xBF;
  bool keeping_ = false;
};

struct TextWindow {
  std::string content;
  std::uint64_t chars = 0;
};

// Reads the open file to its end; a cancelled run stops the read.
Result<TextWindow> read_text_window(int fd, std::uint64_t begin, std::uint64_t end, const CancellationToken& cancel) {
  TextWindowReader reader(begin, end);
  auto buf = std::make_unique<unsigned char[]>(kReadChunk);
  for (;;) {
    if (cancel.is_cancelled()) return fail(ErrorKind::Other, std::string("the run was cancelled"));
    ssize_t n = ::read(fd, buf.get(), kReadChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ErrorKind::Other, os_error_text(errno));
    }
    if (n == 0) break;
    if (!reader.feed(buf.get(), static_cast<std::size_t>(n))) return fail(ErrorKind::Other, std::string(kNotUtf8));
  }
  if (!reader.complete()) return fail(ErrorKind::Other, std::string(kNotUtf8));
  return TextWindow{std::move(reader.window()), reader.chars()};
}

Status write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ErrorKind::Other, os_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The file `name` in the open folder, for writing its whole content: made new where
// nothing holds the name (never through a link put there), else the regular file that is
// there, emptied. A link at the name is never followed (ELOOP).
Result<UniqueFd> open_for_replacing(const UniqueFd& dir, const std::string& name) {
  for (int tries = 0; tries < 3; ++tries) {
    UniqueFd made(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (made) return made;
    if (errno != EEXIST) return fail(ErrorKind::Other, os_error_text(errno));
    // Non-blocking, so a FIFO without a reader fails instead of hanging.
    UniqueFd there(::openat(dir.get(), name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!there) {
      if (errno == ENOENT) continue;  // removed since; make it anew
      return fail(ErrorKind::Other, os_error_text(errno));
    }
    struct stat st{};
    if (::fstat(there.get(), &st) != 0) return fail(ErrorKind::Other, os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return fail(ErrorKind::Other, std::string("not a regular file"));
    if (::ftruncate(there.get(), 0) != 0) return fail(ErrorKind::Other, os_error_text(errno));
    return there;
  }
  return fail(ErrorKind::Other, os_error_text(ENOENT));
}

// Whether the root is a grant of one file (or of a path that is not there yet): not an
// existing folder where it really is.
bool file_root(const fs::path& root) {
  auto real = path_confinement::real_location(root);
  struct stat st{};
  return real && !(::stat(real->c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

bool is_symlink_entry(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The folder the path guard opens to reach `p` below `root`, and `p` as the guard is given
// it. A grant of one file is reached through the folder that really holds it, by its
// real name like any entry (never through a link there); the grant check on what was
// opened keeps it to the file.
struct GuardedPath {
  fs::path root, path;
};
GuardedPath guard_root(const fs::path& root, const fs::path& p) {
  if (!path_confinement::paths_coincide(p, root) || !file_root(root)) return {root, p};
  auto real = *path_confinement::real_location(root);
  return {real.parent_path(), real};
}

// The root of an absolute pattern followed by its segments up to the first wildcard one.
fs::path literal_base(std::string_view pattern) {
  fs::path base("/");
  std::size_t start = 0;
  while (start <= pattern.size()) {
    std::size_t end = pattern.find('/', start);
    if (end == std::string_view::npos) end = pattern.size();
    std::string_view segment = pattern.substr(start, end - start);
    if (has_glob_meta(segment)) break;
    if (!segment.empty()) base /= std::string(segment);
    start = end + 1;
  }
  return base;
}

std::uint64_t bounded(const std::optional<std::uint64_t>& given, std::uint64_t fallback, std::uint64_t ceiling) {
  return given ? std::min(*given, ceiling) : fallback;
}

}  // namespace

Result<nlohmann::json> run_fs_read(const ToolContext& context, const FsReadParams& params) {
  auto roots = collect_grant_roots(context);
  if (!roots) return fail(roots.error());
  auto a = resolve_readable(params.path, *roots);
  if (!a) return refused(context, a.error());
  const fs::path& p = a->path;
  const std::string failed = "Failed to read ";

  // Non-blocking, so a FIFO without a writer reads as empty rather than hanging.
  const auto guarded = guard_root(a->root, p);
  auto fd = path_confinement::open_read(guarded.root, guarded.path, O_NONBLOCK);
  if (!fd) return open_refused(context, p, fd.error(), failed);
  if (auto st = check_opened(fd->get(), p, *roots, false); !st) return refused(context, st.error());

  const std::uint64_t limit = bounded(params.limit, kFsReadDefaultLimit, kFsReadMaxLimit);
  const std::uint64_t wanted = params.offset.value_or(0);
  auto text = read_text_window(fd->get(), wanted, saturating_add(wanted, limit), context.cancel);
  if (!text) return fail(failed + p.string() + ": " + text.error());

  const std::uint64_t n = text->chars;
  const std::uint64_t offset = std::min(wanted, n);
  return nlohmann::json{{"content", std::move(text->content)},
                        {"limit", limit},
                        {"offset", offset},
                        {"path", normalize_path_text(p)},
                        {"truncated", offset + limit < n}};
}

Result<nlohmann::json> run_fs_write(const ToolContext& context, const FsWriteParams& params) {
  auto roots = collect_grant_roots(context);
  if (!roots) return fail(roots.error());
  auto a = authorize_path(params.path, *roots, true);
  if (!a) return refused(context, a.error());
  const fs::path& p = a->path;
  const std::string failed = "Failed to write ";
  const std::string failed_open = params.create_parents ? "Failed to create parent directories for " : failed;
  // What the system cannot name is never written (the walk refuses it): said before the
  // checks below, whose cost grows with the square of the path's depth.
  if (auto real = path_confinement::real_location(p); real && !path_confinement::nameable(*real))
    return fail(ErrorKind::Other, failed_open + p.string() + ": " + os_error_text(ENAMETOOLONG));
  auto work_trees = check_git_settings_targets(p, *roots);
  if (!work_trees) return refused(context, work_trees.error());
  if (auto st = check_reviewed(p, *roots, *work_trees, params.content); !st) return refused(context, st.error());
  if (params.create_parents)
    if (auto st = check_made_folders(p); !st) return refused(context, st.error());
  if (auto st = check_flatpak_reachable(p); !st) return fail(st.error());
  const auto guarded = guard_root(a->root, p);
  if (path_confinement::paths_coincide(guarded.path, guarded.root))
    return fail(ErrorKind::Other, failed + p.string() + ": " + os_error_text(EISDIR));

  // The folder is opened (and, with createParents, made) by the guard's walk; the last
  // name is never resolved.
  auto parent = path_confinement::open_parent(guarded.root, guarded.path, params.create_parents, 0777);
  if (!parent) {
    return open_refused(context, p, parent.error(), failed_open);
  }
  if (auto st = check_opened(parent->dir.get(), p, *roots, true, parent->name); !st)
    return refused(context, st.error());
  auto folder = path_confinement::fd_location(parent->dir.get());
  if (!folder) return refused(context, {link_escape_text(p), true});
  if (auto st = check_makes_no_repository(p, *folder, parent->name); !st) return refused(context, st.error());

  auto fd = open_for_replacing(parent->dir, parent->name);
  if (!fd) return fail(failed + p.string() + ": " + fd.error());
  if (auto st = write_all(fd->get(), params.content); !st) return fail(failed + p.string() + ": " + st.error());
  if (::close(fd->release()) != 0) return fail(ErrorKind::Other, failed + p.string() + ": " + os_error_text(errno));
  return nlohmann::json{{"bytesWritten", params.content.size()}, {"path", normalize_path_text(p)}};
}

Result<nlohmann::json> run_fs_list(const ToolContext& context, const FsListParams& params) {
  auto roots = collect_grant_roots(context);
  if (!roots) return fail(roots.error());
  auto a = resolve_readable(params.path, *roots);
  if (!a) return refused(context, a.error());
  const fs::path& p = a->path;
  const std::uint64_t limit = bounded(params.limit, kFsListDefaultLimit, kFsListMaxLimit);

  std::vector<FsEntry> entries;
  bool truncated = false;
  const auto guarded = guard_root(a->root, p);
  auto dir = path_confinement::open_dir(guarded.root, guarded.path);
  if (dir) {
    if (auto st = check_opened(dir->get(), p, *roots, false); !st) return refused(context, st.error());
    // A recursive listing enters only what a root reaches, by the path and by where it
    // really is: not a shielded entry from above it (shields.hpp).
    EntersFolder enters;
    if (auto at = path_confinement::fd_location(dir->get()); at && params.recursive) {
      auto barrier = read_barrier(roots->front().path, policy_home_folder());
      enters = [&, real_dir = *at, barrier = std::move(barrier)](const fs::path& folder) {
        return roots_reach(folder, real_dir / folder.lexically_relative(p), *roots, barrier);
      };
    }
    auto listed = list_dir_into(*dir, p, params.recursive, limit, entries, enters);
    if (!listed) return fail(listed.error());
    truncated = *listed;
  } else if (dir.error() == path_confinement::Refusal{Fault::Io, ENOTDIR}) {
    // Not a folder: the entry itself, as its folder holds it.
    const std::string failed = "Failed to inspect ";
    auto parent = path_confinement::open_parent(guarded.root, guarded.path);
    if (!parent) return open_refused(context, p, parent.error(), failed);
    if (auto st = check_opened(parent->dir.get(), p, *roots, false, parent->name); !st)
      return refused(context, st.error());
    struct stat st{};
    if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return fail(ErrorKind::Other, failed + p.string() + ": " + os_error_text(errno));
    auto kind = S_ISLNK(st.st_mode)   ? FsEntryKind::Symlink
                : S_ISDIR(st.st_mode) ? FsEntryKind::Directory
                                      : FsEntryKind::File;
    entries.push_back({p, kind});
  } else {
    return open_refused(context, p, dir.error(), "Failed to list ");
  }
  return nlohmann::json{{"entries", entries_to_json(entries)},
                        {"limit", limit},
                        {"path", normalize_path_text(p)},
                        {"recursive", params.recursive},
                        {"truncated", truncated}};
}

Result<nlohmann::json> run_fs_glob(const ToolContext& context, const FsGlobParams& params) {
  auto roots = collect_grant_roots(context);
  if (!roots) return fail(roots.error());
  const auto& home = policy_home_folder();
  const bool home_only = platform::in_flatpak_sandbox() && home.has_value();
  std::vector<GrantRoot> kept;
  for (const auto& r : *roots)
    if (!home_only || path_lies_inside(r.path, *home)) kept.push_back(r);

  std::string_view trimmed = trim_white_space(params.pattern);
  if (trimmed.empty()) return fail(ErrorKind::Other, std::string("Glob pattern cannot be empty"));
  GlobWalkState state;
  state.limit = bounded(params.limit, kFsListDefaultLimit, kFsListMaxLimit);
  std::string g(trimmed);
  std::replace(g.begin(), g.end(), '\\', '/');
  auto glob = compile_glob(g);
  if (!glob) return fail("Invalid glob pattern: " + glob.error());
  state.glob = std::move(*glob);

  state.absolute = fs::path(g).is_absolute();
  if (state.absolute) {
    fs::path base = literal_base(g);
    bool reachable = std::any_of(kept.begin(), kept.end(), [&](const GrantRoot& r) {
      return path_lies_inside(base, r.path) || path_lies_inside(r.path, base);
    });
    if (!reachable)
      return refused(context, {"Pattern " + g + " is outside the agent's allowed filesystem grants", true});
  }
  if (!kept.empty()) {
    state.shielded = shielded_parent_folder(kept.front().path, home);
    state.barrier = read_barrier(kept.front().path, home);
  }

  bool truncated = false;
  for (const auto& r : kept) {
    // A grant of one file has no folder to walk: it is a match of its own for a pattern
    // of full paths.
    if (path_exists(r.path) && file_root(r.path)) {
      if (!state.absolute || !glob_matches(state.glob, path_to_slash_text(r.path))) continue;
      if (state.matches.size() >= state.limit) {
        truncated = true;
        break;
      }
      if (state.matched.insert(normalize_path_lexically(r.path).native()).second)
        state.matches.push_back({r.path, is_symlink_entry(r.path) ? FsEntryKind::Symlink : FsEntryKind::File});
      if (state.matches.size() >= state.limit) {
        truncated = true;
        break;
      }
      continue;
    }
    state.real_root = real_root_path(r);
    auto walked = walk_glob_matches(r.path, r.path, state);
    if (!walked) return fail(std::move(walked.error()));
    if (*walked) {
      truncated = true;
      break;
    }
  }
  return nlohmann::json{{"limit", state.limit},
                        {"matches", entries_to_json(state.matches)},
                        {"pattern", params.pattern},
                        {"truncated", truncated}};
}

}  // namespace vexa::assistant::tools
