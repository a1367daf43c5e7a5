#pragma once
// Driving the program's window under Xvfb as a user would: one X server for the process,
// the pointer and keys handed to the toolkit, what the toolkit shows (tooltips), what the
// page holds (read by script, as a browser test would), and a list of steps polled on the
// window's thread.
#ifdef VEXA_WITH_WINDOW
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/bridge/bridge.hpp"
#include "platform/window.hpp"
#include "support/xvfb.hpp"

namespace vexa::testing {

using WindowClock = std::chrono::steady_clock;

// One X server for the process: the toolkit keeps the display it first opened, so the
// window tests of one process share it.
inline Xvfb* shared_display() {
  static Xvfb x;
  static bool started = x.start();
  return started ? &x : nullptr;
}

// Points the toolkit at `display` and the web view's storage and caches at a folder of
// their own (kept out of the user's), named after `name` and this process; gives the folder.
inline std::filesystem::path use_display(const Xvfb& display, std::string_view name) {
  ::setenv("DISPLAY", display.display.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  const char* tmp = std::getenv("VEXA_TEST_TMP");
  auto data = std::filesystem::path(tmp ? tmp : std::filesystem::temp_directory_path().c_str()) /
              fmt::format("{}-{}", name, ::getpid());
  ::setenv("XDG_DATA_HOME", (data / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (data / "cache").c_str(), 1);
  return data;
}

// The shared display in use with a folder of `name`, or nothing when it cannot be used.
inline std::optional<std::filesystem::path> use_shared_display(std::string_view name) {
  Xvfb* display = shared_display();
  if (!display) return std::nullopt;
  auto data = use_display(*display, name);
  if (!platform::display_available()) return std::nullopt;
  return data;
}

// The window of the program, found as any toolkit user would.
inline GtkWidget* main_window() {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (gtk_window_get_window_type(GTK_WINDOW(l->data)) == GTK_WINDOW_TOPLEVEL && !GTK_IS_DIALOG(l->data) &&
        g_strcmp0(gtk_window_get_role(GTK_WINDOW(l->data)), "main") == 0)
      found = GTK_WIDGET(l->data);
  g_list_free(all);
  return found;
}

inline GtkWidget* web_view() { return gtk_bin_get_child(GTK_BIN(main_window())); }

inline void find_label(GtkWidget* w, std::string& out) {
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
inline std::optional<std::string> shown_tooltip() {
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
inline void pointer_to(int x, int y, bool on_screen = false) {
  GdkDisplay* display = gdk_display_get_default();
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int ox = 0, oy = 0;
  if (!on_screen)
    if (GtkWidget* w = main_window(); w && gtk_bin_get_child(GTK_BIN(w)))
      gdk_window_get_origin(gtk_widget_get_window(gtk_bin_get_child(GTK_BIN(w))), &ox, &oy);
  gdk_device_warp(pointer, gdk_display_get_default_screen(display), ox + x, oy + y);
}

// A button of the pointer pressed or released at a point of the page, handed to the toolkit
// as the X server's own would be (tooltips included).
inline void put_button(GdkEventType type, int x, int y) {
  GdkWindow* view = gtk_widget_get_window(web_view());
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  int ox = 0, oy = 0;
  gdk_window_get_origin(view, &ox, &oy);
  GdkEvent* e = gdk_event_new(type);
  e->button.window = GDK_WINDOW(g_object_ref(view));
  e->button.time = GDK_CURRENT_TIME;
  e->button.x = x;
  e->button.y = y;
  e->button.x_root = ox + x;
  e->button.y_root = oy + y;
  e->button.button = 1;
  e->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
  gdk_event_set_device(e, gdk_seat_get_pointer(seat));
  gtk_main_do_event(e);
  gdk_event_free(e);
}

// A click at a point of the page, where the pointer then rests.
inline void click_at(int x, int y) {
  pointer_to(x, y);
  put_button(GDK_BUTTON_PRESS, x, y);
  put_button(GDK_BUTTON_RELEASE, x, y);
}

// A click at a point of the page as the X server delivers a user's: the pointer's move
// there, then the button, in that order and with no rest between (`click_at` hands the
// toolkit its press itself, ahead of the move still on its way back from the server).
void click_through_the_server(int x, int y);

// A key pressed and released in the window.
inline void press_key(guint keyval) {
  GdkWindow* window = gtk_widget_get_window(main_window());
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval, &keys, &n);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* e = gdk_event_new(type);
    e->key.window = GDK_WINDOW(g_object_ref(window));
    e->key.time = GDK_CURRENT_TIME;
    e->key.keyval = keyval;
    e->key.hardware_keycode = n > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
    gdk_event_set_device(e, gdk_seat_get_keyboard(seat));
    gtk_main_do_event(e);
    gdk_event_free(e);
  }
  g_free(keys);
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
  WindowClock::time_point since;
  std::vector<std::string> failures;
  platform::MainWindow* window = nullptr;
  guint source = 0;

  void start(platform::MainWindow& w) {
    window = &w;
    since = WindowClock::now();
    source = g_timeout_add(50, +[](gpointer data) -> gboolean { return static_cast<Script*>(data)->tick(); }, this);
  }
  gboolean tick() {
    while (at < steps.size()) {
      auto& step = steps[at];
      if (!step.done()) {
        if (WindowClock::now() - since < step.limit) return G_SOURCE_CONTINUE;
        failures.push_back(fmt::format("{} (not within {} s)", step.what, step.limit.count()));
        break;
      }
      ++at;
      since = WindowClock::now();
    }
    source = 0;
    window->close();
    return G_SOURCE_REMOVE;
  }
};

// Opens the window on the bridge's page and runs the script once the page has loaded; the
// window goes when the script ends, or after five minutes whatever happens. Whether the
// page loaded.
inline bool run_script_in_window(const platform::Bridge& bridge, Script& script) {
  platform::WindowOptions options;
  options.url = bridge.page_url();
  bool started = false;
  options.on_page_loaded = [&](platform::MainWindow& w) {
    if (started) return;
    started = true;
    script.start(w);
  };
  struct Watchdog {
    platform::MainWindow* window = nullptr;
    guint id = 0;
  } watchdog;
  options.on_created = [&](platform::MainWindow& w) {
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
  int status = platform::run_main_window(options);
  if (watchdog.id) g_source_remove(watchdog.id);
  if (script.source) g_source_remove(script.source);
  script.source = 0;
  return started && status == 0;
}

// Steps that do one thing once and are done.
inline std::function<bool()> act(std::function<void()> what) {
  return [what = std::move(what), done = false]() mutable {
    if (!done) what();
    done = true;
    return true;
  };
}
inline std::function<bool()> move_pointer(int x, int y, bool on_screen = false) {
  return act([x, y, on_screen] { pointer_to(x, y, on_screen); });
}

inline std::function<bool()> tooltip_is(std::string text) {
  return [text = std::move(text)] { return shown_tooltip() == text; };
}
inline bool no_tooltip() { return !shown_tooltip(); }

// Done once no tooltip has shown for `quiet` on end: a tooltip that comes back restarts the
// wait, so one that keeps coming back fails the step at its deadline. A slow machine can
// only make a tooltip late, never fail the step without one.
inline std::function<bool()> no_tooltip_for(std::chrono::milliseconds quiet) {
  return [quiet, since = std::optional<WindowClock::time_point>()]() mutable {
    if (shown_tooltip()) since.reset();
    else if (!since) since = WindowClock::now();
    return since && WindowClock::now() - *since >= quiet;
  };
}

// Done once the page's value of `expression` (as JSON) satisfies `accept`; the page is asked
// again at each poll after the last answer came. `accept` may keep what it was given.
inline std::function<bool()> page_says(std::string expression, std::function<bool(const nlohmann::json&)> accept) {
  struct Asked {
    bool pending = false;
    std::optional<std::string> answer;
  };
  auto asked = std::make_shared<Asked>();
  return [expression = std::move(expression), accept = std::move(accept), asked]() {
    if (asked->answer) {
      auto value = nlohmann::json::parse(*asked->answer, nullptr, false);
      asked->answer.reset();
      if (!value.is_discarded() && accept(value)) return true;
    }
    if (asked->pending) return false;
    asked->pending = true;
    auto script =
        fmt::format("JSON.stringify((() => {{ try {{ return {}; }} catch (e) {{ return null; }} }})())", expression);
    webkit_web_view_evaluate_javascript(
        WEBKIT_WEB_VIEW(web_view()), script.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
          auto* held = static_cast<std::shared_ptr<Asked>*>(data);
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
          (*held)->answer = "null";
          if (value && jsc_value_is_string(value)) {
            gchar* text = jsc_value_to_string(value);
            (*held)->answer = text;
            g_free(text);
          }
          if (value) g_object_unref(value);
          (*held)->pending = false;
          delete held;
        },
        new std::shared_ptr<Asked>(asked));
    return false;
  };
}

}  // namespace vexa::testing
#endif
