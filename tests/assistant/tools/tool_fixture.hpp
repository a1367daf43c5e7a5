#pragma once
// A workspace made by the real command, its manager agent as the run's agent, the
// built-in router, and helpers to call tools as the engine does (raced against the run's
// cancellation) and to answer their decision requests through the decision commands.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "assistant/decisions/pending_requests.hpp"
#include "assistant/sandbox/bwrap.hpp"
#include "assistant/tools/router.hpp"
#include "commands/workspace_fixture.hpp"

namespace vexa::assistant::tools::testing {

using nlohmann::json;
using namespace std::chrono_literals;

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    workspace_id = app.create();
    root = app.root_of(workspace_id);
    auto cfg = app.config_of(workspace_id);
    agent_id = cfg.default_agent_id;
    context.session_id = "session-1";
    context.run_id = "run-1";
    context.workspace_id = workspace_id;
    context.agent_workspace_id = workspace_id;
    context.automation_id = agent_id;
    // The roster a session of the workspace starts with: the manager, running as itself.
    records::WorkspaceAgentSummary manager;
    manager.id = agent_id;
    manager.agent_definition_id = agent_id;
    manager.display_name = "Manager";
    manager.role = "manager";
    manager.is_default = true;
    context.workspace_agents = {manager};
    context.execution = cfg.agents.front().execution;
    // The new agent's read-only home grant would reach the test's temporary folders
    // wherever HOME points; without it "outside" means outside here.
    context.execution.filesystem.extra_paths.clear();
    context.agent_workspace_root = root;
    context.shared = std::make_shared<RunSharedLists>();
  }

  // The agent's sandbox where a test needs commands to run.
  static bool sandbox_works() { return static_cast<bool>(sandbox::bwrap_availability()); }
  static std::string sandbox_problem() {
    const auto& b = sandbox::bwrap_availability();
    return b ? std::string()
             : "bubblewrap cannot run on this machine (" + b.error().text + "); commands cannot run here";
  }

  const ToolHost& host() {
    if (!host_)
      host_.emplace(
          ToolHost{app.state(), app.db_of(workspace_id), assistant::decisions::decision_services(app.state())});
    return *host_;
  }

  // The call raced against the run's cancellation; none when the run was cancelled first.
  std::future<std::optional<ToolResult>> start(std::string name, json args, std::optional<ToolCallContext> ctx = {}) {
    auto promise = std::make_shared<std::promise<std::optional<ToolResult>>>();
    auto future = promise->get_future();
    auto body = [](const ToolHost* host, ToolCallContext c, std::string name,
                   json args) -> rt::Task<std::optional<ToolResult>> {
      auto token = c.cancel;
      co_return co_await rt::race(builtin_tool_router()->route_tool_call(*host, c, std::move(name), std::move(args)),
                                  token);
    };
    rt::asio::co_spawn(app.runtime().executor(), body(&host(), ctx ? *ctx : context, std::move(name), std::move(args)),
                       [promise](std::exception_ptr e, std::optional<ToolResult> r) {
                         if (e) promise->set_exception(e);
                         else promise->set_value(std::move(r));
                       });
    return future;
  }
  ToolResult call(std::string name, json args) {
    auto f = start(std::move(name), std::move(args));
    if (f.wait_for(120s) != std::future_status::ready) throw std::runtime_error("tool call did not finish");
    auto r = f.get();
    if (!r) throw std::runtime_error("tool call was cancelled");
    return *r;
  }
  template <class T>
  static std::optional<T> settled(std::future<T>& f, std::chrono::seconds limit = 120s) {
    if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return f.get();
  }

  // The pending requests of a table, copied under its lock.
  template <class Table>
  auto pending(Table& table) {
    auto copy = [](Table* t) -> rt::Task<std::vector<decltype(Table::Entry::request)>> {
      auto lock = co_await t->mutex.lock();
      std::vector<decltype(Table::Entry::request)> out;
      for (const auto& [id, e] : t->requests) out.push_back(e.request);
      co_return out;
    };
    return vexa::testing::run_sync(app.runtime(), copy(&table));
  }
  // Waits (generously) until `n` requests of the table wait; answers them in id order.
  template <class Table>
  auto wait_pending(Table& table, std::size_t n = 1) {
    auto until = std::chrono::steady_clock::now() + 60s;
    auto list = pending(table);
    while (list.size() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
      list = pending(table);
    }
    EXPECT_GE(list.size(), n) << "no pending request appeared";
    return list;
  }
  decisions::PermissionRequest wait_permission() {
    auto list = wait_pending(*app.state().pending_permissions);
    return list.empty() ? decisions::PermissionRequest{} : list.front();
  }
  decisions::PathGrantRequest wait_path_grant() {
    auto list = wait_pending(*app.state().pending_path_grants);
    return list.empty() ? decisions::PathGrantRequest{} : list.front();
  }

  CommandOutcome decide(const std::string& request_id, json decisions) {
    return app.call("submit_permission_decision", json{{"requestId", request_id}, {"decisions", decisions}}.dump());
  }
  CommandOutcome decide_path(const std::string& request_id, json decision) {
    return app.call("submit_path_grant_decision", json{{"requestId", request_id}, {"decision", decision}}.dump());
  }

  // "name payload" of the events whose name starts with `prefix`, in order.
  std::vector<std::string> events(std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& i : app.events().items())
      if (i.kind == "event" && i.name.starts_with(prefix)) out.push_back(i.name + " " + i.json);
    return out;
  }
  std::vector<records::RunNotice> notices() { return context.shared->notices.copy(); }

  vexa::testing::WorkspaceApp app;
  std::string workspace_id, agent_id;
  std::filesystem::path root;
  ToolCallContext context;

 private:
  std::optional<ToolHost> host_;
};

}  // namespace vexa::assistant::tools::testing
