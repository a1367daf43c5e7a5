/*
 * Finds out which known editors and terminals are installed and starts the chosen one on a path.
 * Two constant tables map an id to a program and its argument templates; a launch picks a row,
 * fills in the path and passes the argument list to spawn_detached_app. Custom command lines are
 * split into words and then go the same way. Editors that need a terminal pass through
 * open_in_terminal, which puts their command behind the terminal's own arguments. In a Flatpak
 * sandbox lookups and launches go through flatpak_host_command.
 */
#include "platform/host_apps.hpp"

#include <cstdlib>

#include "platform/opener.hpp"
#include "platform/process.hpp"

namespace vexa::platform {
namespace fs = std::filesystem;

namespace {

// Choices that exist only on Windows; a stored one is answered with a clear text.
struct WindowsOnly {
  std::string_view id, name;
};
constexpr WindowsOnly kWindowsEditors[] = {{"notepad", "Notepad"}};
constexpr WindowsOnly kWindowsTerminals[] = {
    {"wt", "Windows Terminal"}, {"powershell", "PowerShell"}, {"cmd", "Command Prompt"}};

// The pointer leads into `rows`, so it is good only as long as that vector; the tables passed here
// are static and constant. Null means an unknown id.
template <class T>
const T* find_row(const std::vector<T>& rows, std::string_view id) {
  for (const auto& r : rows)
    if (r.id == id) return &r;
  return nullptr;
}

std::optional<std::string_view> windows_only(std::string_view id, const auto& list) {
  for (const auto& w : list)
    if (w.id == id) return w.name;
  return std::nullopt;
}

// The search goes on behind the inserted value, so a folder that itself contains "{dir}" is not
// expanded again and the loop ends. An empty placeholder would match everywhere, hence the early
// return.
std::string replace_all(std::string s, std::string_view placeholder, std::string_view value) {
  if (placeholder.empty()) return s;
  for (std::size_t at = s.find(placeholder); at != std::string::npos; at = s.find(placeholder, at + value.size()))
    s.replace(at, placeholder.size(), value);
  return s;
}

// One template gives exactly one argument: "--working-directory={dir}" with "/my docs" becomes the
// single "--working-directory=/my docs".
std::vector<std::string> replaced(const std::vector<std::string_view>& args, std::string_view placeholder,
                                  std::string_view value) {
  std::vector<std::string> out;
  for (auto a : args) out.push_back(replace_all(std::string(a), placeholder, value));
  return out;
}

// Tests the same six characters as is_space, so a command that is not blank yields at least one
// word in parse_custom_command.
bool blank(const std::optional<std::string>& s) {
  return !s || s->find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

// For GNOME Terminal, "/tmp" and the command "vim a" this gives: gnome-terminal
// --working-directory=/tmp -- vim a. The folder is also the working directory of the start, which
// is all that rows without "{dir}", such as xterm, have to go by.
Status launch_terminal_entry(const TerminalEntry& row, const fs::path& folder, const std::vector<std::string>& run) {
  std::vector<std::string> argv{std::string(row.command)};
  for (auto& a : replaced(row.args, "{dir}", folder.string())) argv.push_back(std::move(a));
  if (!run.empty()) {
    for (auto b : row.before_command) argv.emplace_back(b);
    argv.insert(argv.end(), run.begin(), run.end());
  }
  return spawn_detached_app(std::move(argv), folder);
}

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// HostAppsChoice refers to rows by id, so renaming an id makes a choice that holds the old one
// fail as unknown. The first argument list is for files, the second for folders; the last field
// marks editors that run inside a terminal.
const std::vector<EditorEntry>& editor_table() {
  static const std::vector<EditorEntry> rows = {
      {"vscode", "Visual Studio Code", "code", {"--goto", "{path}"}, {"{path}"}, false},
      {"cursor", "Cursor", "cursor", {"--goto", "{path}"}, {"{path}"}, false},
      {"vscodium", "VSCodium", "codium", {"--goto", "{path}"}, {"{path}"}, false},
      {"sublime", "Sublime Text", "subl", {"{path}"}, {"{path}"}, false},
      {"gedit", "gedit", "gedit", {"{path}"}, {"{path}"}, false},
      {"kate", "Kate", "kate", {"{path}"}, {"{path}"}, false},
      {"nvim", "Neovim", "nvim", {"{path}"}, {"{path}"}, true},
      {"vim", "Vim", "vim", {"{path}"}, {"{path}"}, true},
      {"helix", "Helix", "hx", {"{path}"}, {"{path}"}, true},
      {"nano", "GNU nano", "nano", {"{path}"}, {"{path}"}, true},
  };
  return rows;
}

// The order matters: "auto" takes the first row whose program is installed.
const std::vector<TerminalEntry>& terminal_table() {
  static const std::vector<TerminalEntry> rows = {
      {"x-terminal-emulator", "Default terminal", "x-terminal-emulator", {}, {"-e"}},
      {"gnome-terminal", "GNOME Terminal", "gnome-terminal", {"--working-directory={dir}"}, {"--"}},
      {"konsole", "Konsole", "konsole", {"--workdir", "{dir}"}, {"-e"}},
      {"xfce4-terminal", "Xfce Terminal", "xfce4-terminal", {"--working-directory={dir}"}, {"-x"}},
      {"alacritty", "Alacritty", "alacritty", {"--working-directory", "{dir}"}, {"-e"}},
      {"kitty", "kitty", "kitty", {"--directory", "{dir}"}, {}},
      {"xterm", "XTerm", "xterm", {}, {"-e"}},
  };
  return rows;
}

// In the sandbox `which` is run for the host and `path_value` plays no part. Each such call waits
// for a child process to end.
bool command_exists_on_path(std::string_view program, std::optional<std::string_view> path_value) {
  if (in_flatpak_sandbox()) {
    Command c;
    c.argv = {"which", std::string(program)};
    c.on_host = true;
    auto out = run_to_completion(flatpak_host_command(c));
    // A check that could not be run counts as not installed.
    return out && out->status.success();
  }
  if (path_value) return find_program(program, *path_value).has_value();
  return find_program(program).has_value();
}

// Makes one lookup per row, 17 in all, one after another; in the sandbox each is a process of its
// own. The results keep the order of the tables.
HostAppsDetection detect_host_apps(std::optional<std::string_view> path_value) {
  HostAppsDetection d;
  for (const auto& e : editor_table())
    if (command_exists_on_path(e.command, path_value)) d.editors.push_back({std::string(e.id), std::string(e.name)});
  for (const auto& t : terminal_table())
    if (command_exists_on_path(t.command, path_value)) d.terminals.push_back({std::string(t.id), std::string(t.name)});
  return d;
}

// Quotes and backslashes have no special meaning. "code -g {path}" with "/a b" gives the three
// words "code", "-g" and "/a b".
Result<std::vector<std::string>> parse_custom_command(std::string_view line, std::string_view placeholder,
                                                      std::string_view value) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_space(static_cast<unsigned char>(line[i]))) ++i;
    // Trailing white space leaves an empty word at the end, which is skipped here.
    if (i > start) words.emplace_back(line.substr(start, i - start));
  }
  if (words.empty()) return fail(ErrorKind::Other, "Custom command is empty.");
  // Starts at 1: the program name is taken as written and never gets the value put into it.
  for (std::size_t w = 1; w < words.size(); ++w) words[w] = replace_all(std::move(words[w]), placeholder, value);
  return words;
}

