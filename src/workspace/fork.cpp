/*
 * Copies a workspace's folder into a new one and gives the copy its own config and a note on where
 * it came from. The fork is put together in a staging folder: the config first, then the source's
 * tree, then the note. A rename to the final root comes last, so a half-built fork never appears
 * there, and a failure at any step removes the staging folder. A finished fork can be withdrawn by
 * the same rename run backwards, followed by the removal.
 */
#include "workspace/fork.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "config/workspace_file.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/path_confinement.hpp"
#include "util/time.hpp"
#include "util/tree.hpp"
#include "util/utf8.hpp"

namespace vexa::workspace {
namespace fs = std::filesystem;
namespace pg = path_confinement;

namespace {
// The workspace commands' log target (a fixed name, see util/log.hpp).
constexpr const char* kTarget = "vexa_lib::commands::workspace";

// A failed removal is only logged, so the caller can still return the error that made it give up
// the fork.
void discard_fork_folder(const fs::path& folder) {
  if (auto st = remove_tree(folder); !st)
    log::warn(kTarget, "Failed to remove an unfinished fork error={}", st.error());
}

// Applies to names directly in the root's `.vexa`. The prefix test also catches SQLite's side
// files, such as `data.sqlite-wal` and `data.sqlite-shm`.
bool left_behind_in_vexa(std::string_view name) {
  return name == "config.json" || name == "config.json.tmp" || name == "images" || name.starts_with("data.sqlite");
}

// Copies from the current offset of `from` to its end; both descriptors stay open and belong to
// the caller.
Status copy_bytes(int from, int to) {
  // The kernel copies (and may share extents); plain reads and writes where it cannot.
  for (;;) {
    // Null offsets make the kernel advance both file positions, so the next call, or the plain
    // loop below, carries on where this one stopped. At 1 GiB a call, a 2.5 GiB file takes at
    // least three calls, and one more that returns 0.
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // These four mean the kernel cannot copy between this pair of files; anything else, a full
    // disk for example, ends the copy.
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
      return fail(ErrorKind::Other, os_error_text(errno));
    break;
  }
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ErrorKind::Other, os_error_text(errno));
    }
    // A write may take less than asked: if 40,000 of 65,536 bytes go out, the next round offers
    // the remaining 25,536.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(to, buf + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(ErrorKind::Other, os_error_text(errno));
      }
      off += w;
    }
  }
}

struct TreeCopy {
  fs::path source_root;
  fs::path destination_root;

  // `rel` is the folder's place below both roots; `depth` its number of names.
  Status copy_folder(const pg::UniqueFd& from, const pg::UniqueFd& to, const fs::path& rel, int depth) {
    fs::path folder = source_root / rel;
    // The root has depth 0, so a folder at exactly kMaxTreeDepth is still copied and one below it
    // fails the whole copy. The limit also bounds the descriptors held, as each level keeps its
    // two folders open during the recursion.
    if (depth > kMaxTreeDepth)
      return fail(ErrorKind::Other, "Failed to read " + folder.lexically_normal().string() + ": " + too_deep_text());
    auto entries = pg::list_open_dir(from);
    if (!entries)
      return fail(ErrorKind::Other,
                  "Failed to read " + folder.lexically_normal().string() + ": " + entries.error().text());
    // Only the root's own `.vexa` is filtered; a nested `a/.vexa` has depth 2 and is copied whole.
    bool in_vexa = depth == 1 && rel == ".vexa";
    for (const auto& e : *entries) {
      if (in_vexa && left_behind_in_vexa(e.name)) continue;
      fs::path entry = folder / e.name;
      if (e.kind == pg::EntryKind::Link) {
        log::debug(kTarget, "Skipping symlink while forking workspace path={}", entry.string());
        continue;
      }
      fs::path target = destination_root / rel / e.name;
      if (e.kind == pg::EntryKind::Folder) {
        auto sub_from = pg::open_dir_in(from, e.name);
        if (!sub_from)
          return fail(ErrorKind::Other, "Failed to inspect " + entry.string() + ": " + sub_from.error().text());
        // Kept writable for us, so a read-only folder can still be filled.
        auto sub_to = pg::open_dir_in(to, e.name, true, (e.st.st_mode & 07777) | 0700);
        // With the owner bits added, a source folder of mode 0555 is requested as 0755.
        if (!sub_to)
          return fail(ErrorKind::Other, "Failed to create " + target.string() + ": " + sub_to.error().text());
        if (auto st = copy_folder(*sub_from, *sub_to, rel / e.name, depth + 1); !st) return st;
        continue;
      }
      if (e.kind != pg::EntryKind::File) continue;  // sockets, FIFOs and devices hold no content to copy
      // O_NONBLOCK keeps the open from hanging should a FIFO have taken the file's place since the
      // listing.
      auto in = pg::open_read_in(from, e.name, O_NONBLOCK);
      if (!in)
        return fail(ErrorKind::Other,
                    "Failed to copy " + entry.string() + " to " + target.string() + ": " + in.error().text());
      auto out = pg::open_write_in(to, e.name, e.st.st_mode & 07777);
      if (!out)
        return fail(ErrorKind::Other,
                    "Failed to copy " + entry.string() + " to " + target.string() + ": " + out.error().text());
      if (auto st = copy_bytes(in->get(), out->get()); !st)
        return fail("Failed to copy " + entry.string() + " to " + target.string() + ": " + st.error());
    }
    return {};
  }
};

}  // namespace

