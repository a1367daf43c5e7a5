/*
 * Hands URLs and paths to xdg-open and reports whether the hand-off worked. URLs must first pass
 * the scheme test; paths go straight to the shared launch step, which needs a desktop session,
 * starts the program and watches it briefly for an early failure.
 */
#include "platform/opener.hpp"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/host_apps.hpp"
#include "platform/process.hpp"

namespace vexa::platform {

namespace {
// Only `s` is lowered, so the prefix must be given in lower case.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// xdg-open hands the target to the desktop's handler and then ends; its failures (no
// handler, the target missing) show in its exit status within this time.
constexpr auto kHandOffWait = std::chrono::milliseconds(1500);

Status launch(std::string arg) {
  if (!desktop_session_available()) return fail(ErrorKind::Other, std::string(kNoDesktopSession));
  auto started = start_detached_app({"xdg-open", std::move(arg)}, std::nullopt);
  if (!started) {
    std::string text = started.error().text;
    std::string_view prefix = "Failed to launch `xdg-open`: ";
    // The launcher's own prefix is cut so the message does not name the failure twice.
    if (text.starts_with(prefix)) text.erase(0, prefix.size());
    return fail(ErrorKind::Other, "Failed to open: " + text);
  }
  auto deadline = std::chrono::steady_clock::now() + kHandOffWait;
  // Polls every 20 ms, blocking the caller for up to about 1.5 seconds while xdg-open runs.
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto status = started->try_wait()) {
      if (status->success()) return {};
      return fail(ErrorKind::Other, "Nothing could be opened: `xdg-open` found no application to open it (" +
                                        exit_status_text(*status) + ").");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Still running counts as success; detaching gives up the handle without killing the program.
  started->detach();
  return {};
}
}  // namespace

bool desktop_session_available() {
  // A variable that is set but empty does not count as a display.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* v = std::getenv(name); v && *v) return true;
  return false;
}

bool opener_url_allowed(std::string_view url) {
  // Spaces and control characters are refused anywhere in the URL, before the scheme is looked at.
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == ' ') return false;
  return starts_with_ci(url, "mailto:") || starts_with_ci(url, "tel:") || starts_with_ci(url, "http://") ||
         starts_with_ci(url, "https://");
}

Status open_url(std::string_view url) {
  if (!opener_url_allowed(url)) return fail(ErrorKind::Other, "Not allowed to open url " + std::string(url));
  return launch(std::string(url));
}

Status open_path(const std::filesystem::path& path) { return launch(path.string()); }

}  // namespace vexa::platform
