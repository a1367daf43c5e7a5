#pragma once
// An AppState over a temporary app home, an in-memory credential store and a recording
// event sink, with its own runtime; for tests that call commands directly.
#include <memory>

#include "agents/scheduler/schedule_table.hpp"
#include "app/app_state.hpp"
#include "assistant/decisions/pending_requests.hpp"
#include "assistant/events/live_replies.hpp"
#include "assistant/runs/owner.hpp"
#include "assistant/tasks/workspace_tasks.hpp"
#include "lib/dispatcher.hpp"
#include "mcp/client_map.hpp"
#include "mcp/oauth_login.hpp"
#include "platform/credential_store.hpp"
#include "support/run_sync.hpp"
#include "support/temp_dir.hpp"
#include "updates/service.hpp"
#include "util/runtime.hpp"

namespace vexa::testing {

class TestApp {
 public:
  TestApp() : env_("VEXA_HOME", (dir_ / "home").string()), xdg_("XDG_DATA_HOME", (dir_ / "xdg").string()) {
    runtime_ = std::make_unique<rt::Runtime>(2, 4);
    state_ = std::make_shared<AppState>();
    state_->runtime = runtime_.get();
    sink_ = std::make_shared<RecordingSink>();
    state_->events = sink_;
    state_->credentials = platform::memory_store();
    auto mgr = config::ConfigManager::load();
    if (!mgr) throw std::runtime_error(mgr.error().text());
    state_->config = std::move(*mgr);
    state_->schedule_table = agents::new_schedule_table();
    state_->pending_permissions = std::make_shared<assistant::decisions::PendingPermissions>();
    state_->pending_path_grants = std::make_shared<assistant::decisions::PendingPathGrants>();
    state_->live_replies = std::make_shared<assistant::LiveReplies>();
    state_->mcp_clients = std::make_shared<mcp::McpClientMap>();
    state_->mcp_clients->store = state_->credentials;
    mcp::sync_mcp_clients(*state_->mcp_clients, state_->config->list_mcp_server_configs());
    state_->mcp_oauth_logins = std::make_shared<mcp::McpOAuthLoginRegistry>();
    state_->runs = std::make_shared<assistant::runs::RunOwner>(*state_);
  state_->workspace_task_tools = assistant::tasks::dispatch_workspace_task_tool;
    // No release endpoint or key: tests of the updates give their own.
    state_->updates = std::make_shared<updates::UpdateService>();
    state_->updates->config.current_version = "26.8.14";
    state_->updates->shutdown = state_->shutdown;
    state_->updates->emit = [sink = sink_](std::string_view event, std::string payload) {
      sink->emit(event, std::move(payload));
    };
  }
  ~TestApp() {
    state_->shutdown.cancel();
    runtime_->shutdown();
  }

  AppState& state() { return *state_; }
  std::shared_ptr<AppState> shared() { return state_; }
  RecordingSink& events() { return *sink_; }
  rt::Runtime& runtime() { return *runtime_; }
  const TempDir& dir() const { return dir_; }

  // Runs one command as the bridge would and answers its outcome.
  CommandOutcome call(std::string name, std::string body = "{}") {
    return run_sync(*runtime_, dispatch(*state_, std::move(name), std::move(body)));
  }

 private:
  TempDir dir_;
  ScopedEnv env_;
  ScopedEnv xdg_;
  std::unique_ptr<rt::Runtime> runtime_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<RecordingSink> sink_;
};

}  // namespace vexa::testing
