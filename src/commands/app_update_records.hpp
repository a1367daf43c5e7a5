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

namespace vexa::commands {

struct UpdateManifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // kept as text
};

struct AppUpdateInfo {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;  // format_update_date's form
  std::optional<std::string> body;
  bool installable = false;
  bool downloaded = false;
};

struct AppUpdateCheckStatus {
  std::string checked_at;  // RFC 3339
  std::optional<AppUpdateInfo> update;
  std::optional<std::string> error;
};

struct UpdateSupport {
  bool supported = false;
  bool can_check = false;
  std::string platform;
  std::string arch;
  std::string channel;  // "native", "flatpak", "development"
  std::optional<std::string> bundle_type;
  std::optional<std::string> reason;
};

// get_app_update_status leaves last_check empty (null) before the first check;
// check_for_app_update always fills it.
struct AppUpdateStatusResult {
  UpdateSupport support;
  std::optional<AppUpdateCheckStatus> last_check;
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

// The release date of AppUpdateInfo: "2026-03-01 10:09:00.0 +00:00:00" (date, time of day
// with its fraction, UTC offset), the time shown in the given offset. Seconds and the
// nanosecond apart, so that years far from 1970 stay in range.
std::string format_update_date(std::chrono::sys_seconds t, std::uint32_t nanosecond, std::chrono::seconds utc_offset);

std::string serialize_app_update_state(const AppUpdateStatusResult& r);
std::string serialize_update_available_payload(const AppUpdateAvailablePayload& p);
std::string serialize_update_download_event(const UpdateDownloadEvent& e);

}  // namespace vexa::commands

namespace vexa::json {

namespace cu = vexa::commands;

// The array form holds all three members, null for an absent one.
template <>
inline constexpr auto describe<cu::UpdateManifest> = record<cu::UpdateManifest>(
    "UpdateManifest", req("version", &cu::UpdateManifest::version),
    opt("notes", &cu::UpdateManifest::notes).array_required(),
    opt("pub_date", &cu::UpdateManifest::pub_date).array_required());

template <>
inline constexpr auto describe<cu::AppUpdateInfo> = record<cu::AppUpdateInfo>(
    "AppUpdateInfo", req("currentVersion", &cu::AppUpdateInfo::current_version),
    req("version", &cu::AppUpdateInfo::version), opt("date", &cu::AppUpdateInfo::date),
    opt("body", &cu::AppUpdateInfo::body), req("installable", &cu::AppUpdateInfo::installable),
    req("downloaded", &cu::AppUpdateInfo::downloaded));

template <>
inline constexpr auto describe<cu::AppUpdateCheckStatus> = record<cu::AppUpdateCheckStatus>(
    "AppUpdateCheckStatus", req("checkedAt", &cu::AppUpdateCheckStatus::checked_at),
    opt("update", &cu::AppUpdateCheckStatus::update), opt("error", &cu::AppUpdateCheckStatus::error));

template <>
inline constexpr auto describe<cu::UpdateSupport> = record<cu::UpdateSupport>(
    "UpdateSupport", req("supported", &cu::UpdateSupport::supported),
    req("canCheck", &cu::UpdateSupport::can_check), req("platform", &cu::UpdateSupport::platform),
    req("arch", &cu::UpdateSupport::arch), req("channel", &cu::UpdateSupport::channel),
    opt("bundleType", &cu::UpdateSupport::bundle_type), opt("reason", &cu::UpdateSupport::reason));

template <>
inline constexpr auto describe<cu::AppUpdateStatusResult> =
    record<cu::AppUpdateStatusResult>("AppUpdateStatusResult", req("support", &cu::AppUpdateStatusResult::support),
                                      opt("lastCheck", &cu::AppUpdateStatusResult::last_check));

template <>
inline constexpr auto describe<cu::AppUpdateAvailablePayload> =
    record<cu::AppUpdateAvailablePayload>("AppUpdateAvailablePayload",
                                          req("update", &cu::AppUpdateAvailablePayload::update));

template <>
inline constexpr auto describe<cu::UpdateStarted> = record<cu::UpdateStarted>("UpdateStarted");
template <>
inline constexpr auto describe<cu::UpdateProgress> =
    record<cu::UpdateProgress>("UpdateProgress", req("downloaded", &cu::UpdateProgress::downloaded),
                               opt("total", &cu::UpdateProgress::total));
template <>
inline constexpr auto describe<cu::UpdateDownloadFinished> =
    record<cu::UpdateDownloadFinished>("UpdateDownloadFinished");
template <>
inline constexpr auto describe<cu::UpdateInstalling> = record<cu::UpdateInstalling>("UpdateInstalling");
template <>
inline constexpr auto describe<cu::UpdateDownloadEvent> = tagged<cu::UpdateDownloadEvent>(
    "UpdateDownloadEvent", "type", alt<cu::UpdateStarted>("started", "Started"),
    alt<cu::UpdateProgress>("progress", "Progress"),
    alt<cu::UpdateDownloadFinished>("downloadFinished", "DownloadFinished"),
    alt<cu::UpdateInstalling>("installing", "Installing"));

}  // namespace vexa::json
