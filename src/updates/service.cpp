/*
 * Runs the update flow over one shared service object: decide what this installation can do, look
 * for a release, fetch its package and replace the program. A check holds `check_lock` and ends by
 * recording its outcome; downloads and installations hold `install_lock`, and neither lock is
 * taken while the other is held. A background download leaves its package in the state, and an
 * installation takes it from there or downloads one itself.
 */
#include "updates/service.hpp"

#include <limits>

#include "updates/support.hpp"
#include "updates/updater.hpp"
#include "updates/version.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/time.hpp"

namespace vexa::updates {

namespace {

constexpr std::string_view kUpdateServiceLog = "vexa_lib::app_updates";

bool wants_background_download(const UpdateSupport& support, const AppUpdateCheck& check) {
  return support.supported && check.update && check.update->installable && !check.update->downloaded;
}

// Failure travels through `error` because the return value has no room for it: an empty result
// with an empty `error` is a check that found nothing. Both references are used across
// suspensions, so the caller must await this task while they live, as run_update_check does.
rt::Task<std::optional<AppUpdateInfo>> manifest_check(UpdateService& s, std::string& error) {
  auto body = co_await fetch_release_manifest(s.config.endpoint, s.limits.manifest_request, s.shutdown);
  if (!body) {
    error = body.error().text;
    co_return std::nullopt;
  }
  auto manifest = read_update_manifest(*body);
  if (!manifest) {
    error = manifest.error().text;
    co_return std::nullopt;
  }
  co_return manifest_update_info(s.config.current_version, *manifest);
}

}  // namespace

rt::Task<std::pair<UpdateSupport, AppUpdateCheck>> run_update_check(UpdateService& s) {
  // Held until the outcome is recorded, so a second caller waits and then makes its own full
  // check.
  auto guard = co_await s.state.check_lock.lock();
  UpdateSupport support = detect_update_support(s.config.bundle_type);
  AppUpdateCheck check;
  check.checked_at = now_rfc3339();
  if (support.supported) {
    auto updater = build_updater(s.config, support.bundle_type, s.limits.check_request);
    if (!updater) {
      check.error = updater_error_message(updater.error());
    } else {
      auto found = co_await check_release(*updater, s.shutdown);
      if (!found) check.error = updater_error_message(found.error());
      else if (*found) check.update = build_update_info(**found, get_update_state_version(s.state));
    }
  } else if (support.can_check) {
    std::string error;
    check.update = co_await manifest_check(s, error);
    if (!error.empty()) check.error = std::move(error);
  } else {
    check.error = support.reason;
  }
  // The recorded copy is what goes back to the caller, since recording may set `downloaded`, which
  // wants_background_download reads.
  AppUpdateCheck recorded = record_update_check(s.state, std::move(check));
  co_return std::pair{std::move(support), std::move(recorded)};
}

rt::Task<void> check_updates_at_startup(std::shared_ptr<UpdateService> s) {
  // Packages left beside the program by a download a crash ended; those of a download
  // under way in another process are held by it and stay.
  if (auto env = gather_update_environment(s->config.bundle_type); env.appimage) {
    // The folder scan blocks, so it runs off the coroutine; `env` is captured by reference and
    // outlives the wait. A count of zero logs nothing.
    auto sweep = [&env] { return remove_left_packages(*env.appimage); };
    if (auto removed = co_await rt::blocking(sweep))
      log::info(kUpdateServiceLog, "Removed {} update packages an interrupted download left beside {}", removed,
                env.appimage->string());
  }
  if (!co_await rt::race_void(rt::sleep_for(s->limits.startup_delay), s->shutdown)) co_return;
  auto [support, check] = co_await run_update_check(*s);
  // A finished background download of the same version announces it again, then with `downloaded`
  // set.
  if (check.update) emit_update_available(s->emit, *check.update);
  if (wants_background_download(support, check)) co_await auto_download_update(s);
}

rt::Task<void> auto_download_update(std::shared_ptr<UpdateService> s) {
  auto guard = co_await s->state.install_lock.lock();
  auto updater =
      build_updater(s->config, detect_update_support(s->config.bundle_type).bundle_type, s->limits.check_request);
  if (!updater) {
    log::warn(kUpdateServiceLog, "Update auto-download check failed error={}", updater_error_message(updater.error()));
    co_return;
  }
  // run_update_check hands back no Release, so the manifest is fetched again here; this outcome is
  // not recorded.
  auto found = co_await check_release(*updater, s->shutdown);
  if (!found) {
    log::warn(kUpdateServiceLog, "Update auto-download check failed error={}", updater_error_message(found.error()));
    co_return;
  }
  if (!*found) co_return;
  Release& release = **found;
  // Tested under `install_lock`, so a download that just finished is seen and not repeated.
  if (get_update_state_version(s->state) == release.version) co_return;

  // The package is kept beside the program it will replace.
  auto env = gather_update_environment(s->config.bundle_type);
  if (!env.appimage) co_return;
  updater->max_package_bytes = s->limits.max_package_bytes;
  // Two layers come back: an empty outer value means the time limit ran out, an error inside means
  // the transfer or the signature check failed.
  auto downloaded = co_await rt::with_timeout(download_release(*updater, release, *env.appimage, {}, s->shutdown),
                                              s->limits.download);
  if (!downloaded) {
    log::warn(kUpdateServiceLog, "Update auto-download timed out");
  } else if (!*downloaded) {
    log::warn(kUpdateServiceLog, "Update auto-download failed error={}", updater_error_message(downloaded->error()));
  } else {
    log::info(kUpdateServiceLog, "Update downloaded in the background version={}", release.version);
    // Copied first, because braced initialisers are evaluated left to right and `release` is moved
    // before the version would be read.
    std::string version = release.version;
    store_downloaded_update(s->emit, s->state, {std::move(release), std::move(version), std::move(**downloaded)});
  }
}

AppUpdateStatus get_app_update_status(UpdateService& s) {
  return {detect_update_support(s.config.bundle_type), get_app_update_status_snapshot(s.state)};
}

rt::Task<AppUpdateStatus> check_for_app_update(std::shared_ptr<UpdateService> s) {
  auto [support, check] = co_await run_update_check(*s);
  if (check.update) emit_update_available(s->emit, *check.update);
  // Detached so that the command answers now; the task holds its own shared_ptr.
  if (wants_background_download(support, check))
    rt::spawn_detached(co_await rt::asio::this_coro::executor, auto_download_update(s), "update-download");
  co_return AppUpdateStatus{std::move(support), std::move(check)};
}

rt::Task<Status> install_app_update(std::shared_ptr<UpdateService> s,
                                    std::function<void(const UpdateDownloadEvent&)> send) {
  // Waits for a background download under way; its package is then found pending below instead of
  // being fetched twice.
  auto guard = co_await s->state.install_lock.lock();
  auto env = gather_update_environment(s->config.bundle_type);
  auto support = decide_update_support(env);
  if (!support.supported || !env.appimage)
    co_return fail(ErrorKind::Other, support.reason.value_or("This VEXA build cannot update itself."));
  send(UpdateStarted{});

  // The result is tested in both branches below: with a package in hand, that package must first
  // go back into the state, or dropping it would delete its file.
  auto updater = build_updater(s->config, support.bundle_type, s->limits.install_request);
  std::optional<PendingAppUpdate> package = take_pending_update(s->state);
  if (package) {
    send(UpdateDownloadFinished{});
    if (!updater) {
      store_downloaded_update(s->emit, s->state, std::move(*package));
      co_return fail(ErrorKind::Other, updater_error_message(updater.error()));
    }
  } else {
    if (!updater) co_return fail(ErrorKind::Other, updater_error_message(updater.error()));
    auto found = co_await check_release(*updater, s->shutdown);
    if (!found) co_return fail(ErrorKind::Other, updater_error_message(found.error()));
    if (!*found) co_return fail(ErrorKind::Other, "No update is available.");
    updater->max_package_bytes = s->limits.max_package_bytes;
    std::uint64_t received = 0;
    auto progress = [&received, &send](std::size_t length, std::optional<std::uint64_t> total) {
      const auto max = std::numeric_limits<std::uint64_t>::max();
      // Saturates instead of wrapping: the room left is compared first, so with 5 left below the
      // maximum and a length of 10 the count stops at the maximum.
      received = length > max - received ? max : received + length;
      send(UpdateProgress{received, total});
    };
    auto downloaded = co_await rt::with_timeout(
        download_release(*updater, **found, *env.appimage, progress, s->shutdown), s->limits.download);
    if (!downloaded) co_return fail(ErrorKind::Other, "Timed out downloading the update package.");
    if (!*downloaded) co_return fail(ErrorKind::Other, updater_error_message(downloaded->error()));
    send(UpdateDownloadFinished{});
    std::string version = (*found)->version;
    package = PendingAppUpdate{std::move(**found), std::move(version), std::move(**downloaded)};
  }

  send(UpdateInstalling{});
  if (auto installed = install_release(*updater, package->release, *package->package, *env.appimage); !installed) {
    std::string message = updater_error_message(installed.error());
    // Put back so that another attempt needs no download; install_release leaves the package file
    // in place when it fails.
    store_downloaded_update(s->emit, s->state, std::move(*package));
    co_return fail(ErrorKind::Other, std::move(message));
  }
  log::info(kUpdateServiceLog, "Update installed; restarting version={} program={}", package->version,
            env.appimage->string());
  if (s->restart) s->restart(*env.appimage);
  // The process ends and a new one starts: this command never answers.
  co_await rt::wait_cancelled(s->shutdown);
  co_return Status{};
}

}  // namespace vexa::updates
