#include "platform/opener.hpp"

#include <cctype>

#include "platform/host_apps.hpp"

namespace vexa::platform {

namespace {
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

Status launch(std::string arg) {
  if (auto st = spawn_detached_app({"xdg-open", std::move(arg)}, std::nullopt); !st) {
    std::string text = st.error();
    std::string_view prefix = "Failed to launch `xdg-open`: ";
    if (text.starts_with(prefix)) text.erase(0, prefix.size());
    return fail("Failed to open: " + text);
  }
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
