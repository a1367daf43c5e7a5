#pragma once
// The update check shared by start-up and the check command, the background download
// and the installation, over one UpdateService per process.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <utility>

#include "updates/records.hpp"
#include "updates/state.hpp"
#include "updates/updater.hpp"
#include "util/cancel.hpp"
#include "util/runtime.hpp"

namespace vexa::updates {

struct UpdateLimits {
  std::chrono::milliseconds startup_delay{4'000};
  std::chrono::milliseconds check_request{20'000};  // updater requests during a check and a background download
  std::chrono::milliseconds manifest_request{20'000};
  std::chrono::milliseconds install_request{120'000};        // updater requests during an installation
  std::chrono::milliseconds download{600'000};               // one whole package download
  std::uint64_t max_package_bytes = std::uint64_t{1} << 30;  // a larger package is cut off while it downloads
};

// Ends this process and starts `program` in its place with the same arguments.
using RestartFn = std::function<void(const std::filesystem::path& program)>;

struct UpdateService {
  UpdaterConfig config;
  UpdateLimits limits;
  AppUpdateState state;
  EmitFn emit;
  RestartFn restart;
  CancellationToken shutdown;  // ends waits and transfers when the application stops
};

// One complete check, recorded in the state before it returns.
rt::Task<std::pair<UpdateSupport, AppUpdateCheck>> run_update_check(UpdateService& service);

// Waits the start-up delay, checks once, announces a found update and downloads an
// installable one in the background.
rt::Task<void> check_updates_at_startup(std::shared_ptr<UpdateService> service);

// Downloads the newest package so that installing later needs no download; failures are
// only logged.
rt::Task<void> auto_download_update(std::shared_ptr<UpdateService> service);

// The bodies of the update commands.
AppUpdateStatus get_app_update_status(UpdateService& service);
rt::Task<AppUpdateStatus> check_for_app_update(std::shared_ptr<UpdateService> service);
// Installs and restarts; answers only when it fails (or the application stops).
rt::Task<Status> install_app_update(std::shared_ptr<UpdateService> service,
                                    std::function<void(const UpdateDownloadEvent&)> send);

}  // namespace vexa::updates
