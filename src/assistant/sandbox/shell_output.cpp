/*
 * Prepares a command's output and timeout errors for return; output is repaired to UTF-8 before it
 * is cut, since the cut finds characters by their lead bytes.
 */
#include "assistant/sandbox/shell_output.hpp"

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace vexa::assistant::sandbox {

std::string truncate_command_output(std::string text, std::size_t limit) {
  // Walk character starts; the start of character number `limit` is where the cut goes.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Tested before counting, so text of exactly `limit` characters stays whole: with limit 2,
    // "aéb" is cut at byte 3, after the two-byte é, while "aé" is unchanged.
    if (chars == limit) {
      text.resize(i);
      text += kTruncationMarker;
      return text;
    }
    ++chars;
  }
  return text;
}

std::string command_output_text(std::string_view bytes, std::size_t limit) {
  return truncate_command_output(sanitize_utf8(bytes), limit);
}

std::string format_shell_timeout_error(Error error, std::uint64_t timeout_ms, bool timeout_requested) {
  std::string message = std::move(error.text);
  if (!error.is(ErrorKind::TimedOut)) return message;
  // At the maximum no higher `timeoutMs` can be offered, so the hint asks for a narrower command
  // instead.
  if (timeout_ms >= kMaxShellTimeoutMs)
    return fmt::format(
        "{}. That is the maximum `timeoutMs` ({} ms); narrow the command (e.g. a single package or a test subset) so "
        "it finishes within the limit.",
        message, kMaxShellTimeoutMs);
  return fmt::format(
      "{}. That was the {} timeout; for long-running work (builds, large test suites) re-run with a higher "
      "`timeoutMs` (up to {} ms).",
      message, timeout_requested ? "requested" : "default", kMaxShellTimeoutMs);
}

}  // namespace vexa::assistant::sandbox
