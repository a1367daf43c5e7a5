#pragma once
// What the tools that wait for the user's decision reach of the application: the two
// tables of waiting requests, where UI events go, and where a dropped wait withdraws its
// request. Narrow handles: nothing else of the application is needed for a decision.
#include <memory>
#include <string>
#include <string_view>

namespace vexa::rt {
class Runtime;
}
namespace vexa {
class EventSink;
}
namespace vexa::assistant {
struct AppServices;
}

namespace vexa::assistant::decisions {

struct PendingPermissions;
struct PendingPathGrants;

struct DecisionServices {
  std::shared_ptr<PendingPermissions> permissions;
  std::shared_ptr<PendingPathGrants> path_grants;
  std::shared_ptr<EventSink> events;  // none: events are dropped with a warning
  rt::Runtime* runtime = nullptr;     // none: the runtime made last
};

// The application's handles for decisions.
DecisionServices decision_services(const AppServices& app);

}  // namespace vexa::assistant::decisions
