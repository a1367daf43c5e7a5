/*
 * Lists the editors and terminals found on the host as JSON, and opens a path inside a workspace
 * in one of them or in the file manager. An open request passes through root lookup, path
 * resolution and a desktop check before the target name picks the launcher. The user's configured
 * apps come from a config snapshot taken per call.
 */
#include "commands/host_apps.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/command_args.hpp"
#include "workspace/paths.hpp"
#include "config/config_manager.hpp"
#include "platform/host_apps.hpp"
#include "platform/opener.hpp"

namespace vexa::commands {
namespace fs = std::filesystem;

namespace {

RawJson detect_body(AppState&) {
  auto found = platform::detect_host_apps();
  auto list = [](const std::vector<platform::DetectedApp>& apps) {
    // Starting from an explicit array makes an empty list serialize as [] rather than null.
    nlohmann::json out = nlohmann::json::array();
    for (const auto& a : apps) out.push_back({{"id", a.id}, {"name", a.name}});
    return out;
  };
  nlohmann::json j = {
      {"editors", list(found.editors)}, {"terminals", list(found.terminals)}, {"systemEditorName", nullptr}};
  return RawJson{j.dump()};
}

Status open_workspace_path_body(AppState& s, std::optional<std::string> id, std::optional<std::string> rel,
                                std::string target) {
  auto root = workspace::workspace_root_or_error(*s.workspace_registry, id);
  if (!root) return fail(root.error());
  auto path = workspace::resolve_in_workspace_root(*root, rel);
  if (!path) return fail(path.error());
  // Every launcher starts a desktop program; without a desktop it would start and die unseen.
  if (!platform::desktop_session_available()) return fail(ErrorKind::Other, std::string(platform::kNoDesktopSession));
  // A path that can't be read by stat counts as a file, not a folder.
  struct stat st{};
  bool folder = ::stat(path->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  const auto apps = s.config->snapshot().system_apps;
  platform::HostAppsChoice choice{apps.editor, apps.editor_custom_command, apps.terminal, apps.terminal_custom_command};
  if (target == "terminal") {
    // A terminal needs a directory: for the file src/a.cpp under the root it starts in src, for a
    // folder in the folder itself.
    fs::path dir = folder ? *path : (path->has_parent_path() ? path->parent_path() : *root);
    return platform::open_in_terminal(choice, dir);
  }
  if (target == "editor") return platform::open_in_editor(choice, *path, folder);
  if (target == "system") return platform::open_in_file_manager(*path);
  return fail(ErrorKind::Other, "Unknown open target `" + target + "`.");
}

}  // namespace

CommandOutcome system_apps_detect(CommandCall& c) { return sync_command<&detect_body>(c); }
CommandOutcome open_workspace_path(CommandCall& c) {
  return sync_command<&open_workspace_path_body, Opt<std::string, "workspaceId">, Opt<std::string, "relPath">,
                      Req<std::string, "target">>(c);
}

}  // namespace vexa::commands
