#pragma once
// What runs in an embedded terminal: the user's shell, started directly, or inside a
// Flatpak sandbox the host user's login shell through flatpak-spawn and script.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/terminal_session.hpp"

namespace vexa::platform {

// The shell outside a sandbox: `$SHELL` when set and not empty, else the shell of the
// user's passwd entry, else "/bin/sh".
std::string local_shell_program();
std::string choose_local_shell(std::optional<std::string_view> shell_env, std::optional<std::string_view> passwd_shell);

// The shell field of a passwd line ("name:x:1000:1000:…:/bin/zsh"): the last field,
// trimmed; none when it is empty or holds no slash.
std::optional<std::string> shell_of_passwd_entry(std::string_view text);
// The host user's login shell, looked up once per process through the host's getent;
// "bash" when that lookup fails in any way.
std::string host_login_shell();

// The process marker of a session: "vexa-pty-" and a fresh UUID.
std::string new_pty_marker();

// The launch command: the shell itself with TERM and COLORTERM set, or under Flatpak
// the host's "script" running the shell, the marker riding along as a shell comment.
TerminalLaunch build_pty_command(bool flatpak, const std::filesystem::path& cwd, const std::string& shell,
                                 const std::string& marker);

// Under Flatpak the shell runs on the host, out of reach of the pty's size signal: sends
// SIGWINCH to the host processes carrying the marker. Returns at once.
void spawn_resize_signal_thread(const std::string& marker);

}  // namespace vexa::platform
