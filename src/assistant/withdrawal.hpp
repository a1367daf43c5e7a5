#pragma once
// Requests to the user that a dropped tool call leaves waiting are withdrawn: each waiting
// call holds an armed guard; dropping it armed (the run was cancelled, the reply channel
// closed) takes the request out of its table and tells the UI it is resolved. A guard is
// disarmed as soon as a reply arrives.
#include <optional>
#include <string>

#include "assistant/records/session.hpp"
#include "util/cancel.hpp"

namespace vexa::assistant {
struct AppServices;
}

namespace vexa::assistant {

class PermissionWaitGuard {
 public:
  PermissionWaitGuard(AppServices& app, std::string request_id, std::optional<std::string> workspace_id)
      : app_(&app), request_id_(std::move(request_id)), workspace_id_(std::move(workspace_id)) {}
  PermissionWaitGuard(PermissionWaitGuard&& o) noexcept;
  PermissionWaitGuard(const PermissionWaitGuard&) = delete;
  PermissionWaitGuard& operator=(const PermissionWaitGuard&) = delete;
  PermissionWaitGuard& operator=(PermissionWaitGuard&&) = delete;
  ~PermissionWaitGuard();
  void disarm() { armed_ = false; }

 private:
  AppServices* app_;
  std::string request_id_;
  std::optional<std::string> workspace_id_;
  bool armed_ = true;
};

class PathGrantWaitGuard {
 public:
  PathGrantWaitGuard(AppServices& app, std::string request_id, std::optional<std::string> workspace_id)
      : app_(&app), request_id_(std::move(request_id)), workspace_id_(std::move(workspace_id)) {}
  PathGrantWaitGuard(PathGrantWaitGuard&& o) noexcept;
  PathGrantWaitGuard(const PathGrantWaitGuard&) = delete;
  PathGrantWaitGuard& operator=(const PathGrantWaitGuard&) = delete;
  PathGrantWaitGuard& operator=(PathGrantWaitGuard&&) = delete;
  ~PathGrantWaitGuard();
  void disarm() { armed_ = false; }

 private:
  AppServices* app_;
  std::string request_id_;
  std::optional<std::string> workspace_id_;
  bool armed_ = true;
};

class PendingAskUserGuard {
 public:
  PendingAskUserGuard(AppServices& app, std::string pending_id, records::AssistantSession session, std::string run_id,
                      CancellationToken run_cancel)
      : app_(&app),
        pending_id_(std::move(pending_id)),
        session_(std::move(session)),
        run_id_(std::move(run_id)),
        run_cancel_(std::move(run_cancel)) {}
  PendingAskUserGuard(PendingAskUserGuard&& o) noexcept;
  PendingAskUserGuard(const PendingAskUserGuard&) = delete;
  PendingAskUserGuard& operator=(const PendingAskUserGuard&) = delete;
  PendingAskUserGuard& operator=(PendingAskUserGuard&&) = delete;
  ~PendingAskUserGuard();
  void disarm() { armed_ = false; }

 private:
  AppServices* app_;
  std::string pending_id_;
  records::AssistantSession session_;
  std::string run_id_;
  CancellationToken run_cancel_;
  bool armed_ = true;
};

}  // namespace vexa::assistant
