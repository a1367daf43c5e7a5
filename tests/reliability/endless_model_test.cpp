// A model that never stops (a local model repeating itself) against a real
// `vexa --headless`: the reply ends at its bound with a clear error and what streamed is
// kept, a manual compaction whose summary never ends answers with an error and stores
// nothing, and vexa's memory stays within a small multiple of the bound all along.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "assistant/providers/transport.hpp"
#include "support/headless_with_model.hpp"
#include "support/reliability_report.hpp"
#include "support/temp_dir.hpp"

namespace vexa {
namespace endless_model_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::size_t kBound = assistant::providers::kMaxReplyBytes;
constexpr long kBoundKib = static_cast<long>(kBound / 1024);
// Past this the memory is taken to grow without bound: the test ends the run then
// instead of letting it take the machine.
constexpr long kRunawayKib = 40 * kBoundKib;
// What the stand-in offers at most, should vexa never stop reading.
constexpr std::size_t kOffered = 48 * kBound;

// The repeated delta: four kilobytes of one line.
std::string repeated_line() {
  std::string out;
  while (out.size() < 4000) out += "All work and no play makes Jack a dull boy. ";
  return out;
}

json endless_reply() {
  return {{"route", "chat"},
          {"openai", {{{"role", "assistant"}}}},
          {"endless", {{"text", repeated_line()}}},
          {"endless_batch", 16},
          {"endless_bytes", kOffered}};
}

std::string text_of(const json& message) {
  std::string out;
  for (const auto& part : message["content"])
    if (part["type"] == "text") out += part["text"].get<std::string>();
  return out;
}

class EndlessModel : public ::testing::Test {
 protected:
  void SetUp() override {
    auto failed = app_.start(dir_ / "home");
    ASSERT_TRUE(failed.empty()) << failed;
    ws_ = call("workspace_create", json::object()).get<std::string>();
    conn_ = app_.model_connection();
    sid_ = call("workspace_get_or_create_session", {{"workspaceId", ws_}})["session"]["id"];
    before_kib_ = measure_from_here();
  }
  void TearDown() override { app_.stop(); }

  json call(const std::string& command, const json& body) { return app_.call(command, body); }
  long peak_kib() const { return testing::peak_resident_kib(app_.vexa->pid()); }
  // The resident size now, with the peak so far forgotten where the system allows it.
  long measure_from_here() const {
    std::ofstream(fmt::format("/proc/{}/clear_refs", app_.vexa->pid())) << "5";
    return testing::resident_kib(app_.vexa->pid());
  }
  bool runaway() const { return testing::resident_kib(app_.vexa->pid()) > before_kib_ + kRunawayKib; }

  // The run's first ending event, or none when vexa's memory ran away first (or nothing
  // came in two minutes).
  std::optional<json> wait_end(const std::string& run_id) {
    auto ended = [&](const testing::EventSocket::Event& e) {
      if (e.name != "assistant://event" || e.payload.value("runId", "") != run_id) return false;
      auto type = e.payload["event"]["type"];
      return type == "run_failed" || type == "run_completed" || type == "run_cancelled";
    };
    for (auto deadline = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < deadline;) {
      if (auto e = app_.socket->poll_event(ended, 100ms)) return e->second.payload;
      if (runaway()) {
        ADD_FAILURE() << "vexa's memory grew past " << kRunawayKib / 1024 << " MiB over its start";
        return std::nullopt;
      }
    }
    ADD_FAILURE() << "the run did not end";
    return std::nullopt;
  }

