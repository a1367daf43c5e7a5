/*
 * Answers the whole window interface when VEXA_WITH_WINDOW is not defined: each call returns at
 * once with a failure, an empty value or nothing done.
 */
#ifndef VEXA_WITH_WINDOW
// Built without the window: callers fall back to running headless.
#include "platform/window.hpp"
#include "util/log.hpp"

namespace vexa::platform {

std::string MainWindow::title() const { return {}; }
int MainWindow::width() const { return 0; }
int MainWindow::height() const { return 0; }
void MainWindow::close() {}
// Calls done before returning, on the caller's own thread.
void MainWindow::snapshot_png(const std::filesystem::path&, std::function<void(Status)> done) {
  if (done) done(fail("This build has no window."));
}

int run_main_window(const WindowOptions&) {
  log::error("vexa_lib::window", "This build has no window; run with --headless");
  return 1;
}

// False makes choose_headless() pick headless even without the flag, so run() never gets to
// run_main_window().
bool display_available() { return false; }

Result<std::optional<std::vector<std::string>>> show_open_dialog(const OpenDialogOptions&) {
  return fail("File dialogs need the application window (VEXA runs headless).");
}
Result<std::optional<std::string>> show_save_dialog(const std::optional<std::string>&) {
  return fail("File dialogs need the application window (VEXA runs headless).");
}

}  // namespace vexa::platform
#endif
