#include "commands/assistant_lookup.hpp"

#include "app/app_state.hpp"
#include "assistant/repository/async.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "workspace_index/db_cache.hpp"
#include "workspace_index/record_index.hpp"

namespace vexa::commands {
namespace {
namespace repo = assistant::repository;

constexpr std::string_view kTarget = "vexa_lib::commands::assistant";

// Loads the record from the database of the workspace the index names, if it names one
// and that database still holds it. One that cannot be read is logged and passed over; its
// failure is kept in `unread` while its database is in place.
template <class T, class Find>
rt::Task<std::optional<std::pair<db::WorkspaceDb, T>>> load_from_owner(AppState& state, RecordKind kind,
                                                                       const std::string& id, Find& find,
                                                                       std::optional<std::string>& unread) {
  auto owner = indexed_owner(*state.workspace_registry, kind, id);
  if (!owner) co_return std::nullopt;
  auto db = co_await get_workspace_db(state.workspace_registry, *owner);
  if (!db) {
    log::warn(kTarget,
              "Passing over a workspace whose database cannot be opened workspace_id={} looking_for={} error={}",
              *owner, id, db.error());
    co_return std::nullopt;
  }
  Result<std::optional<T>> found = co_await find(*db);
  if (!found) {
    bool gone = co_await release_moved_workspace_db(state.workspace_registry, *owner, *db);
    log::warn(kTarget, "Passing over a workspace whose database cannot be read workspace_id={} looking_for={} error={}",
              *owner, id, found.error());
    if (!gone && !unread) unread = std::move(found.error().text);
    co_return std::nullopt;
  }
  if (!*found) co_return std::nullopt;
  co_return std::pair<db::WorkspaceDb, T>(std::move(*db), std::move(**found));
}

// The workspace the index names; when it names none, or one that no longer holds the id,
// the index is brought up to date (reading only what changed) and asked again. When no
// workspace holds the id, the first database in place that could not be read is the
// answer: it may hold it.
template <class T, class Find>
rt::Task<Result<std::pair<db::WorkspaceDb, T>>> locate(AppState& state, RecordKind kind, std::string_view what,
                                                       const std::string& id, Find find) {
  std::optional<std::string> unread;
  if (auto hit = co_await load_from_owner<T>(state, kind, id, find, unread)) co_return std::move(*hit);
  auto refreshed = co_await refresh_record_index(state.workspace_registry);
  if (auto hit = co_await load_from_owner<T>(state, kind, id, find, unread)) co_return std::move(*hit);
  if (!unread && !refreshed.unread.empty()) unread = std::move(refreshed.unread.front());
  if (unread) co_return fail(ErrorKind::Other, std::move(*unread));
  co_return fail(ErrorKind::NotFound, std::string(what) + id);
}

}  // namespace

rt::Task<Result<LocatedSession>> locate_assistant_session(AppState& state, std::string session_id) {
  auto find = [&session_id](db::WorkspaceDb db) { return repo::load_assistant_session(std::move(db), session_id); };
  auto found = co_await locate<assistant::records::AssistantSession>(state, RecordKind::Session,
                                                                     "Assistant session not found: ", session_id, find);
  if (!found) co_return std::unexpected(std::move(found.error()));
  co_return LocatedSession{std::move(found->first), std::move(found->second)};
}

rt::Task<Result<LocatedRun>> locate_assistant_run(AppState& state, std::string run_id) {
  auto find = [&run_id](db::WorkspaceDb db) { return repo::load_assistant_run(std::move(db), run_id); };
  auto found = co_await locate<assistant::records::AssistantRun>(state, RecordKind::Run,
                                                                 "Assistant run not found: ", run_id, find);
  if (!found) co_return std::unexpected(std::move(found.error()));
  co_return LocatedRun{std::move(found->first), std::move(found->second)};
}

}  // namespace vexa::commands
