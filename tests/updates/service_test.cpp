// The update commands against a release server on 127.0.0.1, with packages signed by a
// key made here and an AppImage-like file in a temporary folder standing for this program.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "support/model_server.hpp"
#include "support/release_signing.hpp"
#include "support/test_app.hpp"
#include "updates/service.hpp"
#include "updates/support.hpp"
#include "updates/updater.hpp"
#include "util/base64.hpp"
#include "util/fs.hpp"
#include "util/uuid.hpp"

namespace vexa::updates {
namespace service_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ModelServer;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestApp;

const std::string kOld = "#!/bin/sh\necho old\n";
// Its 300,023 bytes make package() send five chunks, four of 65,536 bytes and one of 37,879, so a
// download has several steps to report or to be interrupted in.
const std::string kNew = "#!/bin/sh\necho 26.9.0\n" + std::string(300'000, '#') + "\n";
// The manifest key under which the updater looks for a package for this architecture.
const std::string kTarget = fmt::format("linux-{}-appimage", kArch);

// Polls every 20 ms until the probe holds or the limit passes. The last call after the loop counts
// a condition that came true during the final sleep.
template <class F>
bool eventually(F probe, std::chrono::seconds limit = 60s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (probe()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return probe();
}

// Runs the application's update service against a local release server, with an executable script
// standing for the installed AppImage. SetUp points the service at that server and at the public
// half of key_, and replaces the restart with a recorder, so an installation can run to its end
// without ending the test process. Tests queue server replies with script(), call the commands
// through app_, then look at the events sent, the requests made and the file on disk.
class AppUpdates : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ModelServer::start();
    ASSERT_TRUE(s) << s.error();
    server_.emplace(std::move(*s));
    std::ofstream(appimage_) << kOld;
    std::filesystem::permissions(appimage_, std::filesystem::perms(0755));
    // The running version is 26.8.14, so a manifest with 26.9.0 offers an update and one with
    // 26.8.14 does not.
    service().config = {server().url("/releases/latest.json"), testing::public_key_text(key_), "26.8.14", std::nullopt};
    // The service calls this in place of a real restart. The lock is needed because the test
    // thread reads the list through restarts() while an installation is still running.
    service().restart = [this](const std::filesystem::path& p) {
      std::lock_guard l(mutex_);
      restarts_.push_back(p);
    };
  }

  const ModelServer& server() { return *server_; }
  UpdateService& service() { return *app_.state().updates; }

  // Without platforms, the manifest gets one entry for this build's target, with the given
  // signature and the URL that package() serves. When platforms are passed, the signature argument
  // is not used.
  json manifest(const std::string& version, const std::string& signature, json platforms = nullptr) {
    if (platforms.is_null())
      platforms = {{kTarget, {{"signature", signature}, {"url", server().url("/dl/VEXA.AppImage")}}}};
    return {{"route", "/releases/latest.json"},
            {"body",
             {{"version", version},
              {"notes", "Faster runs."},
              {"pub_date", "2026-09-01T10:00:00Z"},
              {"platforms", platforms}}}};
  }
  // Serves the bytes as base64 chunks, since a JSON string cannot carry arbitrary bytes, with a
  // short delay between them. Members of extra are added to the entry and replace those of the
  // same name.
  json package(const std::string& bytes, json extra = json::object()) {
    json chunks = json::array();
    for (std::size_t i = 0; i < bytes.size(); i += 65536)
      chunks.push_back({{"base64", base64_encode(bytes.substr(i, 65536))}});
    json e = {{"route", "/dl/VEXA.AppImage"}, {"chunks", chunks}, {"chunk_delay_ms", 2}};
    e.update(extra);
    return e;
  }
  // The assertion returns from this helper only: a script the server refuses marks the test as
  // failed but does not stop the caller.
  void script(const json& entries) { ASSERT_TRUE(server().script(entries)); }
  // The count is also 0 when the server's request list cannot be read.
  std::size_t requests_to(const std::string& path) {
    auto r = server().requests();
    std::size_t n = 0;
    if (r)
      for (const auto& q : *r) n += q["path"] == path;
    return n;
  }

  // Gives just the type of each message sent to one channel, in the order sent. Every test picks
  // its own channel ids, which keeps the messages of separate installations apart.
  std::vector<std::string> channel(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& i : app_.events().items())
      if (i.kind == "channel" && i.name == id) out.push_back(json::parse(i.json)["type"].get<std::string>());
    return out;
  }
  std::vector<json> available_events() {
    std::vector<json> out;
    for (const auto& i : app_.events().items())
      if (i.kind == "event" && i.name == "app-updates://available") out.push_back(json::parse(i.json)["update"]);
    return out;
  }
  std::vector<std::filesystem::path> restarts() {
    std::lock_guard l(mutex_);
    return restarts_;
  }
  std::string installed() { return read_file(appimage_).value_or("<unreadable>"); }

