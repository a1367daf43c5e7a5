// What the page's own pop-ups look like in the real window under Xvfb: a control's tooltip
// goes once the pointer leaves it (for nothing, another control, or out of the window) and
// shows where the pointer comes to rest (further along it, or back on it), and the page's
// confirmation box is a dialog of the window titled as the window is, whose answer reaches
// the page.
#ifdef VEXA_WITH_WINDOW
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/bridge/bridge.hpp"
#include "platform/window.hpp"
#include "support/xvfb.hpp"
#include "util/runtime.hpp"

namespace vexa::platform {
namespace {

using testing::on_path;
using testing::Xvfb;
using Clock = std::chrono::steady_clock;

// Two controls side by side with tooltips, empty page around them. Asked by the test (a
// "confirm" command), the page puts up its confirmation box and reports the answer.
const unsigned char k_page[] =
    "<!doctype html><html><head><title>Pop-ups</title><script type=\"module\" src=\"/popups.js\"></script>"
    "<style>body{margin:0;background:#0A0E14}button{position:absolute;top:100px;width:120px;height:40px}</style>"
    "</head><body><button id=\"more\" title=\"More actions\" style=\"left:100px\">more</button>"
    "<button id=\"star\" title=\"Star workspace\" style=\"left:240px\">star</button></body></html>";
const unsigned char k_script[] =
    "const token = new URLSearchParams(location.search).get('token');\n"
    "const post = (name, body) => fetch('/ipc/' + name, {method: 'POST', headers: {Authorization: 'Bearer ' + token},"
    " body: JSON.stringify(body)});\n"
    "const ws = new WebSocket(`ws://${location.host}/ipc/events`, ['vexa-bridge', 'vexa-token.' + token]);\n"
    "ws.onmessage = (m) => {\n"
    "  const ask = JSON.parse(m.data).payload.text;\n"
    "  post('answered', {answer: window.confirm(ask)});\n"
    "};\n"
    "ws.onopen = () => post('ready', {});\n";
const EmbeddedFile k_assets[] = {
    {"index.html", k_page, sizeof k_page - 1},
    {"popups.js", k_script, sizeof k_script - 1},
};

Xvfb* shared_display() {
  static Xvfb x;
  static bool started = x.start();
  return started ? &x : nullptr;
}

// The window of the program and its web view, found as any toolkit user would.
GtkWidget* main_window() {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (gtk_window_get_window_type(GTK_WINDOW(l->data)) == GTK_WINDOW_TOPLEVEL && !GTK_IS_DIALOG(l->data) &&
        g_strcmp0(gtk_window_get_role(GTK_WINDOW(l->data)), "main") == 0)
      found = GTK_WIDGET(l->data);
  g_list_free(all);
  return found;
}

void find_label(GtkWidget* w, std::string& out) {
  if (!out.empty()) return;
  if (GTK_IS_LABEL(w)) {
    out = gtk_label_get_text(GTK_LABEL(w));
    return;
  }
  if (GTK_IS_CONTAINER(w))
    gtk_container_forall(
        GTK_CONTAINER(w), +[](GtkWidget* child, gpointer data) { find_label(child, *static_cast<std::string*>(data)); },
        &out);
}

// The text of the tooltip on screen, if one is.
std::optional<std::string> shown_tooltip() {
  std::optional<std::string> text;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    if (gtk_window_get_window_type(GTK_WINDOW(w)) != GTK_WINDOW_POPUP || !gtk_widget_get_mapped(w)) continue;
    if (g_strcmp0(G_OBJECT_TYPE_NAME(w), "GtkTooltipWindow") != 0) continue;
    std::string label;
    find_label(w, label);
    text = label;
  }
  g_list_free(all);
  return text;
}

// Moves the pointer to a point of the page (in its CSS pixels, the view's own at scale 1),
// or of the screen when `on_screen`.
void pointer_to(int x, int y, bool on_screen = false) {
  GdkDisplay* display = gdk_display_get_default();
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int ox = 0, oy = 0;
  if (!on_screen)
    if (GtkWidget* w = main_window(); w && gtk_bin_get_child(GTK_BIN(w)))
      gdk_window_get_origin(gtk_widget_get_window(gtk_bin_get_child(GTK_BIN(w))), &ox, &oy);
  gdk_device_warp(pointer, gdk_display_get_default_screen(display), ox + x, oy + y);
}

// The page's confirmation box when one is up.
GtkWidget* shown_message_dialog() {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  g_list_free(all);
  return found;
}

// A list of steps run on the window's thread, each polled every 50 ms until it says it is
// done or its deadline passes (then the failure is recorded and the window closed).
struct Script {
  struct Step {
    std::string what;
    std::function<bool()> done;
    std::chrono::seconds limit;
  };
  std::vector<Step> steps;
  std::size_t at = 0;
  Clock::time_point since;
  std::vector<std::string> failures;
  MainWindow* window = nullptr;
  guint source = 0;

