#pragma once
// The process-wide table of configured MCP servers: per server its configuration, the
// tools last listed and the lazily opened connection; discovery of a session's tools and
// the call of one of them.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/client.hpp"
#include "mcp/config.hpp"
#include "mcp/server_start.hpp"
#include "mcp/sign_in.hpp"
#include "util/runtime.hpp"

namespace vexa::mcp {

struct McpToolDescriptor {
  std::string server_id;
  std::string name;
  std::string description;
  nlohmann::json input_schema;  // always an object
};

class StderrTail;

struct McpClientEntry {
  McpServerConfig config;
  std::vector<McpToolDescriptor> tools;
  McpClientPtr client;
  std::shared_ptr<StderrTail> stderr_tail;  // of the client's child, for a stdio server
  // Held across this server's connect and listing, one at a time; the entry's identity
  // (a changed configuration makes a new entry with a new gate).
  std::shared_ptr<rt::AsyncMutex> gate = std::make_shared<rt::AsyncMutex>();
};

using McpClientTable = std::unordered_map<std::string, McpClientEntry>;

// The last start failure of each server that has one, for the server views and the run
// notices; while it is kept, discovery and calls fail at once with it instead of waiting
// for the server again. Beside it, whether an OAuth server needs a new sign-in, as its
// connections last said. Behind its own short lock, so views read it without the map's mutex.
struct McpConnectionFailures {
  std::optional<std::string> of(const std::string& server_id) const;
  void set(const std::string& server_id, std::string error);
  // Forgets the failure and the sign-in need (the server started).
  void clear(const std::string& server_id);
  // Forgets both for a changed or removed server: connections of its old configuration
  // report to a slot nobody reads any more.
  void forget(const std::string& server_id);
  // Where the server's connections report a sign-in need; the same for every connection.
  std::shared_ptr<SignInSlot> sign_in_slot(const std::string& server_id);
  std::optional<SignInNeed> sign_in_need(const std::string& server_id) const;

 private:
  mutable std::mutex lock_;
  std::unordered_map<std::string, std::string> by_id_;
  std::unordered_map<std::string, std::shared_ptr<SignInSlot>> sign_in_;
};

// The table behind its async mutex, held only to read or change the table: a connect or a
// listing holds its server's gate, so one server's wait holds up no other server.
struct McpClientMap {
  rt::AsyncMutex mutex;
  McpClientTable table;
  McpConnectionFailures failures;
  std::shared_ptr<platform::CredentialStore> store;
  std::chrono::milliseconds connect_limit{30'000};
  std::chrono::milliseconds list_limit{30'000};
};

// One exact, member-by-member comparison of two records.
bool same_mcp_server_config(const McpServerConfig& a, const McpServerConfig& b);

// Rebuilds the table from the configured servers: unchanged entries keep their connection
// and tools; others start fresh (their last failure forgotten); entries of servers no
// longer configured are closed.
void sync_mcp_clients(McpClientMap& map, const std::vector<McpServerConfig>& servers);

McpToolDescriptor describe_mcp_tool(const std::string& server_id, nlohmann::json tool);

// Connects the server when it has no open connection and lists its tools when it has
// just connected or knows none. A failed connect or listing is kept as the server's
// failure: later calls fail with it at once, until a retry or a changed configuration.
// Takes the mutex and the server's gate itself.
Task<Result<std::vector<McpToolDescriptor>>> ensure_mcp_server_tools(McpClientMap& map, const std::string& server_id,
                                                                     McpStartObserver observe = {});

// The user's retry of a server that failed to start: its failure forgotten, it is
// connected and listed again now.
Task<Result<std::vector<McpToolDescriptor>>> retry_mcp_server_start(McpClientMap& map, const std::string& server_id,
                                                                    McpStartObserver observe = {});

struct McpToolDefinition {
  std::string name;  // qualified
  std::string description;
  nlohmann::json input_schema;
};

// The tools of the session's servers under their qualified names, servers in the given
// order. A failing server is logged and left out (a connection failure stays on the
// map's failures); a repeated qualified name is dropped with a warning.
Task<std::vector<McpToolDefinition>> discover_mcp_tool_definitions(McpClientMap& map,
                                                                   std::vector<std::string> server_ids,
                                                                   McpStartObserver observe = {});

struct PreparedMcpToolCall {
  std::string server_id;
  std::string tool_name;
  std::string qualified_name;
  std::optional<nlohmann::json> arguments;
  McpClientPtr client;
};

// Resolves the tool (qualified or bare) among the session's servers, connecting and
// listing as needed, and checks the arguments.
Task<Result<PreparedMcpToolCall>> prepare_mcp_tool_call(McpClientMap& map, const std::vector<std::string>& server_ids,
                                                        std::string tool_name, nlohmann::json arguments);
// Sends the call and waits for its answer (no time limit; dropping the call ends the wait).
Task<Result<nlohmann::json>> finish_mcp_tool_call(PreparedMcpToolCall call);
// Both.
Task<Result<nlohmann::json>> run_mcp_tool_call(McpClientMap& map, std::vector<std::string> server_ids,
                                               std::string tool_name, nlohmann::json arguments);

nlohmann::json build_mcp_tool_result(const std::string& server_id, const std::string& tool_name,
                                     const std::string& qualified_name, const nlohmann::json& result);

}  // namespace vexa::mcp
