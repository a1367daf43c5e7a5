#pragma once
// What a shell command hands back, and the texts made from it: each stream cut to a
// character limit, and the hint added to timeout errors.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace vexa::assistant::sandbox {

inline constexpr std::string_view kTruncationMarker = "\n...[truncated]";
inline constexpr std::uint64_t kMaxShellTimeoutMs = 1800000;
inline constexpr std::string_view kShellCommandLabel = "Shell command";

struct ShellRunResult {
  std::filesystem::path working_dir;
  std::string stdout_text;
  std::string stderr_text;
  // The exit code; a command ended by a signal reports 128 + the signal, as shells do.
  std::int32_t exit_code = 0;
  bool success = false;  // exit_code == 0
  // "exit code: 3" or "signal: 9 (SIGKILL)".
  std::string exit_text;
};

// The first `limit` characters (Unicode scalar values) and the marker when `text` is
// longer; `text` unchanged otherwise. `text` must be valid UTF-8.
std::string truncate_command_output(std::string text, std::size_t limit);

// Raw bytes of one stream made into the text returned: invalid UTF-8 becomes U+FFFD,
// then the cut.
std::string command_output_text(std::string_view bytes, std::size_t limit);

// A timeout's text with a hint for the model; every other error's text unchanged.
std::string format_shell_timeout_error(Error error, std::uint64_t timeout_ms, bool timeout_requested);

}  // namespace vexa::assistant::sandbox
