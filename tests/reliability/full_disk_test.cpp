// A workspace on a small filesystem that fills up while a reply streams: the run whose end
// cannot be stored still ends for the page, Stop on it answers the run, and once space
// returns its end is stored by itself and the next message runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "support/conversation.hpp"
#include "support/headless_with_model.hpp"
#include "support/own_namespace.hpp"
#include "support/reliability_report.hpp"
#include "support/temp_dir.hpp"
#include "util/fs.hpp"

namespace vexa {
namespace full_disk_test {
namespace {

using nlohmann::json;

// Their small filesystems are mounted in a mount namespace of the test's own.
const testing::OwnMountTests kOwnMounts{"FullDisk", "FullHome"};

// Writes to `path` until the filesystem refuses: the bytes written.
std::size_t fill(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  std::string block(1 << 16, 'x');
  std::size_t total = 0;
  for (std::size_t size = block.size(); size > 0; size /= 2) {
    for (;;) {
      ssize_t n = ::write(fd, block.data(), size);
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return total;
}

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // The workspaces folder of the home VexaProcess gives vexa (HOME = home/user).
    workspaces_ = dir_ / "home" / "user" / ".vexa" / "workspaces";
    std::filesystem::create_directories(workspaces_);
    if (::mount("tmpfs", workspaces_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m,mode=0755") != 0) {
      std::string why = "mounting a small filesystem is not permitted here: " + testing::mount_refusal(errno);
      testing::report_skipped("full_disk", why);
      GTEST_SKIP() << why;
    }
    mounted_ = true;
    auto failed = app_.start(dir_ / "home");
    ASSERT_TRUE(failed.empty()) << failed;
  }
  void TearDown() override {
    app_.stop();
    if (mounted_) ::umount2(workspaces_.c_str(), MNT_DETACH);
  }
  json call(const std::string& command, const json& body) { return app_.call(command, body); }

  testing::TempDir dir_;  // outlives the mount
  std::filesystem::path workspaces_;
  bool mounted_ = false;
  testing::HeadlessWithModel app_;
};

TEST_F(FullDisk, ARunEndingOnAFullDiskFailsForThePageAndIsStoredOnceSpaceReturns) {
  std::string ws = call("workspace_create", json::object()).get<std::string>();
  std::string conn = app_.model_connection();
  std::string sid = call("workspace_get_or_create_session", {{"workspaceId", ws}})["session"]["id"];

  // A reply that stalls after its first words until released. Its end is short: a long
  // one would leave the file space of its failed write behind for the next writes.
  ASSERT_TRUE(app_.server->script({{"route", "chat"},
                                   {"openai", {{{"text", "Thinking"}}, {{"text", " it over."}}, {{"finish", "stop"}}}},
                                   {"stall_after", 1},
                                   {"hold", "full"}}));
  std::string run1 =
      call("assistant_send_message", {{"sessionId", sid}, {"message", "first"}, {"connectionId", conn}})["run"]["id"];
  app_.socket->wait_type("assistant_delta", run1);

  auto filler = workspaces_ / "filler";
  std::size_t filled = fill(filler);
  ASSERT_GT(filled, 0u);
  ASSERT_TRUE(app_.server->release("full"));

  // Its end cannot be stored at first (later tries may find room in the space the failed
  // writes left); the page hears that it failed either way.
  auto [failed_at, failed] = app_.socket->wait_type("run_failed", run1);
  auto run = failed["event"]["payload"]["run"];
  EXPECT_EQ(run["status"], "failed") << failed.dump();
  EXPECT_NE(run.value("error", "").find("disk is full"), std::string::npos) << failed.dump();
  EXPECT_TRUE(app_.vexa->running());

  // Stop on it answers the run, as Stop does, not the storage error.
  auto stopped = app_.vexa->call("assistant_cancel_run", json{{"runId", run1}}.dump());
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  if (stopped.status == 200) EXPECT_NE(stopped.json()["status"], "cancelled") << stopped.body;

  // Space returns: the run's ending is stored within a few seconds, with no new message.
  auto stored_status = [&] {
    for (const auto& r : call("assistant_list_runs", {{"sessionId", sid}}))
      if (r["id"] == run1) return r["status"].get<std::string>();
    return std::string("missing");
  };
  // What a reloaded page reads says the same while the ending waits to be stored.
  const std::string while_full = stored_status();
  EXPECT_EQ(while_full, "failed");
  for (const auto& r : call("workspace_get_snapshot", {{"workspaceId", ws}})["runs"])
    if (r["id"] == run1) EXPECT_EQ(r["status"], "failed") << r.dump();
  std::filesystem::remove(filler);
  EXPECT_TRUE(testing::wait_until([&] { return stored_status() == "failed"; }, std::chrono::seconds(10)))
      << stored_status();

  // The next message is not queued behind the dead run, it runs.
  auto sent = call("assistant_send_message", {{"sessionId", sid}, {"message", "second"}, {"connectionId", conn}});
  EXPECT_FALSE(sent["queued"].get<bool>()) << sent.dump();
  std::string run2 = sent["run"]["id"];
  EXPECT_NE(run2, run1);
  app_.socket->wait_type("run_completed", run2);

  auto runs = call("assistant_list_runs", {{"sessionId", sid}});
  std::string stored_first;
  for (const auto& r : runs)
    if (r["id"] == run1) stored_first = r["status"];
  EXPECT_EQ(stored_first, "failed") << runs.dump();
  testing::report_summary("full_disk", fmt::format("full disk at a run's end ({} KiB filler on an 8 MiB tmpfs): run "
                                                   "failed for the page, {} while full, Stop answered it, stored "
                                                   "failed once space returned and the next message ran",
                                                   filled / 1024, while_full));
}

// The whole app home on a small filesystem that is full: a refused workspace_create and a
// refused configuration write leave nothing behind, and what was saved before stays.
class FullHome : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_ / "home";
    std::filesystem::create_directories(home_);
    if (::mount("tmpfs", home_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0755") != 0) {
      std::string why = "mounting a small filesystem is not permitted here: " + testing::mount_refusal(errno);
      testing::report_skipped("full_disk_home", why);
      GTEST_SKIP() << why;
    }
    mounted_ = true;
    auto failed = app_.start(home_);
    ASSERT_TRUE(failed.empty()) << failed;
  }
  void TearDown() override {
    app_.stop();
    if (mounted_) ::umount2(home_.c_str(), MNT_DETACH);
  }
  // What the workspaces folder and the app home's top level hold (the filler aside).
  std::set<std::string> entries() const {
    std::set<std::string> out;
    for (const auto& folder : {home_, home_ / "user" / ".vexa" / "workspaces"})
      for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().filename() != "filler") out.insert(e.path().string());
    return out;
  }

