/*
 * Keeps the last check's outcome and the pending package in step under two separate mutexes. No
 * function here holds both at once: where both are needed, the first is released before the second
 * is taken, so no lock order has to be kept. Page events are sent after the locks are released.
 */
#include "updates/state.hpp"

#include "util/log.hpp"

namespace vexa::updates {

namespace {
constexpr std::string_view kUpdateStateLog = "vexa_lib::app_updates";
}

std::optional<AppUpdateCheck> get_app_update_status_snapshot(AppUpdateState& state) {
  std::lock_guard l(state.last_check_mutex);
  return state.last_check;
}

AppUpdateCheck record_update_check(AppUpdateState& state, AppUpdateCheck check) {
  auto pending = get_update_state_version(state);
  // Compared at recording time because a background download may have finished while the check was
  // running.
  if (check.update && pending && *pending == check.update->version) check.update->downloaded = true;
  std::lock_guard l(state.last_check_mutex);
  state.last_check = std::move(check);
  return *state.last_check;
}

std::optional<std::string> get_update_state_version(AppUpdateState& state) {
  std::lock_guard l(state.pending_mutex);
  if (!state.pending) return std::nullopt;
  return state.pending->version;
}

std::optional<PendingAppUpdate> take_pending_update(AppUpdateState& state) {
  auto last = get_app_update_status_snapshot(state);
  // Without a recorded update the pending package stays where it is; it is dropped only when the
  // versions differ.
  if (!last || !last->update) return std::nullopt;
  std::optional<PendingAppUpdate> taken;
  {
    std::lock_guard l(state.pending_mutex);
    taken = std::exchange(state.pending, std::nullopt);
  }
  if (!taken || taken->version != last->update->version) return std::nullopt;
  return taken;
}

void store_downloaded_update(const EmitFn& emit, AppUpdateState& state, PendingAppUpdate package) {
  std::string version = package.version;
  {
    std::lock_guard l(state.pending_mutex);
    // Replaces an older pending package, whose file goes with its last owner.
    state.pending = std::move(package);
  }
  // A copy, so that the sink runs without the mutex and may read the state itself.
  std::optional<AppUpdateInfo> announced;
  {
    std::lock_guard l(state.last_check_mutex);
    if (state.last_check && state.last_check->update && state.last_check->update->version == version) {
      state.last_check->update->downloaded = true;
      announced = state.last_check->update;
    }
  }
  if (announced) emit_update_available(emit, *announced);
}

AppUpdateInfo build_update_info(const Release& release, const std::optional<std::string>& pending_version) {
  AppUpdateInfo info;
  info.current_version = release.current_version;
  info.version = release.version;
  info.date = release.date;
  info.body = release.body;
  // check_release makes a Release only after finding a manifest entry for this platform.
  info.installable = true;
  info.downloaded = pending_version && *pending_version == release.version;
  return info;
}

void emit_update_available(const EmitFn& emit, const AppUpdateInfo& update) {
  if (!emit) {
    log::warn(kUpdateStateLog, "Failed to emit app update notification error=no event sink");
    return;
  }
  try {
    emit(kAppUpdateAvailableEvent, serialize_update_available_payload({update}));
  } catch (const std::exception& e) {
    log::warn(kUpdateStateLog, "Failed to emit app update notification error={}", e.what());
  }
}

}  // namespace vexa::updates
