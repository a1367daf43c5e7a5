#pragma once
// The workspace file commands: listing, reading, searching, writing, deleting, moving,
// copying, downloading and importing files, and the image store commands (the file work
// itself: workspace/files.hpp).
#include "app/command.hpp"
#include "util/task.hpp"

namespace vexa::commands {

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
