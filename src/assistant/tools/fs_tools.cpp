/*
 * Carries out four filesystem tools for the agent: reading a file, writing one, listing a folder
 * and searching by glob. A call first collects the grant roots; read, write and list then resolve
 * their path against them, while glob starts its walks at the roots themselves. Access refusals go
 * through one helper that may record a notice on the run. Failures come back as results with a
 * message, successes as a JSON object that repeats the limits and path or pattern in effect.
 */
#include "assistant/tools/fs_tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "assistant/tools/fs_policy.hpp"
#include "assistant/tools/fs_walk.hpp"
#include "assistant/tools/glob_pattern.hpp"
#include "platform/process.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::tools {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Serves twice: as the phrase searched for in refusal texts and as part of the glob refusal built
// below, so both sides keep matching.
constexpr std::string_view kOutsideGrants = "outside the agent's allowed filesystem grants";
constexpr std::string_view kNotWritable = "not writable";

// Refusals of the access check leave a notice on the run.
Result<json> refused(const ToolContext& context, std::string error) {
  // The kind of refusal is known only from its wording. If the access check words its errors
  // differently, the call still fails but no notice is recorded.
  if (error.find(kOutsideGrants) != std::string::npos || error.find(kNotWritable) != std::string::npos)
    record_run_notice(context, records::RunNoticeKind::PathDenied, error);
  return fail(std::move(error));
}

// Sole owner of a descriptor. A negative number is accepted, so the result of a failed open can be
// wrapped first and tested afterwards.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same number twice, and by then it could belong to another open file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the close's own failure.
  int release_close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// Non-blocking open, so a FIFO without a peer fails or reads as empty rather than hanging.
Result<std::string> read_whole_file(const fs::path& p) {
  Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return fail(os_error_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Never through a symbolic link at the final component.
Status write_whole_file(const fs::path& p, std::string_view bytes) {
  // O_NOFOLLOW covers the last component only; links in the folders above it are still followed.
  // An existing file is emptied by the open itself, before the first write. The process's umask
  // narrows the 0666 mode.
  Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666));
  if (fd.get() < 0) return fail(os_error_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // One call may take only part of the data. If 4 of 10 bytes are accepted, the next round
    // offers the remaining 6 from offset 4. Empty content skips the loop and leaves an empty file.
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some filesystems report a failed write only at close, and the destructor would drop that
  // error.
  if (fd.release_close() != 0) return fail(os_error_text(errno));
  return {};
}

// Missing folders from the top down; existing ones are left as they are.
Status create_parent_dirs(const fs::path& dir) {
  fs::path cur;
  for (const auto& part : dir) {
    // For "/a/b" the loop checks "/", then "/a", then "/a/b".
    cur /= part;
    struct stat st {};
    // Follows links, so a link to a folder counts as an existing folder.
    if (::stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail(os_error_text(ENOTDIR));
      continue;
    }
    if (errno != ENOENT) return fail(os_error_text(errno));
    // EEXIST is accepted because another process may create the folder between the stat and this
    // call.
    if (::mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST) return fail(os_error_text(errno));
  }
  return {};
}

// Byte index of the character `count` characters after `from` (valid UTF-8).
std::size_t advance_chars(std::string_view s, std::size_t from, std::uint64_t count) {
  std::size_t i = from;
  while (i < s.size() && count > 0) {
    // Steps over the lead byte, then over its continuation bytes (10xxxxxx). In "aéb", two
    // characters from 0 end at byte 3, as "é" takes two bytes. A count past the end stops at the
    // text's size.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    --count;
  }
  return i;
}

bool same_path(const fs::path& a, const fs::path& b) { return path_lies_inside(a, b) && path_lies_inside(b, a); }

// The root of an absolute pattern followed by its segments up to the first wildcard one.
fs::path literal_base(std::string_view pattern) {
  fs::path base("/");
  std::size_t start = 0;
  while (start <= pattern.size()) {
    std::size_t end = pattern.find('/', start);
    if (end == std::string_view::npos) end = pattern.size();
    std::string_view segment = pattern.substr(start, end - start);
    if (has_glob_meta(segment)) break;
    // Empty segments come from the leading slash and from doubled or trailing ones; appending one
    // would leave a trailing separator on the base.
    if (!segment.empty()) base /= std::string(segment);
    start = end + 1;
  }
  return base;
}

// The ceiling applies only to a given value; the fallback is used as it is, and a given 0 stays 0.
std::uint64_t bounded(const std::optional<std::uint64_t>& given, std::uint64_t fallback, std::uint64_t ceiling) {
  return given ? std::min(*given, ceiling) : fallback;
}

}  // namespace

