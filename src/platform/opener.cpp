#include "platform/opener.hpp"

#include <cctype>

#include "platform/process.hpp"

namespace vexa::platform {

namespace {
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

Status launch(std::string arg) {
  Command c;
  c.argv = {"xdg-open", std::move(arg)};
  c.stdout_mode = Stdio::null;
  c.stderr_mode = Stdio::null;
  c.new_session = true;
  c.kill_on_drop = false;
  c.on_host = true;
  auto p = spawn(in_flatpak_sandbox() ? flatpak_host_command(c) : c);
  if (!p) return fail("Failed to open: " + p.error());
  p->detach();
  return {};
}
}  // namespace

bool opener_url_allowed(std::string_view url) {
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == ' ') return false;
  return starts_with_ci(url, "mailto:") || starts_with_ci(url, "tel:") || starts_with_ci(url, "http://") ||
         starts_with_ci(url, "https://");
}

Status open_url(std::string_view url) {
  if (!opener_url_allowed(url)) return fail("Not allowed to open url " + std::string(url));
  return launch(std::string(url));
}

Status open_path(const std::filesystem::path& path) { return launch(path.string()); }

}  // namespace vexa::platform
