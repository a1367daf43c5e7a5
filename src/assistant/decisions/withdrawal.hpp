#pragma once
// Requests to the user that a dropped tool call leaves waiting are withdrawn: each waiting
// call holds an armed guard; dropping it armed (the run was cancelled, the reply channel
// closed) takes the request out of its table and tells the UI it is resolved. A guard is
// disarmed as soon as a reply arrives.
#include <optional>
#include <string>

#include "assistant/decisions/decision_services.hpp"
#include "assistant/records/session.hpp"
#include "util/cancel.hpp"

namespace vexa::assistant {
struct AppServices;
}

namespace vexa::assistant::decisions {

// Held by a shell-permission or path-grant wait. Dropped armed, it also cancels the run:
// a request that can no longer be answered leaves the run nothing to wait for.
class DecisionWaitScope {
 public:
  enum class Area { Permission, PathGrant };
  DecisionWaitScope(Area area, decisions::DecisionServices services, std::string request_id,
                    std::optional<std::string> workspace_id, CancellationToken run_cancel)
      : area_(area),
        services_(std::move(services)),
        request_id_(std::move(request_id)),
        workspace_id_(std::move(workspace_id)),
        run_cancel_(std::move(run_cancel)) {}
  DecisionWaitScope(DecisionWaitScope&& o) noexcept;
  DecisionWaitScope(const DecisionWaitScope&) = delete;
  DecisionWaitScope& operator=(const DecisionWaitScope&) = delete;
  DecisionWaitScope& operator=(DecisionWaitScope&&) = delete;
  ~DecisionWaitScope();
  void disarm() { armed_ = false; }

 private:
  Area area_;
  decisions::DecisionServices services_;
  std::string request_id_;
  std::optional<std::string> workspace_id_;
  CancellationToken run_cancel_;
  bool armed_ = true;
};

struct PermissionWaitScope : DecisionWaitScope {
  PermissionWaitScope(decisions::DecisionServices services, std::string request_id,
                      std::optional<std::string> workspace_id, CancellationToken run_cancel)
      : DecisionWaitScope(Area::Permission, std::move(services), std::move(request_id), std::move(workspace_id),
                          std::move(run_cancel)) {}
};

struct PathGrantWaitScope : DecisionWaitScope {
  PathGrantWaitScope(decisions::DecisionServices services, std::string request_id,
                     std::optional<std::string> workspace_id, CancellationToken run_cancel)
      : DecisionWaitScope(Area::PathGrant, std::move(services), std::move(request_id), std::move(workspace_id),
                          std::move(run_cancel)) {}
};

class PendingAskUserScope {
 public:
  PendingAskUserScope(AppServices& app, std::string pending_id, records::AssistantSession session, std::string run_id,
                      CancellationToken run_cancel)
      : app_(&app),
        pending_id_(std::move(pending_id)),
        session_(std::move(session)),
        run_id_(std::move(run_id)),
        run_cancel_(std::move(run_cancel)) {}
  PendingAskUserScope(PendingAskUserScope&& o) noexcept;
  PendingAskUserScope(const PendingAskUserScope&) = delete;
  PendingAskUserScope& operator=(const PendingAskUserScope&) = delete;
  PendingAskUserScope& operator=(PendingAskUserScope&&) = delete;
  ~PendingAskUserScope();
  void disarm() { armed_ = false; }

 private:
  AppServices* app_;
  std::string pending_id_;
  records::AssistantSession session_;
  std::string run_id_;
  CancellationToken run_cancel_;
  bool armed_ = true;
};

}  // namespace vexa::assistant::decisions
