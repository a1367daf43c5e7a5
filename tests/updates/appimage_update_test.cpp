// The real program, built against a release endpoint and key of this test and started as
// an AppImage-like file, finds, downloads, verifies and installs a newer version, then
// restarts into it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "support/event_socket.hpp"
#include "support/model_server.hpp"
#include "support/release_signing.hpp"
#include "support/temp_dir.hpp"
#include "support/vexa_process.hpp"
#include "updates/support.hpp"
#include "util/base64.hpp"
#include "util/fs.hpp"

namespace vexa::updates {
namespace appimage_update_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(AppImageUpdate, InstalledVersionReplacesTheFileAndTheProgramRestartsIntoIt) {
  auto server = testing::ModelServer::start();
  ASSERT_TRUE(server) << server.error();
  testing::TempDir dir;
  auto apps = dir / "Apps";
  std::filesystem::create_directories(apps);
  auto appimage = apps / "VEXA.AppImage";
  std::filesystem::copy_file(testing::vexa_binary().parent_path() / "vexa_with_release", appimage);
  std::filesystem::permissions(appimage, std::filesystem::perms(0755));

  // The "newer version" notes how it was started, next to itself.
  const std::string next = "#!/bin/sh\necho \"$*\" > \"$(dirname \"$0\")/restarted\"\n";
  auto key = testing::make_signing_key();
  json manifest = {
      {"route", "/latest.json"},
      {"body",
       {{"version", "26.9.0"},
        {"platforms",
         {{fmt::format("linux-{}-appimage", kArch),
           {{"signature", testing::sign_package(key, next)}, {"url", server->url("/VEXA-26.9.0.AppImage")}}}}}}}};
  ASSERT_TRUE(server->script({manifest, manifest, manifest, {{"route", "/VEXA-26.9.0.AppImage"}, {"body", next}}}));

  auto vexa =
      testing::VexaProcess::start(dir / "home", {{"APPIMAGE", appimage.string()}},
                                  {appimage.string(), "--headless", "--release-endpoint", server->url("/latest.json"),
                                   "--release-pubkey", testing::public_key_text(key)});
  ASSERT_TRUE(vexa) << vexa.error();
  auto& v = **vexa;

  // The start-up check (after 4 s) finds the release and downloads it in the background.
  json status;
  for (auto end = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < end;) {
    status = v.call("get_app_update_status").json();
    if (status["lastCheck"].is_object() && status["lastCheck"]["update"].is_object() &&
        status["lastCheck"]["update"]["downloaded"] == true)
      break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(status["support"]["bundleType"], "appimage") << status.dump();
  ASSERT_EQ(status["lastCheck"]["update"]["version"], "26.9.0") << status.dump() << v.log();
  ASSERT_EQ(status["lastCheck"]["update"]["downloaded"], true) << status.dump() << v.log();

  // Installing gives no answer of its own: the call returns when the old program stops.
  testing::EventSocket page(v);
  auto reply = v.call("install_app_update", R"({"onEvent":{"__channel":"install"}})");
  EXPECT_NE(reply.status, 400) << reply.body;
  // The page hears the last step before the old program's socket closes.
  EXPECT_TRUE(page.wait_closed());
  auto messages = page.channel("install");
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), json({{"type", "installing"}})) << json(messages).dump();

  bool restarted = false;
  for (auto end = std::chrono::steady_clock::now() + 90s; !restarted && std::chrono::steady_clock::now() < end;) {
    restarted = std::filesystem::exists(apps / "restarted");
    if (!restarted) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(restarted) << v.log();
  EXPECT_EQ(read_file(appimage).value_or(""), next);
  EXPECT_EQ(read_file(apps / "restarted").value_or(""),
            fmt::format("--headless --release-endpoint {} --release-pubkey {}\n", server->url("/latest.json"),
                        testing::public_key_text(key)))
      << "the same arguments";
  auto stop = v.stop();
  EXPECT_TRUE(stop.success()) << platform::exit_status_text(stop);
  EXPECT_NE(v.log().find("Restarting into " + appimage.string()), std::string::npos) << v.log();
  std::size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(apps)) files += e.is_regular_file();
  EXPECT_EQ(files, 2u) << "the program and the marker: no staging file is left";
}

}  // namespace
}  // namespace appimage_update_test
}  // namespace vexa::updates
