/*
 * Serves the page's file requests for a workspace. The list, read, search, write, delete, move,
 * copy and download bodies begin with file_command_root, which turns a workspace id into a folder,
 * and hand that folder to the workspace functions that do the file work. The import and image
 * bodies get their folder from other helpers. Search, delete, move, copy, download and the file
 * picker run through rt::blocking; the rest is called directly. An error at any step ends the body
 * and is passed back.
 */
#include "commands/workspace_files.hpp"

#include "app/app_state.hpp"
#include "app/command_args.hpp"
#include "platform/window.hpp"
#include "util/runtime.hpp"
#include "workspace/files.hpp"
#include "workspace/paths.hpp"
#include "workspace/records.hpp"

namespace vexa::commands {
namespace fs = std::filesystem;

namespace {

// The common start of the file commands: the workspace, its root, the memory folder.
Result<fs::path> file_command_root(AppState& s, const std::string& id,
                                   std::string_view no_root = workspace::kNoFilesystemRoot) {
  auto scope = workspace::resolve_workspace_root(*s.workspace_registry, id);
  if (!scope) return fail(scope.error());
  // A workspace may have no folder on disk. The caller can choose the text, which lets a copy say
  // which of its two ends lacks one.
  if (!scope->root_path) return fail(ErrorKind::Other, std::string(no_root));
  // Done for the reading commands too, so a failure with these folders stops even a plain listing.
  if (auto st = workspace::ensure_agent_memory_dirs(*scope->root_path); !st) return fail(st.error());
  return std::move(*scope->root_path);
}

rt::Task<Result<RawJson>> list_dir_body(AppState& s, workspace::WorkspaceListDirRequest req) {
  auto root = file_command_root(s, req.workspace_id);
  if (!root) co_return fail(root.error());
  // An absent path goes on as an empty string, so the listing function must accept one.
  auto entries = workspace::list_workspace_dir(*root, req.path.value_or(""));
  if (!entries) co_return fail(entries.error());
  co_return RawJson{json::to_compact(*entries)};
}

rt::Task<Result<workspace::FileTextContent>> read_file_body(AppState& s, workspace::WorkspaceReadFileRequest req) {
  auto root = file_command_root(s, req.workspace_id);
  if (!root) co_return fail(root.error());
  // The result, error included, is passed through untouched; async_command takes the typed struct,
  // so no JSON is built here as the listing does.
  co_return workspace::read_workspace_text(*root, req.path);
}

rt::Task<Result<workspace::FileBase64Content>> read_file_base64_body(AppState& s,
                                                                     workspace::WorkspaceReadFileRequest req) {
  auto root = file_command_root(s, req.workspace_id);
  if (!root) co_return fail(root.error());
  co_return workspace::read_workspace_base64(*root, req.path);
}

rt::Task<Result<RawJson>> search_body(AppState& s, workspace::WorkspaceSearchArtifactsRequest req) {
  auto root = file_command_root(s, req.workspace_id);
  if (!root) co_return fail(root.error());
  // The lambda refers to root and req in this frame, which stays in place while the job is
  // awaited. There is no error branch for the search itself: what comes back is serialized as it
  // is, an empty result included.
  auto found = co_await rt::blocking([&] { return workspace::search_workspace_artifacts(*root, req.query); });
  co_return RawJson{json::to_compact(found)};
}

rt::Task<Result<std::string>> workspace_write_file_body(AppState& s, workspace::WorkspaceWriteFileRequest req) {
  auto root = file_command_root(s, req.workspace_id);
  if (!root) co_return fail(root.error());
  if (auto st = workspace::write_workspace_file(*root, req.path, req.content); !st) co_return fail(st.error());
  // Answers the path as the request gave it, not the full path on disk.
  co_return req.path;
}

rt::Task<Status> workspace_delete_path_body(AppState& s, workspace::WorkspaceDeletePathRequest req) {
  auto root = file_command_root(s, req.workspace_id);
  if (!root) co_return fail(root.error());
  co_return co_await rt::blocking([&] { return workspace::delete_workspace_path(*root, req.path); });
}

rt::Task<Result<std::string>> move_body(AppState& s, workspace::WorkspaceMovePathRequest req) {
  auto root = file_command_root(s, req.workspace_id);
  if (!root) co_return fail(root.error());
  co_return co_await rt::blocking([&] { return workspace::move_workspace_path(*root, req.path, req.dest_dir_path); });
}

rt::Task<Result<std::string>> copy_body(AppState& s, workspace::WorkspaceCopyPathRequest req) {
  auto from = file_command_root(s, req.source_workspace_id, "The source workspace does not expose a filesystem root");
  if (!from) co_return fail(from.error());
  // Both ends are checked before the job starts, so a bad destination is found with nothing
  // copied. The source goes first: if both fail, its error is the one reported.
  auto to = file_command_root(s, req.dest_workspace_id, "The destination workspace does not expose a filesystem root");
  if (!to) co_return fail(to.error());
  co_return co_await rt::blocking([&] { return workspace::copy_workspace_path(*from, req.path, *to); });
}

rt::Task<Result<std::string>> download_body(AppState& s, workspace::WorkspaceDownloadRequest req) {
  auto root = file_command_root(s, req.workspace_id);
  if (!root) co_return fail(root.error());
  auto job = [&] { return workspace::download_workspace_file(*root, req.path, req.destination); };
  if (auto st = co_await rt::blocking(job); !st) co_return fail(st.error());
  co_return req.destination;
}

// A plain function, not a coroutine, so the import is finished when it returns. The workspace id
// and the target folder may be absent, and both optionals are passed on for the workspace
// functions to settle.
Result<std::vector<std::string>> import_body(AppState& s, std::optional<std::string> id,
                                             std::vector<std::string> sources, std::optional<std::string> dest_rel) {
  auto root = workspace::workspace_root_or_error(*s.workspace_registry, id);
  if (!root) return fail(root.error());
  return workspace::import_workspace_files(*root, sources, dest_rel);
}

rt::Task<Result<assistant::records::ContentPart>> store_image_body(AppState& s,
                                                                   workspace::WorkspaceStoreImageRequest req) {
  auto root = workspace::prepare_workspace_root(*s.workspace_registry, req.workspace_id);
  if (!root) co_return fail(root.error());
  co_return workspace::store_workspace_image_data(*root, req.data_base64, req.media_type, std::move(req.filename));
}

rt::Task<Result<std::optional<assistant::records::ContentPart>>> pick_image_body(AppState& s, std::string id) {
  // The folder is made ready before the dialog opens, so the user is not asked to choose an image
  // that has nowhere to go.
  auto root = workspace::prepare_workspace_root(*s.workspace_registry, id);
  if (!root) co_return fail(root.error());
  platform::OpenDialogOptions options;
  options.filters.push_back({"Images", {"png", "jpg", "jpeg", "gif", "webp"}});
  // The dialog lasts as long as the user takes, so it runs as a blocking job while this coroutine
  // waits.
  auto picked = co_await rt::blocking([&] { return platform::show_open_dialog(options); });
  if (!picked) co_return fail(picked.error());
  // A dialog that yields no file can show up as no value or as an empty list. Both count as
  // success without an image, kept apart from the failure above.
  if (!*picked || (*picked)->empty()) co_return std::nullopt;
  // The first chosen path is stored and further ones are ignored.
  auto part = workspace::store_workspace_image_file(*root, (*picked)->front());
  if (!part) co_return fail(part.error());
  co_return std::optional{std::move(*part)};
}

}  // namespace

rt::Task<CommandOutcome> workspace_list_dir(CommandCall& c) {
  return async_command<&list_dir_body, Req<workspace::WorkspaceListDirRequest, "request">>(c);
}
rt::Task<CommandOutcome> workspace_read_file(CommandCall& c) {
  return async_command<&read_file_body, Req<workspace::WorkspaceReadFileRequest, "request">>(c);
}
rt::Task<CommandOutcome> workspace_read_file_base64(CommandCall& c) {
  return async_command<&read_file_base64_body, Req<workspace::WorkspaceReadFileRequest, "request">>(c);
}
rt::Task<CommandOutcome> workspace_search_artifacts(CommandCall& c) {
  return async_command<&search_body, Req<workspace::WorkspaceSearchArtifactsRequest, "request">>(c);
}
rt::Task<CommandOutcome> workspace_write_file(CommandCall& c) {
  return async_command<&workspace_write_file_body, Req<workspace::WorkspaceWriteFileRequest, "request">>(c);
}
rt::Task<CommandOutcome> workspace_delete_path(CommandCall& c) {
  return async_command<&workspace_delete_path_body, Req<workspace::WorkspaceDeletePathRequest, "request">>(c);
}
rt::Task<CommandOutcome> workspace_move_path(CommandCall& c) {
  return async_command<&move_body, Req<workspace::WorkspaceMovePathRequest, "request">>(c);
}
rt::Task<CommandOutcome> workspace_copy_path(CommandCall& c) {
  return async_command<&copy_body, Req<workspace::WorkspaceCopyPathRequest, "request">>(c);
}
rt::Task<CommandOutcome> workspace_download_file(CommandCall& c) {
  return async_command<&download_body, Req<workspace::WorkspaceDownloadRequest, "request">>(c);
}
// Bound with sync_command to match its plain body. Opt marks the arguments that may be left out,
// so sourcePaths alone is required.
CommandOutcome workspace_import_files(CommandCall& c) {
  return sync_command<&import_body, Opt<std::string, "workspaceId">, Req<std::vector<std::string>, "sourcePaths">,
                      Opt<std::string, "destRelPath">>(c);
}
rt::Task<CommandOutcome> workspace_store_image(CommandCall& c) {
  return async_command<&store_image_body, Req<workspace::WorkspaceStoreImageRequest, "request">>(c);
}
rt::Task<CommandOutcome> workspace_pick_and_store_image(CommandCall& c) {
  return async_command<&pick_image_body, Req<std::string, "workspaceId">>(c);
}

}  // namespace vexa::commands
