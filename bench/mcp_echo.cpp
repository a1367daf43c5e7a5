// 1,000 tools/call echo round trips to server-everything over stdio: our client against
// the SDK's own TypeScript client on the same server in the same run; prints the ratio
// (goal: <= 1x). Both time the calls alone, after the handshake.
#include <cstdio>
#include <filesystem>
#include <future>

#include <nlohmann/json.hpp>

#include "mcp/client.hpp"
#include "platform/credential_store.hpp"
#include "platform/process.hpp"
#include "util/runtime.hpp"
#include "util/uuid.hpp"

namespace {

using namespace vexa;
using json = nlohmann::json;

// Also passed to the SDK's script as an argument, so both clients are asked for the same number of
// calls.
constexpr int kCalls = 1000;
const std::filesystem::path kNodeDir = std::filesystem::path(VEXA_SOURCE_DIR) / "tests" / "node";

// Gives the milliseconds of all the calls together, or -1 on any failure, which main turns into
// exit code 1.
rt::Task<double> ours(std::string node, std::string script) {
  mcp::McpServerConfig c;
  c.id = new_uuid();
  c.name = "everything";
  c.transport = mcp::StdioTransport{node, {script, "stdio"}, {}};
  auto client = co_await mcp::connect_mcp_server(c, platform::memory_store());
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().text.c_str());
    co_return -1;
  }
  // The clock starts once the connection is up and stops before close, so neither starting the
  // server nor ending it is counted.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) {
    std::string m = "m" + std::to_string(i);
    json args{{"message", m}};
    // Each call is awaited before the next is sent, so this measures round trips one at a time,
    // not throughput.
    auto r = co_await (*client)->call_tool("echo", std::move(args), nullptr);
    // Every message differs, so a reply matched to the wrong call is noticed: "m7" must come back
    // as "Echo: m7".
    if (!r || (*r)["content"][0]["text"] != "Echo: " + m) {
      std::fprintf(stderr, "bad echo %d\n", i);
      co_return -1;
    }
  }
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  (*client)->close();
  co_return ms;
}

}  // namespace

int main() {
  auto node = platform::find_program("node");
  if (!node) {
    std::fprintf(stderr, "node not found\n");
    return 1;
  }
  std::string script = (kNodeDir / "node_modules/@modelcontextprotocol/server-everything/dist/index.js").string();
  platform::Command sdk;
  sdk.argv = {node->string(), (kNodeDir / "fixtures/sdk_echo_bench.mjs").string(), script, std::to_string(kCalls)};
  sdk.cwd = kNodeDir;
  // Runs to its end before our client starts, so the two never compete for the processor.
  auto out = platform::run_to_completion(sdk);
  if (!out || !out->status.success()) {
    std::fprintf(stderr, "SDK client failed: %s\n", out ? out->stderr_bytes.c_str() : out.error().text.c_str());
    return 1;
  }
  // The script's whole standard output must be one JSON object with a number under "ms"; parse
  // throws on other text.
  double sdk_ms = nlohmann::json::parse(out->stdout_bytes)["ms"].get<double>();

  rt::Runtime runtime(2, 2);
  std::promise<double> done;
  auto result = done.get_future();
  // The handler runs on the runtime and may hold the promise by reference because main waits on
  // the future. An exception becomes -1, so that wait still ends.
  rt::asio::co_spawn(runtime.executor(), ours(node->string(), script),
                     [&done](std::exception_ptr e, double ms) { done.set_value(e ? -1 : ms); });
  double our_ms = result.get();
  runtime.shutdown();
  if (our_ms < 0) return 1;
  std::printf("SDK TypeScript client: %d echo calls in %.0f ms (%.2f ms each)\n", kCalls, sdk_ms, sdk_ms / kCalls);
  std::printf("our client:            %d echo calls in %.0f ms (%.2f ms each)\n", kCalls, our_ms, our_ms / kCalls);
  // Below 1 means our client is faster: 400 ms against 500 ms prints 0.80x.
  std::printf("ours / SDK: %.2fx (goal <= 1x)\n", our_ms / sdk_ms);
  return 0;
}
