#include "mcp/stderr_tail.hpp"

#include "util/utf8.hpp"

namespace vexa::mcp {

namespace {
// More of a line than any message shows; a longer one is cut here as it arrives.
constexpr std::size_t kKept = 4096;

bool blank(std::string_view s) { return trim_white_space(s).empty(); }
}  // namespace

void StderrTail::feed(std::string_view bytes) {
  std::lock_guard guard(lock_);
  for (;;) {
    auto nl = bytes.find('\n');
    auto piece = bytes.substr(0, nl);
    if (partial_.size() < kKept) partial_.append(piece.substr(0, kKept - partial_.size()));
    if (nl == std::string_view::npos) break;
    if (!blank(partial_)) last_ = std::move(partial_);
    partial_.clear();
    bytes.remove_prefix(nl + 1);
  }
}

void StderrTail::end() { ended_.cancel(); }

std::string StderrTail::last_line() const {
  std::lock_guard guard(lock_);
  return readable_output_line(blank(partial_) ? last_ : partial_);
}

std::string readable_output_line(std::string_view line, std::size_t limit) {
  std::string plain;
  plain.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    auto c = static_cast<unsigned char>(line[i]);
    if (c == 0x1b) {
      // CSI sequences (colours, cursor moves): ESC [ parameters, then a final byte @ to ~.
      if (i + 1 < line.size() && line[i + 1] == '[') {
        i += 2;
        while (i < line.size() && !(line[i] >= '@' && line[i] <= '~')) ++i;
      } else {
        ++i;  // ESC and the one byte it escapes
      }
      continue;
    }
    if (c == '\t' || c == '\r') {
      plain += ' ';
      continue;
    }
    if (c < 0x20 || c == 0x7f) continue;
    plain += static_cast<char>(c);
  }
  std::string text(trim_white_space(sanitize_utf8(plain)));
  if (text.size() <= limit) return text;
  return std::string(utf8_prefix(text, limit)) + "\u2026";
}

}  // namespace vexa::mcp
