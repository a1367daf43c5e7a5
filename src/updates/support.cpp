/*
 * Gathers facts about the running program from the file system and the environment, then turns
 * them into one verdict. Deciding touches no files, so the rules depend only on the
 * UpdateEnvironment passed in. The program's and the AppImage's paths are made canonical before
 * they are compared, since the folder tests work on names alone.
 */
#include "updates/support.hpp"

#include <unistd.h>

#include <cstdlib>

namespace vexa::updates {
namespace {

// canonical() needs an existing file, so an unset, empty or dangling path gives nothing.
std::optional<std::filesystem::path> resolved(const char* path) {
  if (!path || !*path) return std::nullopt;
  std::error_code ec;
  auto p = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return p;
}

bool inside(const std::filesystem::path& path, const std::filesystem::path& dir) {
  // Compares whole components: "/usr/bin/x" under "/usr" gives "bin/x" and counts, "/usrlocal/x"
  // gives "../usrlocal/x" and does not, and the folder itself gives ".", which does not count
  // either.
  auto rel = path.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != ".." && *rel.begin() != ".";
}

UpdateSupport unsupported(std::string channel, std::optional<std::string> bundle, std::string reason) {
  UpdateSupport s;
  // Must come before `channel` is moved from.
  s.can_check = channel == "flatpak" || channel == "linux_pkg";
  s.channel = std::move(channel);
  s.bundle_type = std::move(bundle);
  s.reason = std::move(reason);
  return s;
}

}  // namespace

UpdateEnvironment gather_update_environment(std::optional<std::string_view> bundle_type) {
  UpdateEnvironment env;
  // An unset or unknown kind leaves `bundle_type` empty.
  if (bundle_type == "deb" || bundle_type == "rpm" || bundle_type == "appimage")
    env.bundle_type = std::string(*bundle_type);
  std::error_code ec;
  env.flatpak = std::filesystem::exists("/.flatpak-info", ec);

  auto exe = resolved("/proc/self/exe");
  if (auto file = resolved(std::getenv("APPIMAGE")); file && exe && std::filesystem::is_regular_file(*file, ec)) {
    auto appdir = resolved(std::getenv("APPDIR"));
    if (*exe == *file || (appdir && inside(*exe, *appdir))) {
      env.appimage = file;
      // The folder matters, not the file: install_release replaces the program by a rename inside
      // it.
      env.appimage_dir_writable = ::access(file->parent_path().c_str(), W_OK) == 0;
    }
  }
  if (exe) env.system_location = inside(*exe, "/usr") && !inside(*exe, "/usr/local");
  return env;
}

// A resolved `appimage` outranks the recorded kind, so outside Flatpak a program run from its
// AppImage file is "native" even if the build says "deb".
UpdateSupport decide_update_support(const UpdateEnvironment& env) {
  UpdateSupport s;
  if (env.flatpak) {
    s = unsupported("flatpak", env.bundle_type,
                    "This Flatpak build updates through \"flatpak update\", not through VEXA itself.");
  } else if (env.appimage && env.appimage_dir_writable) {
    s.supported = true;
    s.can_check = true;
    s.channel = "native";
    s.bundle_type = "appimage";
  } else if (env.appimage) {
    s = unsupported("native", "appimage",
                    "This AppImage cannot replace itself: its folder " + env.appimage->parent_path().string() +
                        " is not writable.");
  } else if (env.bundle_type == "appimage") {
    s = unsupported("native", "appimage",
                    "This AppImage build was not started from its AppImage file, so it cannot replace itself.");
  } else if (env.bundle_type || env.system_location) {
    s = unsupported("linux_pkg", env.bundle_type,
                    "This VEXA installation is managed by the system's package manager; install updates through it.");
  } else {
    s = unsupported("development", std::nullopt, "This VEXA build was made from source; it does not update itself.");
  }
  s.platform = std::string(kPlatform);
  s.arch = std::string(kArch);
  return s;
}

UpdateSupport detect_update_support(std::optional<std::string_view> bundle_type) {
  return decide_update_support(gather_update_environment(bundle_type));
}

}  // namespace vexa::updates
