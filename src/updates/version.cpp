/*
 * Turns version texts into lists of numbers and compares them to decide whether a manifest
 * announces an update. On that path the text is trimmed, loses its leading v and is cut at the
 * first '-' or '+' before its dotted pieces are read. A version that can't be read, on either
 * side, counts as no update rather than as an error.
 */
#include "updates/version.hpp"

#include <algorithm>
#include <limits>

namespace vexa::updates {

namespace {
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}
}  // namespace

std::optional<ReleaseVersion> collect_update_values(std::string_view version) {
  ReleaseVersion out;
  for (;;) {
    auto dot = version.find('.');
    std::string_view piece = version.substr(0, dot);
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      auto d = static_cast<std::uint64_t>(c - '0');
      // Tested before multiplying, since unsigned arithmetic would wrap silently: v * 10 + d fits
      // exactly when v is at most (max - d) / 10.
      if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
      v = v * 10 + d;
    }
    out.push_back(v);
    if (dot == std::string_view::npos) return out;
    version.remove_prefix(dot + 1);
  }
}

std::optional<ReleaseVersion> parse_release_version(std::string_view text) {
  text = trim(text);
  while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  text = text.substr(0, text.find_first_of("-+"));
  return collect_update_values(text);
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
  auto a = parse_release_version(candidate);
  auto b = parse_release_version(current);
  if (!a || !b) return false;
  // The current version goes first, so this asks whether it is smaller than the candidate: 1.2.0
  // counts as newer than 1.2, and equal lists give false.
  return std::lexicographical_compare(b->begin(), b->end(), a->begin(), a->end());
}

std::optional<AppUpdateInfo> manifest_update_info(std::string_view current, const UpdateManifest& manifest) {
  if (!is_newer_version(manifest.version, current)) return std::nullopt;
  AppUpdateInfo info;
  info.current_version = std::string(current);
  info.version = manifest.version;
  info.date = manifest.pub_date;
  if (manifest.notes) {
    auto body = trim(*manifest.notes);
    if (!body.empty()) info.body = std::string(body);
  }
  return info;
}

}  // namespace vexa::updates