Result<Process> start_detached_app(std::vector<std::string> argv, const std::optional<fs::path>& cwd) {
  // Copied before argv is moved away, as the error text below needs it; the test avoids front() on
  // an empty list.
  std::string program = argv.empty() ? std::string() : argv.front();
  Command c;
  c.argv = std::move(argv);
  c.cwd = cwd;
  c.stdout_mode = Stdio::null;
  c.stderr_mode = Stdio::null;
  c.new_session = true;
  c.kill_on_drop = false;
  c.on_host = true;
  auto p = spawn(in_flatpak_sandbox() ? flatpak_host_command(c) : c);
  if (!p) return fail("Failed to launch `" + program + "`: " + p.error());
  return std::move(*p);
}

// Without detach the handle would still be tied to the child when it goes out of scope at the end
// of this function.
Status spawn_detached_app(std::vector<std::string> argv, const std::optional<fs::path>& cwd) {
  auto p = start_detached_app(std::move(argv), cwd);
  if (!p) return fail(p.error());
  p->detach();
  return {};
}

Status open_in_file_manager(const fs::path& path) { return open_path(path); }

// A missing choice or "system" goes to the file manager, "custom" to the user's own line, and
// other ids to the table. A custom line is used alike for files and folders and is not put in a
// terminal.
Status open_in_editor(const HostAppsChoice& choice, const fs::path& path, bool is_folder) {
  std::string text = path.string();
  if (!choice.editor || *choice.editor == "system") return open_in_file_manager(path);
  const std::string& id = *choice.editor;
  if (id == "custom") {
    if (blank(choice.editor_custom_command)) return fail(ErrorKind::Other, "Custom editor command is not configured.");
    auto argv = parse_custom_command(*choice.editor_custom_command, "{path}", text);
    if (!argv) return fail(argv.error());
    return spawn_detached_app(std::move(*argv), std::nullopt);
  }
  // Asked before the table, so that these ids get their own message instead of "Unknown editor".
  if (auto name = windows_only(id, kWindowsEditors))
    return fail(ErrorKind::Other,
                std::string(*name) + " is only available on Windows — pick another editor in Settings → Applications.");
  const EditorEntry* row = find_row(editor_table(), id);
  if (!row) return fail(ErrorKind::Other, "Unknown editor `" + id + "` — re-select it in Settings.");
  std::vector<std::string> argv{std::string(row->command)};
  for (auto& a : replaced(is_folder ? row->folder_args : row->file_args, "{path}", text)) argv.push_back(std::move(a));
  if (row->in_terminal) {
    // A file's terminal starts in the folder that holds it: "/home/u/a.txt" gives "/home/u".
    fs::path folder = is_folder ? path : (path.has_parent_path() ? path.parent_path() : path);
    // The whole editor command becomes `run`, so the user's terminal choice applies to it and its
    // errors come back from here.
    return open_in_terminal(choice, folder, argv);
  }
  return spawn_detached_app(std::move(argv), std::nullopt);
}

