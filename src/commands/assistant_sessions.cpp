// Sessions: creating one (optionally continuing an earlier one), reading, listing and
// deleting them with the images their messages attached.
#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "app/app_state.hpp"
#include "app/command_args.hpp"
#include "assistant/events/events.hpp"
#include "assistant/events/live_replies.hpp"
#include "assistant/images/image_store.hpp"
#include "assistant/repository/async.hpp"
#include "assistant/runs/owner.hpp"
#include "commands/assistant.hpp"
#include "commands/assistant_lookup.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/path_confinement.hpp"
#include "util/runtime.hpp"
#include "util/stable_sort.hpp"
#include "util/utf8.hpp"
#include "workspace_index/db_cache.hpp"

namespace vexa::commands {
namespace {
namespace ar = assistant::records;
namespace repo = assistant::repository;
namespace fs = std::filesystem;

// The distinct store references among the image parts of the messages.
std::set<std::string> attached_image_references(const std::vector<ar::AssistantMessage>& messages) {
  // Only image parts whose path parses as a store reference are kept, so a path of another form
  // never reaches the removal. The set matters because several messages can attach the same image.
  std::set<std::string> refs;
  for (const auto& m : messages)
    for (const auto& part : m.content)
      if (const auto* image = std::get_if<ar::ImagePart>(&part); image && assistant::parse_image_reference(image->path))
        refs.insert(image->path);
  return refs;
}

// Removes the store entries of the references (a link is removed, not followed). Nothing
// is removed when the store folder does not really lie inside the workspace.
void remove_image_files(const fs::path& root, const std::set<std::string>& refs, const std::string& session_id) {
  fs::path store_dir = assistant::image_store_dir(root);
  auto store = path_confinement::confine(root, store_dir);
  // A location outside the workspace is told apart from other failures: it earns a warning below,
  // while a store that cannot be resolved or is not a folder ends the work quietly.
  bool outside = !store && store.error().fault == path_confinement::Fault::Outside;
  std::error_code ec;
  if (!outside && (!store || !fs::is_directory(*store, ec))) return;  // no store: nothing to remove
  // A store that resolves to the workspace root itself is refused as well, since the removal would
  // then act on files lying directly in the root.
  if (outside || *store == path_confinement::real_location(root).value_or(fs::path())) {
    log::warn(kAssistantLog,
              "Clear: image store lies outside the workspace; not removing images session_id={} store={}", session_id,
              path_confinement::real_location(store_dir).value_or(store_dir).string());
    return;
  }
  for (const auto& ref : refs) {
    // Only the last component of the reference is used, so a reference such as a/b/x.png leads to
    // x.png directly in the store folder.
    fs::path file = store_dir / fs::path(ref).filename();
    auto removed = path_confinement::remove_file(store_dir, file);
    // A file that is already gone is the wanted result and passes silently. Other refusals are
    // logged and the loop goes on, because the session itself has been deleted by now.
    if (!removed && removed.error() != path_confinement::Refusal{path_confinement::Fault::Io, ENOENT})
      log::warn(kAssistantLog, "Clear: failed to remove orphaned image file; ignoring session_id={} file={} error={}",
                session_id, file.string(), removed.error().text());
  }
}

rt::Task<Result<ar::AssistantSession>> create_session(AppState& state, ar::CreateAssistantSessionRequest request) {
  auto workspace_id = session_workspace_id(request.context);
  if (!workspace_id)
    co_return fail(ErrorKind::Other, "Cannot create assistant session: session context has no workspace_id");
  auto db = co_await get_workspace_db(state.workspace_registry, *workspace_id);
  if (!db) co_return fail(std::move(db.error()));
  // The parent is looked up in the new session's own workspace database, and before the insert, so
  // an unknown parent fails the command with no session created.
  if (request.parent_session_id) {
    auto parent = co_await repo::load_assistant_session(*db, *request.parent_session_id);
    if (!parent) co_return fail(std::move(parent.error()));
    if (!*parent)
      co_return fail(ErrorKind::NotFound,
                     "Parent assistant session not found in this workspace: " + *request.parent_session_id);
  }
  if (request.title) request.title = strip_nul(std::move(*request.title));
  auto session = co_await repo::insert_assistant_session(*db, request.kind.value_or(ar::SessionKind::Interactive),
                                                         request.title, std::move(request.context));
  if (!session) co_return fail(std::move(session.error()));
  // The link needs the new session's id, so it can only be written after the insert.
  if (request.parent_session_id)
    if (auto st = co_await repo::insert_session_rotation_link(*db, session->id, *request.parent_session_id); !st)
      co_return fail(std::move(st.error()));
  // Announced once the session and its parent link are stored, so a listener that reads the
  // session back finds both. It carries no run id, as no run is involved.
  if (auto st = assistant::emit_logged(state.events, *session, std::nullopt, ar::SessionCreated{*session}); !st)
    co_return fail(std::move(st.error()));
  co_return std::move(*session);
}

rt::Task<Result<std::optional<ar::AssistantSession>>> get_session(AppState& state, std::string session_id) {
  auto found = co_await locate_assistant_session(state, std::move(session_id));
  if (!found) {
    // A missing session is a successful empty answer; other lookup failures stay errors, so the
    // caller can tell the two apart.
    if (found.error().is(ErrorKind::NotFound)) co_return std::optional<ar::AssistantSession>();
    co_return fail(std::move(found.error()));
  }
  co_return std::optional<ar::AssistantSession>(std::move(found->session));
}

rt::Task<Result<std::vector<ar::AssistantSession>>> list_sessions(AppState& state) {
  std::vector<WorkspaceEntry> entries;
  {
    // The entries are copied under the lock and the lock is dropped before the loop, which
    // suspends on database work and must not hold a thread-owned lock across it.
    std::shared_lock lock(state.workspace_registry->lock);
    entries = collect_indexed_workspaces(state.workspace_registry->registry);
  }
  std::vector<ar::AssistantSession> all;
  // A workspace that is not at its place (gone from disk, its configuration unreadable or
  // another's) is left out, with a warning, rather than failing the list; one at its place
  // whose database fails fails it, so that none of its sessions is hidden.
  auto gone = [&](const WorkspaceEntry& entry, const std::string& error) {
    log::warn(kAssistantLog, "Session list: leaving out a workspace not at its place workspace_id={} error={}",
              entry.id, error);
  };
  for (const auto& entry : entries) {
    auto db = co_await get_workspace_db(state.workspace_registry, entry.id);
    if (!db) {
      // The check loads the workspace from disk, so it runs through the blocking helper. If the
      // workspace does load at its root under its id, the fault lies with the database and the
      // whole list fails; otherwise the entry is left out.
      auto there = [&entry] { return load_workspace_at(entry.root, entry.id); };
      auto found = co_await rt::blocking(there);
      if (found) co_return fail(std::move(db.error()));
      gone(entry, db.error().text);
      continue;
    }
    auto sessions = co_await repo::list_assistant_sessions(*db);
    if (!sessions) {
      // Here the database did open but could not be read. A true result is taken to mean that the
      // workspace has moved, so only this entry is skipped; false fails the list.
      if (!co_await release_moved_workspace_db(state.workspace_registry, entry.id, *db))
        co_return fail(std::move(sessions.error()));
      gone(entry, sessions.error().text);
      continue;
    }
    std::move(sessions->begin(), sessions->end(), std::back_inserter(all));
  }
  // Newest first across all workspaces, with ties kept in the order they were gathered: A at 50, B
  // at 70 and C at 50 give B, A, C.
  vexa::stable_sort(all.begin(), all.end(), [](const ar::AssistantSession& a, const ar::AssistantSession& b) {
    return a.updated_at > b.updated_at;
  });
  co_return all;
}

rt::Task<Result<std::vector<ar::AssistantMessage>>> load_session_messages(AppState& state, std::string session_id) {
  auto found = co_await locate_assistant_session(state, std::move(session_id));
  if (!found) co_return fail(std::move(found.error()));
  auto messages = co_await repo::list_assistant_messages(found->db, found->session.id);
  // The overlay changes only the list about to be returned, not the stored messages.
  if (messages && state.live_replies) state.live_replies->overlay(*messages);
  co_return std::move(messages);
}

rt::Task<Result<bool>> delete_session(AppState& state, std::string session_id) {
  auto found = co_await locate_assistant_session(state, session_id);
  if (!found) co_return fail(std::move(found.error()));
  const ar::AssistantSession& session = found->session;
  std::set<std::string> refs;
  {
    // The lock covers the reading of the messages and the delete, so no run can start and attach
    // more images in between. An active run fails the command with the text given here. The block
    // ends before the file work, so the lock is not held during it.
    auto lock = co_await state.runs->lock_idle_session(
        found->db, session.id, "Wait for the current assistant run to finish before clearing the conversation.");
    if (!lock) co_return fail(std::move(lock.error()));
    auto messages = co_await repo::list_assistant_messages(found->db, session.id);
    if (!messages) co_return fail(std::move(messages.error()));
    // Collected before the delete, because the messages are the only source of the file names.
    refs = attached_image_references(*messages);
    auto deleted = co_await repo::delete_assistant_session(found->db, session.id);
    if (!deleted) co_return fail(std::move(deleted.error()));
    // No row deleted means that the session went away after it was located; the answer is false
    // and no image is touched.
    if (*deleted == 0) co_return false;
  }
  // The session is gone from here on, so the answer is true whatever happens to the images: none
  // attached, no workspace to look in, or a removal that fails and is only logged.
  if (refs.empty()) co_return true;
  auto workspace_id = session_workspace_id(session.context);
  if (!workspace_id) co_return true;
  auto root = find_workspace_entry(*state.workspace_registry, *workspace_id);
  if (!root) co_return true;
  // The job owns its root, references and id, so it does not depend on this coroutine's variables
  // while it runs elsewhere.
  auto job = [root = *root, refs = std::move(refs), id = session.id] {
    remove_image_files(root, refs, id);
    return true;
  };
  co_await rt::blocking(std::move(job));
  co_return true;
}

}  // namespace

// In these wrappers each Req gives the argument's name as the command receives it and fills the
// coroutine's parameter after the state.
AsyncOutcome assistant_create_session(CommandCall& c) {
  return async_command<&create_session, Req<ar::CreateAssistantSessionRequest, "request">>(c);
}
AsyncOutcome assistant_get_session(CommandCall& c) {
  return async_command<&get_session, Req<std::string, "sessionId">>(c);
}
AsyncOutcome assistant_list_sessions(CommandCall& c) { return async_command<&list_sessions>(c); }
AsyncOutcome assistant_load_session_messages(CommandCall& c) {
  return async_command<&load_session_messages, Req<std::string, "sessionId">>(c);
}
AsyncOutcome assistant_delete_session(CommandCall& c) {
  return async_command<&delete_session, Req<std::string, "sessionId">>(c);
}

}  // namespace vexa::commands