// Does not clean up: on an error, whatever was copied so far stays in `destination_root` for the
// caller to remove.
Status copy_workspace_tree(const fs::path& source_root, const fs::path& destination_root) {
  auto from = pg::open_dir(source_root, source_root);
  if (!from) return fail(ErrorKind::Other, "Failed to read " + source_root.string() + ": " + from.error().text());
  auto to = pg::open_dir(destination_root, destination_root);
  if (!to) return fail(ErrorKind::Other, "Failed to create " + destination_root.string() + ": " + to.error().text());
  TreeCopy copy{source_root, destination_root};
  return copy.copy_folder(*from, *to, fs::path(), 0);
}

// Has to run after the tree copy: a source that is itself a fork brings its own `fork.md`, which
// this one replaces.
Status write_fork_context(const fs::path& new_root, std::string_view source_id, std::string_view source_title,
                          std::string_view new_id, const std::optional<std::string>& prompt) {
  fs::path memory = new_root / ".vexa" / "memory";
  if (auto st = create_dirs(memory, 0755); !st) return fail("Failed to create fork memory directory: " + st.error());
  std::string note = "# Fork Context\n\nThis workspace was forked from `" + std::string(source_title) + "` (`" +
                     std::string(source_id) + "`) at " + to_rfc3339_string(std::chrono::system_clock::now()) +
                     ".\n\nThe new workspace id is `" + std::string(new_id) +
                     "`. Copied memories and artifacts are historical context; if they mention the source workspace "
                     "id or path, translate them to this workspace only when still applicable.\n";
  if (prompt) {
    // A prompt of nothing but white space counts as none and adds no section.
    std::string_view p = trim_white_space(*prompt);
    if (!p.empty()) note += "\n## Fork Prompt\n\n" + std::string(p) + "\n";
  }
  // The result holds a value on failure, the reverse of the Status tests above.
  if (auto err = write_file_atomically(memory / "fork.md", memory / "fork.md.tmp", note, 0644))
    return fail(ErrorKind::Other, "Failed to write fork marker: " + err->cause);
  return {};
}

// `staging` must hold nothing else of worth, since any failure deletes it whole. It must also be
// on the same filesystem as `root`, because a rename cannot cross filesystems.
Status build_fork_folder(const fs::path& source_root, const fs::path& staging, const fs::path& root,
                         const config::WorkspaceConfig& cfg, std::string_view source_id, std::string_view source_title,
                         const std::optional<std::string>& prompt) {
  auto built = [&]() -> Status {
    if (auto st = create_dirs(staging / ".vexa" / "memory" / "journal", 0755); !st)
      return fail("Failed to create workspace directory: " + st.error());
    // Saved before the copy, which leaves out the source's `config.json` and so keeps this one in
    // place.
    if (auto err = config::save_workspace_config(staging, cfg)) return fail(ErrorKind::Other, err->text());
    if (auto st = copy_workspace_tree(source_root, staging); !st) return st;
    if (auto st = write_fork_context(staging, source_id, source_title, cfg.id, prompt); !st) return st;
    // RENAME_NOREPLACE makes the call fail if `root` already exists, even as an empty folder that
    // a plain rename would replace.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, root.c_str(), RENAME_NOREPLACE) != 0)
      return fail(ErrorKind::Other, "Failed to create workspace directory: " + os_error_text(errno));
    return {};
  }();
  if (!built) discard_fork_folder(staging);
  return built;
}

// `staging` must be free again, as it is after a successful build; if something is there, the move
// is refused and `root` stays as it was.
void withdraw_fork_folder(const fs::path& root, const fs::path& staging) {
  // Moved aside first, so that a stop while it is removed leaves nothing to register.
  if (::renameat2(AT_FDCWD, root.c_str(), AT_FDCWD, staging.c_str(), RENAME_NOREPLACE) == 0)
    discard_fork_folder(staging);
}

}  // namespace vexa::workspace
