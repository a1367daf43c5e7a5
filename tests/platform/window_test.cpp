#ifdef VEXA_WITH_WINDOW
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/bridge/bridge.hpp"
#include "platform/window.hpp"
#include "support/window_driver.hpp"
#include "util/runtime.hpp"

extern char** environ;

namespace vexa::platform {
namespace window_test {
namespace {

using testing::on_path;
using testing::shared_display;
using testing::use_display;
using testing::Xvfb;

const unsigned char k_page[] =
    "<!doctype html><html><head><title>Smoke page</title><script type=\"module\" src=\"/smoke.js\"></script></head>"
    "<body style=\"background:#0A0E14;color:#E6EDF3;font:32px sans-serif\"><h1>VEXA window smoke "
    "test</h1></body></html>";
// Takes the token from its address as the page does, opens the event socket with it as a
// subprotocol, asks for "ping" (which emits an event) with it as a bearer token, then tries
// to leave for an external page carrying what the event said (a script's navigation, no
// user gesture: it must stay refused) and goes on to a page of the bridge's own.
const unsigned char k_script[] =
    "if (!location.search.includes('done-')) {\n"
    "  const token = new URLSearchParams(location.search).get('token');\n"
    "  const ws = new WebSocket(`ws://${location.host}/ipc/events`, ['vexa-bridge', 'vexa-token.' + token]);\n"
    "  ws.onmessage = (m) => {\n"
    "    const text = JSON.parse(m.data).payload.text;\n"
    "    location.href = 'https://example.com/done?' + text;\n"
    "    setTimeout(() => { location.href = '/?done-' + text; }, 300);\n"
    "  };\n"
    "  ws.onopen = () => fetch('/ipc/ping', {method: 'POST', headers: {Authorization: 'Bearer ' + token}, body: '{}'});\n"
    "  setTimeout(() => { location.href = 'file:///etc/passwd'; }, 0);\n"
    "}\n";
const EmbeddedFile k_assets[] = {
    {"index.html", k_page, sizeof k_page - 1},
    {"smoke.js", k_script, sizeof k_script - 1},
};

TEST(MainWindow, OpensTheBridgePageUnderXvfb) {
  if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  Xvfb* display = shared_display();
  ASSERT_TRUE(display) << "Xvfb did not start";
  auto data = use_display(*display, "window");
  ASSERT_TRUE(display_available());

  rt::Runtime runtime(2, 2);
  auto bridge_slot = std::make_shared<std::weak_ptr<Bridge>>();
  BridgeOptions opts{{}, k_assets, [bridge_slot](std::string command, std::string) -> rt::Task<IpcOutcome> {
                       if (auto b = bridge_slot->lock(); b && command == "ping")
                         b->emit("test://pong", R"({"text":"pong"})");
                       co_return IpcOutcome{true, "null"};
                     }};
  auto bridge = Bridge::start(runtime.executor(), std::move(opts));
  ASSERT_TRUE(bridge) << bridge.error();
  *bridge_slot = *bridge;

  const auto shot = std::filesystem::path(std::getenv("VEXA_BIN_DIR") ? std::getenv("VEXA_BIN_DIR") : VEXA_BINARY_DIR) /
                    "window_smoke.png";
  std::filesystem::remove(shot);
  std::string title, external, snapshot_error;
  int width = 0, height = 0;
  bool snapshot_done = false, loaded = false, event_seen = false;
  std::vector<std::string> asked_external;

  WindowOptions options;
  options.url = (*bridge)->page_url();
  options.allow_external = [&](std::string_view url) {
    asked_external.emplace_back(url);
    return url.starts_with("https://example.com/");
  };
  MainWindow* window = nullptr;
  // Cleared when it fires, so it is removed only while still pending.
  struct Watchdog {
    MainWindow** window;
    guint id = 0;
  } watchdog{&window};
  auto maybe_close = [&] {
    if (snapshot_done && event_seen && window) window->close();
  };
  options.open_external = [&](std::string_view url) {
    external = std::string(url);
    maybe_close();
  };
  options.on_created = [&](MainWindow& w) {
    window = &w;
    // Never hang the suite: whatever happens, the window goes after a while (well past a
    // page load on a loaded machine, within CTest's own time-out).
    watchdog.id = g_timeout_add_seconds(
        240,
        [](gpointer data) -> gboolean {
          auto* w = static_cast<Watchdog*>(data);
          w->id = 0;
          (*w->window)->close();
          return G_SOURCE_REMOVE;
        },
        &watchdog);
  };
  options.on_page_loaded = [&](MainWindow& w) {
    // The second page is the one the script goes on to once the event arrived.
    if (loaded) {
      event_seen = true;
      maybe_close();
      return;
    }
    loaded = true;
    title = w.title();
    width = w.width();
    height = w.height();
    w.snapshot_png(shot, [&](Status s) {
      snapshot_done = true;
      if (!s) snapshot_error = s.error().text;
      maybe_close();
    });
  };

  EXPECT_EQ(run_main_window(options), 0);
  if (watchdog.id) g_source_remove(watchdog.id);
  (*bridge)->stop();
  std::error_code ec;
  std::filesystem::remove_all(data, ec);

  EXPECT_TRUE(loaded);
  EXPECT_EQ(title, "VEXA");
  EXPECT_EQ(width, 1280);
  EXPECT_EQ(height, 800);
  EXPECT_TRUE(snapshot_done);
  EXPECT_EQ(snapshot_error, "");
  EXPECT_TRUE(std::filesystem::exists(shot) && std::filesystem::file_size(shot) > 0);
  // The page reached the bridge with its token, got the event, and went on within the
  // bridge; its script's navigations away from it never left the window.
  EXPECT_TRUE(event_seen);
  EXPECT_EQ(external, "");
  EXPECT_TRUE(asked_external.empty());
}

// The web processes this process started: WebKit's children named after them.
std::vector<pid_t> web_processes() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && state != 'Z' && line.substr(open + 1, close - open - 1) == "WebKitWebProces")
      out.push_back(std::stoi(line.substr(0, open)));
  }
  return out;
}

