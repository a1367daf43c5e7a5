#pragma once
// The host's editors, terminals and file manager: which of the known ones are installed,
// and launchers that start the chosen one detached with a path as one argument. Custom
// command lines are split into words first; nothing goes through a shell.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "util/result.hpp"

namespace vexa::platform {

struct HostAppsChoice {
  std::optional<std::string> editor;  // none or "system", "custom", an editor id
  std::optional<std::string> editor_custom_command;
  std::optional<std::string> terminal;  // none or "auto", "custom", a terminal id
  std::optional<std::string> terminal_custom_command;
};

struct EditorEntry {
  std::string_view id, name, command;
  std::vector<std::string_view> file_args, folder_args;
  bool in_terminal = false;
};
struct TerminalEntry {
  std::string_view id, name, command;
  std::vector<std::string_view> args;            // "{dir}" stands for the folder
  std::vector<std::string_view> before_command;  // put before a command to run
};
const std::vector<EditorEntry>& editor_table();
const std::vector<TerminalEntry>& terminal_table();

struct DetectedApp {
  std::string id;
  std::string name;
};
struct HostAppsDetection {
  std::vector<DetectedApp> editors;
  std::vector<DetectedApp> terminals;
};
// The table rows whose program is on `path_value` (the process's PATH when none).
HostAppsDetection detect_host_apps(std::optional<std::string_view> path_value = std::nullopt);
bool command_exists_on_path(std::string_view program, std::optional<std::string_view> path_value = std::nullopt);

// Program and arguments of a custom command line: split at runs of white space, the
// placeholder replaced inside each word afterwards, so a value with spaces stays one word.
Result<std::vector<std::string>> parse_custom_command(std::string_view line, std::string_view placeholder,
                                                      std::string_view value);

Status open_in_editor(const HostAppsChoice& choice, const std::filesystem::path& path, bool is_folder);
Status open_in_terminal(const HostAppsChoice& choice, const std::filesystem::path& folder,
                        const std::vector<std::string>& run = {});
Status open_in_file_manager(const std::filesystem::path& path);
// Starts `argv` without waiting for it, in a session of its own, reaped in the background.
Status spawn_detached_app(std::vector<std::string> argv, const std::optional<std::filesystem::path>& cwd);
// The same start, handing back the child (not killed when the handle goes, once detached).
Result<Process> start_detached_app(std::vector<std::string> argv, const std::optional<std::filesystem::path>& cwd);

}  // namespace vexa::platform
