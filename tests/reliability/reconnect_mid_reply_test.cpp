// A page whose event socket drops in the middle of a streamed reply and comes back, over
// a real `vexa --headless`: what it loads of the conversation then and what its new socket
// brings join without a hole, delta by delta, before the reply's end repairs anything.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/headless_with_model.hpp"
#include "support/reliability_report.hpp"
#include "support/temp_dir.hpp"

namespace vexa {
namespace reconnect_mid_reply_test {
namespace {

using nlohmann::json;

constexpr int kPieces = 1500;

// Numbered pieces, so each delta says which it is; some hold characters of two and four
// bytes (the latter two UTF-16 units, as the page counts).
std::string piece(int i) {
  if (i % 100 == 7) return fmt::format("p{:04d}\xF0\x9F\x98\x80 ", i);
  if (i % 10 == 3) return fmt::format("p{:04d}\xC3\xA9 ", i);
  return fmt::format("p{:04d} ", i);
}
std::size_t units(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += ((c & 0xC0) != 0x80) + (c >= 0xF0);
  return n;
}
int number_of(const std::string& text) { return std::stoi(text.substr(1, 4)); }

// The pieces a text is made of, in order; -1 when it is not whole pieces from the first.
int whole_pieces(const std::string& text) {
  std::string expect;
  for (int n = 0; n <= kPieces; ++n) {
    if (expect == text) return n;
    if (expect.size() >= text.size()) break;
    expect += piece(n);
  }
  return -1;
}

struct Delta {
  int number;
  std::size_t offset;
  bool has_offset;
};

// The run's text deltas a socket heard, in order.
std::vector<Delta> deltas_of(testing::EventSocket& socket, const std::string& run_id) {
  std::vector<Delta> out;
  for (const auto& e : socket.envelopes()) {
    if (e.value("runId", "") != run_id || e["event"]["type"] != "assistant_delta") continue;
    const auto& p = e["event"]["payload"];
    out.push_back({number_of(p["text"].get<std::string>()), p.value("offset", std::size_t{0}), p.contains("offset")});
  }
  return out;
}

TEST(ReconnectMidReply, WhatThePageLoadsAndWhatItsNewSocketBringsJoinWithoutAHole) {
  testing::TempDir dir;
  testing::HeadlessWithModel app;
  auto failed = app.start(dir / "home");
  ASSERT_TRUE(failed.empty()) << failed;
  std::string ws = app.call("workspace_create", json::object()).get<std::string>();
  std::string conn = app.model_connection();
  std::string sid = app.call("workspace_get_or_create_session", {{"workspaceId", ws}})["session"]["id"];

  json items = json::array({{{"role", "assistant"}}});
  std::string full;
  std::vector<std::size_t> offsets;
  for (int i = 0; i < kPieces; ++i) {
    offsets.push_back(units(full));
    full += piece(i);
    items.push_back({{"text", piece(i)}});
  }
  items.push_back({{"finish", "stop"}});
  ASSERT_TRUE(app.server->script({{"route", "chat"}, {"openai", items}, {"chunk_delay_ms", 2}}));
  std::string run_id = app.call("assistant_send_message",
                                {{"sessionId", sid}, {"message", "Count"}, {"connectionId", conn}})["run"]["id"];

  // The page hears the first pieces, then its socket drops while the reply goes on.
  app.socket->wait_for(
      [&](const json& e) {
        return e["event"]["type"] == "assistant_delta" && e["event"]["payload"]["text"] == piece(100);
      },
      "the 100th piece");
  auto first = deltas_of(*app.socket, run_id);
  app.socket.reset();
  auto sent = [&] {
    std::size_t bytes = 0;
    if (auto r = app.server->requests())
      for (const auto& q : *r)
        if (q["route"] == "chat") bytes = q.value("sent", std::size_t{0});
    return bytes;
  };
  // Pieces go out while no page listens.
  for (std::size_t at = sent(); sent() < at + 2000;) {
  }

  // It comes back and reads the conversation again, as a reconnecting page does.
  testing::EventSocket second(*app.vexa);
  auto page = app.call("assistant_load_session_messages_page",
                       {{"request", {{"sessionId", sid}, {"limit", 100}, {"includeAncestors", true}}}});
  std::string loaded;
  for (const auto& m : page["messages"])
    if (m["role"] == "assistant")
      for (const auto& part : m["content"])
        if (part["type"] == "text") loaded += part["text"].get<std::string>();
  auto [done_at, done] = second.wait_type("assistant_message_completed", run_id);
  auto later = deltas_of(second, run_id);

  // The first socket heard every piece up to where it dropped, in order.
  ASSERT_FALSE(first.empty());
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].number, static_cast<int>(i));
  // The load is whole pieces, and the new socket's pieces go on from it or before it:
  // nothing between the two is missing.
  int have = whole_pieces(loaded);
  ASSERT_GE(have, 0) << "the loaded text is not the reply's start: " << loaded.substr(0, 200);
  ASSERT_FALSE(later.empty());
  EXPECT_LE(later.front().number, have) << "pieces " << have << " to " << later.front().number - 1
                                        << " are neither in the load nor on the new socket";
  for (std::size_t i = 1; i < later.size(); ++i) EXPECT_EQ(later[i].number, later[i - 1].number + 1);
  EXPECT_EQ(later.back().number, kPieces - 1);
  // Each delta says where it starts in the text, which joins the two without repeats.
  for (const auto* heard : {&first, &later})
    for (const auto& d : *heard) {
      ASSERT_TRUE(d.has_offset) << "piece " << d.number << " came without its offset";
      EXPECT_EQ(d.offset, offsets[static_cast<std::size_t>(d.number)]) << "piece " << d.number;
    }
  EXPECT_EQ(done["event"]["payload"]["message"]["content"][0]["text"], full);

  testing::report_summary(
      "reconnect_mid_reply",
      fmt::format("reconnect mid-reply: socket dropped after {} pieces, the reload held {}, the new "
                  "socket went on from piece {}: no piece missing of {}",
                  first.size(), have, later.front().number, kPieces));
  app.stop();
}

}  // namespace
}  // namespace reconnect_mid_reply_test
}  // namespace vexa
