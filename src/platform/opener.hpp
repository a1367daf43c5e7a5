#pragma once
// Opening URLs and paths with the desktop's default handler (xdg-open).
#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace vexa::platform {

// The opener's scope: mailto:, tel:, http:// and https:// URLs only. The window's
// navigation and new-window handlers use the same test.
bool opener_url_allowed(std::string_view url);

// Whether there is a desktop to open anything in: a display server (X11 or Wayland) is
// named in the environment. A headless vexa serving a browser has none.
bool desktop_session_available();
inline constexpr std::string_view kNoDesktopSession =
    "Nothing could be opened: VEXA is running without a desktop session (no display), so files, folders and links "
    "cannot be handed to other applications.";

// Opens an allowed URL or a path with xdg-open (an argument, never a shell string). Fails
// without a desktop session, and when xdg-open ends at once with a failure (nothing could
// handle it); a hand-off still under way after a moment counts as opened.
Status open_url(std::string_view url);
Status open_path(const std::filesystem::path& path);

}  // namespace vexa::platform
