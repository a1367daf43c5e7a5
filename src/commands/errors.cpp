#include "commands/errors.hpp"

#include <glib.h>

#include "util/stable_sort.hpp"
#include "util/utf8.hpp"

namespace vexa::commands {

bool contains_logged_in_text(std::string_view text) { return text.find("Logged in") != std::string_view::npos; }

Result<mcp::McpServerConfig> require_mcp_server_after_disconnect(std::optional<mcp::McpServerConfig> server) {
  if (!server) return fail("MCP server not found after disconnect");
  return std::move(*server);
}

Status make_delete_failed_error(Status removal, std::string_view path) {
  if (!removal) return fail("Failed to delete " + std::string(path) + ": " + removal.error());
  return {};
}

Status make_prepare_default_workspace_error(Status creation) {
  if (!creation) return fail("Failed to prepare default workspace: " + creation.error());
  return {};
}

std::expected<std::vector<std::string>, config::WorkspaceConfigError> collect_into_vec(
    std::expected<config::WorkspaceConfig, config::WorkspaceConfigError> loaded) {
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  std::vector<std::string> ids;
  ids.reserve(loaded->agents.size());
  for (const auto& a : loaded->agents) ids.push_back(a.id);
  return ids;
}

namespace {
std::string upper_key(const std::string& name) {
  const std::string valid = sanitize_utf8(name);
  gchar* up = g_utf8_strup(valid.data(), static_cast<gssize>(valid.size()));
  std::string out = up ? up : valid;
  g_free(up);
  return out;
}
}  // namespace

void sort_dir_entries(std::vector<WorkspaceDirEntry>& entries) {
  if (entries.size() < 2) return;
  struct Keyed {
    bool dir;
    std::string key;
    std::size_t index;
  };
  std::vector<Keyed> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    keys.push_back({entries[i].kind == "directory", upper_key(entries[i].name), i});
  vexa::stable_sort(keys.begin(), keys.end(), [](const Keyed& a, const Keyed& b) {
    if (a.dir != b.dir) return a.dir;
    return a.key < b.key;  // byte order of UTF-8
  });
  std::vector<WorkspaceDirEntry> sorted;
  sorted.reserve(entries.size());
  for (const auto& k : keys) sorted.push_back(std::move(entries[k.index]));
  entries = std::move(sorted);
}

}  // namespace vexa::commands
