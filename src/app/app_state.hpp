#pragma once
// The one record of shared, long-lived application state. Built once at start-up; every
// command, the setup tasks and the shutdown reach it. Members are shared handles or
// lock-protected tables; the record itself is never replaced or locked as a whole. The
// handles the assistant layer uses are its base (assistant/services/app_services.hpp).
#include <memory>
#include <mutex>

#include "agents/skills/sync_states.hpp"
#include "assistant/services/app_services.hpp"
#include "platform/terminal_session.hpp"
#include "updates/config.hpp"
#include "workspace_index/registry.hpp"

namespace vexa::agents {
struct ScheduleTable;
}
namespace vexa::mcp {
struct McpOAuthLoginRegistry;
}
namespace vexa::updates {
struct UpdateService;
}

namespace vexa {

struct AppState : assistant::AppServices {
  std::shared_ptr<agents::ScheduleTable> schedule_table;
  // The OAuth logins under way.
  std::shared_ptr<mcp::McpOAuthLoginRegistry> mcp_oauth_logins;
  // Held by the MCP server commands and the OAuth login finish from their first read of
  // the server list until their change is saved; never together with the client map's.
  std::mutex mcp_config_lock;
  // The embedded terminals' open sessions; all are closed when the application exits.
  std::shared_ptr<platform::TerminalRegistry> terminals = std::make_shared<platform::TerminalRegistry>();
  // How the last sync of each git skill source went, for the sources' diagnostics.
  std::shared_ptr<agents::SkillSyncStates> skill_syncs = std::make_shared<agents::SkillSyncStates>();
  // The update check, background download and installation (updates/service.hpp).
  std::shared_ptr<updates::UpdateService> updates;
};

// What the application's state and a test's differ in; make_app_state wires the rest.
struct AppStateParts {
  rt::Runtime* runtime = nullptr;
  std::shared_ptr<EventSink> events;
  std::shared_ptr<platform::CredentialStore> credentials;
  std::unique_ptr<config::ConfigManager> config;
  WorkspaceRegistry workspaces;  // the known workspaces, as scanned
  updates::UpdaterConfig updater;
};

// The state with its tables and services made: the configured MCP servers each get a
// client (none is contacted), and update events go to `events`. Start-up adds what only
// the application does: queues resumed as databases open, and the update restart.
std::shared_ptr<AppState> make_app_state(AppStateParts parts);

}  // namespace vexa