  // An installation that succeeds never answers; it is left running.
  std::shared_future<CommandOutcome> start_install(const std::string& channel_id) {
    // The completion handler shares ownership of the promise, so the future stays pending as long
    // as the command runs, even after this function has returned. An exception from the command is
    // not passed on.
    auto done = std::make_shared<std::promise<CommandOutcome>>();
    std::shared_future<CommandOutcome> f = done->get_future().share();
    rt::asio::co_spawn(
        app_.runtime().executor(),
        dispatch(app_.state(), "install_app_update", R"({"onEvent":{"__channel":")" + channel_id + R"("}})"),
        [done](std::exception_ptr, CommandOutcome o) { done->set_value(std::move(o)); });
    return f;
  }
  // Waits for the answer, so it suits only installations that are expected to fail; one that
  // succeeds would never return from here.
  CommandOutcome install(const std::string& channel_id) {
    return app_.call("install_app_update", R"({"onEvent":{"__channel":")" + channel_id + R"("}})");
  }
  // A failed check is still a successful command: the failure is reported in lastCheck.error, so
  // out.ok is expected in every case.
  json check() {
    auto out = app_.call("check_for_app_update");
    EXPECT_TRUE(out.ok) << out.json;
    return json::parse(out.json);
  }

  void expect_progress(bool announce_size);

  // The order of these members matters. The path needs dir_, and both environment variables must
  // be set before app_ is built. Destruction runs the other way, so app_ is gone before the server
  // stops and the folder is removed.
  TempDir dir_;
  // The file does not exist yet at this point, hence the weak form. Links in the temporary path
  // are resolved so that later comparisons with the paths the service reports are exact.
  std::filesystem::path appimage_ = std::filesystem::weakly_canonical(dir_ / "VEXA.AppImage");
  ScopedEnv image_{"APPIMAGE", appimage_.string()};
  // An AppImage runtime sets APPDIR to the mounted image the program runs from; here it is the
  // folder of the test binary itself.
  ScopedEnv appdir_{"APPDIR", std::filesystem::canonical("/proc/self/exe").parent_path().string()};
  testing::SigningKey key_ = testing::make_signing_key();
  std::optional<ModelServer> server_;
  TestApp app_;
  std::mutex mutex_;
  std::vector<std::filesystem::path> restarts_;
};

