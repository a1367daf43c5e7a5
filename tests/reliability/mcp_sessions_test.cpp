// Sessions of the local MCP endpoint begun without a token: unused ones expire after their
// idle time, ones in use stay.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "assistant/local_mcp/server.hpp"
#include "support/reliability_report.hpp"
#include "support/test_app.hpp"
#include "util/http.hpp"

namespace vexa::assistant::local_mcp {
namespace mcp_sessions_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(TokenlessSessions, ExpireAfterTheirIdleTimeWhileOnesInUseStay) {
  vexa::testing::TestApp app;
  app.state().local_mcp = std::make_shared<LocalMcpSlot>();
  app.state().local_mcp->tokenless_idle = 2s;
  auto server = vexa::testing::run_sync(app.runtime(), ensure_local_mcp_server(app.state()));
  ASSERT_TRUE(server) << server.error();
  const std::string url = (*server)->url;

  // One message without a token: the status and the session it was answered in.
  auto post = [&](const json& message, const std::string& session = {}) {
    http::Request r;
    r.method = "POST";
    r.url = url;
    r.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
    if (!session.empty()) r.headers.emplace_back("Mcp-Session-Id", session);
    r.body = message.dump();
    auto resp = vexa::testing::run_sync(app.runtime(), http::fetch(r, CancellationToken()));
    if (!resp) return std::pair<int, std::string>{0, resp.error().text};
    return std::pair<int, std::string>{resp->status, http::find_header(resp->headers, "Mcp-Session-Id").value_or("")};
  };
  const json initialize{{"jsonrpc", "2.0"},
                        {"id", 1},
                        {"method", "initialize"},
                        {"params",
                         {{"protocolVersion", "2025-06-18"},
                          {"capabilities", json::object()},
                          {"clientInfo", {{"name", "probe"}, {"version", "1"}}}}}};
  const json ping{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "ping"}};
  const std::string idle = post(initialize).second, used = post(initialize).second;
  ASSERT_FALSE(idle.empty());
  ASSERT_FALSE(used.empty());
  EXPECT_EQ(post(ping, idle).first, 200);

  // Over two idle times pass; one session is used all along.
  int kept = 0, uses = 0;
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until; ++uses) {
    kept += post(ping, used).first == 200;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(kept, uses);
  const int idle_status = post(ping, idle).first;
  EXPECT_EQ(idle_status, 404);
  EXPECT_EQ(post(ping, used).first, 200);
  // New sessions are still begun.
  EXPECT_FALSE(post(initialize).second.empty());
  vexa::testing::report_summary(
      "mcp_tokenless_expiry",
      fmt::format("local MCP sessions without a token, idle time 2 s: the unused one answered {} after 5 s, the one "
                  "in use answered {} of {} pings",
                  idle_status, kept, uses));
}

}  // namespace
}  // namespace mcp_sessions_test
}  // namespace vexa::assistant::local_mcp
