// What the page may call of the framework commands, and the files it loads, through a real
// `vexa --headless`.
#include <gtest/gtest.h>

#include "commands/plugins.hpp"
#include "support/temp_dir.hpp"
#include "support/vexa_process.hpp"

namespace vexa {
namespace page_capabilities_test {
namespace {

using testing::TempDir;
using testing::VexaProcess;

std::string error_of(const testing::BridgeReply& r) {
  auto j = r.json();
  return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : r.body;
}

TEST(PageCapabilities, CommandsOutsideTheGrantAreRefusedByNameAndGrantedOnesAnswer) {
  TempDir dir;
  auto vexa = VexaProcess::start(dir / "home");
  ASSERT_TRUE(vexa) << vexa.error();
  auto& v = **vexa;

  for (const char* name : {"plugin:window|set_title", "plugin:window|close", "plugin:window|start_dragging",
                           "plugin:os|locale", "plugin:os|hostname", "plugin:opener|open_path",
                           "plugin:clipboard-manager|write_text", "plugin:nothing|at_all"}) {
    auto r = v.call(name, R"({"title":"x","path":"/etc/passwd"})");
    EXPECT_EQ(r.status, 400) << name;
    EXPECT_EQ(error_of(r), "Command " + std::string(name) + " not allowed by ACL");
  }

  struct Case {
    const char* name;
    const char* args;
    int status;
    std::string answer;  // the result JSON, or the error text
  };
  const Case cases[] = {
      {"plugin:app|name", "{}", 200, R"("vexa")"},
      {"plugin:app|version", "{}", 200, R"("26.8.14")"},
      {"plugin:app|identifier", "{}", 200, R"("app.vexa.VEXA")"},
      // Granted, and answered for what it is: there is no window without a display.
      {"plugin:window|title", "{}", 400, "The application window is not open (VEXA runs headless)."},
      {"plugin:window|is_maximized", "{}", 400, "The application window is not open (VEXA runs headless)."},
      {"plugin:clipboard-manager|read_image", "{}", 400,
       "Reading images from the clipboard needs the application window (VEXA runs headless)."},
      {"plugin:image|rgba", R"({"rid":7})", 400, "Image resource 7 not found"},
      {"plugin:image|size", R"({"rid":7})", 400, "Image resource 7 not found"},
      {"plugin:resources|close", R"({"rid":7})", 400, "Image resource 7 not found"},
      // Passes the grant and reaches the opener, which checks the path.
      {"plugin:opener|reveal_item_in_dir", R"({"paths":["/no/such/vexa/file"]})", 400,
       "Path does not exist: /no/such/vexa/file"},
      {"plugin:opener|reveal_item_in_dir", R"({"paths":["relative.txt"]})", 400, "Path must be absolute: relative.txt"},
      // The opener's own scope: web, mail and phone links only.
      {"plugin:opener|open_url", R"({"url":"file:///etc/passwd"})", 400, "Not allowed to open url file:///etc/passwd"},
      // Granted but not offered here.
      {"plugin:tray|new", "{}", 400, "Command plugin:tray|new not found"},
  };
  for (const auto& c : cases) {
    auto r = v.call(c.name, c.args);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(c.status == 200 ? r.body : error_of(r), c.answer) << c.name;
  }
  // The application's own commands are not governed by the grant.
  EXPECT_EQ(v.call("workspace_list").status, 200);
}

TEST(PageCapabilities, EveryServedFrameworkCommandIsGranted) {
  for (const auto& spec : commands::plugin_command_table())
    EXPECT_TRUE(commands::plugin_command_granted(spec.name)) << spec.name;
  for (const char* refused : {"plugin:window|set_title", "plugin:opener|open_path", "plugin:os|platform"})
    EXPECT_FALSE(commands::plugin_command_granted(refused)) << refused;
}

TEST(PageCapabilities, ProviderLogosAndBrandIconsAreServedAsImages) {
  TempDir dir;
  auto vexa = VexaProcess::start(dir / "home");
  ASSERT_TRUE(vexa) << vexa.error();
  auto& v = **vexa;
  auto page = v.get("/");
  ASSERT_EQ(page.status, 200);
  if (page.body.find("The interface bundle was not built") != std::string::npos)
    GTEST_SKIP() << "built with the placeholder page";

  const char* ids[] = {
      "anthropic", "claude-code", "codex",  "custom-anthropic", "custom-openai", "deepseek",   "litellm", "lmstudio",
      "minimax",   "ollama",      "openai", "opencode",         "openrouter",    "perplexity", "vllm",    "zai"};
  std::vector<std::string> paths;
  for (const char* id : ids) paths.push_back(std::string("/provider-catalog/") + id + ".svg");
  for (const char* id : {"anthropic", "codex", "lmstudio", "ollama", "opencode"})
    paths.push_back(std::string("/provider-catalog/") + id + "-dark.svg");
  for (const char* icon : {"claude", "gemini", "openai", "opencode", "codex"})
    paths.push_back(std::string("/icons/") + icon + ".svg");
  for (const auto& path : paths) {
    auto r = v.get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_TRUE(r.body.starts_with("<svg")) << path << " answered " << r.body.substr(0, 60);
  }
  // A logo that does not exist is the page, which an image cannot show: the letter tile.
  auto missing = v.get("/provider-catalog/vllm-dark.svg");
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.body, page.body);
}

}  // namespace
}  // namespace page_capabilities_test
}  // namespace vexa
