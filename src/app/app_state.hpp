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

}  // namespace vexa
