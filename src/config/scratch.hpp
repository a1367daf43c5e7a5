#pragma once
// The application's scratch folder as it may be used: `app_tmp_dir()` and its parent
// created 0700 when missing, each a folder of this user; the scratch folder itself is
// never a link (what it holds is removed at start-up, and a link would take that
// removal somewhere else).
#include <filesystem>

#include "util/result.hpp"

namespace vexa::config {

// The scratch folder; an error naming the path when it cannot be used.
Result<std::filesystem::path> scratch_dir();

}  // namespace vexa::config