const unsigned char k_plain_page[] =
    "<!doctype html><html><head><title>Plain page</title></head><body>page</body></html>";
const EmbeddedFile k_plain_assets[] = {{"index.html", k_plain_page, sizeof k_plain_page - 1}};

// A page whose web process dies is loaded again in a new one.
TEST(MainWindow, APageWhoseWebProcessDiesIsLoadedAgain) {
  if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  Xvfb* display = shared_display();
  ASSERT_TRUE(display) << "Xvfb did not start";
  auto data = use_display(*display, "window-crash");
  ASSERT_TRUE(display_available());

  rt::Runtime runtime(2, 2);
  auto bridge = Bridge::start(runtime.executor(),
                              BridgeOptions{{}, k_plain_assets, [](std::string, std::string) -> rt::Task<IpcOutcome> {
                                              co_return IpcOutcome{true, "null"};
                                            }});
  ASSERT_TRUE(bridge) << bridge.error();

  int loads = 0;
  std::vector<pid_t> killed, serving;
  // A bound against a hang only, removed while still pending.
  struct Watchdog {
    MainWindow* window = nullptr;
    guint id = 0;
  } watchdog;
  WindowOptions options;
  options.url = (*bridge)->page_url();
  options.on_created = [&](MainWindow& w) {
    watchdog.window = &w;
    watchdog.id = g_timeout_add_seconds(
        240,
        [](gpointer data) -> gboolean {
          auto* d = static_cast<Watchdog*>(data);
          d->id = 0;
          d->window->close();
          return G_SOURCE_REMOVE;
        },
        &watchdog);
  };
  options.on_page_loaded = [&](MainWindow& w) {
    if (++loads == 1) {
      killed = web_processes();
      for (pid_t pid : killed) ::kill(pid, SIGKILL);
      if (killed.empty()) w.close();
      return;
    }
    serving = web_processes();
    w.close();
  };
  EXPECT_EQ(run_main_window(options), 0);
  if (watchdog.id) g_source_remove(watchdog.id);
  (*bridge)->stop();
  std::error_code ec;
  std::filesystem::remove_all(data, ec);

  ASSERT_FALSE(killed.empty()) << "no web process was found to end";
  EXPECT_EQ(loads, 2) << "the page was not loaded again";
  // The second load came from a new web process.
  EXPECT_FALSE(serving.empty());
  for (pid_t pid : serving) EXPECT_EQ(std::count(killed.begin(), killed.end(), pid), 0) << pid;
}

}  // namespace
}  // namespace window_test
}  // namespace vexa::platform
#endif
