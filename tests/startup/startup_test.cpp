/*
 * Runs the real program and judges its start-up from outside: by bridge replies, files under its
 * home, its log and its exit status. Most tests go through VexaProcess::start, whose result is
 * either a running process or an error, so a refused start is checked as a failed result. The
 * library check and the window test build a platform::Command themselves because they need their
 * own environment and output pipes. Each test that needs a home makes it in its own TempDir, so
 * homes are not shared between tests.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <thread>

#include "support/temp_dir.hpp"
#include "platform/process.hpp"
#include "support/vexa_process.hpp"
#include "util/fs.hpp"

namespace vexa {
namespace startup_test {
namespace {

using testing::TempDir;
using testing::VexaProcess;

TEST(Startup, HeadlessServesTheBridgeWithTheToken) {
  TempDir dir;
  auto vexa = VexaProcess::start(dir / "home");
  ASSERT_TRUE(vexa) << vexa.error();
  auto& v = **vexa;
  EXPECT_EQ(v.call("app_version_detail").body, "\"26.8.14\"");
  EXPECT_EQ(v.call("get_scheduler_paused").body, "false");
  // The same command that succeeded above is refused with 401 when the third argument is false,
  // and with 403 when the Host header names a foreign host, so the two checks are told apart by
  // status.
  EXPECT_EQ(v.call("app_version_detail", "{}", false).status, 401);
  EXPECT_EQ(v.call("app_version_detail", "{}", true, {{"Host", "evil.example:80"}}).status, 403);
  auto unknown = v.call("no_such_command");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, R"({"error":"Command no_such_command not found","kind":"other"})");
  // The arguments are valid JSON but lack `workspaceId`; the whole error body is compared, so a
  // change of its wording fails here.
  auto bad = v.call("workspace_set_title", R"({"title":"x"})");
  EXPECT_EQ(
      bad.body,
      R"({"error":"invalid args `workspaceId` for command `workspace_set_title`: command workspace_set_title missing required key workspaceId","kind":"other"})");

  auto text = read_file(dir / "home" / "config.json");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"version\": 1"), std::string::npos);
  EXPECT_NE(text->find("VEXA Skills"), std::string::npos);
  // The token must not reach the saved configuration either; the log is checked for it after the
  // stop, once shutdown lines are in it too.
  EXPECT_EQ(text->find(v.token()), std::string::npos);

  auto stop = v.stop();
  EXPECT_TRUE(stop.success()) << platform::exit_status_text(stop);
  auto log = v.log();
  EXPECT_NE(log.find("VEXA starting up..."), std::string::npos);
  EXPECT_EQ(log.find(v.token()), std::string::npos) << "the token must never be logged";
}

// The HTTP client, the window toolkit and the secret store are loaded when first used: the
// program itself names none of them, so none slows a headless start.
TEST(Startup, TheProgramLoadsNoLibraryItUsesLater) {
  // With LD_TRACE_LOADED_OBJECTS set, the glibc loader lists the shared libraries the program
  // needs and exits without running it, so `--version` is never acted on.
  platform::Command c;
  c.argv = {testing::vexa_binary().string(), "--version"};
  c.env = {{"LD_TRACE_LOADED_OBJECTS", "1"}};
  c.stdout_mode = platform::Stdio::piped;
  auto out = platform::run_to_completion(c);
  ASSERT_TRUE(out) << out.error();
  // Guards the checks below: empty output would contain none of the unwanted names and would pass
  // them all.
  ASSERT_NE(out->stdout_bytes.find("libc.so"), std::string::npos) << out->stdout_bytes;
  for (const char* later : {"libcurl", "libwebkit2gtk", "libgtk-3", "libsecret"})
    EXPECT_EQ(out->stdout_bytes.find(later), std::string::npos) << later << " in\n" << out->stdout_bytes;
}

TEST(Startup, BrokenConfigStopsStartUpAndStaysOnDisk) {
  TempDir dir;
  std::filesystem::create_directories(dir / "home");
  {
    // The stream is a temporary, closed at the end of this statement, so the cut-off JSON is on
    // disk before the program starts.
    std::ofstream(dir / "home" / "config.json") << "{\"version\": ";
  }
  auto vexa = VexaProcess::start(dir / "home");
  ASSERT_FALSE(vexa);
  EXPECT_NE(vexa.error().text.find(
                "Failed to initialize configuration manager. Check that the config directory is accessible."),
            std::string::npos)
      << vexa.error();
  // Byte for byte the same text: a failed start must not replace the user's broken file with
  // defaults.
  EXPECT_EQ(*read_file(dir / "home" / "config.json"), "{\"version\": ");
}

TEST(Startup, SecondInstanceOnTheSameHomeExits) {
  TempDir dir;
  auto first = VexaProcess::start(dir / "home");
  ASSERT_TRUE(first) << first.error();
  // Taken while the first instance runs, to show afterwards that the refused second one left the
  // configuration untouched.
  auto before = read_file(dir / "home" / "config.json");
  auto second = VexaProcess::start(dir / "home");
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().text.find("Another VEXA instance is already running"), std::string::npos) << second.error();
  EXPECT_EQ(read_file(dir / "home" / "config.json"), before);
  // The first instance must still answer after the second has given up.
  EXPECT_EQ((*first)->call("app_version_detail").status, 200);
}

TEST(Startup, FirstStartCreatesTheDefaultWorkspace) {
  TempDir dir;
  auto vexa = VexaProcess::start(dir / "home");
  ASSERT_TRUE(vexa) << vexa.error();
  auto ws_dir = dir / "home" / "user" / ".vexa" / "workspaces";
  // The agents-init task runs in the background.
  std::filesystem::path root;
  // Polls up to 100 times, 50 ms apart, so about five seconds at most, and stops at the first
  // folder that has a database.
  for (int i = 0; i < 100 && root.empty(); ++i) {
    // The workspaces folder may not exist yet; with an error code the iterator is then simply
    // empty instead of throwing, and the next round tries again.
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(ws_dir, ec))
      if (std::filesystem::exists(e.path() / ".vexa" / "data.sqlite")) root = e.path();
    if (root.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(root.empty()) << (*vexa)->log();
  EXPECT_TRUE(std::filesystem::is_directory(root / ".vexa" / "memory" / "journal"));
  auto cfg = read_file(root / ".vexa" / "config.json");
  ASSERT_TRUE(cfg);
  EXPECT_NE(cfg->find("\"title\": \"Default\""), std::string::npos);
  EXPECT_NE(cfg->find("\"name\": \"Main\""), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat((root / ".vexa").c_str(), &st), 0);
  // Only the nine permission bits are compared: the owner has full access, group and others none.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Start-up opens the workspace databases side by side; every start must keep serving
// and end on its stop signal alone.
TEST(Startup, OpeningManyWorkspacesTogetherKeepsTheProcessUp) {
  TempDir dir;
  {
    auto vexa = VexaProcess::start(dir / "home");
    ASSERT_TRUE(vexa) << vexa.error();
    // Fills the home with 24 workspaces, then stops in order, so that the starts below find them
    // all on disk.
    for (int i = 0; i < 24; ++i) ASSERT_EQ((*vexa)->call("workspace_create", R"({"title": null})").status, 200);
    ASSERT_TRUE((*vexa)->stop().success());
  }
  for (int start = 0; start < 6; ++start) {
    auto vexa = VexaProcess::start(dir / "home");
    ASSERT_TRUE(vexa) << vexa.error();
    // Twenty calls with 10 ms pauses keep asking for at least 200 ms after the start, so a crash
    // while databases are still being opened shows as a failed call.
    for (int i = 0; i < 20; ++i) {
      auto list = (*vexa)->call("workspace_list");
      ASSERT_EQ(list.status, 200) << "start " << start << ": " << (*vexa)->log();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A crash on the way down would give an unsuccessful status, so each of the six rounds also
    // checks the exit.
    auto status = (*vexa)->stop();
    ASSERT_TRUE(status.success()) << "start " << start << ": " << platform::exit_status_text(status) << "\n"
                                  << (*vexa)->log();
  }
}

}  // namespace
}  // namespace startup_test
}  // namespace vexa

#include "support/xvfb.hpp"

namespace vexa {
namespace startup_test {
namespace {

TEST(Startup, WindowShowsTheServedPageUnderXvfb) {
#ifndef VEXA_WITH_WINDOW
  GTEST_SKIP() << "built without the window";
#endif
  if (!testing::on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  testing::Xvfb x;
  ASSERT_TRUE(x.start());
  TempDir dir;
  // Lies in the build folder, not in the TempDir, so the picture outlives the test. An old one is
  // removed first, since its mere existence is what the wait below takes as success.
  auto shot = std::filesystem::path(VEXA_BINARY_DIR) / "window-smoke.png";
  std::filesystem::remove(shot);
  platform::Command c;
  auto home = dir / "home";
  c.argv = {testing::vexa_binary().string()};
  c.env = {{"VEXA_HOME", home.string()},
           {"HOME", (home / "user").string()},
           {"XDG_DATA_HOME", (home / "xdg").string()},
           {"XDG_CACHE_HOME", (home / "cache").string()},
           {"DISPLAY", x.display},
           {"VEXA_SNAPSHOT_ON_LOAD", shot.string()},
           // git reaches only local repositories: the bundled skill sync stays on the machine.
           {"GIT_ALLOW_PROTOCOL", "file"}};
  c.stdout_mode = platform::Stdio::null;
  c.stderr_mode = platform::Stdio::piped;
  auto p = platform::spawn(c);
  ASSERT_TRUE(p) << p.error();
  // What vexa logged, shown when the window does not come.
  std::string log;
  // Drains stderr all the while, since a full pipe would block the program in its logging. The
  // thread owns the descriptor and closes it; `log` belongs to it until the join.
  std::thread reader([fd = p->take_stderr_fd(), &log] {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) log.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
  });
  // The snapshot is moved into place whole. However slow the machine, the window comes up
  // or the program ends: the bound only keeps a hang under CTest's own time-out.
  std::optional<platform::ExitStatus> ended;
  auto until = std::chrono::steady_clock::now() + std::chrono::minutes(4);
  // Three ways out: the picture exists, the program has ended (its status is kept in `ended`), or
  // four minutes have passed.
  while (!std::filesystem::exists(shot) && !(ended = p->try_wait()) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Asked again because the program may have written the picture and ended between the two checks
  // of the loop.
  bool shown = std::filesystem::exists(shot);
  // A window that never came may have a stuck main loop: that one is killed.
  if (!ended) p->signal(shown ? SIGTERM : SIGKILL);
  // A process already collected by try_wait is not waited for a second time.
  auto st = ended ? *ended : p->wait_blocking();
  // Comes before the assertions: they read `log`, and a failing ASSERT returns at once, which
  // would destroy a joinable thread and terminate the test program.
  reader.join();
  ASSERT_TRUE(shown) << "no snapshot of the window"
                     << (ended ? "; vexa ended, " + platform::exit_status_text(*ended) : "") << "; its log:\n"
                     << log;
  // A rough lower bound that rules out an empty or truncated file; the picture's content is not
  // examined.
  EXPECT_GT(std::filesystem::file_size(shot), 1000u);
  EXPECT_TRUE(st.success()) << platform::exit_status_text(st) << "\n" << log;
}

}  // namespace
}  // namespace startup_test
}  // namespace vexa
