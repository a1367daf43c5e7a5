/*
 * Turns the settings into the text of `config.json`, refusing workspace folders that are not valid
 * UTF-8 before any JSON is built, and supplies defaults for missing keys.
 */
#include "config/app_config.hpp"

#include "util/utf8.hpp"

namespace vexa::config {

Result<std::string> app_config_text(const AppConfig& cfg) {
  for (const auto& dir : cfg.workspace_dirs)
    if (!is_valid_utf8(dir)) return fail(ErrorKind::Other, "path contains invalid UTF-8 characters");
  return json::to_pretty(cfg);
}

namespace detail {
void set_app_version_default(std::uint32_t& v) { v = 1; }
void set_workspace_dirs_default(std::vector<std::string>& v) { v = {std::string(kDefaultWorkspaceDir)}; }
}  // namespace detail

}  // namespace vexa::config
