#pragma once
// The workspace file commands: listing, reading, searching, writing, deleting, moving,
// copying, downloading and importing files, and the image store commands.
#include "app/command.hpp"
#include "util/task.hpp"

namespace vexa::commands {

inline constexpr std::size_t kTextReadCap = 200'000;
inline constexpr std::size_t kInlineBinaryCap = 10'000'000;
inline constexpr std::size_t kSearchResultCap = 1000;
inline constexpr std::int64_t kChildCountCap = 1000;

// "text/javascript", "image/png", …; "application/octet-stream" when unknown.
std::string mime_type_for_path(const std::filesystem::path& path);

rt::Task<CommandOutcome> workspace_list_dir(CommandCall& c);
rt::Task<CommandOutcome> workspace_read_file(CommandCall& c);
rt::Task<CommandOutcome> workspace_read_file_base64(CommandCall& c);
rt::Task<CommandOutcome> workspace_search_artifacts(CommandCall& c);
rt::Task<CommandOutcome> workspace_write_file(CommandCall& c);
rt::Task<CommandOutcome> workspace_delete_path(CommandCall& c);
rt::Task<CommandOutcome> workspace_move_path(CommandCall& c);
rt::Task<CommandOutcome> workspace_copy_path(CommandCall& c);
rt::Task<CommandOutcome> workspace_download_file(CommandCall& c);
CommandOutcome workspace_import_files(CommandCall& c);
rt::Task<CommandOutcome> workspace_store_image(CommandCall& c);
rt::Task<CommandOutcome> workspace_pick_and_store_image(CommandCall& c);

}  // namespace vexa::commands
