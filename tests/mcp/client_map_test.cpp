// The client map: synchronisation, discovery with its cache and limits, tool naming and
// the resolution of calls, against real child processes.
#include "mcp/client_map.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "mcp/naming.hpp"
#include "support/json_cases.hpp"
#include "platform/credential_store.hpp"
#include "support/mcp_peers.hpp"
#include "support/run_sync.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace vexa::mcp {
namespace client_map_test {
namespace {

using json = nlohmann::json;
using testing::run_sync;
using namespace std::chrono_literals;

TEST(McpNaming, PrefixesAndParsing) {
  EXPECT_EQ(mcp_server_id_prefix("abc"), "abc");
  // The prefix is the first 8 bytes of the id: an id of 3 bytes is its own prefix, and a UUID
  // gives its first group.
  EXPECT_EQ(mcp_server_id_prefix("0f3c9a1e-7b2d-4c1e-9f00-123456789abc"), "0f3c9a1e");
  // The two bytes of the accented letter stand at offsets 7 and 8, so a cut after 8 bytes would
  // split it. The id is then taken whole, not cut one byte earlier or later.
  EXPECT_EQ(mcp_server_id_prefix("1234567\xc3\xa9x"), "1234567\xc3\xa9x");  // byte 8 inside a character
  // The page reads the same table.
  auto table = json::parse(testing::fixture("mcp/tool_names.json"));
  for (const auto& c : table.at("cases")) {
    const auto name = c.at("name").get<std::string>();
    const auto parsed = parse_mcp_tool_name(name);
    // A null `parsed` marks a name that must not parse. It has no pair to build a name from, so
    // the round trip below is left out for it.
    if (c.at("parsed").is_null()) {
      EXPECT_EQ(parsed, std::nullopt) << name;
      continue;
    }
    const auto want = c.at("parsed").get<std::pair<std::string, std::string>>();
    EXPECT_EQ(parsed, want) << name;
    // Building the name again from the parsed pair must give the same text, so a change to the
    // parsing or to the naming alone shows here.
    EXPECT_EQ(qualified_mcp_tool_name(want.first, want.second), name);
  }
  EXPECT_EQ(strip_self_tool_prefix("mcp__vexa__fs_read"), "fs_read");
  // The prefix with nothing after it leaves an empty name and is no error; the prefix of another
  // server is left in place.
  EXPECT_EQ(strip_self_tool_prefix("mcp__vexa__"), "");
  EXPECT_EQ(strip_self_tool_prefix("mcp__other__fs_read"), "mcp__other__fs_read");
}

TEST(McpNaming, IdsSharingTheirFirstEightBytesGetDistinctPrefixesWithinASession) {
  // Prefixes are given in the order of the ids, and a repeated id gets no second entry. The first
  // id takes its 8 bytes; the second finds them taken and grows by one byte to `aaaaaaaa-`. The
  // last id is only 8 bytes long and cannot grow, so it is told apart by a suffix, `_5`.
  auto p = session_server_prefixes({"aaaaaaaa-1111", "aaaaaaaa-2222", "bbbbbbbb-0000", "aaaaaaaa-1111", "aaaaaaaa"});
  std::vector<std::pair<std::string, std::string>> want = {{"aaaaaaaa-1111", "aaaaaaaa"},
                                                           {"aaaaaaaa-2222", "aaaaaaaa-"},
                                                           {"bbbbbbbb-0000", "bbbbbbbb"},
                                                           {"aaaaaaaa", "aaaaaaaa_5"}};
  EXPECT_EQ(p, want);
}

// Runs the map's coroutines on a real runtime while the test thread waits for each result. The
// destructor syncs the map to an empty list, which closes the child processes while the runtime is
// still alive; members go in reverse order, so the map is destroyed before the runtime too.
struct MapTest : ::testing::Test {
  rt::Runtime runtime{4, 2};
  McpClientMap map;
  MapTest() { map.store = platform::memory_store(); }
  ~MapTest() override { sync_mcp_clients(map, {}); }
  void configure(std::vector<McpServerConfig> servers) { sync_mcp_clients(map, servers); }
  std::vector<McpToolDefinition> discover(std::vector<std::string> ids) {
    return run_sync(runtime, discover_mcp_tool_definitions(map, std::move(ids)));
  }
  Result<json> call(std::vector<std::string> ids, std::string tool, json args) {
    return run_sync(runtime, run_mcp_tool_call(map, std::move(ids), std::move(tool), std::move(args)));
  }
};

TEST_F(MapTest, SyncKeepsUnchangedEntriesAndClosesChangedOrRemovedOnes) {
  auto a = testing::everything_stdio("a");
  auto b = testing::everything_stdio("b");
  auto disabled = testing::everything_stdio("off");
  disabled.enabled = false;
  configure({a, b, disabled});
  // A disabled server keeps an entry in the table as well; it is refused when it is used, not when
  // the map is synced.
  EXPECT_EQ(map.table.size(), 3u);
  // Syncing connects nothing. Discovery has to run first, so that both entries hold a client to
  // compare later.
  EXPECT_FALSE(discover({a.id, b.id}).empty());
  auto a_client = map.table[a.id].client;
  auto b_client = map.table[b.id].client;
  ASSERT_TRUE(a_client && b_client);

  // Only the display name differs, and that already counts as a changed configuration.
  auto renamed = b;
  renamed.name = "b2";
  configure({a, renamed});
  EXPECT_EQ(map.table.size(), 2u);
  EXPECT_EQ(map.table[a.id].client, a_client);
  // The entry of `b` is still there under the same id but starts over, without a client or cached
  // tools. `b_client` keeps the old connection's object alive, so the test can still ask whether
  // it was closed.
  EXPECT_FALSE(map.table[b.id].client);
  EXPECT_TRUE(map.table[b.id].tools.empty());
  EXPECT_TRUE(b_client->is_transport_closed());

  configure({});
  EXPECT_TRUE(a_client->is_transport_closed());
}

TEST_F(MapTest, DiscoveryNamesToolsPerSessionAndLeavesFailingServersOut) {
  auto a = testing::everything_stdio("a");
  auto twin = testing::everything_stdio("twin");
  // The twin shares the first 8 bytes of the id of `a`, so within one session it needs the ninth
  // byte, `-`, in its prefix.
  twin.id = a.id.substr(0, 8) + "-twin";
  auto off = testing::everything_stdio("off");
  off.enabled = false;
  configure({a, twin, off});
  // The unknown and the disabled id add no tools and do not fail the discovery for the others.
  auto defs = discover({a.id, "not-configured", off.id, twin.id, a.id});
  std::string pa = "mcp__" + a.id.substr(0, 8) + "__echo";
  std::string pt = "mcp__" + a.id.substr(0, 8) + "-__echo";
  auto has = [&](const std::string& n) {
    return std::count_if(defs.begin(), defs.end(), [&](const auto& d) { return d.name == n; });
  };
  EXPECT_EQ(has(pa), 1);  // the repeated id adds no second copy
  EXPECT_EQ(has(pt), 1);
  // Calls resolve back to the right server through the same prefixes.
  auto r = call({a.id, twin.id}, pt, json{{"message", "x"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["serverId"], twin.id);
  EXPECT_EQ((*r)["qualifiedToolName"], pt);
}

TEST_F(MapTest, CallResolutionFailuresInTheirOrder) {
  auto a = testing::everything_stdio("a");
  auto b = testing::everything_stdio("b");
  auto off = testing::everything_stdio("off");
  off.enabled = false;
  configure({a, b, off});
  std::string qa = "mcp__" + a.id.substr(0, 8) + "__echo";
  // The cases pin down which failure wins. The tool is resolved before its arguments are looked
  // at, so `nope` with an array as arguments is reported as an unknown tool. A full id in place of
  // the prefix is refused, even for a selected server. A bare name fails when a selected server is
  // disabled, although `a` offers the tool, and with two servers offering it the error lists their
  // ids in the order of the selection.
  struct Case {
    std::vector<std::string> ids;
    std::string tool;
    json args;
    std::string error;
  } cases[] = {
      {{a.id},
       "mcp__" + a.id + "__echo",
       json::object(),
       "MCP tool `mcp__" + a.id + "__echo` is not allowed for this session"},
      {{b.id}, qa, json::object(), "MCP tool `" + qa + "` is not allowed for this session"},
      {{a.id},
       "mcp__" + a.id.substr(0, 8) + "__nope",
       json::object(),
       "MCP server `" + a.id + "` does not expose tool `nope`"},
      {{a.id}, "nope", json::array(), "Unknown external MCP tool: nope"},
      {{a.id, b.id},
       "echo",
       json::object(),
       "Ambiguous MCP tool `echo`: available on multiple selected servers (" + a.id + ", " + b.id + ")"},
      {{a.id, off.id}, "echo", json::object(), "MCP server is disabled: off"},
      {{}, "echo", json::object(), "Unknown external MCP tool: echo"},
      {{a.id}, "echo", json::array({1}), "MCP tool arguments must be a JSON object, got [1]"},
      {{a.id}, qa, json("text"), "MCP tool arguments must be a JSON object, got \"text\""},
  };
  for (const auto& c : cases) {
    auto r = call(c.ids, c.tool, c.args);
    ASSERT_FALSE(r) << c.tool;
    EXPECT_EQ(r.error().text, c.error);
  }
  // A bare name is enough where a single selected server offers the tool; the result still carries
  // the qualified name.
  auto bare = call({a.id}, "echo", json{{"message", "bare"}});
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ((*bare)["qualifiedToolName"], qa);
  EXPECT_EQ((*bare)["text"], "Echo: bare");
}

TEST_F(MapTest, AServerThatExitedIsReconnectedAtItsNextUse) {
  auto a = testing::everything_stdio("a");
  configure({a});
  ASSERT_FALSE(discover({a.id}).empty());
  auto first = map.table[a.id].client;
  // Closing the client here does what the exit of its server would do to it: the map still holds
  // it, but its transport is closed.
  first->close();
  auto r = call({a.id}, "echo", json{{"message", "again"}});
  ASSERT_TRUE(r) << r.error();
  // `first` still owns the old client, so its address cannot be used again and a different pointer
  // means a new connection.
  EXPECT_NE(map.table[a.id].client, first);
}

TEST_F(MapTest, AHungCallBlocksOnlyItselfAndCancellingEndsItsWait) {
  auto hung = testing::stdio_server("hung", {testing::node_program(), testing::node_fixture("hung_mcp_server.mjs")});
  auto a = testing::everything_stdio("a");
  configure({hung, a});
  CancellationToken cancel;
  std::atomic<int> hung_done{0};
  // The coroutine reaches its variables through this lambda, so the lambda and the locals it
  // captures must live until the coroutine ends. The wait for `hung_done` below gives it the time.
  auto waiter = [&]() -> rt::Task<void> {
    std::vector<std::string> ids{hung.id};
    auto r = co_await rt::race(run_mcp_tool_call(map, std::move(ids), "wait", json::object()), cancel);
    // 0 means that the call is still waiting, 1 that the race ended by its cancel, and 2 that the
    // call came back first.
    hung_done = r ? 2 : 1;
  };
  rt::asio::co_spawn(runtime.executor(), waiter(), rt::asio::detached);
  // Meanwhile other calls and discoveries go through.
  for (int i = 0; i < 3; ++i) {
    auto r = call({a.id}, "echo", json{{"message", std::to_string(i)}});
    ASSERT_TRUE(r) << r.error();
  }
  EXPECT_FALSE(discover({a.id, hung.id}).empty());
  // Still 0 after three calls and a discovery that named the hung server too: the others went past
  // the waiting call, not after it.
  EXPECT_EQ(hung_done.load(), 0);
  cancel.cancel();
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (hung_done.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(hung_done.load(), 1);
}

TEST_F(MapTest, AServerHangingInItsHandshakeCostsOthersNoMoreThanTheConnectLimit) {
  // The healthy peer is the small fixture, which starts well within the limit even on a
  // loaded machine; server-everything may not.
  map.connect_limit = 5s;
  auto hang = testing::stdio_server(
      "stuck", {testing::node_program(), testing::node_fixture("hung_mcp_server.mjs"), "--hang-initialize"});
  auto a = testing::stdio_server("a", {testing::node_program(), testing::node_fixture("hung_mcp_server.mjs")});
  configure({hang, a});
  // The sink keeps the last 64 lines in memory, and the timeout is looked for there, since
  // discovery itself returns only the tools it found.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  log::target("vexa_lib::mcp::client")->sinks().push_back(sink);
  auto defs = discover({hang.id, a.id});
  // This takes off whichever sink was added last, so no other may be added to the logger between
  // the push and here.
  log::target("vexa_lib::mcp::client")->sinks().pop_back();
  EXPECT_FALSE(defs.empty());
  bool warned = false;
  for (const auto& line : sink->last_formatted())
    warned |= line.find("Timed out after 5s connecting to MCP server `stuck`") != std::string::npos;
  EXPECT_TRUE(warned);
  // A connect that timed out leaves no half-made client behind in the entry.
  EXPECT_FALSE(map.table[hang.id].client);
}

// What discovery tells its caller of each server it waits for. A slow server (a real
// server-everything behind a gate file) is starting for every caller that waits on it,
// the one that connects and the one queued behind that connect, until it is up, then
// ready; once connected it says nothing; a broken or disabled server says why.
TEST_F(MapTest, DiscoverySaysWhichServersItWaitsForAndHowEachStartEnded) {
  testing::TempDir dir;
  // The slow server comes up only once this file exists, so the test decides when that happens and
  // does not depend on timing.
  const auto gate = dir / "go";
  auto slow =
      testing::stdio_server("slow", {testing::node_program(), testing::node_fixture("slow_start_mcp_server.mjs"),
                                     gate.string(), testing::everything_script(), "stdio"});
  auto broken = testing::stdio_server("broken", {testing::node_program(), "-e", "process.exit(3)"});
  auto off = testing::everything_stdio("off");
  off.enabled = false;
  configure({slow, broken, off});

  // The observer is called from the runtime's threads while the test thread reads `heard`, so both
  // sides take this lock while discoveries are running.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<McpServerStart> heard;
  McpStartObserver observe = [&](const McpServerStart& s) {
    std::lock_guard g(lock);
    heard.push_back(s);
    changed.notify_all();
  };
  // Takes no lock itself: the caller must hold it, as `wait_for_count` does. Locking here would
  // lock the same `std::mutex` twice on one thread.
  auto count = [&](McpServerStartState state) {
    return std::count_if(heard.begin(), heard.end(), [&](const auto& s) { return s.state == state; });
  };
  auto wait_for_count = [&](McpServerStartState state, long n) {
    std::unique_lock g(lock);
    return changed.wait_for(g, 2min, [&] { return count(state) >= n; });
  };

  std::promise<std::size_t> first, second;
  // `done` is captured by value because the loop moves on to the next promise while the first
  // coroutine may still be running.
  for (auto* done : {&first, &second})
    rt::asio::co_spawn(
        runtime.executor(),
        [&, done]() -> rt::Task<void> {
          done->set_value((co_await discover_mcp_tool_definitions(map, {slow.id}, observe)).size());
        },
        rt::asio::detached);
  // Both callers must be waiting before the gate opens. A second one that came later would find
  // the server connected and hear nothing.
  ASSERT_TRUE(wait_for_count(McpServerStartState::starting, 2));
  auto first_tools = first.get_future(), second_tools = second.get_future();
  // A wait of zero seconds only asks whether the result is there, and it must not be while the
  // gate is closed.
  EXPECT_EQ(first_tools.wait_for(0s), std::future_status::timeout);
  {
    std::lock_guard g(lock);
    EXPECT_EQ(count(McpServerStartState::ready), 0);
    for (const auto& s : heard) {
      EXPECT_EQ(s.server_id, slow.id);
      EXPECT_EQ(s.server_name, "slow");
    }
  }
  std::ofstream(gate) << "go";
  ASSERT_EQ(first_tools.wait_for(2min), std::future_status::ready);
  ASSERT_EQ(second_tools.wait_for(2min), std::future_status::ready);
  EXPECT_GT(first_tools.get(), 0u);
  EXPECT_GT(second_tools.get(), 0u);
  ASSERT_TRUE(wait_for_count(McpServerStartState::ready, 2));
  {
    std::lock_guard g(lock);
    // One `starting` and one `ready` for each of the two callers, and nothing else.
    EXPECT_EQ(heard.size(), 4u);
    EXPECT_EQ(count(McpServerStartState::unavailable), 0);
    heard.clear();
  }

  EXPECT_FALSE(run_sync(runtime, discover_mcp_tool_definitions(map, {slow.id}, observe)).empty());
  EXPECT_TRUE(heard.empty()) << "a connected server with known tools says nothing";

  EXPECT_TRUE(run_sync(runtime, discover_mcp_tool_definitions(map, {broken.id, off.id}, observe)).empty());
  // The broken server is tried, so it is first starting and then unavailable. The disabled one is
  // not tried and is unavailable straight away, which makes three reports, here in the order of
  // the ids.
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[0].server_id, broken.id);
  EXPECT_EQ(heard[0].state, McpServerStartState::starting);
  EXPECT_EQ(heard[1].server_id, broken.id);
  EXPECT_EQ(heard[1].state, McpServerStartState::unavailable);
  EXPECT_TRUE(heard[1].error && heard[1].error->starts_with("Failed to initialize stdio MCP server `broken`"))
      << heard[1].error.value_or("(none)");
  EXPECT_EQ(heard[2].server_id, off.id);
  EXPECT_EQ(heard[2].state, McpServerStartState::unavailable);
  EXPECT_EQ(heard[2].error, "MCP server is disabled: off");
}

// A server that did not answer in time is not waited for again: later discoveries and
// calls fail at once with why it failed (its command, the limit, its last line on stderr,
// what to do), until the user retries it or its configuration changes.
TEST_F(MapTest, AServerThatFailedToStartIsNotWaitedForAgainUntilRetriedOrChanged) {
  map.connect_limit = 2s;
  testing::TempDir dir;
  const auto gate = dir / "go";
  auto gated =
      testing::stdio_server("gated", {testing::node_program(), testing::node_fixture("slow_start_mcp_server.mjs"),
                                      gate.string(), testing::everything_script(), "stdio"});
  configure({gated});
  std::vector<McpServerStart> heard;
  std::mutex lock;
  McpStartObserver observe = [&](const McpServerStart& s) {
    std::lock_guard g(lock);
    heard.push_back(s);
  };
  // Hands over what was heard since the last call and empties the list, so each check below sees
  // only the reports of its own step.
  auto states = [&] {
    std::lock_guard g(lock);
    std::vector<McpServerStartState> out;
    for (const auto& s : heard) out.push_back(s.state);
    heard.clear();
    return out;
  };
  using enum McpServerStartState;

  auto first = run_sync(runtime, ensure_mcp_server_tools(map, gated.id, observe));
  ASSERT_FALSE(first);
  EXPECT_EQ(states(), (std::vector{starting, unavailable}));
  for (const char* part :
       {"Timed out after 2s connecting to MCP server `gated`", "slow_start_mcp_server.mjs",
        "did not answer within 2 s.", "Its last line on standard error: \u201cWaiting for ", "before starting\u201d.",
        "Check that the command starts the server when you run it in a terminal, then retry the server."})
    EXPECT_NE(first.error().text.find(part), std::string::npos) << part << " in: " << first.error();
  // The failure is kept under the server's id with its full text, and later attempts answer with
  // that same text.
  EXPECT_EQ(map.failures.of(gated.id), first.error().text);

  // The server could answer now, but nobody waits for it again.
  std::ofstream(gate) << "go";
  auto started = std::chrono::steady_clock::now();
  auto again = run_sync(runtime, ensure_mcp_server_tools(map, gated.id, observe));
  // Ending below the limit shows that the kept failure was given back and no second connect was
  // waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, map.connect_limit);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, first.error().text);
  EXPECT_EQ(states(), (std::vector{unavailable})) << "a run is told it is unavailable, never that it is starting";
  EXPECT_TRUE(discover({gated.id}).empty());
  auto call_result = call({gated.id}, "echo", json{{"message", "hi"}});
  ASSERT_FALSE(call_result);
  EXPECT_EQ(call_result.error().text, first.error().text);
  // Neither the discovery nor the call started a connection behind the kept failure.
  EXPECT_FALSE(map.table[gated.id].client);

  // The user's retry starts it now.
  map.connect_limit = 60s;
  // The limit is raised because this attempt really starts the server, which may take longer than
  // 2 s.
  auto retried = run_sync(runtime, retry_mcp_server_start(map, gated.id, observe));
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_FALSE(retried->empty());
  EXPECT_EQ(states(), (std::vector{starting, ready}));
  EXPECT_FALSE(map.failures.of(gated.id));
  EXPECT_FALSE(discover({gated.id}).empty());
  // Retrying an id that the map does not hold is an error.
  EXPECT_FALSE(run_sync(runtime, retry_mcp_server_start(map, "not-configured")));

  // A server that failed once more is tried again as soon as its configuration changes.
  map.failures.set(gated.id, "failed before");
  // The id stays the same, so it is the changed configuration that clears the failure. The gate
  // file still exists, and the server can start in the discovery below.
  auto changed = gated;
  changed.name = "gated again";
  configure({changed});
  EXPECT_FALSE(map.failures.of(gated.id));
  EXPECT_FALSE(discover({gated.id}).empty());
}

// One server stuck in its handshake or its listing holds up no other server's discovery
// or calls: the map is not locked while a server connects or lists.
TEST_F(MapTest, AStuckServerHoldsUpNoOtherServer) {
  // With limits of an hour no timeout can free the stuck server during the test, so the healthy
  // one cannot owe its answers to one.
  map.connect_limit = std::chrono::hours(1);
  map.list_limit = std::chrono::hours(1);
  for (const char* stuck_in : {"--hang-initialize", "--hang-list"}) {
    SCOPED_TRACE(stuck_in);
    auto stuck = testing::stdio_server(
        "stuck", {testing::node_program(), testing::node_fixture("hung_mcp_server.mjs"), stuck_in});
    auto healthy =
        testing::stdio_server("healthy", {testing::node_program(), testing::node_fixture("hung_mcp_server.mjs")});
    configure({stuck, healthy});
    CancellationToken stop;
    std::promise<bool> stuck_ended;
    rt::asio::co_spawn(
        runtime.executor(),
        [&]() -> rt::Task<void> {
          auto r = co_await rt::race(discover_mcp_tool_definitions(map, {stuck.id}), stop);
          // True if the discovery finished by itself, false if `stop` ended it.
          stuck_ended.set_value(r.has_value());
        },
        rt::asio::detached);
    auto stuck_future = stuck_ended.get_future();
    // Until the stuck server's connect or listing is under way.
    auto gate = map.table.at(stuck.id).gate;
    // Getting the gate means that the discovery has not taken it yet, so it is given back at once
    // and tried again 5 ms later. The loop ends at the first failed try, when the stuck server's
    // connect or listing holds it.
    while (auto free = gate->try_lock()) {
      free->release();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int i = 0; i < 3; ++i) {
      auto defs = discover({healthy.id});
      ASSERT_EQ(defs.size(), 1u);
      // The server offers no tool of this name, so the call has to come back with an error; its
      // `wait` tool would hang.
      auto r = call({healthy.id}, "wait-not-there", json::object());
      EXPECT_FALSE(r);
    }
    EXPECT_EQ(stuck_future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    stop.cancel();
    ASSERT_EQ(stuck_future.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    EXPECT_FALSE(stuck_future.get());  // it ended by its cancel, not by an answer
    // Empties the map before the next mode, so that it begins with new entries and new processes.
    // The mutex is held because the discovery just cancelled worked on the same map. The lambda is
    // a temporary, but it lives until `run_sync` returns, so the coroutine can use what it
    // captured.
    run_sync(runtime, [&]() -> rt::Task<void> {
      auto g = co_await map.mutex.lock();
      sync_mcp_clients(map, {});
    }());
  }
}

}  // namespace
}  // namespace client_map_test
}  // namespace vexa::mcp
