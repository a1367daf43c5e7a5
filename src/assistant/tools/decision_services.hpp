#pragma once
// What the tools that wait for the user's decision reach of the application: the two
// tables of waiting requests, where UI events go, and where a dropped wait withdraws its
// request. Narrow handles: nothing else of the application is needed for a decision.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vexa::rt {
class Runtime;
}

namespace vexa::assistant::tools {

struct PendingPermissions;
struct PendingPathGrants;

// Sends one UI event (its name and compact JSON payload); throws when it cannot.
using UiEventEmitter = std::function<void(std::string_view event, std::string payload_json)>;

struct DecisionServices {
  std::shared_ptr<PendingPermissions> permissions;
  std::shared_ptr<PendingPathGrants> path_grants;
  UiEventEmitter emit;
  rt::Runtime* runtime = nullptr;  // none: the runtime made last
};

}  // namespace vexa::assistant::tools
