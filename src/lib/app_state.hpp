#pragma once
// The one record of shared, long-lived application state. Built once at start-up; every
// command, the setup tasks and the shutdown reach it. Members are shared handles or
// lock-protected tables; the record itself is never replaced or locked as a whole.
#include <atomic>
#include <memory>
#include <stdexcept>

#include "assistant/tools/decision_services.hpp"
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
  // Cancelled when the application stops: background tasks end at their next check.
  CancellationToken shutdown;

  // The handles a decision exchange needs, for the tools and the decision commands.
  assistant::tools::DecisionServices decision_services() const {
    return {pending_permissions, pending_path_grants,
            [sink = events](std::string_view event, std::string payload) {
              if (!sink) throw std::runtime_error("no event listener is attached");
              sink->emit(event, std::move(payload));
            },
            runtime};
  }
};

}  // namespace vexa