  testing::TempDir dir_;
  testing::HeadlessWithModel app_;
  std::string ws_, conn_, sid_;
  long before_kib_ = 0;
};

TEST_F(EndlessModel, AnEndlessReplyEndsAtItsBoundWithItsTextKeptAndMemoryStaysNearTheBound) {
  ASSERT_TRUE(app_.server->script(endless_reply()));
  std::string run_id =
      call("assistant_send_message", {{"sessionId", sid_}, {"message", "Go on"}, {"connectionId", conn_}})["run"]["id"];
  auto end = wait_end(run_id);
  ASSERT_TRUE(end) << "peak resident " << peak_kib() / 1024 << " MiB";
  const long peak = peak_kib();

  auto run = (*end)["event"]["payload"]["run"];
  EXPECT_EQ((*end)["event"]["type"], "run_failed") << end->dump().substr(0, 500);
  EXPECT_NE(run.value("error", "").find("passed 8 MiB"), std::string::npos) << run.dump();

  // What streamed is kept, stored and announced alike, up to the bound exactly.
  auto page = call("assistant_load_session_messages_page", {{"request", {{"sessionId", sid_}, {"limit", 10}}}});
  std::string stored;
  for (const auto& m : page["messages"])
    if (m["role"] == "assistant") stored = text_of(m);
  std::string line = repeated_line();
  std::string expected;
  while (expected.size() < kBound) expected += line;
  expected.resize(kBound);
  EXPECT_EQ(stored.size(), kBound);
  EXPECT_TRUE(stored == expected) << "the kept text is not the reply's first " << kBound << " bytes";
  std::string announced;
  for (const auto& e : app_.socket->envelopes())
    if (e.value("runId", "") == run_id && e["event"]["type"] == "assistant_delta")
      announced += e["event"]["payload"]["text"].get<std::string>();
  EXPECT_TRUE(announced == stored) << "deltas " << announced.size() << " bytes, stored " << stored.size();

  // vexa stopped reading the model there.
  auto requests = app_.server->requests();
  ASSERT_TRUE(requests) << requests.error();
  json chat;
  for (const auto& r : *requests)
    if (r["route"] == "chat") chat = r;
  EXPECT_TRUE(chat.value("aborted", false)) << "the model's stream was not dropped";
  EXPECT_LT(chat.value("sent", std::size_t{0}), kOffered / 2);

  std::string line_out = fmt::format(
      "endless reply: bound {} MiB, kept {} bytes, stand-in sent {} MiB before vexa left; resident {} MiB at start, "
      "peak {} MiB ({:.1f}x the bound over the start)",
      kBound >> 20, stored.size(), chat.value("sent", std::size_t{0}) >> 20, before_kib_ / 1024, peak / 1024,
      static_cast<double>(peak - before_kib_) / static_cast<double>(kBoundKib));
  std::cout << line_out << "\n";
  // Under AddressSanitizer freed memory stays in its quarantine: the peak says nothing.
  if (!std::getenv("VEXA_SANITIZED")) EXPECT_LT(peak - before_kib_, 8 * kBoundKib) << line_out;

  // The session goes on: the next message runs and completes.
  std::string next = call("assistant_send_message",
                          {{"sessionId", sid_}, {"message", "Stop that"}, {"connectionId", conn_}})["run"]["id"];
  app_.socket->wait_type("run_completed", next);
  testing::report_summary("endless_reply", line_out);
}

TEST_F(EndlessModel, AnEndlessCompactionSummaryEndsAtItsBoundAndStoresNothing) {
  // Two messages to compact: a question and its answer.
  std::string first =
      call("assistant_send_message", {{"sessionId", sid_}, {"message", "Hello"}, {"connectionId", conn_}})["run"]["id"];
  app_.socket->wait_type("run_completed", first);
  auto before = call("assistant_load_session_messages_page", {{"request", {{"sessionId", sid_}, {"limit", 50}}}});
  before_kib_ = measure_from_here();

  ASSERT_TRUE(app_.server->script(endless_reply()));
  auto answer = std::async(std::launch::async, [&] {
    return app_.vexa->call("assistant_compact_session", json{{"sessionId", sid_}, {"connectionId", conn_}}.dump(), true,
                           {}, 120s);
  });
  bool ran_away = false;
  while (answer.wait_for(100ms) != std::future_status::ready)
    if (!ran_away && runaway()) {
      ran_away = true;
      ADD_FAILURE() << "vexa's memory grew past " << kRunawayKib / 1024 << " MiB over its start";
      app_.vexa->kill();
    }
  auto reply = answer.get();
  ASSERT_FALSE(ran_away);
  const long peak = peak_kib();
  EXPECT_EQ(reply.status, 400) << reply.body.substr(0, 300);
  EXPECT_NE(reply.body.find("The compaction summary passed 8 MiB"), std::string::npos) << reply.body.substr(0, 300);

  // Nothing stored: the same messages, no summary, no event.
  auto after = call("assistant_load_session_messages_page", {{"request", {{"sessionId", sid_}, {"limit", 50}}}});
  EXPECT_EQ(after["messages"], before["messages"]);
  for (const auto& e : app_.socket->envelopes()) EXPECT_NE(e["event"]["type"], "session_compacted");

  std::string line_out = fmt::format(
      "endless compaction: answered \"{}\"; resident {} MiB before, peak {} MiB ({:.1f}x the bound over it)",
      reply.json().value("error", std::string()), before_kib_ / 1024, peak / 1024,
      static_cast<double>(peak - before_kib_) / static_cast<double>(kBoundKib));
  std::cout << line_out << "\n";
  if (!std::getenv("VEXA_SANITIZED")) EXPECT_LT(peak - before_kib_, 6 * kBoundKib) << line_out;
  testing::report_summary("endless_compaction", line_out);
}

}  // namespace
}  // namespace endless_model_test
}  // namespace vexa