TEST_F(AppUpdates, NewerReleaseIsAnnouncedDownloadedVerifiedAndInstalled) {
  auto sig = testing::sign_package(key_, kNew);
  // The manifest is queued more than once because the release is looked up again after the first
  // check.
  script({manifest("26.9.0", sig), manifest("26.9.0", sig), package(kNew), manifest("26.9.0", sig)});

  auto status = json::parse(app_.call("get_app_update_status").json);
  EXPECT_EQ(status["support"],
            json::parse(R"({"supported":true,"canCheck":true,"platform":"linux","arch":")" + std::string(kArch) +
                        R"(","channel":"native","bundleType":"appimage","reason":null})"));
  EXPECT_TRUE(status["lastCheck"].is_null());

  auto checked = check();
  EXPECT_EQ(checked["lastCheck"]["update"],
            json::parse(R"({"currentVersion":"26.8.14","version":"26.9.0","date":"2026-09-01 10:00:00.0 +00:00:00",)"
                        R"("body":"Faster runs.","installable":true,"downloaded":false})"));
  EXPECT_TRUE(checked["lastCheck"]["error"].is_null()) << checked.dump();
  // The command answered; the background download it started tells the page when it is done.
  ASSERT_TRUE(eventually([&] { return available_events().size() == 2; }));
  // The first event announces the release, the second repeats it once the package has been
  // downloaded.
  auto events = available_events();
  EXPECT_FALSE(events[0]["downloaded"]);
  EXPECT_TRUE(events[1]["downloaded"]);
  EXPECT_EQ(installed(), kOld) << "a download alone replaces nothing";

  // A later check finds the same release already downloaded and downloads nothing.
  EXPECT_TRUE(check()["lastCheck"]["update"]["downloaded"]);
  EXPECT_EQ(requests_to("/dl/VEXA.AppImage"), 1u);
  // Taken after the second check, so that the comparison after the installation shows requests
  // made by the installation alone.
  auto manifests = requests_to("/releases/latest.json");

  auto pending = start_install("ch-1");
  ASSERT_TRUE(eventually([&] { return !restarts().empty(); }));
  EXPECT_EQ(restarts(), std::vector<std::filesystem::path>{appimage_});
  // There are no progress messages, because the package was already downloaded before the
  // installation began.
  EXPECT_EQ(channel("ch-1"), (std::vector<std::string>{"started", "downloadFinished", "installing"}));
  EXPECT_EQ(requests_to("/releases/latest.json"), manifests) << "the pending package needs no request";
  EXPECT_EQ(requests_to("/dl/VEXA.AppImage"), 1u);
  EXPECT_EQ(installed(), kNew);
  struct stat st{};
  ASSERT_EQ(::stat(appimage_.c_str(), &st), 0);
  // The replacement must keep the mode of the old file, or the program could not be started again.
  // The mask drops the file type bits.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Waiting for zero seconds only asks for the state of the future: timeout means there is still
  // no answer.
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout) << "the command never answers: the process restarts";
  std::size_t left = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_.path())) left += e.path() != appimage_;
  EXPECT_EQ(left, 0u) << "no staging file stays beside the program";
}

// An installation holds the install lock until the process restarts: one per test.
void AppUpdates::expect_progress(bool announce_size) {
  auto sig = testing::sign_package(key_, kNew);
  // The same bytes are served with or without a content-length header, which decides whether the
  // total is known.
  json extra = announce_size ? json{{"headers", {{"content-length", std::to_string(kNew.size())}}}} : json::object();
  script({manifest("26.9.0", sig), package(kNew, extra)});
  // The returned future is dropped. One that comes from a promise does not block when destroyed,
  // so the test goes on while the installation runs.
  start_install("progress");
  // The restart comes after the last message, so once it is recorded the channel is complete and
  // can be read in one pass.
  ASSERT_TRUE(eventually([&] { return !restarts().empty(); }));
  std::vector<std::string> types;
  std::uint64_t last = 0;
  for (const auto& i : app_.events().items()) {
    if (i.kind != "channel" || i.name != "progress") continue;
    auto m = json::parse(i.json);
    types.push_back(m["type"]);
    if (m["type"] != "progress") continue;
    // The count must grow with every message; a repeated value or a first report of 0 fails.
    EXPECT_GT(m["downloaded"].get<std::uint64_t>(), last);
    last = m["downloaded"];
    EXPECT_EQ(m["total"], announce_size ? json(kNew.size()) : json(nullptr));
  }
  // Four is the least possible: started, one progress message, downloadFinished and installing.
  ASSERT_GE(types.size(), 4u);
  EXPECT_EQ(types.front(), "started");
  EXPECT_EQ(last, kNew.size());
  EXPECT_EQ(std::vector<std::string>(types.end() - 2, types.end()),
            (std::vector<std::string>{"downloadFinished", "installing"}));
  EXPECT_EQ(installed(), kNew);
}

TEST_F(AppUpdates, InstallingWithoutAPendingPackageReportsProgress) { expect_progress(true); }
TEST_F(AppUpdates, ProgressWithoutAnAnnouncedSizeHasNoTotal) { expect_progress(false); }