Status open_in_terminal(const HostAppsChoice& choice, const fs::path& folder, const std::vector<std::string>& run) {
  if (!choice.terminal || *choice.terminal == "auto") {
    // Looked up anew on each call. The first installed terminal decides: if its start fails, that
    // error is returned and no further row is tried.
    for (const auto& row : terminal_table())
      if (command_exists_on_path(row.command)) return launch_terminal_entry(row, folder, run);
    return fail(ErrorKind::Other, "No terminal emulator found. Pick one in Settings → Applications.");
  }
  const std::string& id = *choice.terminal;
  if (id == "custom") {
    if (blank(choice.terminal_custom_command))
      return fail(ErrorKind::Other, "Custom terminal command is not configured.");
    auto argv = parse_custom_command(*choice.terminal_custom_command, "{dir}", folder.string());
    if (!argv) return fail(argv.error());
    // Added after the placeholder was replaced, so "{dir}" inside `run` stays as it is. Nothing is
    // put in between, so a terminal that wants "-e" before a command needs it at the end of the
    // custom line.
    argv->insert(argv->end(), run.begin(), run.end());
    return spawn_detached_app(std::move(*argv), folder);
  }
  if (auto name = windows_only(id, kWindowsTerminals))
    return fail(
        ErrorKind::Other,
        std::string(*name) + " is only available on Windows — pick another terminal in Settings → Applications.");
  const TerminalEntry* row = find_row(terminal_table(), id);
  if (!row) return fail(ErrorKind::Other, "Unknown terminal `" + id + "` — re-select it in Settings.");
  return launch_terminal_entry(*row, folder, run);
}

}  // namespace vexa::platform
