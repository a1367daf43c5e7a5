/*
 * Picks out of a shell command the regular files its words name that lie under a writable root and
 * changed during a work window, and records them with their text. The folders from command_folders
 * are where add_written_files tries relative names, and it fills both the segment and the caller's
 * list of what was shown. That list has to be kept until changed_since_shown compares it with the
 * disk, because nothing is stored here between calls.
 */
#include "assistant/tools/shell/written_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "assistant/tools/syntax/shell_parse.hpp"
#include "util/path_confinement.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::tools {
namespace fs = std::filesystem;

namespace {

// File systems keep times as coarse as two seconds.
constexpr std::int64_t kSlackMs = 2000;
// Each relative `cd` can double the list: `cd a; cd b; cd c` gives 2, 4, then 8 folders. Further
// ones are dropped.
constexpr std::size_t kFoldersAtMost = 8;

// What a word stands for as it is written, when nothing in it expands: the word, an
// option's value ("--require=./x.js"), an assignment's ("NODE_OPTIONS=…").
std::optional<std::string> named_by(const ShellWord& w) {
  // The empty check is needed because any_of is false for a word without parts.
  if (w.parts.empty() || std::any_of(w.parts.begin(), w.parts.end(),
                                     [](const ShellWordPart& p) { return p.kind != ShellWordPart::Kind::Literal; }))
    return std::nullopt;
  std::string value;
  for (const auto& p : w.parts) value += p.text;
  const bool option = value.starts_with('-');
  // The raw text is tested, so a quoted "A=b" is no assignment and stays whole as a name.
  if (option || is_shell_assignment(w.text)) {
    // Cuts at the first "=", so "--a=b=c" gives "b=c"; an option without one names nothing.
    const auto eq = value.find('=');
    if (eq == std::string::npos) return std::nullopt;
    value.erase(0, eq + 1);
  }
  if (value.empty()) return std::nullopt;
  return value;
}

std::int64_t ms_of(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000; }

bool changed_in(const struct stat& st, std::span<const WorkWindow> windows) {
  // The change time is used because a program can set a file's modification time back, but not
  // this one with the same call. With the slack, a window of 10000 to 20000 takes in 8000 to
  // 22000.
  const std::int64_t at = ms_of(st.st_ctim);
  return std::any_of(windows.begin(), windows.end(),
                     [&](const WorkWindow& w) { return at >= w.from_ms - kSlackMs && at <= w.to_ms + kSlackMs; });
}

bool writable_by_agent(const fs::path& real, std::span<const GrantRoot> roots) {
  return std::any_of(roots.begin(), roots.end(), [&](const GrantRoot& r) {
    if (r.access != config::FilesystemPathAccess::ReadWrite) return false;
    const fs::path root = real_root_path(r);
    return !root.empty() && path_confinement::path_lies_inside(real, root);
  });
}

// The file's text for the card, opened once and judged as opened; `seen` notes it as the
// command names it (`shown_as`), so a link changed since is seen changed.
std::optional<decisions::WrittenFile> read_shown(const fs::path& shown_as, const fs::path& real, ShownFile& seen) {
  // Fails if the resolved path's last component has become a link; O_NONBLOCK keeps a FIFO from
  // blocking the open.
  const int fd = ::open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::optional<decisions::WrittenFile> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // Shown where it really is.
    decisions::WrittenFile file{real.string(), std::nullopt, static_cast<std::uint64_t>(st.st_size)};
    if (static_cast<std::uint64_t>(st.st_size) <= kWrittenFileShownBytes) {
      std::string text(static_cast<std::size_t>(st.st_size), '\0');
      std::size_t got = 0;
      while (got < text.size()) {
        // A read may return less than asked, so it continues at the offset reached.
        const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      text.resize(got);
      if (got == text.size() && text.find('\0') == std::string::npos && is_valid_utf8(text))
        file.text = std::move(text);
    }
    // Noted even when the text is left out, so a large or binary file is still checked later.
    seen = {shown_as, st.st_dev, st.st_ino, st.st_size, st.st_ctim};
    out = std::move(file);
  }
  ::close(fd);
  return out;
}

}  // namespace

std::vector<fs::path> command_folders(std::string_view command, const fs::path& cwd) {
  std::vector<fs::path> out = {cwd};
  const auto words = parse_shell_script(command).words;
  for (std::size_t k = 0; k + 1 < words.size(); ++k) {
    if (named_by(words[k]) != "cd") continue;
    const auto to = named_by(words[k + 1]);
    if (!to) continue;
    // Fixed before the loop, so one `cd` is not applied to the folders it has just added.
    const std::size_t known = out.size();
    for (std::size_t i = 0; i < known && out.size() < kFoldersAtMost; ++i) {
      fs::path next =
          path_confinement::normalize_path_lexically(fs::path(*to).is_absolute() ? fs::path(*to) : out[i] / *to);
      if (std::find(out.begin(), out.end(), next) == out.end()) out.push_back(std::move(next));
    }
  }
  return out;
}

void add_written_files(decisions::CommandSegment& segment, std::span<const fs::path> folders,
                       std::span<const GrantRoot> roots, std::span<const WorkWindow> windows,
                       std::vector<ShownFile>& shown) {
  std::set<std::string> seen;
  for (const auto& word : parse_shell_script(segment.text).words) {
    const auto name = named_by(word);
    if (!name) continue;
    for (const auto& folder : folders) {
      // As the command's program will resolve it: links and ".." as the system takes them.
      const fs::path p = fs::path(*name).is_absolute() ? fs::path(*name) : folder / *name;
      auto real = path_confinement::real_location(p);
      // Keyed by the resolved path, so a file reached by several names or folders is added once
      // per call.
      if (!real || !writable_by_agent(*real, roots) || !seen.insert(real->native()).second) continue;
      struct stat st{};
      if (::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !changed_in(st, windows)) continue;
      ShownFile noted;
      if (auto file = read_shown(p, *real, noted)) {
        segment.written_files.push_back(std::move(*file));
        shown.push_back(std::move(noted));
      }
      if (fs::path(*name).is_absolute()) break;
    }
  }
}

std::optional<fs::path> changed_since_shown(std::span<const ShownFile> shown) {
  for (const auto& f : shown) {
    struct stat st{};
    // Times must match to the nanosecond, without slack, so a rewrite of equal length can still be
    // noticed.
    if (::stat(f.path.c_str(), &st) != 0 || st.st_dev != f.dev || st.st_ino != f.ino || st.st_size != f.size ||
        st.st_ctim.tv_sec != f.ctime.tv_sec || st.st_ctim.tv_nsec != f.ctime.tv_nsec)
      return f.path;
  }
  return std::nullopt;
}

}  // namespace vexa::assistant::tools