// A download a crash ended leaves its package beside the program: the next start removes
// it, and nothing else there: not a package a download under way holds (another process's
// is held the same way), nor another program's, nor a name of another shape.
TEST_F(AppUpdates, APackageACrashLeftIsRemovedAtStartAndOneBeingDownloadedStays) {
  namespace fs = std::filesystem;
  const fs::path dir = appimage_.parent_path();
  // Lists the files with this program's staging prefix, whatever follows it. That includes the odd
  // name but not the other program's package.
  auto packages = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with(".VEXA.AppImage.update-")) out.push_back(e.path());
    return out;
  };
  // A staging name is the program's file name between a dot and ".update-", followed by a UUID.
  // The second file has another program's name, and the third has no UUID.
  const fs::path left = dir / (".VEXA.AppImage.update-" + new_uuid());
  const fs::path other = dir / (".Other.AppImage.update-" + new_uuid());
  const fs::path odd = dir / ".VEXA.AppImage.update-partial";
  for (const auto& f : {left, other, odd}) std::ofstream(f) << "left by a crash";

  auto sig = testing::sign_package(key_, kNew);
  // The reply stops part-way and stays held under the name "live" until the test releases it,
  // which keeps a real download open during both sweeps.
  script({manifest("26.9.0", sig), package(kNew, {{"stall_after", 1}, {"hold", "live"}})});
  start_install("live");
  fs::path live;
  ASSERT_TRUE(eventually([&] {
    // The staging file has a random name, so it is found by exclusion: it is the one match the
    // test did not create.
    for (const auto& p : packages())
      if (p != left && p != odd) live = p;
    return !live.empty();
  }));

  // Exactly one file counts as left over, although three others lie beside the program.
  EXPECT_EQ(remove_left_packages(appimage_), 1u);
  EXPECT_FALSE(fs::exists(left));
  for (const auto& f : {live, other, odd}) EXPECT_TRUE(fs::exists(f)) << f;

  // The start-up check sweeps as well, before anything else.
  const fs::path again = dir / (".VEXA.AppImage.update-" + new_uuid());
  std::ofstream(again) << "left by a crash";
  service().limits.startup_delay = 0ms;
  // The manifest offers the version already running, so the start-up check begins no second
  // download next to the held one.
  script({manifest("26.8.14", sig)});
  testing::run_sync(app_.runtime(), check_updates_at_startup(app_.state().updates));
  EXPECT_FALSE(fs::exists(again));
  EXPECT_TRUE(fs::exists(live));

  // The download goes on and installs.
  ASSERT_TRUE(server().release("live"));
  ASSERT_TRUE(eventually([&] { return !restarts().empty(); }));
  EXPECT_EQ(installed(), kNew);
}

TEST_F(AppUpdates, TamperedPackagesAreRefusedAndNothingIsReplaced) {
  auto other = testing::make_signing_key();
  auto lines = testing::signature_lines(key_, kNew);
  auto tampered = lines;
  // Changed after signing: the package still matches its own signature, and only the global
  // signature, which covers the trusted comment, can reveal the edit.
  tampered.trusted_comment += "\tfile:elsewhere";
  struct Case {
    const char* what;
    std::string signature;
    std::string served;
    std::string error;
  };
  // Each case breaks one thing. The first signature belongs to the old bytes, and the second was
  // made with a key the service does not know. In the third the signature is right for the whole
  // package, but only 200,000 of its 300,023 bytes are served.
  const Case cases[] = {
      {"wrong signature", testing::sign_package(key_, kOld), kNew, "The update package does not match its signature."},
      {"wrong key id", testing::sign_package(other, kNew), kNew, "The update package was signed with another key"},
      {"truncated file", testing::sign_package(key_, kNew), kNew.substr(0, 200'000),
       "The update package does not match its signature."},
      {"tampered trusted comment", testing::signature_text(tampered), kNew,
       "The update signature's trusted comment does not match its global signature."},
  };
  for (const auto& c : cases) {
    script({manifest("26.9.0", c.signature), package(c.served)});
    // The case name doubles as the channel id, so the messages read below belong to this case
    // alone. Running the cases in a row also requires a refused installation to let the next one
    // start.
    auto out = install(c.what);
    EXPECT_FALSE(out.ok) << c.what;
    EXPECT_NE(out.json.find(c.error), std::string::npos) << c.what << ": " << out.json;
    EXPECT_EQ(installed(), kOld) << c.what;
    auto sent = channel(c.what);
    EXPECT_EQ(sent.front(), "started");
    // The refusal must come before the installing step, the last one before the file is replaced.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "installing"), 0) << c.what;
  }
  EXPECT_TRUE(restarts().empty());
  EXPECT_FALSE(get_update_state_version(service().state)) << "a refused package is not kept";
  std::size_t left = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_.path())) left += e.path() != appimage_;
  EXPECT_EQ(left, 0u) << "a refused package leaves no file beside the program";
}

