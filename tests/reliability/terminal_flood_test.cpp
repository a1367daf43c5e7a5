// A terminal whose program does not read its input, flooded from the page: the app keeps
// answering, the flood is cut off with a clear error, and closing the terminal ends it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/proc_file.hpp"
#include "support/reliability_report.hpp"
#include "support/temp_dir.hpp"
#include "support/vexa_process.hpp"

namespace vexa {
namespace terminal_flood_test {
namespace {
using nlohmann::json;
using namespace std::chrono_literals;
using testing::BridgeReply;
using testing::VexaProcess;

// The pid of the live process whose command line is exactly `argv`.
std::optional<long> pid_of(const std::vector<std::string>& argv) {
  // The kernel ends every argument in cmdline with a NUL, the last one included, so {"sleep",
  // "600.75"} has to become "sleep\0600.75\0" to match the whole file.
  std::string want;
  for (const auto& a : argv) want += a + '\0';
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    // Entries such as "self" or "meminfo" are no processes. The cast matters because isdigit is
    // undefined for a negative char.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    if (vexa::testing::read_proc_file(entry.path() / "cmdline") == want) return std::stol(name);
  }
  return std::nullopt;
}

// A zombie counts as gone: it has ended and only waits for its parent to collect it.
bool alive(long pid) {
  std::string stat = vexa::testing::read_proc_file(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
  // The program's name stands in parentheses and may itself hold spaces or ')', so the last ')' is
  // the one to count from. In "123 (sleep) S 1" it is at 10 and the state letter at 12. A text
  // without ')' means not alive.
  auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// The predicate runs repeatedly on the calling thread, so it may store what it finds, as the
// search for the sleeper's pid does.
template <typename Pred>
bool eventually(Pred pred, std::chrono::seconds limit = 30s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return pred();
}

TEST(TerminalFlood, APasteIntoAProgramThatDoesNotReadHoldsNothingElseUp) {
  testing::TempDir dir;
  // The temporary stream closes at the end of this statement, so the file is complete before bash
  // can read it through INPUTRC.
  std::ofstream(dir / "inputrc") << "set enable-bracketed-paste off\n";
  auto started = VexaProcess::start(dir / "home", {{"SHELL", "/bin/bash"}, {"INPUTRC", (dir / "inputrc").string()}});
  ASSERT_TRUE(started) << started.error();
  auto& vexa = **started;

  auto open = vexa.call("terminal_open", json{{"workspaceId", nullptr},
                                              {"cwd", dir.path().string()},
                                              {"cols", 80},
                                              {"rows", 24},
                                              {"onEvent", {{"__channel", "flood"}}}}
                                             .dump());
  ASSERT_EQ(open.status, 200) << open.body;
  std::string id = open.json().get<std::string>();
  auto write = [&](const std::string& data) {
    return vexa.call("terminal_write", json{{"sessionId", id}, {"data", data}}.dump());
  };
  // A program that keeps the terminal raw and never reads (a number no other test uses).
  ASSERT_EQ(write("stty raw -echo; exec sleep 600.75\r").status, 200);
  std::optional<long> sleeper;
  // An accepted write does not mean the shell has run the line yet. The exact command line appears
  // only after exec has replaced the shell, when stty is done, so the paste cannot reach a shell
  // that still reads.
  ASSERT_TRUE(eventually([&] { return (sleeper = pid_of({"sleep", "600.75"})).has_value(); }));

  // The paste, then more keystrokes than the blocking pool has threads, all at once.
  const std::string paste(300 * 1024, 'x');
  constexpr int kKeystrokes = 24;
  std::vector<std::future<BridgeReply>> writes;
  auto written_at = Clock::now();
  // The async policy gives each write its own thread; a deferred one would not start until get()
  // and would never report ready.
  writes.push_back(std::async(std::launch::async, write, paste));
  for (int i = 0; i < kKeystrokes; ++i) writes.push_back(std::async(std::launch::async, write, std::string("k")));
  int accepted = 0;
  for (auto& w : writes) {
    ASSERT_EQ(w.wait_for(30s), std::future_status::ready) << "a terminal write never came back";
    accepted += w.get().status == 200;
  }
  const long writes_ms = ms_since(written_at);
  EXPECT_EQ(accepted, kKeystrokes + 1);

  // The rest of the app answers meanwhile.
  auto listed_at = Clock::now();
  auto list = std::async(std::launch::async, [&] { return vexa.call("workspace_list", "{}"); });
  ASSERT_EQ(list.wait_for(30s), std::future_status::ready) << "workspace_list hung behind the terminal";
  EXPECT_EQ(list.get().status, 200);
  const long list_ms = ms_since(listed_at);

  // A flood past what a terminal queues is refused with a clear error, not held.
  BridgeReply refused;
  int flood_mib = 0;
  // The count includes the refused write: if the 8th is refused, flood_mib ends at 8. With no
  // refusal the loop stops after 32 MiB and the check below fails.
  for (; flood_mib < 32 && refused.status != 400; ++flood_mib) refused = write(std::string(1 << 20, 'y'));
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("Failed to write to terminal: "), std::string::npos) << refused.body;

  auto closed_at = Clock::now();
  auto close =
      std::async(std::launch::async, [&] { return vexa.call("terminal_close", json{{"sessionId", id}}.dump()); });
  ASSERT_EQ(close.wait_for(30s), std::future_status::ready) << "terminal_close hung";
  EXPECT_EQ(close.get().status, 200);
  const long close_ms = ms_since(closed_at);
  // The sleep lasts far longer than the 30-second limit, so it cannot pass by running out on its
  // own.
  EXPECT_TRUE(eventually([&] { return !alive(*sleeper); })) << "the program outlived its closed terminal";
  // Counted from the start of the close call, so it includes close_ms.
  const long gone_ms = ms_since(closed_at);
  EXPECT_EQ(write("k").status, 400);
  EXPECT_TRUE(vexa.running());
  testing::report_summary(
      "terminal_flood",
      fmt::format("terminal flood: {} KB paste + {} keystrokes to a program that does not read: {} of {} writes "
                  "answered in {} ms, workspace_list in {} ms, 1 MiB writes refused from the {}th; terminal_close "
                  "answered in {} ms, program gone after {} ms",
                  paste.size() / 1024, kKeystrokes, accepted, kKeystrokes + 1, writes_ms, list_ms, flood_mib, close_ms,
                  gone_ms));
}

}  // namespace
}  // namespace terminal_flood_test
}  // namespace vexa
