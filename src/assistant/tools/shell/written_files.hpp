#pragma once
// What runs is what the card shows: the files a segment to approve names that an agent
// wrote or changed in this session (a script given to an interpreter, a program run by its
// path, a file it reads or takes in by a redirection), shown with their text on the card,
// and each checked to be still that file when the command starts.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "assistant/decisions/permission_records.hpp"
#include "assistant/tools/files/fs_policy.hpp"

namespace vexa::assistant::tools {

// A file's text is shown up to this size; past it the card says where the file is.
inline constexpr std::size_t kWrittenFileShownBytes = 64 * 1024;

// When the session's agents were at work: each of its runs, from its start to its end (or
// now), in milliseconds since the epoch.
struct WorkWindow {
  std::int64_t from_ms = 0;
  std::int64_t to_ms = 0;
};

// A file as the card showed it.
struct ShownFile {
  std::filesystem::path path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec ctime{};
};

// The folders a command's words are taken from: `cwd`, and where each `cd` of it with a
// word of its own may lead from there.
std::vector<std::filesystem::path> command_folders(std::string_view command, const std::filesystem::path& cwd);

// Adds to `segment` the files its words name (its program, its arguments, an option's or an
// assignment's value, a redirection's target), from each of `folders`, that lie in a root of
// `roots` the agent may write and whose change time falls in one of `windows`: each with its
// text (none past kWrittenFileShownBytes, or for what is no UTF-8 text), noted in `shown`.
void add_written_files(decisions::CommandSegment& segment, std::span<const std::filesystem::path> folders,
                       std::span<const GrantRoot> roots, std::span<const WorkWindow> windows,
                       std::vector<ShownFile>& shown);

// The first of `shown` that is no longer the file the card showed (written, replaced or
// gone since); none when each still is.
std::optional<std::filesystem::path> changed_since_shown(std::span<const ShownFile> shown);

}  // namespace vexa::assistant::tools