TEST_F(AppUpdates, APackageOverTheSizeLimitIsCutOffWhileItDownloads) {
  // The message gives the limit in whole KiB, rounded down: 100,000 / 1024 is 97.66, shown as 97.
  service().limits.max_package_bytes = 100'000;
  auto sig = testing::sign_package(key_, kNew);
  const json announced = {{"headers", {{"content-length", std::to_string(kNew.size())}}}};
  // Without an announced size the limit can only be noticed by counting the bytes as they arrive.
  // With one, the size is known from the headers. Both must end with the same message and leave
  // the same state.
  for (const auto& extra : {json::object(), announced}) {
    script({manifest("26.9.0", sig), package(kNew, extra)});
    auto out = install("too-large");
    EXPECT_FALSE(out.ok);
    EXPECT_NE(out.json.find("Failed to download the update package: it is larger than 97 KiB"), std::string::npos)
        << out.json;
    EXPECT_EQ(installed(), kOld);
    std::size_t left = 0;
    for (auto& e : std::filesystem::directory_iterator(dir_.path())) left += e.path() != appimage_;
    EXPECT_EQ(left, 0u) << "the partial download is removed";
  }
  EXPECT_TRUE(restarts().empty());
}

TEST_F(AppUpdates, StalledDownloadEndsAtTheLimit) {
  // The reply stalls and nothing releases it, so this limit is what ends the download.
  service().limits.download = 1500ms;
  script({manifest("26.9.0", testing::sign_package(key_, kNew)), package(kNew, {{"stall_after", 1}})});
  auto out = install("stalled");
  // An error is answered as a JSON string, which is why the quotes are part of the expected text.
  EXPECT_EQ(out.json, "\"Timed out downloading the update package.\"");
  EXPECT_EQ(installed(), kOld);
  EXPECT_TRUE(restarts().empty());
}

TEST_F(AppUpdates, StartUpCheckAnnouncesAndDownloadsInTheBackground) {
  service().limits.startup_delay = 0ms;
  auto sig = testing::sign_package(key_, kNew);
  script({manifest("26.9.0", sig), manifest("26.9.0", sig), package(kNew)});
  // Returns when the check and the download it leads to are both done, so the events can be read
  // without polling.
  testing::run_sync(app_.runtime(), check_updates_at_startup(app_.state().updates));
  auto events = available_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_FALSE(events[0]["downloaded"]);
  EXPECT_TRUE(events[1]["downloaded"]);
  // The service remembers the downloaded version, but the program on disk stays as it was until an
  // installation is asked for.
  EXPECT_EQ(get_update_state_version(service().state), "26.9.0");
  EXPECT_EQ(installed(), kOld);
}

