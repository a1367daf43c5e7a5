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
#include "support/window_driver.hpp"
#include "util/runtime.hpp"

namespace vexa::platform {
namespace window_page_dialogs_test {
namespace {

using namespace vexa::testing;

// Two controls side by side with tooltips, empty page around them. Asked by the test (a
// "confirm" command), the page puts up its confirmation box and reports the answer.
const unsigned char k_page[] =
    "<!doctype html><html><head><title>Pop-ups</title><script type=\"module\" src=\"/popups.js\"></script>"
    "<style>body{margin:0;background:#0A0E14}button{position:absolute;top:100px;width:120px;height:40px}</style>"
    "</head><body><button id=\"more\" title=\"More actions\" style=\"left:100px\">more</button>"
    "<button id=\"star\" title=\"Star workspace\" style=\"left:240px\">star</button></body></html>";
// The token comes from the page's own query string. Posts carry it in a header, but a browser's
// WebSocket cannot set headers, so there it goes as a subprotocol. "ready" is posted only once the
// socket is open, so a question emitted after it has a listener. window.confirm blocks until the
// box is answered, so "answered" always follows the click.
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

// The page's confirmation box when one is up.
GtkWidget* shown_message_dialog() {
  GtkWidget* found = nullptr;
  // The list belongs to the caller and is freed below, but its widgets do not, so the returned
  // pointer is only borrowed. A box that exists but is not mapped is passed over, and the result
  // is null when none is up.
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  g_list_free(all);
  return found;
}

// The bridge's handler fills this in on the runtime's executor while the script's steps read it,
// so both sides take the lock.
struct PageEvents {
  std::mutex lock;
  bool ready = false;
  std::vector<std::string> answers;
};

using namespace std::chrono_literals;

TEST(MainWindow, TooltipsGoWithThePointerAndThePagesConfirmationIsTheWindowsDialog) {
  if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  auto data = use_shared_display("window-popups");
  ASSERT_TRUE(data) << "the X server did not start or the window cannot use it";

  rt::Runtime runtime(2, 2);
  // Declared before the bridge, whose handler keeps a reference to it, so it outlives the bridge.
  PageEvents events;
  BridgeOptions opts{{}, k_assets, [&events](std::string command, std::string body) -> rt::Task<IpcOutcome> {
                       // Nothing is awaited while this is held, so the coroutine never suspends
                       // with the lock taken.
                       std::lock_guard hold(events.lock);
                       if (command == "ready") events.ready = true;
                       if (command == "answered") events.answers.push_back(body);
                       co_return IpcOutcome{true, "null"};
                     }};
  auto bridge = Bridge::start(runtime.executor(), std::move(opts));
  ASSERT_TRUE(bridge) << bridge.error();

  // The last point at which the web view had the pointer, as its motion events gave it.
  struct Seen {
    int x = -1, y = -1;
    gulong handler = 0;
  } seen;
  auto pointer_seen_at = [&seen](int x, int y) {
    return [&seen, x, y] {
      GtkWidget* view = gtk_bin_get_child(GTK_BIN(main_window()));
      // The step may be tried many times; the handler id, zero until connected, keeps it to one
      // connection.
      if (!seen.handler)
        seen.handler = g_signal_connect(view, "motion-notify-event",
                                        G_CALLBACK(+[](GtkWidget*, GdkEventMotion* e, gpointer data) -> gboolean {
                                          auto* at = static_cast<Seen*>(data);
                                          at->x = static_cast<int>(e->x);
                                          at->y = static_cast<int>(e->y);
                                          // FALSE lets the event go on to the web view, which
                                          // needs it for its tooltips.
                                          return FALSE;
                                        }),
                                        &seen);
      return seen.x == x && seen.y == y;
    };
  };
  // Each answered box overwrites these, so the checks at the end see the second one, answered
  // Cancel.
  std::string dialog_title, dialog_text;
  bool dialog_of_window = false;
  auto answer_dialog = [&](gint response) {
    return [&, response] {
      GtkWidget* box = shown_message_dialog();
      // No box yet means the step is not done, and it can be tried again until its time runs out.
      if (!box) return false;
      dialog_title = gtk_window_get_title(GTK_WINDOW(box)) ? gtk_window_get_title(GTK_WINDOW(box)) : "";
      dialog_of_window = gtk_window_get_transient_for(GTK_WINDOW(box)) == GTK_WINDOW(main_window());
      GValue text = G_VALUE_INIT;
      g_value_init(&text, G_TYPE_STRING);
      g_object_get_property(G_OBJECT(box), "text", &text);
      dialog_text = g_value_get_string(&text) ? g_value_get_string(&text) : "";
      g_value_unset(&text);
      // Comes last, because the response ends the confirmation and the box may be gone afterwards;
      // title, parent and text are read before it.
      gtk_dialog_response(GTK_DIALOG(box), response);
      return true;
    };
  };
  auto ask = [&] {
    // The flag lives in the returned closure: trying one step again does not ask twice, while the
    // second ask() starts with a fresh flag and asks anew.
    return [&, asked = false]() mutable {
      if (!asked) (*bridge)->emit("test://confirm", R"({"text":"You have unsaved changes. Close without saving?"})");
      asked = true;
      return true;
    };
  };
  // The count is a running total, so the second wait asks for 2, not 1.
  auto answers = [&](std::size_t n) {
    return [&, n] {
      std::lock_guard hold(events.lock);
      return events.answers.size() >= n;
    };
  };
  Script script;
  // Order matters, as each step starts from where the last one left the pointer. The first control
  // covers x 100 to 220 and the second 240 to 360, both y 100 to 140, so 160 and 190 are on the
  // first, 300 is on the second and (700, 500) is on neither.
  script.steps = {
      {"the page is up",
       [&] {
         std::lock_guard hold(events.lock);
         return events.ready;
       },
       120s},
      {"pointer on the first control", move_pointer(160, 120), 1s},
      {"its tooltip shows", tooltip_is("More actions"), 30s},
      {"pointer on the empty page", move_pointer(700, 500), 1s},
      {"the tooltip goes once the pointer left for nothing", no_tooltip, 15s},
      {"pointer on the first control again", move_pointer(160, 120), 1s},
      {"its tooltip shows again", tooltip_is("More actions"), 30s},
      {"pointer further along the same control", move_pointer(190, 120), 1s},
      {"the window saw it there", pointer_seen_at(190, 120), 10s},
      {"its tooltip shows there too", tooltip_is("More actions"), 10s},
      {"pointer on the control beside it", move_pointer(300, 120), 1s},
      {"the first control's tooltip goes", [] { return shown_tooltip() != std::optional<std::string>("More actions"); },
       15s},
      {"pointer back on the first control at once", move_pointer(160, 120), 1s},
      {"its tooltip shows where the pointer rests", tooltip_is("More actions"), 10s},
      {"pointer out of the window", move_pointer(1500, 950, true), 1s},
      {"the tooltip goes once the pointer left the window", no_tooltip, 15s},
      {"the page asks to confirm", ask(), 1s},
      {"the window's dialog, answered OK", answer_dialog(GTK_RESPONSE_OK), 30s},
      {"the page has the answer", answers(1), 30s},
      {"the page asks again", ask(), 1s},
      {"the window's dialog, answered Cancel", answer_dialog(GTK_RESPONSE_CANCEL), 30s},
      {"the page has the second answer", answers(2), 30s},
  };

  bool started = run_script_in_window(**bridge, script);
  (*bridge)->stop();
  std::error_code ec;
  // The error_code form does not throw, so a leftover directory cannot hide the results below.
  std::filesystem::remove_all(*data, ec);

  EXPECT_TRUE(started) << "the page never loaded";
  // Comparing with an empty list prints the failures themselves when there are some.
  EXPECT_EQ(script.failures, std::vector<std::string>{}) << "stopped at step " << script.at;
  EXPECT_EQ(script.at, script.steps.size());
  EXPECT_EQ(dialog_title, "VEXA");
  EXPECT_TRUE(dialog_of_window) << "the dialog is not the main window's";
  EXPECT_EQ(dialog_text, "You have unsaved changes. Close without saving?");
  std::lock_guard hold(events.lock);
  // The bodies are kept as the raw text JSON.stringify made, hence no spaces, and in the order
  // given: OK, then Cancel.
  EXPECT_EQ(events.answers, (std::vector<std::string>{R"({"answer":true})", R"({"answer":false})"}));
}

}  // namespace
}  // namespace window_page_dialogs_test
}  // namespace vexa::platform
#endif