Result<json> run_fs_read(const ToolContext& context, const FsReadParams& params) {
  auto roots = collect_grant_roots(context);
  if (!roots) return fail(roots.error());
  auto p = resolve_readable_path(params.path, *roots);
  if (!p) return refused(context, p.error());

  auto text = read_whole_file(*p);
  // Must come before the character counting below, which relies on valid UTF-8.
  if (text && !is_valid_utf8(*text)) text = fail(std::string("stream did not contain valid UTF-8"));
  if (!text) return fail("Failed to read " + p->string() + ": " + text.error());

  const std::uint64_t n = utf8_length(*text);
  const std::uint64_t limit = bounded(params.limit, kFsReadDefaultLimit, kFsReadMaxLimit);
  // Offset and limit count characters, not bytes. An offset past the end becomes n, which yields
  // empty content and no truncation. With n = 10, offset 4 and limit 5, characters 4 to 8 are
  // returned and truncated is true, since 9 < 10.
  const std::uint64_t offset = params.offset ? std::min(*params.offset, n) : 0;
  const std::size_t begin = advance_chars(*text, 0, offset);
  const std::size_t end = advance_chars(*text, begin, limit);
  return json{{"content", text->substr(begin, end - begin)},
              {"limit", limit},
              {"offset", offset},
              {"path", normalize_path_text(*p)},
              {"truncated", offset + limit < n}};
}

Result<json> run_fs_write(const ToolContext& context, const FsWriteParams& params) {
  auto roots = collect_grant_roots(context);
  if (!roots) return fail(roots.error());
  auto p = authorize_path_access(params.path, *roots, true);
  if (!p) return refused(context, p.error());
  if (auto st = check_flatpak_reachable(*p); !st) return fail(st.error());

  // The root folder is its own parent, so there is nothing to create for it. Without
  // create_parents, a missing folder shows up as a failed write.
  if (params.create_parents && p->has_parent_path() && p->parent_path() != *p) {
    if (auto st = create_parent_dirs(p->parent_path()); !st)
      return fail("Failed to create parent directories for " + p->string() + ": " + st.error());
  }
  if (auto st = write_whole_file(*p, params.content); !st)
    return fail("Failed to write " + p->string() + ": " + st.error());
  return json{{"bytesWritten", params.content.size()}, {"path", normalize_path_text(*p)}};
}

Result<json> run_fs_list(const ToolContext& context, const FsListParams& params) {
  auto roots = collect_grant_roots(context);
  if (!roots) return fail(roots.error());
  auto p = resolve_readable_path(params.path, *roots);
  if (!p) return refused(context, p.error());
  const std::uint64_t limit = bounded(params.limit, kFsListDefaultLimit, kFsListMaxLimit);

  // Broad roots do not reach into the folder holding the workspaces, so neither does a
  // recursive listing from above it, unless that folder is a root of its own.
  auto barred = shielded_parent_folder(roots->front().path, policy_home_folder());
  if (barred && std::any_of(roots->begin(), roots->end(), [&](const GrantRoot& r) { return same_path(r.path, *barred); }))
    barred.reset();

  std::vector<FsEntry> entries;
  bool truncated = false;
  struct stat st {};
  // A folder, also one reached through a link, is listed by its contents. Anything else becomes a
  // single entry described by the link itself, not its target.
  if (::stat(p->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    auto listed = list_dir_into(*p, params.recursive, limit, entries, barred);
    if (!listed) return fail(listed.error());
    truncated = *listed;
  } else {
    std::error_code ec;
    auto status = fs::symlink_status(*p, ec);
    if (ec) return fail("Failed to inspect " + p->string() + ": " + os_error_text(ec));
    entries.push_back({*p, entry_kind_of(status)});
  }
  return json{{"entries", entries_to_json(entries)},
              {"limit", limit},
              {"path", normalize_path_text(*p)},
              {"recursive", params.recursive},
              {"truncated", truncated}};
}

Result<json> run_fs_glob(const ToolContext& context, const FsGlobParams& params) {
  auto roots = collect_grant_roots(context);
  if (!roots) return fail(roots.error());
  const auto& home = policy_home_folder();
  const bool home_only = platform::in_flatpak_sandbox() && home.has_value();
  // Inside the sandbox with a known home, roots outside that home are dropped. If none remain, a
  // relative pattern finds nothing and an absolute one is refused.
  std::vector<GrantRoot> kept;
  for (const auto& r : *roots)
    if (!home_only || path_lies_inside(r.path, *home)) kept.push_back(r);

  std::string_view trimmed = trim_white_space(params.pattern);
  if (trimmed.empty()) return fail(std::string("Glob pattern cannot be empty"));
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
    if (!reachable) return refused(context, "Pattern " + g + " is " + std::string(kOutsideGrants));
  }
  if (!kept.empty()) state.shielded = shielded_parent_folder(kept.front().path, home);

  bool truncated = false;
  // All walks share one state, so the limit and the duplicate check hold across roots. An error in
  // one root fails the whole search, including matches already found.
  for (const auto& r : kept) {
    auto walked = walk_glob_matches(r.path, r.path, state);
    if (!walked) return refused(context, walked.error());
    if (*walked) {
      truncated = true;
      break;
    }
  }
  return json{{"limit", state.limit},
              {"matches", entries_to_json(state.matches)},
              {"pattern", params.pattern},
              {"truncated", truncated}};
}

}  // namespace vexa::assistant::tools
