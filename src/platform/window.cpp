#include "platform/window.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "util/log.hpp"

namespace vexa::platform {
namespace {

constexpr std::string_view kWindowLog = "vexa_lib::window";
constexpr const char* kHeadlessText = "File dialogs need the application window (VEXA runs headless).";
constexpr const char* kNoWindowText = "The application window is not open (VEXA runs headless).";

std::filesystem::path module_path() {
  if (const char* p = std::getenv("VEXA_WINDOW_MODULE"); p && *p) return p;
  char buf[4096];
  // readlink adds no terminator, hence the byte kept free for it.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    buf[n] = 0;
    return std::filesystem::path(buf).parent_path() / "libvexa_window.so";
  }
  return "libvexa_window.so";
}

const WindowApi* load() {
  static std::once_flag once;
  static const WindowApi* api = nullptr;
  // A failure is final too: api stays null and no later call tries again. After a success the
  // handle is left open, as the table's functions live in the module.
  std::call_once(once, [] {
    auto path = module_path();
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      log::warn(kWindowLog, "The window module could not be loaded: {}", ::dlerror());
      return;
    }
    using Entry = const WindowApi* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(h, "vexa_window_api"));
    const WindowApi* a = entry ? entry() : nullptr;
    // The version is compared before any function pointer is used, since another version may lay
    // the table out differently.
    if (!a || a->version != kWindowApiVersion) {
      log::warn(kWindowLog, "The window module at {} does not match this program", path.string());
      return;
    }
    api = a;
  });
  return api;
}

// Set only after load() gave a table, so the calls that test it use load() without a null check.
// It stays set after the window closes.
std::atomic<bool> g_loaded{false};

}  // namespace

int run_main_window(const WindowOptions& options) {
  const WindowApi* api = load();
  if (!api) return 1;
  g_loaded = true;
  return api->run(options);
}

bool display_available() {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (!(x && *x) && !(wayland && *wayland)) return false;
  const WindowApi* api = load();
  return api && api->display_available();
}

namespace {
std::mutex g_stand_in_lock;
DialogStandIn g_stand_in;
}  // namespace

void set_dialog_stand_in(DialogStandIn stand_in) {
  std::lock_guard lock(g_stand_in_lock);
  g_stand_in = std::move(stand_in);
}

Result<std::optional<std::vector<std::string>>> show_open_dialog(const OpenDialogOptions& options) {
  {
    std::unique_lock lock(g_stand_in_lock);
    if (auto open = g_stand_in.open) {
      lock.unlock();
      return open(options);
    }
  }
  if (!g_loaded) return fail(ErrorKind::Other, kHeadlessText);
  return load()->open_dialog(options);
}

Result<std::optional<std::string>> show_save_dialog(const std::optional<std::string>& default_path) {
  {
    std::unique_lock lock(g_stand_in_lock);
    if (auto save = g_stand_in.save) {
      lock.unlock();
      return save(default_path);
    }
  }
  if (!g_loaded) return fail(ErrorKind::Other, kHeadlessText);
  return load()->save_dialog(default_path);
}

Result<ClipboardImage> read_clipboard_image() {
  if (!g_loaded)
    return fail(ErrorKind::Other,
                "Reading images from the clipboard needs the application window (VEXA runs headless).");
  return load()->clipboard_image();
}

Result<WindowFacts> window_facts() {
  if (!g_loaded) return fail(ErrorKind::Other, kNoWindowText);
  return load()->facts();
}

}  // namespace vexa::platform
