#pragma once
// The one record of shared, long-lived application state. Built once at start-up; every
// command, the setup tasks and the shutdown reach it. Members are shared handles or
// lock-protected tables; the record itself is never replaced or locked as a whole.
#include <atomic>
#include <memory>

#include "config/config_manager.hpp"
#include "lib/events.hpp"
#include "util/cancel.hpp"
#include "workspace_index/registry.hpp"

namespace vexa::rt {
class Runtime;
}
namespace vexa::platform {
class CredentialStore;
}
namespace vexa::agents {
struct ScheduleTable;
}
namespace vexa::updates {
struct UpdateService;
}
namespace vexa::assistant::tools {
struct PendingPermissions;
struct PendingPathGrants;
}

namespace vexa {

struct AppState {
  rt::Runtime* runtime = nullptr;
  std::shared_ptr<EventSink> events;
  std::shared_ptr<platform::CredentialStore> credentials;
  std::unique_ptr<config::ConfigManager> config;
  std::shared_ptr<SharedWorkspaceRegistry> workspace_registry = std::make_shared<SharedWorkspaceRegistry>();
  std::shared_ptr<agents::ScheduleTable> schedule_table;
  // Requests waiting for the user's decision (assistant/tools/pending_requests.hpp).
  std::shared_ptr<assistant::tools::PendingPermissions> pending_permissions;
  std::shared_ptr<assistant::tools::PendingPathGrants> pending_path_grants;
  // The update check, background download and installation (updates/service.hpp).
  std::shared_ptr<updates::UpdateService> updates;
  // Cancelled when the application stops: background tasks end at their next check.
  CancellationToken shutdown;
};

}  // namespace vexa
