#pragma once
// The process-wide update state: the outcome of the last check and the package
// downloaded in the background, each behind a short lock, and the two async locks that
// keep checks, and downloads with installations, from overlapping.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "updates/records.hpp"
#include "updates/updater.hpp"
#include "util/runtime.hpp"

namespace vexa::updates {

// A package downloaded but not installed; its file is removed when it is dropped or the
// process ends.
struct PendingAppUpdate {
  Release release;
  std::string version;
  std::shared_ptr<DownloadedPackage> package;
};

struct AppUpdateState {
  std::mutex last_check_mutex;
  std::optional<AppUpdateCheck> last_check;
  std::mutex pending_mutex;
  std::optional<PendingAppUpdate> pending;
  rt::AsyncMutex check_lock;
  rt::AsyncMutex install_lock;
};

// Sends one event to the page (name, JSON payload).
using EmitFn = std::function<void(std::string_view event, std::string payload)>;

std::optional<AppUpdateCheck> get_app_update_status_snapshot(AppUpdateState& state);
// Marks the update downloaded when the pending package is that version; answers what was stored.
AppUpdateCheck record_update_check(AppUpdateState& state, AppUpdateCheck check);
std::optional<std::string> get_update_state_version(AppUpdateState& state);
// The pending package when it is the recorded update's version; another version is dropped.
std::optional<PendingAppUpdate> take_pending_update(AppUpdateState& state);
// Keeps the package and, when it is the recorded update, marks it downloaded and tells the page.
void store_downloaded_update(const EmitFn& emit, AppUpdateState& state, PendingAppUpdate package);

AppUpdateInfo build_update_info(const Release& release, const std::optional<std::string>& pending_version);

// "app-updates://available" with the update; a failure to send is logged.
void emit_update_available(const EmitFn& emit, const AppUpdateInfo& update);

}  // namespace vexa::updates
