#pragma once
// Release versions as the update check compares them.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "updates/records.hpp"

namespace vexa::updates {

using ReleaseVersion = std::vector<std::uint64_t>;

// "1.2.3" -> 1, 2, 3, a text already cut before its pre-release and build parts: an empty
// piece, another character or an overflow fails the whole.
std::optional<ReleaseVersion> collect_update_values(std::string_view version);

// "v26.8.14-beta.1" → {26, 8, 14}: leading v/V dropped, pre-release and build parts
// ignored, every dot-separated piece a decimal number that fits 64 bits.
std::optional<ReleaseVersion> parse_release_version(std::string_view text);

// Element by element; a list that is a prefix of the other is the smaller. False when
// either text is no version.
bool is_newer_version(std::string_view candidate, std::string_view current);

// The update a release manifest announces over the running version, or none. Such an
// update is known only from the manifest: never installable here.
std::optional<AppUpdateInfo> manifest_update_info(std::string_view current, const UpdateManifest& manifest);

}  // namespace vexa::updates
