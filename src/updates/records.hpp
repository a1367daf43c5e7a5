#pragma once
// The release manifest read from the update endpoint and what the update commands, the
// "app-updates://available" event and the install channel send to the UI.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/codec.hpp"
#include "util/result.hpp"

namespace vexa::updates {

struct UpdateManifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // kept as text
};

// The same document as the updater reads it: the release's package per build target
// ("linux-x86_64-appimage", "linux-x86_64", ...).
struct UpdaterManifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<nlohmann::json> platforms;
};

struct PlatformPackage {
  std::string signature;  // Base64 of the detached signature file
  std::string url;
};

struct AppUpdateInfo {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;  // format_update_date's form
  std::optional<std::string> body;
  bool installable = false;
  bool downloaded = false;
};

struct AppUpdateCheck {
  std::string checked_at;  // RFC 3339
  std::optional<AppUpdateInfo> update;
  std::optional<std::string> error;
};

struct UpdateSupport {
  bool supported = false;
  bool can_check = false;
  std::string platform;
  std::string arch;
  std::string channel;  // "native", "flatpak", "linux_pkg", "development"
  std::optional<std::string> bundle_type;
  std::optional<std::string> reason;
};

// get_app_update_status leaves last_check empty (null) before the first check;
// check_for_app_update always fills it.
struct AppUpdateStatus {
  UpdateSupport support;
  std::optional<AppUpdateCheck> last_check;
};

struct AppUpdateAvailablePayload {
  AppUpdateInfo update;
};

struct UpdateStarted {};
struct UpdateProgress {
  std::uint64_t downloaded = 0;  // running total
  std::optional<std::uint64_t> total;
};
struct UpdateDownloadFinished {};
struct UpdateInstalling {};
using UpdateDownloadEvent = std::variant<UpdateStarted, UpdateProgress, UpdateDownloadFinished, UpdateInstalling>;

inline constexpr std::string_view kAppUpdateAvailableEvent = "app-updates://available";

// "Failed to parse the release manifest: <reader message>"
Result<UpdateManifest> read_update_manifest(std::string_view text);
Result<UpdaterManifest> read_updater_manifest(std::string_view text);

// The release date of AppUpdateInfo: "2026-03-01 10:09:00.0 +00:00:00" (date, time of day
// with its fraction, UTC offset), the time shown in the given offset. Seconds and the
// nanosecond apart, so that years far from 1970 stay in range.
std::string format_update_date(std::chrono::sys_seconds t, std::uint32_t nanosecond, std::chrono::seconds utc_offset);

// An RFC 3339 moment ("2026-03-01T10:09:00.5+02:00") in format_update_date's form, shown
// in its own offset; none when the text is no such moment.
std::optional<std::string> format_release_date(std::string_view rfc3339);

std::string serialize_app_update_state(const AppUpdateStatus& r);
std::string serialize_update_available_payload(const AppUpdateAvailablePayload& p);
std::string serialize_update_download_event(const UpdateDownloadEvent& e);

}  // namespace vexa::updates

namespace vexa::json {

namespace cu = vexa::updates;

// The array form holds all three members, null for an absent one.
template <>
inline constexpr auto describe<cu::UpdateManifest> =
    record<cu::UpdateManifest>("UpdateManifest", req("version", &cu::UpdateManifest::version),
                               opt("notes", &cu::UpdateManifest::notes).array_required(),
                               opt("pub_date", &cu::UpdateManifest::pub_date).array_required());

template <>
inline constexpr auto describe<cu::UpdaterManifest> = record<cu::UpdaterManifest>(
    "UpdaterManifest", req("version", &cu::UpdaterManifest::version), opt("notes", &cu::UpdaterManifest::notes),
    opt("pub_date", &cu::UpdaterManifest::pub_date), opt("platforms", &cu::UpdaterManifest::platforms));

template <>
inline constexpr auto describe<cu::PlatformPackage> = record<cu::PlatformPackage>(
    "PlatformPackage", req("signature", &cu::PlatformPackage::signature), req("url", &cu::PlatformPackage::url));

template <>
inline constexpr auto describe<cu::AppUpdateInfo> = record<cu::AppUpdateInfo>(
    "AppUpdateInfo", req("currentVersion", &cu::AppUpdateInfo::current_version),
    req("version", &cu::AppUpdateInfo::version), opt("date", &cu::AppUpdateInfo::date),
    opt("body", &cu::AppUpdateInfo::body), req("installable", &cu::AppUpdateInfo::installable),
    req("downloaded", &cu::AppUpdateInfo::downloaded));

template <>
inline constexpr auto describe<cu::AppUpdateCheck> =
    record<cu::AppUpdateCheck>("AppUpdateCheck", req("checkedAt", &cu::AppUpdateCheck::checked_at),
                               opt("update", &cu::AppUpdateCheck::update), opt("error", &cu::AppUpdateCheck::error));

template <>
inline constexpr auto describe<cu::UpdateSupport> = record<cu::UpdateSupport>(
    "UpdateSupport", req("supported", &cu::UpdateSupport::supported), req("canCheck", &cu::UpdateSupport::can_check),
    req("platform", &cu::UpdateSupport::platform), req("arch", &cu::UpdateSupport::arch),
    req("channel", &cu::UpdateSupport::channel), opt("bundleType", &cu::UpdateSupport::bundle_type),
    opt("reason", &cu::UpdateSupport::reason));

template <>
inline constexpr auto describe<cu::AppUpdateStatus> =
    record<cu::AppUpdateStatus>("AppUpdateStatus", req("support", &cu::AppUpdateStatus::support),
                                opt("lastCheck", &cu::AppUpdateStatus::last_check));

template <>
inline constexpr auto describe<cu::AppUpdateAvailablePayload> = record<cu::AppUpdateAvailablePayload>(
    "AppUpdateAvailablePayload", req("update", &cu::AppUpdateAvailablePayload::update));

template <>
inline constexpr auto describe<cu::UpdateStarted> = record<cu::UpdateStarted>("UpdateStarted");
template <>
inline constexpr auto describe<cu::UpdateProgress> = record<cu::UpdateProgress>(
    "UpdateProgress", req("downloaded", &cu::UpdateProgress::downloaded), opt("total", &cu::UpdateProgress::total));
template <>
inline constexpr auto describe<cu::UpdateDownloadFinished> =
    record<cu::UpdateDownloadFinished>("UpdateDownloadFinished");
template <>
inline constexpr auto describe<cu::UpdateInstalling> = record<cu::UpdateInstalling>("UpdateInstalling");
template <>
inline constexpr auto describe<cu::UpdateDownloadEvent> =
    tagged<cu::UpdateDownloadEvent>("UpdateDownloadEvent", "type", alt<cu::UpdateStarted>("started", "Started"),
                                    alt<cu::UpdateProgress>("progress", "Progress"),
                                    alt<cu::UpdateDownloadFinished>("downloadFinished", "DownloadFinished"),
                                    alt<cu::UpdateInstalling>("installing", "Installing"));

}  // namespace vexa::json
