#include "commands/errors.hpp"

#include <algorithm>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <glib.h>
#include <nlohmann/json.hpp>

#include "json/node.hpp"
#include "json/codec.hpp"
#include "util/stable_sort.hpp"
#include "util/utf8.hpp"

namespace vexa::commands {

bool contains_logged_in_text(std::string_view text) { return text.find("Logged in") != std::string_view::npos; }

std::string tool_use_id_or_new_uuid(const std::optional<std::string>& id) {
  if (id) return *id;
  return boost::uuids::to_string(boost::uuids::random_generator()());
}

Result<mcp::McpServerView> require_mcp_server_after_disconnect(std::optional<mcp::McpServerView> view) {
  if (!view) return fail("MCP server not found after disconnect");
  return std::move(*view);
}

Result<assistant::records::AssistantRun> make_run_not_found_error(std::optional<assistant::records::AssistantRun> run,
                                                                  std::string_view run_id) {
  if (!run) return fail("run not found: " + std::string(run_id));
  return std::move(*run);
}

std::optional<std::string> clone_optional_string(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  return sanitize_utf8(path->native());
}

namespace {
std::optional<std::string> string_member(std::optional<std::string> earlier, const nlohmann::json& object,
                                         const char* key) {
  if (earlier) return earlier;
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
}  // namespace

std::optional<std::string> get_json_error_field(std::optional<std::string> earlier, const nlohmann::json& object) {
  return string_member(std::move(earlier), object, "error");
}

std::optional<std::string> get_json_result_field(std::optional<std::string> earlier, const nlohmann::json& object) {
  return string_member(std::move(earlier), object, "result");
}

std::string claude_run_failure_text(const nlohmann::json& result_event) {
  std::optional<std::string> text;
  if (result_event.is_object()) {
    auto errors = result_event.find("errors");
    if (errors != result_event.end() && errors->is_array() && !errors->empty() && (*errors)[0].is_string())
      text = (*errors)[0].get<std::string>();
  }
  text = get_json_result_field(std::move(text), result_event);
  text = get_json_error_field(std::move(text), result_event);
  return text.value_or("Claude Code run failed");
}

nlohmann::json parse_json_or_empty_object(std::string_view text) {
  auto doc = json::parse(text, json::Mode::Value);
  if (!doc) return nlohmann::json::object();
  return json::node_to_json(doc->root);
}

Result<std::filesystem::file_status> make_path_not_found_error(
    std::expected<std::filesystem::file_status, std::error_code> metadata, std::string_view path) {
  if (!metadata) return fail("Path not found: " + std::string(path) + ": " + metadata.error().message());
  return *metadata;
}

Status make_delete_failed_error(std::error_code removal, std::string_view path) {
  if (removal) return fail("Failed to delete " + std::string(path) + ": " + removal.message());
  return {};
}

Status make_prepare_default_workspace_error(std::error_code creation) {
  if (creation) return fail("Failed to prepare default workspace: " + creation.message());
  return {};
}

Result<std::vector<std::string>> collect_into_vec(Result<config::WorkspaceConfig> loaded) {
  if (!loaded) return fail(std::move(loaded.error()));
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
