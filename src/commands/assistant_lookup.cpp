#include "commands/assistant_lookup.hpp"

#include <mutex>
#include <shared_mutex>

#include "app/app_state.hpp"
#include "assistant/repository/async.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "workspace_index/db_cache.hpp"

namespace vexa::commands {
namespace {
namespace repo = assistant::repository;

constexpr std::string_view kTarget = "vexa_lib::commands::assistant";

std::vector<WorkspaceEntry> registered_workspaces(AppState& state) {
  std::shared_lock lock(state.workspace_registry->lock);
  return collect_indexed_workspaces(state.workspace_registry->registry);
}

// Runs `find` on each workspace's database in registry order until one answers a record.
// A workspace that cannot be searched is skipped, so one gone or broken workspace does not
// hide every other one. When no other holds the id, the first statement that failed on a
// database still in place is the answer: that workspace may hold it.
template <class T, class Find>
rt::Task<Expected<std::pair<db::WorkspaceDb, T>>> search_workspaces(AppState& state, std::string_view what,
                                                                    const std::string& id, Find find) {
  std::optional<std::string> unsearched;
  for (const auto& entry : registered_workspaces(state)) {
    auto db = co_await get_workspace_db(state.workspace_registry, entry.id);
    if (!db) {
      log::warn(kTarget, "Skipping a workspace whose database cannot be opened workspace_id={} looking_for={} error={}",
                entry.id, id, db.error());
      continue;
    }
    Result<std::optional<T>> found = co_await find(*db);
    if (!found) {
      bool gone = co_await release_moved_workspace_db(state.workspace_registry, entry.id, *db);
      log::warn(kTarget, "Skipping a workspace whose database cannot be read workspace_id={} looking_for={} error={}",
                entry.id, id, found.error());
      if (!gone && !unsearched) unsearched = std::move(found.error());
      continue;
    }
    if (*found) co_return std::pair<db::WorkspaceDb, T>(std::move(*db), std::move(**found));
  }
  if (unsearched) co_return fail(std::move(*unsearched));
  co_return fail_with(ErrorKind::NotFound, std::string(what) + id);
}

}  // namespace

rt::Task<Expected<LocatedSession>> locate_assistant_session(AppState& state, std::string session_id) {
  auto find = [&session_id](db::WorkspaceDb db) { return repo::load_assistant_session(std::move(db), session_id); };
  auto found = co_await search_workspaces<assistant::records::AssistantSession>(
      state, "Assistant session not found: ", session_id, find);
  if (!found) co_return std::unexpected(std::move(found.error()));
  co_return LocatedSession{std::move(found->first), std::move(found->second)};
}

rt::Task<Expected<LocatedRun>> locate_assistant_run(AppState& state, std::string run_id) {
  auto find = [&run_id](db::WorkspaceDb db) { return repo::load_assistant_run(std::move(db), run_id); };
  auto found =
      co_await search_workspaces<assistant::records::AssistantRun>(state, "Assistant run not found: ", run_id, find);
  if (!found) co_return std::unexpected(std::move(found.error()));
  co_return LocatedRun{std::move(found->first), std::move(found->second)};
}

}  // namespace vexa::commands
