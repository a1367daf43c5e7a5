/*
 * Reports which requests still wait for the user, as JSON text built by hand. Two templates serve
 * both the permission and the path-grant table: one lists a workspace's requests as an array, the
 * other gives counts as an object. Each walks its table under that table's lock, so a result shows
 * one moment and never a half-made change. The counts of questions come from a function of their
 * own and take the same object form.
 */
#include "commands/pending_requests.hpp"

#include "app/app_state.hpp"
#include "app/command_args.hpp"
#include "assistant/decisions/ask_user_pending.hpp"
#include "assistant/decisions/pending_requests.hpp"
#include "json/writer.hpp"

namespace vexa::commands {
namespace {

// Requests without a workspace are never listed.
template <class Table>
rt::Task<RawJson> requests_of(Table& table, std::string workspace_id) {
  std::string out = "[";
  {
    auto lock = co_await table.mutex.lock();
    for (const auto& [id, entry] : table.requests) {
      // An empty optional never equals a string, so this one comparison also drops the requests
      // without a workspace, even when the id asked for is empty.
      if (entry.workspace_id != workspace_id) continue;
      // More than the opening bracket means an entry is already there, so the comma goes before
      // every entry but the first; with no match the result is [].
      if (out.size() > 1) out += ',';
      out += json::to_compact(entry.request);
    }
  }
  out += ']';
  co_return RawJson{std::move(out)};
}

// Workspace id → pending count; requests without a workspace are left out.
template <class Table>
rt::Task<RawJson> counts_of(Table& table) {
  std::string out = "{";
  {
    auto lock = co_await table.mutex.lock();
    for (const auto& [workspace, count] : table.counts) {
      if (!workspace) continue;
      if (out.size() > 1) out += ',';
      // Two workspaces a and b with 2 and 1 requests give {"a":2,"b":1}.
      json::write_string(out, *workspace);
      out += ':';
      out += std::to_string(count);
    }
  }
  out += '}';
  co_return RawJson{std::move(out)};
}

rt::Task<RawJson> permission_requests(AppState& s, std::string workspace_id) {
  co_return co_await requests_of(*s.pending_permissions, std::move(workspace_id));
}
rt::Task<RawJson> permission_counts(AppState& s) { co_return co_await counts_of(*s.pending_permissions); }
rt::Task<RawJson> path_grant_requests(AppState& s, std::string workspace_id) {
  co_return co_await requests_of(*s.pending_path_grants, std::move(workspace_id));
}
rt::Task<RawJson> path_grant_counts(AppState& s) { co_return co_await counts_of(*s.pending_path_grants); }

// Needs no task because no table lock is awaited here, and the keys are written without the test
// for a missing workspace that counts_of makes.
RawJson ask_user_counts(AppState&) {
  std::string out = "{";
  for (const auto& [workspace, count] : assistant::decisions::pending_ask_user_counts()) {
    if (out.size() > 1) out += ',';
    json::write_string(out, workspace);
    out += ':';
    out += std::to_string(count);
  }
  out += '}';
  return RawJson{std::move(out)};
}

}  // namespace

rt::Task<CommandOutcome> list_pending_permission_requests(CommandCall& c) {
  return async_command<&permission_requests, Req<std::string, "workspaceId">>(c);
}
rt::Task<CommandOutcome> list_pending_permission_counts(CommandCall& c) { return async_command<&permission_counts>(c); }
rt::Task<CommandOutcome> list_pending_path_grant_requests(CommandCall& c) {
  return async_command<&path_grant_requests, Req<std::string, "workspaceId">>(c);
}
rt::Task<CommandOutcome> list_pending_path_grant_counts(CommandCall& c) { return async_command<&path_grant_counts>(c); }
CommandOutcome list_pending_ask_user_counts(CommandCall& c) { return sync_command<&ask_user_counts>(c); }

}  // namespace vexa::commands
