// A session with a long history, through the real vexa: its runs read the whole history,
// and what they held must not stay resident. The goal figure is in bench_resources; this
// guards against the growth coming back (it used to be several times this bound).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/process.hpp"
#include "support/conversation.hpp"
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"
#include "support/vexa_process.hpp"

namespace vexa {
namespace long_session_memory_test {
namespace {
using testing::ModelServer;
using testing::TempDir;
using testing::VexaProcess;

long resident_mib(pid_t pid) {
  long kib = testing::resident_kib(pid);
  return kib < 0 ? -1 : kib / 1024;
}

// A session of `history` seeded messages, then a few turns and the page's first page;
// answers the resident size then.
long resident_after_turns(const ModelServer& server, int history) {
  TempDir dir;
  auto home = dir / "home";
  testing::Conversation talk;
  {
    auto vexa = VexaProcess::start(home);
    EXPECT_TRUE(vexa) << vexa.error();
    if (!vexa) return -1;
    auto c = testing::start_conversation(**vexa, server);
    EXPECT_TRUE(c) << c.error();
    if (!c) return -1;
    talk = *c;
    (*vexa)->stop();
  }
  if (history > 0) {
    platform::Command seed;
    seed.argv = {(testing::vexa_binary().parent_path() / "seed_session").string(),
                 (home / "user" / ".vexa" / "workspaces" / talk.workspace_id).string(), talk.session_id,
                 std::to_string(history)};
    seed.stdout_mode = platform::Stdio::null;
    auto p = platform::spawn(seed);
    EXPECT_TRUE(p && p->wait_blocking().success());
  }
  auto vexa = VexaProcess::start(home);
  EXPECT_TRUE(vexa) << vexa.error();
  if (!vexa) return -1;
  for (int i = 0; i < 8; ++i) {
    auto run = testing::send_and_wait(**vexa, talk, "turn " + std::to_string(i));
    EXPECT_TRUE(run && (*run)["status"] == "completed") << (run ? run->dump() : run.error().text);
  }
  auto page =
      testing::call_ok(**vexa, "assistant_load_session_messages_page", {{"request", {{"sessionId", talk.session_id}}}});
  EXPECT_TRUE(page) << page.error();
  return resident_mib((*vexa)->pid());
}

TEST(LongSessionMemory, TurnsOverA10000MessageHistoryLeaveLittleResident) {
  if (std::getenv("VEXA_SANITIZED"))
    GTEST_SKIP() << "under AddressSanitizer freed memory stays resident in its quarantine";
  auto server = ModelServer::start();
  ASSERT_TRUE(server) << server.error();
  long empty = resident_after_turns(*server, 0);
  long long_history = resident_after_turns(*server, 10'000);
  ASSERT_GT(empty, 0);
  ASSERT_GT(long_history, 0);
  EXPECT_LT(long_history - empty, 25) << "empty session " << empty << " MiB, 10,000 messages " << long_history
                                      << " MiB";
}

}  // namespace
}  // namespace long_session_memory_test
}  // namespace vexa
