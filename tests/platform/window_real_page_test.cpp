// The application's own page in the real window under Xvfb, over an application of the
// test's own: the rail's "More actions" tooltip goes when the button opens its menu and
// stays away while the pointer rests on the button, the menu is worked from the keyboard;
// Settings opened from the first start's "Configure a provider first" chip, which a
// connection set up meanwhile replaces, and closed with Escape give the focus to what took
// the chip's place.
#ifdef VEXA_WITH_WINDOW
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "startup/dispatcher.hpp"
#include "platform/bridge/bridge.hpp"
#include "support/test_app.hpp"
#include "support/window_driver.hpp"
#include "util/embedded.hpp"

namespace vexa::platform {
namespace window_real_page_test {
namespace {

using namespace vexa::testing;
using namespace std::chrono_literals;
using nlohmann::json;

struct Point {
  int x = 0, y = 0;
};

// The centre of the element `selector` finds, once it is shown and takes the pointer there.
std::function<bool()> centre_of(const std::string& selector, std::shared_ptr<Point> at) {
  return page_says(
      fmt::format("(() => {{ const el = document.querySelector({}); if (!el) return null;"
                  " const r = el.getBoundingClientRect(); const x = r.left + r.width / 2, y = r.top + r.height / 2;"
                  " const top = document.elementFromPoint(x, y);"
                  " return r.width && (top === el || el.contains(top)) ? [x, y] : null; }})()",
                  json(selector).dump()),
      [at](const json& v) {
        if (!v.is_array()) return false;
        *at = {static_cast<int>(v[0].get<double>()), static_cast<int>(v[1].get<double>())};
        return true;
      });
}

std::function<bool()> page_holds(const std::string& expression) {
  return page_says(expression, [](const json& v) { return v == true; });
}

// The application's page in the window, its commands answered by `app`; runs `steps`.
void run_on_the_page(TestApp& app, std::vector<Script::Step> steps) {
  auto data = use_shared_display("window-real-page");
  ASSERT_TRUE(data) << "the X server did not start or the window cannot use it";
  BridgeOptions opts;
  opts.assets = vexa_ui_assets();
  opts.handler = [state = app.shared()](std::string command, std::string body) -> rt::Task<IpcOutcome> {
    CommandOutcome out = co_await dispatch(*state, std::move(command), std::move(body));
    co_return IpcOutcome{out.ok, std::move(out.json)};
  };
  auto bridge = Bridge::start(app.runtime().executor(), std::move(opts));
  ASSERT_TRUE(bridge) << bridge.error();
  Script script;
  script.steps = std::move(steps);
  bool started = run_script_in_window(**bridge, script);
  (*bridge)->stop();
  std::error_code ec;
  std::filesystem::remove_all(*data, ec);
  EXPECT_TRUE(started) << "the page never loaded";
  EXPECT_EQ(script.failures, std::vector<std::string>{}) << "stopped at step " << script.at;
  EXPECT_EQ(script.at, script.steps.size());
}

const std::string k_more = ".rail-row [aria-haspopup='menu']";
const std::string k_focus_text = "document.activeElement && document.activeElement.textContent.trim()";

TEST(MainWindow, TheRailsMoreActionsTooltipGoesWhenItsMenuOpensAndTheMenuTakesTheKeys) {
  if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  TestApp app;
  ASSERT_TRUE(app.call("workspace_create", R"({"title":"Alpha"})").ok);
  auto row = std::make_shared<Point>();
  auto button = std::make_shared<Point>();
  run_on_the_page(
      app,
      {
          {"the workspace's row is in the rail", centre_of(".rail-row .rail-title", row), 120s},
          {"pointer on the row", act([row] { pointer_to(row->x, row->y); }), 1s},
          {"its More actions button shows", centre_of(k_more, button), 30s},
          {"pointer on the button", act([button] { pointer_to(button->x, button->y); }), 1s},
          {"its tooltip shows", tooltip_is("More actions"), 30s},
          {"a click on it, where the pointer stays", act([button] { click_at(button->x, button->y); }), 1s},
          {"its menu opens with the focus on the first item",
           page_holds(fmt::format("!!document.querySelector('[role=menu]') && {} === 'Star workspace'", k_focus_text)),
           30s},
          {"the tooltip goes", no_tooltip, 15s},
          {"and stays away while the pointer rests on the button", no_tooltip_for(3s), 30s},
          {"the down arrow goes to the next item", act([] { press_key(GDK_KEY_Down); }), 1s},
          {"which has the focus", page_holds(fmt::format("{} === 'Settings'", k_focus_text)), 30s},
          {"End goes to the last", act([] { press_key(GDK_KEY_End); }), 1s},
          {"which has the focus", page_holds(fmt::format("{} === 'Delete'", k_focus_text)), 30s},
          {"Escape closes the menu", act([] { press_key(GDK_KEY_Escape); }), 1s},
          {"the button has the focus again",
           page_holds("!document.querySelector('[role=menu]') && document.activeElement.getAttribute('aria-label') === "
                      "'More actions'"),
           30s},
          {"pointer further along the button", act([button] { pointer_to(button->x + 3, button->y + 1); }), 1s},
          {"its tooltip shows again", tooltip_is("More actions"), 30s},
      });
}

TEST(MainWindow, SettingsOpenedFromTheProviderChipGiveTheFocusBackToWhatTookItsPlace) {
  if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  TestApp app;
  ASSERT_TRUE(app.call("workspace_create", "{}").ok);
  auto chip = std::make_shared<Point>();
  const std::string settings_open = "!!document.querySelector('[role=dialog][aria-label=Settings]')";
  // What saving a connection in the pane does: the connection is stored and the pages
  // hear of it, and the bar below shows it in place of the chip.
  auto add_connection = [&app] {
    json request = {{"name", "Local"},
                    {"protocolId", "openai"},
                    {"providerId", "custom-openai"},
                    {"apiKey", "sk-local-0123456789"},
                    {"authMode", "developer_api_key"},
                    {"baseUrl", "http://127.0.0.1:9/v1"},
                    {"modelId", "local-model"},
                    {"accountLabel", nullptr}};
    EXPECT_TRUE(app.call("provider_connection_create", json{{"request", request}}.dump()).ok);
  };
  run_on_the_page(
      app,
      {
          {"the first start offers to configure a provider", centre_of(".context-bar .provider-missing", chip), 120s},
          {"a click on the chip", act([chip] { click_at(chip->x, chip->y); }), 1s},
          {"Settings open", page_holds(settings_open), 30s},
          {"a connection is added", act(add_connection), 10s},
          {"and the page hears of it",
           page_holds("(window.dispatchEvent(new Event('assistant-provider-connections-changed')), true)"), 30s},
          {"the bar shows it where the chip was",
           page_holds("!!document.querySelector('.context-bar select[aria-label=\"Provider connection\"]') && "
                      "!document.querySelector('.provider-missing')"),
           30s},
          {"Escape", act([] { press_key(GDK_KEY_Escape); }), 1s},
          {"Settings close (a second Escape for a form opened over them)",
           [settings_open, pressed = false, closed = page_holds("!" + settings_open)]() mutable {
             if (closed()) return true;
             if (!pressed) press_key(GDK_KEY_Escape);
             pressed = true;
             return false;
           },
           30s},
          {"the connection's list has the focus, not the page's body",
           page_holds("document.activeElement.getAttribute('aria-label') === 'Provider connection'"), 30s},
      });
}

// The first start's chip opens Settings and the provider picker over itself: clicked at
// once, the pointer left still, its tooltip does not come over them.
TEST(MainWindow, AControlThatOpensADialogLeavesNoTooltipOverIt) {
  if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  TestApp app;
  ASSERT_TRUE(app.call("workspace_create", "{}").ok);
  auto chip = std::make_shared<Point>();
  run_on_the_page(
      app,
      {
          {"the first start offers to configure a provider", centre_of(".context-bar .provider-missing", chip), 120s},
          {"a click on it, where the pointer stays", act([chip] { click_through_the_server(chip->x, chip->y); }), 1s},
          {"the provider picker opens over Settings",
           page_holds("!!document.querySelector('[role=dialog][aria-label=\"Choose a provider\"]')"), 30s},
          {"no tooltip comes over them", no_tooltip_for(3s), 30s},
      });
}

}  // namespace
}  // namespace window_real_page_test
}  // namespace vexa::platform
#endif
