#include "config/scratch.hpp"

#include "config/paths.hpp"
#include "util/fs.hpp"

namespace vexa::config {

Result<std::filesystem::path> scratch_dir() {
  auto dir = app_tmp_dir();
  // The parent may be a link the user made (a data folder moved elsewhere).
  if (auto st = ensure_private_dir(dir.parent_path(), Links::Follow); !st) return fail(std::move(st.error()));
  if (auto st = ensure_private_dir(dir, Links::Refuse); !st) return fail(std::move(st.error()));
  return dir;
}

}  // namespace vexa::config
