// The real vexa under the usual desktop limit of 1,024 open files: it raises its soft limit
// to the hard one, and where even the hard limit is too low for the workspaces it holds it
// keeps answering for all of them; a flood of idle connections does not lock the page out.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "config/templates.hpp"
#include "config/workspace_file.hpp"
#include "support/conversation.hpp"
#include "support/temp_dir.hpp"
#include "support/vexa_process.hpp"
#include "util/uuid.hpp"

namespace vexa {
namespace open_files_test {
namespace {
using testing::TempDir;
using testing::VexaProcess;

// "Max open files            1024                 4096                 files"
std::pair<std::string, std::string> open_file_limits(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(f, line)) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream in(line.substr(14));
    std::string soft, hard;
    in >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

rlim_t hard_limit() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_max;
}

TEST(OpenFiles, TheSoftLimitIsRaisedToTheHardOne) {
  if (hard_limit() != RLIM_INFINITY && hard_limit() <= 1024) GTEST_SKIP() << "the hard limit is 1,024 here";
  TempDir dir;
  auto vexa = VexaProcess::start(dir / "home", {}, testing::headless_with_ulimit("-Sn 1024"));
  ASSERT_TRUE(vexa) << vexa.error();
  auto [soft, hard] = open_file_limits((*vexa)->pid());
  EXPECT_EQ(soft, hard);
  EXPECT_NE(soft, "1024");
  // The log is whole once vexa has ended (it is copied as it comes).
  (*vexa)->stop();
  EXPECT_NE((*vexa)->log().find("Open-file limit raised from 1024 to "), std::string::npos) << (*vexa)->log();
}

TEST(OpenFiles, UnderAHardLimitOf1024EveryWorkspaceAnswersAndIdleConnectionsLockNobodyOut) {
  TempDir dir;
  auto home = dir / "home";
  constexpr int kWorkspaces = 2000;  // three descriptors each would need 6,000
  for (int i = 0; i < kWorkspaces; ++i) {
    auto id = new_uuid();
    ASSERT_FALSE(
        config::save_workspace_config(home / "user" / ".vexa" / "workspaces" / id,
                                      config::new_workspace_config(id, "W" + std::to_string(i), 1000 + i, new_uuid())));
  }
  auto vexa = VexaProcess::start(home, {}, testing::headless_with_ulimit("-n 1024"));
  ASSERT_TRUE(vexa) << vexa.error();
  auto& v = **vexa;
  ASSERT_EQ(open_file_limits(v.pid()).first, "1024");

  // This first list waits for start-up to create all 2,000 databases: several seconds on a
  // quiet machine, far more on a loaded one.
  auto list = testing::call_ok(v, "workspace_list", nlohmann::json::object(), std::chrono::minutes(4));
  ASSERT_TRUE(list) << list.error() << "\n" << v.log();
  EXPECT_EQ(list->size(), static_cast<std::size_t>(kWorkspaces));
  auto created = testing::call_ok(v, "workspace_create", nlohmann::json::object());
  ASSERT_TRUE(created) << created.error();
  auto session = testing::call_ok(v, "workspace_get_or_create_session", {{"workspaceId", *created}});
  ASSERT_TRUE(session) << session.error();
  // Every workspace opened by start-up, then each asked for its figures again.
  auto again = testing::call_ok(v, "workspace_list", nlohmann::json::object());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->size(), static_cast<std::size_t>(kWorkspaces + 1));
  std::string log = v.log();
  EXPECT_EQ(count(log, "database unavailable"), 0u) << log;
  EXPECT_EQ(count(log, "unable to open database file"), 0u) << log;
  // Idle connections past a few close as others go idle, so the limit is seldom reached;
  // when it is, that is said once.
  EXPECT_LE(count(log, "The open-file limit leaves room for"), 1u) << log;

  // Far more idle connections than vexa's limit allows, held open by this process under a
  // soft limit of its own raised as far as its hard one lets it (which may be 1,024 too),
  // with room kept for its own calls until they are closed.
  rlimit mine{};
  ::getrlimit(RLIMIT_NOFILE, &mine);
  const rlim_t room = std::min<rlim_t>(mine.rlim_max, 4096);
  rlimit raised{room, mine.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  constexpr std::size_t kKeptFree = 64;
  const std::size_t open_now = testing::open_descriptor_count(::getpid());
  const std::size_t flood = std::min<std::size_t>(1100, room > open_now + kKeptFree ? room - open_now - kKeptFree : 0);
  std::vector<int> idle;
  for (std::size_t i = 0; i < flood; ++i)
    if (int fd = testing::connect_loopback(v.port()); fd >= 0) idle.push_back(fd);
  EXPECT_GT(idle.size(), 500u);
  auto answered = v.call("app_version_detail");
  EXPECT_EQ(answered.status, 200) << answered.body;
  EXPECT_LT(testing::open_descriptor_count(v.pid()), 1024u);
  for (int fd : idle) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &mine);
  EXPECT_EQ(testing::call_ok(v, "workspace_list", nlohmann::json::object()).value_or(nullptr).size(),
            static_cast<std::size_t>(kWorkspaces + 1));
  log = v.log();
  EXPECT_LE(count(log, "Accepting a page connection failed"), 1u) << log;
  EXPECT_LE(count(log, "Refusing page connections"), 1u) << log;
}

}  // namespace
}  // namespace open_files_test
}  // namespace vexa
