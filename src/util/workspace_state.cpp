#include "util/workspace_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <type_traits>

#include "util/fs.hpp"

namespace vexa {
namespace fs = std::filesystem;

namespace {

Status refuse_linked_state_dir(const fs::path& root) {
  fs::path dir = workspace_state_dir(root);
  struct stat st{};
  if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return fail(ErrorKind::Other,
                "Refusing to use " + dir.string() + ": a workspace's .vexa folder must not be a symbolic link");
  return {};
}

std::string refusal_text(const fs::path& root, const fs::path& target, const path_confinement::Refusal& r) {
  if (r.fault == path_confinement::Fault::Outside)
    return "Refusing to use " + target.string() + ": it leads outside the workspace folder " + root.string();
  return r.text();
}

// Runs the guard's `op` on <root>/.vexa/<rel> once the folder itself has passed.
template <class Op, class T = typename std::invoke_result_t<Op, const fs::path&>::value_type>
Result<T> guarded(const fs::path& root, const fs::path& rel, Op op) {
  if (auto st = refuse_linked_state_dir(root); !st) return fail(st.error());
  fs::path target = rel.empty() ? workspace_state_dir(root) : workspace_state_dir(root) / rel;
  auto done = op(target);
  if (!done) return fail(ErrorKind::Other, refusal_text(root, target, done.error()));
  return std::move(*done);
}

// The usual case in a few calls: the root opened, then every name of .vexa/<rel> below it
// without following a link, the last one with `flags`, and the folder it lies in found
// where its name says. Anything else (a link on the way, a name missing, a folder moved
// meanwhile, a root that is not a plain absolute path) takes the guard's long way, which
// resolves links and says why it refuses.
std::optional<path_confinement::UniqueFd> open_plainly(const fs::path& root, const fs::path& rel, int flags) {
  using path_confinement::UniqueFd;
  if (!root.is_absolute() || path_confinement::normalize_path_lexically(root) != root) return std::nullopt;
  std::vector<std::string> names{".vexa"};
  for (const auto& part : rel) {
    const std::string& name = part.native();
    if (name.empty() || name == "." || name == ".." || name == "/") return std::nullopt;
    names.push_back(name);
  }
  fs::path expected = root;  // the folder the last name is opened in
  for (std::size_t i = 0; i + 1 < names.size(); ++i) expected /= names[i];
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::nullopt;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    UniqueFd next(::openat(dir.get(), names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::nullopt;
    dir = std::move(next);
  }
  UniqueFd last(::openat(dir.get(), names.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (!last) return std::nullopt;
  // A folder opened is checked itself, a file by the folder it was opened in.
  const bool folder = (flags & O_DIRECTORY) != 0;
  auto at = path_confinement::fd_location(folder ? last.get() : dir.get());
  if (!at || *at != (folder ? expected / names.back() : expected)) return std::nullopt;
  return last;
}

}  // namespace

fs::path workspace_state_dir(const fs::path& root) { return root / ".vexa"; }

Result<path_confinement::UniqueFd> open_workspace_state_dir(const fs::path& root, const fs::path& sub, bool create,
                                                            mode_t mode) {
  if (auto fd = open_plainly(root, sub, O_RDONLY | O_DIRECTORY)) return std::move(*fd);
  return guarded(root, sub, [&](const fs::path& dir) { return path_confinement::open_dir(root, dir, create, mode); });
}

Status ensure_workspace_memory_dirs(const fs::path& root) {
  if (auto made = create_dirs(root, 0700); !made) return made;
  auto dir = open_workspace_state_dir(root, "memory/journal", true, 0700);
  if (!dir) return fail(dir.error());
  return {};
}

Result<path_confinement::UniqueFd> open_workspace_state_file(const fs::path& root, const fs::path& rel) {
  if (!rel.empty())
    if (auto fd = open_plainly(root, rel, O_RDONLY)) return std::move(*fd);
  return guarded(root, rel, [&](const fs::path& file) { return path_confinement::open_read(root, file); });
}

Result<fs::path> confine_workspace_state_path(const fs::path& root, const fs::path& rel) {
  return guarded(root, rel, [&](const fs::path& target) { return path_confinement::confine(root, target); });
}

}  // namespace vexa