  testing::TempDir dir_;  // outlives the mount
  std::filesystem::path home_;
  bool mounted_ = false;
  testing::HeadlessWithModel app_;
};

TEST_F(FullHome, ARefusedWorkspaceCreateOrConfigurationWriteLeavesNothingBehind) {
  // The Default workspace, made at start-up, is there first.
  ASSERT_TRUE(testing::wait_until([&] { return !app_.call("workspace_list", json::object()).empty(); }));
  std::string config_before = read_file(home_ / "config.json").value_or("");
  ASSERT_FALSE(config_before.empty());
  auto listed_before = app_.call("workspace_list", json::object()).size();
  auto before = entries();
  std::size_t filled = fill(home_ / "filler");
  ASSERT_GT(filled, 0u);

  auto created = app_.vexa->call("workspace_create", "{}");
  EXPECT_EQ(created.status, 400) << created.body;
  auto connection = app_.vexa->call("provider_connection_create", json{{"request",
                                                                        {{"name", "Stand-in"},
                                                                         {"protocolId", "openai"},
                                                                         {"providerId", "vllm"},
                                                                         {"baseUrl", app_.server->url("/v1")},
                                                                         {"modelId", "stand-in-model"}}}}
                                                                      .dump());
  EXPECT_EQ(connection.status, 400) << connection.body;

  auto after = entries();
  std::vector<std::string> left;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(left));
  EXPECT_TRUE(left.empty()) << fmt::format("left behind: {}", fmt::join(left, ", "));
  EXPECT_EQ(read_file(home_ / "config.json").value_or(""), config_before);
  EXPECT_EQ(app_.call("workspace_list", json::object()).size(), listed_before);

  // With room again both go through.
  std::filesystem::remove(home_ / "filler");
  EXPECT_EQ(app_.vexa->call("workspace_create", "{}").status, 200);
  EXPECT_FALSE(app_.model_connection().empty());
  testing::report_summary("full_disk_home",
                          fmt::format("full app home ({} KiB filler on a 16 MiB tmpfs): workspace_create and a "
                                      "configuration write refused, nothing left behind, config.json unchanged",
                                      filled / 1024));
}

}  // namespace
}  // namespace full_disk_test
}  // namespace vexa
