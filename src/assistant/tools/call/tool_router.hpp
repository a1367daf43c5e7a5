#pragma once
// What a run needs of the tools: the definitions offered to the model for a session and
// the execution of one tool call. The run calls the tools only through this seam; the
// built-in router plugs in behind it.
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "assistant/decisions/decision_services.hpp"
#include "assistant/records/run.hpp"
#include "assistant/records/session.hpp"
#include "assistant/tools/params/definition.hpp"
#include "config/capabilities.hpp"
#include "db/workspace_db.hpp"
#include "util/cancel.hpp"

namespace vexa::assistant {
struct AppServices;
}

namespace vexa::assistant {

// How shell commands of this session really run, so the prompt never promises a
// boundary that is not there.
enum class ShellSandbox {
  NoShellTool,  // no shell tool is offered
  OsSandbox,    // commands run in an OS sandbox and fail closed without it
  Unavailable,  // the OS sandbox cannot run on this machine, so commands are refused
};

// A list that every tool call of a run shares; each access holds the lock only to copy
// the list or add one entry.
template <class T>
class SharedRunList {
 public:
  void push(T item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
  }
  // Adds the item unless an equal one is listed; false when it was.
  bool push_unique(T item) {
    std::lock_guard lock(mutex_);
    for (const auto& i : items_)
      if (i == item) return false;
    items_.push_back(std::move(item));
    return true;
  }
  std::vector<T> copy() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  std::vector<T> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(items_, {});
  }

 private:
  mutable std::mutex mutex_;
  std::vector<T> items_;
};

// Created empty per run, shared by all its tool calls.
struct RunSharedLists {
  SharedRunList<records::RunNotice> notices;
  SharedRunList<config::FilesystemPathGrant> approved_grants;
  SharedRunList<std::string> allowed_prefixes;
  SharedRunList<std::string> denied_prefixes;
};

// What one tool call of a run receives.
struct ToolCallContext {
  std::string session_id;
  std::string run_id;
  std::string tool_call_id;  // the model's own id
  CancellationToken cancel;
  std::optional<std::string> workspace_id;
  std::optional<std::string> space_id;
  std::optional<std::string> room_id;
  std::vector<std::string> mcp_server_ids;
  std::optional<std::string> agent_workspace_id;
  std::optional<std::string> automation_id;
  std::vector<records::WorkspaceAgentSummary> workspace_agents;
  config::ExecutionCapabilityConfig execution;
  std::optional<std::filesystem::path> agent_workspace_root;
  std::shared_ptr<RunSharedLists> shared;
};

// The context of one call of a session's run: the ids, what the session's context says,
// and the lists the run's calls share.
ToolCallContext make_tool_call_context(std::string session_id, std::string run_id, std::string tool_call_id,
                                       CancellationToken cancel, const records::SessionContext& session,
                                       std::optional<std::filesystem::path> agent_workspace_root,
                                       std::shared_ptr<RunSharedLists> shared);

// What a call needs of the application: events and state, the session's database, and
// the handles of the decisions it may put to the user.
struct ToolHost {
  AppServices& app;
  db::WorkspaceDb db;
  decisions::DecisionServices decisions;
};

// A tool of a configured MCP server, as discovery found it.
struct McpTool {
  std::string server_id;
  std::string name;
  std::string description;
  nlohmann::json input_schema;
};

// A JSON value, or the tool's error (its text is data for the model, not a run failure).
using ToolResult = Result<nlohmann::json>;

class ToolRouter {
 public:
  virtual ~ToolRouter() = default;
  virtual std::vector<tools::ToolDefinition> build_tool_definitions(const records::SessionContext& context,
                                                                    std::span<const McpTool> mcp_tools) const = 0;
  // May be dropped unfinished when the run is cancelled: requests it left waiting for the
  // user are then withdrawn by their guards.
  virtual boost::asio::awaitable<ToolResult> route_tool_call(const ToolHost& host, const ToolCallContext& context,
                                                             std::string name, nlohmann::json arguments) const = 0;
  // How a shell command of this session would run, for the system prompt.
  virtual ShellSandbox shell_sandbox() const { return ShellSandbox::NoShellTool; }
};

}  // namespace vexa::assistant