  void start(MainWindow& w) {
    window = &w;
    since = Clock::now();
    source = g_timeout_add(50, +[](gpointer data) -> gboolean { return static_cast<Script*>(data)->tick(); }, this);
  }
  gboolean tick() {
    while (at < steps.size()) {
      auto& step = steps[at];
      if (!step.done()) {
        if (Clock::now() - since < step.limit) return G_SOURCE_CONTINUE;
        failures.push_back(fmt::format("{} (not within {} s)", step.what, step.limit.count()));
        break;
      }
      ++at;
      since = Clock::now();
    }
    source = 0;
    window->close();
    return G_SOURCE_REMOVE;
  }
};

struct PageEvents {
  std::mutex lock;
  bool ready = false;
  std::vector<std::string> answers;
};

TEST(MainWindow, TooltipsGoWithThePointerAndThePagesConfirmationIsTheWindowsDialog) {
  if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  Xvfb* display = shared_display();
  ASSERT_TRUE(display) << "Xvfb did not start";
  ::setenv("DISPLAY", display->display.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  const char* tmp = std::getenv("VEXA_TEST_TMP");
  auto data = std::filesystem::path(tmp ? tmp : std::filesystem::temp_directory_path().c_str()) /
              fmt::format("window-popups-{}", ::getpid());
  ::setenv("XDG_DATA_HOME", (data / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (data / "cache").c_str(), 1);
  ASSERT_TRUE(display_available());

  rt::Runtime runtime(2, 2);
  PageEvents events;
  auto bridge_slot = std::make_shared<std::weak_ptr<Bridge>>();
  BridgeOptions opts{{}, k_assets, [&events](std::string command, std::string body) -> rt::Task<IpcOutcome> {
                       std::lock_guard hold(events.lock);
                       if (command == "ready") events.ready = true;
                       if (command == "answered") events.answers.push_back(body);
                       co_return IpcOutcome{true, "null"};
                     }};
  auto bridge = Bridge::start(runtime.executor(), std::move(opts));
  ASSERT_TRUE(bridge) << bridge.error();
  *bridge_slot = *bridge;

  auto tooltip_is = [](const char* text) {
    return [text] { return shown_tooltip() == std::optional<std::string>(text); };
  };
  auto no_tooltip = [] { return !shown_tooltip(); };
  // The last point at which the web view had the pointer, as its motion events gave it.
  struct Seen {
    int x = -1, y = -1;
    gulong handler = 0;
  } seen;
  auto pointer_seen_at = [&seen](int x, int y) {
    return [&seen, x, y] {
      GtkWidget* view = gtk_bin_get_child(GTK_BIN(main_window()));
      if (!seen.handler)
        seen.handler = g_signal_connect(view, "motion-notify-event",
                                        G_CALLBACK(+[](GtkWidget*, GdkEventMotion* e, gpointer data) -> gboolean {
                                          auto* at = static_cast<Seen*>(data);
                                          at->x = static_cast<int>(e->x);
                                          at->y = static_cast<int>(e->y);
                                          return FALSE;
                                        }),
                                        &seen);
      return seen.x == x && seen.y == y;
    };
  };
  auto move = [](int x, int y, bool on_screen = false) {
    return [x, y, on_screen, moved = false]() mutable {
      if (!moved) pointer_to(x, y, on_screen);
      moved = true;
      return true;
    };
  };
  std::string dialog_title, dialog_text;
  bool dialog_of_window = false;
  auto answer_dialog = [&](gint response) {
    return [&, response] {
      GtkWidget* box = shown_message_dialog();
      if (!box) return false;
      dialog_title = gtk_window_get_title(GTK_WINDOW(box)) ? gtk_window_get_title(GTK_WINDOW(box)) : "";
      dialog_of_window = gtk_window_get_transient_for(GTK_WINDOW(box)) == GTK_WINDOW(main_window());
      GValue text = G_VALUE_INIT;
      g_value_init(&text, G_TYPE_STRING);
      g_object_get_property(G_OBJECT(box), "text", &text);
      dialog_text = g_value_get_string(&text) ? g_value_get_string(&text) : "";
      g_value_unset(&text);
      gtk_dialog_response(GTK_DIALOG(box), response);
      return true;
    };
  };
  auto ask = [&] {
    return [&, asked = false]() mutable {
      if (!asked) (*bridge)->emit("test://confirm", R"({"text":"You have unsaved changes. Close without saving?"})");
      asked = true;
      return true;
    };
  };
  auto answers = [&](std::size_t n) {
    return [&, n] {
      std::lock_guard hold(events.lock);
      return events.answers.size() >= n;
    };
  };
  using namespace std::chrono_literals;
  Script script;
  script.steps = {
      {"the page is up",
       [&] {
         std::lock_guard hold(events.lock);
         return events.ready;
       },
       120s},
      {"pointer on the first control", move(160, 120), 1s},
      {"its tooltip shows", tooltip_is("More actions"), 30s},
      {"pointer on the empty page", move(700, 500), 1s},
      {"the tooltip goes once the pointer left for nothing", no_tooltip, 15s},
      {"pointer on the first control again", move(160, 120), 1s},
      {"its tooltip shows again", tooltip_is("More actions"), 30s},
      {"pointer further along the same control", move(190, 120), 1s},
      {"the window saw it there", pointer_seen_at(190, 120), 10s},
      {"its tooltip shows there too", tooltip_is("More actions"), 10s},
      {"pointer on the control beside it", move(300, 120), 1s},
      {"the first control's tooltip goes", [] { return shown_tooltip() != std::optional<std::string>("More actions"); },
       15s},
      {"pointer back on the first control at once", move(160, 120), 1s},
      {"its tooltip shows where the pointer rests", tooltip_is("More actions"), 10s},
      {"pointer out of the window", move(1500, 950, true), 1s},
      {"the tooltip goes once the pointer left the window", no_tooltip, 15s},
      {"the page asks to confirm", ask(), 1s},
      {"the window's dialog, answered OK", answer_dialog(GTK_RESPONSE_OK), 30s},
      {"the page has the answer", answers(1), 30s},
      {"the page asks again", ask(), 1s},
      {"the window's dialog, answered Cancel", answer_dialog(GTK_RESPONSE_CANCEL), 30s},
      {"the page has the second answer", answers(2), 30s},
  };

  WindowOptions options;
  options.url = (*bridge)->page_url();
  bool started = false;
  options.on_page_loaded = [&](MainWindow& w) {
    if (started) return;
    started = true;
    script.start(w);
  };
  // Never hang the suite: the window goes after a while whatever happens.
  struct Watchdog {
    MainWindow* window = nullptr;
    guint id = 0;
  } watchdog;
  options.on_created = [&](MainWindow& w) {
    watchdog.window = &w;
    watchdog.id = g_timeout_add_seconds(
        300,
        +[](gpointer p) -> gboolean {
          auto* d = static_cast<Watchdog*>(p);
          d->id = 0;
          d->window->close();
          return G_SOURCE_REMOVE;
        },
        &watchdog);
  };

  EXPECT_EQ(run_main_window(options), 0);
  if (watchdog.id) g_source_remove(watchdog.id);
  if (script.source) g_source_remove(script.source);
  (*bridge)->stop();
  std::error_code ec;
  std::filesystem::remove_all(data, ec);

  EXPECT_TRUE(started) << "the page never loaded";
  EXPECT_EQ(script.failures, std::vector<std::string>{}) << "stopped at step " << script.at;
  EXPECT_EQ(script.at, script.steps.size());
  EXPECT_EQ(dialog_title, "VEXA");
  EXPECT_TRUE(dialog_of_window) << "the dialog is not the main window's";
  EXPECT_EQ(dialog_text, "You have unsaved changes. Close without saving?");
  std::lock_guard hold(events.lock);
  EXPECT_EQ(events.answers, (std::vector<std::string>{R"({"answer":true})", R"({"answer":false})"}));
}

}  // namespace
}  // namespace vexa::platform
#endif
