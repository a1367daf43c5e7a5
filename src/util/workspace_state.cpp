#include "util/workspace_state.hpp"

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
    return fail("Refusing to use " + dir.string() + ": a workspace's .vexa folder must not be a symbolic link");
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
  if (!done) return fail(refusal_text(root, target, done.error()));
  return std::move(*done);
}

}  // namespace

fs::path workspace_state_dir(const fs::path& root) { return root / ".vexa"; }

Result<path_confinement::UniqueFd> open_workspace_state_dir(const fs::path& root, const fs::path& sub, bool create,
                                                            mode_t mode) {
  return guarded(root, sub, [&](const fs::path& dir) { return path_confinement::open_dir(root, dir, create, mode); });
}

Status ensure_workspace_memory_dirs(const fs::path& root) {
  if (auto made = create_dirs(root, 0700); !made) return made;
  auto dir = open_workspace_state_dir(root, "memory/journal", true, 0700);
  if (!dir) return fail(dir.error());
  return {};
}

Result<path_confinement::UniqueFd> open_workspace_state_file(const fs::path& root, const fs::path& rel) {
  return guarded(root, rel, [&](const fs::path& file) { return path_confinement::open_read(root, file); });
}

Result<fs::path> confine_workspace_state_path(const fs::path& root, const fs::path& rel) {
  return guarded(root, rel, [&](const fs::path& target) { return path_confinement::confine(root, target); });
}

}  // namespace vexa
