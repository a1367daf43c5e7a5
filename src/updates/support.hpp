#pragma once
// What this installation can do about updates: replace itself (an AppImage in a folder
// it may write), only learn of them (Flatpak, a system package), or nothing (a build
// from source).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "updates/records.hpp"

namespace vexa::updates {

inline constexpr std::string_view kPlatform = "linux";
#if defined(__x86_64__)
inline constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kArch = "aarch64";
#else
inline constexpr std::string_view kArch = "unknown";
#endif

// The facts the rules decide on, gathered afresh for every decision.
struct UpdateEnvironment {
  // The installer kind recorded in the build ("deb", "rpm", "appimage"); none when the
  // program was not packaged.
  std::optional<std::string> bundle_type;
  bool flatpak = false;  // "/.flatpak-info" exists
  // $APPIMAGE resolved, when it names this program's own AppImage: the program is that
  // file, or runs from inside $APPDIR where the AppImage mounted itself. A variable
  // inherited from another AppImage application names someone else's file and is ignored.
  std::optional<std::filesystem::path> appimage;
  bool appimage_dir_writable = false;
  // The program lies in the system's own folders (/usr, not /usr/local): a distribution package.
  bool system_location = false;
};

UpdateEnvironment gather_update_environment(std::optional<std::string_view> bundle_type);

// The rules, first match wins: Flatpak, AppImage, package-managed, build from source.
UpdateSupport decide_update_support(const UpdateEnvironment& env);

UpdateSupport detect_update_support(std::optional<std::string_view> bundle_type);

}  // namespace vexa::updates
