// The window's framework commands in the real window under Xvfb: an image that xclip puts
// on the clipboard is read through GTK and handed to the page as a resource, and the
// window's own queries answer, all through the bridge and the dispatcher.
#ifdef VEXA_WITH_WINDOW
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/bridge/bridge.hpp"
#include "platform/process.hpp"
#include "platform/window.hpp"
#include "support/test_app.hpp"
#include "support/vexa_process.hpp"
#include "support/xvfb.hpp"
#include "util/base64.hpp"

namespace vexa::platform {
namespace window_clipboard_test {
namespace {

using nlohmann::json;

const unsigned char k_page[] =
    "<!doctype html><html><head><title>Clipboard</title></head><body>clipboard</body></html>";
const EmbeddedFile k_assets[] = {{"index.html", k_page, sizeof k_page - 1}};

// A 2 x 2 PNG: red, green / blue, white at half opacity.
const char k_png_base64[] =
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAE0lEQVR4nGP4z8DwHwyBNAg0AABJSQl4KKDbdwAAAABJRU5ErkJggg==";

struct Reply {
  int status = 0;
  json value;
};

// The checks, in the process that runs the window; 0 when all of them held.
int clipboard_checks() {
  testing::Xvfb x;
  if (!x.start()) {
    ADD_FAILURE() << "Xvfb did not start";
    return 1;
  }
  testing::TestApp app;
  ::setenv("DISPLAY", x.display.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("XDG_CACHE_HOME", (app.dir() / "cache").c_str(), 1);
  if (!display_available()) {
    ADD_FAILURE() << "no display";
    return 1;
  }

  const auto png = app.dir() / "pasted.png";
  {
    std::ofstream(png, std::ios::binary) << *base64_decode(k_png_base64);
  }

  BridgeOptions opts;
  opts.assets = k_assets;
  opts.handler = [&app](std::string command, std::string body) -> IpcTask {
    auto out = co_await dispatch(app.state(), std::move(command), std::move(body));
    co_return IpcOutcome{out.ok, std::move(out.json)};
  };
  auto bridge = Bridge::start(app.runtime().executor(), std::move(opts));
  if (!bridge) {
    ADD_FAILURE() << bridge.error();
    return 1;
  }
  const std::string bearer = "Bearer " + (*bridge)->token();
  const int port = (*bridge)->port();
  auto call = [&](const std::string& name, const json& args = json::object()) {
    auto r = testing::http_request("POST", port, "/ipc/" + name, args.dump(), {{"Authorization", bearer}});
    return Reply{r.status, json::parse(r.body, nullptr, false)};
  };

  Reply before, read, rgba, size, closed, after_close, title, inner, is_resizable;
  std::thread worker;
  std::atomic<bool> started{false};

  WindowOptions options;
  options.url = (*bridge)->page_url();
  options.on_page_loaded = [&](MainWindow& w) {
    if (started.exchange(true)) return;
    MainWindow* window = &w;
    worker = std::thread([&, window] {
      before = call("plugin:clipboard-manager|read_image");
      Command c;
      c.argv = {"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", png.string()};
      c.stdout_mode = Stdio::null;
      c.stderr_mode = Stdio::null;
      auto xclip = spawn(c);
      // xclip owns the clipboard once it has read the file.
      for (int i = 0; xclip && i < 100; ++i) {
        read = call("plugin:clipboard-manager|read_image");
        if (read.status == 200) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (read.status == 200) {
        rgba = call("plugin:image|rgba", {{"rid", read.value}});
        size = call("plugin:image|size", {{"rid", read.value}});
        closed = call("plugin:resources|close", {{"rid", read.value}});
        after_close = call("plugin:image|size", {{"rid", read.value}});
      }
      title = call("plugin:window|title");
      inner = call("plugin:window|inner_size");
      is_resizable = call("plugin:window|is_resizable");
      window->after(0, [window] { window->close(); });
    });
  };
  MainWindow* created = nullptr;
  guint watchdog = 0;
  options.on_created = [&](MainWindow& w) {
    created = &w;
    // Never hang the suite.
    watchdog = g_timeout_add_seconds(
        120,
        [](gpointer data) -> gboolean {
          (*static_cast<MainWindow**>(data))->close();
          return G_SOURCE_REMOVE;
        },
        &created);
  };

  EXPECT_EQ(run_main_window(options), 0);
  if (watchdog) g_source_remove(watchdog);
  if (worker.joinable()) worker.join();
  (*bridge)->stop();

  // An empty clipboard holds no image: the composer treats that as a text paste.
  EXPECT_EQ(before.status, 400);
  EXPECT_EQ(before.value.value("error", ""), "The clipboard holds no image.");
  EXPECT_EQ(read.status, 200) << read.value.dump();
  EXPECT_TRUE(read.value.is_number_unsigned());
  EXPECT_EQ(size.value, json({{"width", 2}, {"height", 2}}));
  EXPECT_EQ(rgba.value, json({255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128}));
  EXPECT_EQ(closed.status, 200);
  EXPECT_EQ(after_close.status, 400) << "a closed resource is gone";
  EXPECT_EQ(title.value, "VEXA");
  EXPECT_EQ(inner.value, json({{"width", 1280}, {"height", 800}}));
  EXPECT_EQ(is_resizable.value, true);
  return ::testing::Test::HasFailure() ? 1 : 0;
}

TEST(WindowClipboard, TheClipboardImageReachesThePageAsRgbaInTheWindow) {
  if (!testing::on_path("Xvfb") || !testing::on_path("xclip")) GTEST_SKIP() << "Xvfb or xclip is not installed";
  // The toolkit keeps its first display for the life of the process, so this window runs in
  // a process of its own: the other window tests then open theirs on their own display.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(::_exit(clipboard_checks()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace window_clipboard_test
}  // namespace vexa::platform
#endif
