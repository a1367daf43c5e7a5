#pragma once
// The main window: one GTK window with a WebKitGTK view on the bridge page. No GTK in
// this header.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/navigation_policy.hpp"
#include "util/result.hpp"

namespace vexa::platform {

// The open window, handed to the callbacks below; use it on the window's thread only.
// The open window, handed to the callbacks; it lives until `run_main_window` returns.
class MainWindow {
 public:
  virtual ~MainWindow() = default;
  virtual std::string title() const = 0;
  virtual int width() const = 0;
  virtual int height() const = 0;
  virtual void close() = 0;
  // Writes what the view shows as a PNG file, then calls `done` on the window's thread.
  virtual void snapshot_png(const std::filesystem::path& file, std::function<void(Status)> done) = 0;
  // Runs `fn` on the window's thread after `ms` milliseconds.
  virtual void after(unsigned ms, std::function<void()> fn) = 0;
};

struct WindowOptions {
  std::string url;  // the bridge page URL, token included
  std::string title = "VEXA";
  int width = 1280;
  int height = 800;
  std::uint32_t background_rgba = 0x0A0E14FF;               // painted before the page has loaded
  ExternalUrlFilter allow_external;                         // none: no link leaves the window
  std::function<void(std::string_view url)> open_external;  // none: xdg-open
  std::function<void(MainWindow&)> on_created;              // once, when the window exists
  std::function<void(MainWindow&)> on_page_loaded;          // each time a page has finished loading
};

// Runs the GTK loop on the calling (main) thread until the window closes. Returns 0,
// or 1 when no window could be opened.
int run_main_window(const WindowOptions& options);

// DISPLAY or WAYLAND_DISPLAY is set and GTK can open it.
bool display_available();

// Native file dialogs, shown over the main window. Callable from any thread but the
// window's; they block the caller until the user answers (none: cancelled). Without a
// running window they fail.
struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; matched in any letter case
};
struct OpenDialogOptions {
  bool multiple = false;
  bool directory = false;
  std::string title;
  std::vector<DialogFilter> filters;
};
Result<std::optional<std::vector<std::string>>> show_open_dialog(const OpenDialogOptions& options);
Result<std::optional<std::string>> show_save_dialog(const std::optional<std::string>& default_path);

// A stand-in that answers the dialogs in place of the window (tests drive it); cleared
// with an empty value.
struct DialogStandIn {
  std::function<Result<std::optional<std::vector<std::string>>>(const OpenDialogOptions&)> open;
  std::function<Result<std::optional<std::string>>(const std::optional<std::string>&)> save;
};
void set_dialog_stand_in(DialogStandIn stand_in);

// The image on the system clipboard as tightly packed 8-bit RGBA rows. Fails without a
// running window, when the clipboard holds no image, or for an image above the size limit.
struct ClipboardImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string rgba;  // width * height * 4 bytes
};
inline constexpr std::uint64_t kClipboardImageMaxPixels = 7680ull * 4320ull;
Result<ClipboardImage> read_clipboard_image();

// What the window's own queries answer (sizes in physical pixels).
struct WindowFacts {
  std::string title;
  int inner_width = 0, inner_height = 0;  // the page's area
  int outer_width = 0, outer_height = 0;  // with the frame
  double scale_factor = 1;
  bool maximized = false, minimized = false, fullscreen = false, focused = false, visible = false;
  bool decorated = false, resizable = false, closable = false, enabled = false;
};
Result<WindowFacts> window_facts();

// What the window module offers; loaded on first use (libvexa_window.so beside the
// program, or VEXA_WINDOW_MODULE).
inline constexpr int kWindowApiVersion = 2;
struct WindowApi {
  int version;
  int (*run)(const WindowOptions&);
  bool (*display_available)();
  Result<std::optional<std::vector<std::string>>> (*open_dialog)(const OpenDialogOptions&);
  Result<std::optional<std::string>> (*save_dialog)(const std::optional<std::string>&);
  Result<ClipboardImage> (*clipboard_image)();
  Result<WindowFacts> (*facts)();
};

}  // namespace vexa::platform