TEST_F(AppUpdates, CheckErrorsOfTheUpdater) {
  struct Case {
    const char* what;
    std::string pubkey;
    json manifest_entry;
    std::string error;
  };
  // The first case offers a package for another platform only; the error names the keys that were
  // tried, the one with the bundle type before the plain one. The second has a usable manifest but
  // no key to verify a package with, which is already an error at the check.
  const Case cases[] = {
      {"no package for this build", testing::public_key_text(key_),
       manifest("26.9.0", "s", {{"darwin-aarch64", {{"signature", "s"}, {"url", "u"}}}}),
       fmt::format("No updater release is available for this build target (tried linux-{0}-appimage, linux-{0}).",
                   kArch)},
      {"no key in the build", "", manifest("26.9.0", "s"),
       "This VEXA build carries no update public key, so it cannot verify update packages."},
      {"manifest missing",
       testing::public_key_text(key_),
       {{"route", "/releases/latest.json"}, {"status", 404}, {"body", "gone"}},
       "Release manifest request failed with status 404 Not Found."},
  };
  for (const auto& c : cases) {
    service().config.pubkey = c.pubkey;
    script(c.manifest_entry);
    auto last = check()["lastCheck"];
    EXPECT_TRUE(last["update"].is_null()) << c.what;
    EXPECT_EQ(last["error"], c.error) << c.what;
    // Clears the server between cases, so that a reply one case did not use cannot answer the
    // next.
    ASSERT_TRUE(server().reset());
  }
  EXPECT_TRUE(available_events().empty());
}

TEST_F(AppUpdates, PackageManagedInstallationsOnlyReadTheManifest) {
  ::unsetenv("APPIMAGE");
  // With no AppImage in the environment, the bundle type decides the channel, and "deb" makes this
  // a package-managed installation.
  service().config.bundle_type = "deb";
  struct Case {
    const char* what;
    json entry;
    json update;
    json error;
  };
  // The manifest's values are passed on nearly as they stand: the version keeps its "v" and a date
  // without a time is shown unchanged, while notes of only white space become a null body. An
  // equal version gives neither an update nor an error.
  const Case cases[] = {
      {"newer",
       {{"route", "/releases/latest.json"},
        {"body", {{"version", "v26.9.0"}, {"notes", " \n"}, {"pub_date", "2026-09-01"}}}},
       json::parse(R"({"currentVersion":"26.8.14","version":"v26.9.0","date":"2026-09-01","body":null,)"
                   R"("installable":false,"downloaded":false})"),
       nullptr},
      {"same version", {{"route", "/releases/latest.json"}, {"body", {{"version", "26.8.14"}}}}, nullptr, nullptr},
      {"server error",
       {{"route", "/releases/latest.json"}, {"status", 500}, {"body", "oops"}},
       nullptr,
       "Release manifest request failed with status 500 Internal Server Error."},
      {"not a manifest",
       {{"route", "/releases/latest.json"}, {"body", "<html>"}},
       nullptr,
       "Failed to parse the release manifest: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    script(c.entry);
    auto answer = check();
    EXPECT_EQ(answer["support"]["channel"], "linux_pkg");
    EXPECT_EQ(answer["support"]["canCheck"], true);
    EXPECT_EQ(answer["lastCheck"]["update"], c.update) << c.what;
    EXPECT_EQ(answer["lastCheck"]["error"], c.error) << c.what;
  }
  // Only the first case found a newer version; the equal version and the two failures announce
  // nothing.
  EXPECT_EQ(available_events().size(), 1u);
  auto out = install("deb");
  EXPECT_EQ(out.json,
            "\"This VEXA installation is managed by the system's package manager; install updates through it.\"");
  // The installation is refused before "started" is sent, so the page never sees a download begin.
  EXPECT_TRUE(channel("deb").empty());
  EXPECT_EQ(requests_to("/dl/VEXA.AppImage"), 0u);
}

TEST_F(AppUpdates, BuildFromSourceMakesNoRequest) {
  ::unsetenv("APPIMAGE");
  // With neither an AppImage nor a bundle type, the build counts as made from source, and the
  // check answers with the reason instead of asking the server.
  auto last = check()["lastCheck"];
  EXPECT_TRUE(last["update"].is_null());
  EXPECT_EQ(last["error"], "This VEXA build was made from source; it does not update itself.");
  auto out = install("dev");
  EXPECT_EQ(out.json, "\"This VEXA build was made from source; it does not update itself.\"");
  EXPECT_TRUE(channel("dev").empty());
  auto seen = server().requests();
  // The request list must be readable first, or an empty result would prove nothing.
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->empty());
  EXPECT_TRUE(available_events().empty());
}

}  // namespace
}  // namespace service_test
}  // namespace vexa::updates
