/*
 * Picks the shell for an embedded terminal and builds the command that starts it. A local shell
 * comes from the environment or the passwd entry and is launched directly; under Flatpak the shell
 * is looked up on the host and runs there inside script. The marker put on that host command line
 * is what the resize signal later searches for.
 */
#include "platform/terminal_shell.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vexa::platform {

std::string choose_local_shell(std::optional<std::string_view> shell_env,
                               std::optional<std::string_view> passwd_shell) {
  if (shell_env && !shell_env->empty()) return std::string(*shell_env);
  if (passwd_shell && !passwd_shell->empty()) return std::string(*passwd_shell);
  return "/bin/sh";
}

std::string local_shell_program() {
  std::optional<std::string_view> env;
  if (const char* s = std::getenv("SHELL")) env = s;
  std::optional<std::string> entry;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when the system names no size; 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry also gives 0, with found left null. The strings of pw point into
  // buffer, so the shell is copied out.
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_shell)
    entry = std::string(found->pw_shell);
  return choose_local_shell(env, entry);
}

std::optional<std::string> shell_of_passwd_entry(std::string_view text) {
  std::string line = sanitize_utf8(text);
  std::string_view trimmed = trim_white_space(line);
  auto colon = trimmed.rfind(':');
  // The line "u:x:1000:1000::/home/u:/bin/zsh" gives "/bin/zsh"; text without a colon is taken
  // whole.
  std::string_view field = trim_white_space(colon == std::string_view::npos ? trimmed : trimmed.substr(colon + 1));
  if (field.empty() || field.find('/') == std::string_view::npos) return std::nullopt;
  return std::string(field);
}

namespace {
std::optional<std::string> look_up_host_login_shell() {
  Command c;
  c.argv = {"flatpak-spawn", "--host", "sh", "-c", "getent passwd \"$(id -u)\""};
  RunOptions options;
  options.max_stdout_bytes = 64 * 1024;
  options.max_stderr_bytes = 64 * 1024;
  auto out = run_to_completion(std::move(c), options);
  if (!out || out->end != RunOutput::End::exited || !out->status.success()) return std::nullopt;
  return shell_of_passwd_entry(out->stdout_bytes);
}
}  // namespace

std::string host_login_shell() {
  static std::once_flag once;
  static std::string shell;
  // A failed lookup is remembered as well, so "bash" then stays for the life of the process.
  // Concurrent first callers wait for the one lookup.
  std::call_once(once, [] { shell = look_up_host_login_shell().value_or("bash"); });
  return shell;
}

std::string new_pty_marker() { return "vexa-pty-" + new_uuid(); }

TerminalLaunch build_pty_command(bool flatpak, const std::filesystem::path& cwd, const std::string& shell,
                                 const std::string& marker) {
  Command command;
  command.env = {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}};
  command.cwd = cwd;
  if (!flatpak) {
    command.argv = {shell};
    return TerminalLaunch{std::move(command), std::nullopt};
  }
  // "exec" replaces script's own shell with the login shell; the text after "#" is a
  // comment that only puts the marker on the host process's command line.
  command.argv = {"script", "-qec", "exec " + shell + " # " + marker, "/dev/null"};
  return TerminalLaunch{flatpak_host_command(command), marker};
}

void spawn_resize_signal_thread(const std::string& marker) {
  Command c;
  // With -f, pkill matches the whole command line, where script still carries the marker in its -c
  // argument.
  c.argv = {"flatpak-spawn", "--host", "pkill", "-WINCH", "-f", marker};
  try {
    // The thread owns its command, so the caller's marker may be gone before it runs.
    std::thread([c = std::move(c)]() mutable {
      RunOptions options;
      options.max_stdout_bytes = 4096;
      options.max_stderr_bytes = 4096;
      (void)run_to_completion(std::move(c), options);
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread there is no signal; the shell keeps its previous size.
  }
}

}  // namespace vexa::platform
