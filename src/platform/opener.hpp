#pragma once
// Opening URLs and paths with the desktop's default handler (xdg-open).
#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace vexa::platform {

// The opener's scope: mailto:, tel:, http:// and https:// URLs only. The window's
// navigation and new-window handlers use the same test.
bool opener_url_allowed(std::string_view url);

// Opens an allowed URL with xdg-open (an argument, never a shell string).
Status open_url(std::string_view url);
Status open_path(const std::filesystem::path& path);

}  // namespace vexa::platform
