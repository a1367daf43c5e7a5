// Commands whose bodies are not built yet: they check their arguments like the real
// ones and answer "command `<name>` is not available yet". Each moves to its family
// file when its body is built.
#include "commands/pending.hpp"

#include <nlohmann/json.hpp>

#include "assistant/providers/connection.hpp"
#include "assistant/records/message.hpp"
#include "assistant/records/requests.hpp"
#include "assistant/tools/decisions.hpp"
#include "commands/workspace_records.hpp"
#include "config/agent_requests.hpp"
#include "config/app_config.hpp"
#include "config/skill_source.hpp"
#include "config/workspace_config.hpp"
#include "lib/command_args.hpp"

namespace vexa::commands::pending {

// Answers directly instead of through a task; target must be given, while workspaceId and relPath
// may be left out.
CommandOutcome open_workspace_path(CommandCall& c) { return pending_sync<Opt<std::string, "workspaceId">, Opt<std::string, "relPath">, Req<std::string, "target">>(c); }
// Declares no arguments, so there is nothing to check before the answer.
CommandOutcome system_apps_detect(CommandCall& c) { return pending_sync<>(c); }
// The arguments come as one object under the key "request", and its fields are those of
// WorkspaceCopyPathRequest; most of the commands below follow the same pattern.
rt::Task<CommandOutcome> workspace_copy_path(CommandCall& c) { return pending_async<Req<commands::WorkspaceCopyPathRequest, "request">>(c); }
rt::Task<CommandOutcome> workspace_delete_path(CommandCall& c) { return pending_async<Req<commands::WorkspaceDeletePathRequest, "request">>(c); }
rt::Task<CommandOutcome> workspace_download_file(CommandCall& c) { return pending_async<Req<commands::WorkspaceDownloadRequest, "request">>(c); }
// Takes separate arguments instead of a request object: sourcePaths is a required list of strings,
// while the workspace and the destination may be left out.
CommandOutcome workspace_import_files(CommandCall& c) { return pending_sync<Opt<std::string, "workspaceId">, Req<std::vector<std::string>, "sourcePaths">, Opt<std::string, "destRelPath">>(c); }
rt::Task<CommandOutcome> workspace_list_dir(CommandCall& c) { return pending_async<Req<commands::WorkspaceListDirRequest, "request">>(c); }
rt::Task<CommandOutcome> workspace_move_path(CommandCall& c) { return pending_async<Req<commands::WorkspaceMovePathRequest, "request">>(c); }
// Needs just the workspace id, with no path or image among the arguments, unlike
// workspace_store_image, which takes a whole request.
rt::Task<CommandOutcome> workspace_pick_and_store_image(CommandCall& c) { return pending_async<Req<std::string, "workspaceId">>(c); }
rt::Task<CommandOutcome> workspace_read_file(CommandCall& c) { return pending_async<Req<commands::WorkspaceReadFileRequest, "request">>(c); }
// Shares its argument type with workspace_read_file, so a change to WorkspaceReadFileRequest
// alters what both commands accept.
rt::Task<CommandOutcome> workspace_read_file_base64(CommandCall& c) { return pending_async<Req<commands::WorkspaceReadFileRequest, "request">>(c); }
rt::Task<CommandOutcome> workspace_search_artifacts(CommandCall& c) { return pending_async<Req<commands::WorkspaceSearchArtifactsRequest, "request">>(c); }
rt::Task<CommandOutcome> workspace_store_image(CommandCall& c) { return pending_async<Req<commands::WorkspaceStoreImageRequest, "request">>(c); }
rt::Task<CommandOutcome> workspace_write_file(CommandCall& c) { return pending_async<Req<commands::WorkspaceWriteFileRequest, "request">>(c); }

}  // namespace vexa::commands::pending
