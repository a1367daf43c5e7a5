/*
 * Changes single settings of a workspace: its title, star, opened mark, provider and default
 * agent. Each body wraps its edit in a function object and passes it to edit or edit_saved, which
 * run it on the saved configuration as a blocking job. edit reduces the outcome to a status; the
 * default agent body needs the configuration itself, because it updates the scheduler's table
 * after the save.
 */
#include "commands/workspace_settings.hpp"

#include "agents/scheduler/schedule_table.hpp"
#include "app/app_state.hpp"
#include "app/command_args.hpp"
#include "workspace/paths.hpp"
#include "config/workspace_file.hpp"
#include "util/runtime.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace vexa::commands {
namespace {

// Resolves the id (trimmed; "default" or empty picks the first workspace) unless
// `resolve` is false, then edits the configuration and refreshes the registry entry.
rt::Task<Result<config::WorkspaceConfig>> edit_saved(AppState& s, const std::string& id, bool resolve,
                                                     std::function<Status(config::WorkspaceConfig&)> change) {
  std::string target = id;
  if (resolve) {
    auto r = workspace::resolve_workspace_id(*s.workspace_registry, id);
    if (!r) co_return fail(r.error());
    target = std::move(*r);
  }
  auto job = [&] { return workspace::update_workspace_config_by_id(*s.workspace_registry, target, change); };
  co_return co_await rt::blocking(job);
}

rt::Task<Status> edit(AppState& s, const std::string& id, bool resolve,
                      std::function<Status(config::WorkspaceConfig&)> change) {
  // id is a reference used across a co_await, so the caller has to keep the string alive; the
  // bodies below do, as they await this from the frame that owns it.
  auto saved = co_await edit_saved(s, id, resolve, std::move(change));
  if (!saved) co_return fail(saved.error());
  co_return Status{};
}

rt::Task<Status> set_title_body(AppState& s, std::string id, std::string title) {
  // NUL characters go before trimming, so one at either end cannot shield the spaces behind it,
  // and a title made of nothing else ends up empty and is refused.
  title = strip_nul(std::move(title));
  std::string trimmed(trim_white_space(title));
  if (trimmed.empty()) co_return fail(ErrorKind::Other, "Workspace name cannot be empty.");
  // The limit applies to the trimmed title: a length of 100 is accepted, 101 is refused, and outer
  // spaces do not count.
  if (utf8_length(trimmed) > 100) co_return fail(ErrorKind::Other, "Workspace name must be 100 characters or less.");
  std::function<Status(config::WorkspaceConfig&)> change = [trimmed](config::WorkspaceConfig& c) {
    return config::change_set_title(c, trimmed, now_ms());
  };
  co_return co_await edit(s, id, true, std::move(change));
}

rt::Task<Status> set_starred_body(AppState& s, std::string id, bool starred) {
  std::function<Status(config::WorkspaceConfig&)> change = [starred](config::WorkspaceConfig& c) {
    return config::change_set_starred(c, starred, now_ms());
  };
  co_return co_await edit(s, id, true, std::move(change));
}

rt::Task<Status> mark_opened_body(AppState& s, std::string id) {
  std::function<Status(config::WorkspaceConfig&)> change = [](config::WorkspaceConfig& c) {
    return config::change_mark_opened(c, now_ms());
  };
  co_return co_await edit(s, id, true, std::move(change));
}

rt::Task<Status> set_provider_body(AppState& s, std::string id, std::string connection_id) {
  std::int64_t now = now_ms();
  std::function<Status(config::WorkspaceConfig&)> change = [connection_id, now](config::WorkspaceConfig& c) {
    return config::change_set_provider(c, connection_id, now);
  };
  // Passes false for resolve, so the id goes to the update as received; the other bodies resolve
  // it first.
  co_return co_await edit(s, id, false, std::move(change));
}

// The workspace's schedule belongs to its default agent: it moves along, keeping its
// next run time.
rt::Task<Status> set_default_agent_body(AppState& s, std::string id, std::string agent_id) {
  // The change is moved and may be copied on its way, so it writes through a shared pointer, and
  // the old id can still be read here after the save.
  auto previous = std::make_shared<std::string>();
  std::function<Status(config::WorkspaceConfig&)> change = [agent_id, previous](config::WorkspaceConfig& c) {
    *previous = c.default_agent_id;
    return config::change_set_default_agent(c, agent_id, now_ms());
  };
  auto saved = co_await edit_saved(s, id, true, std::move(change));
  if (!saved) co_return fail(saved.error());
  // Taken after the save, so a failed save leaves the table alone and the lock is not held during
  // file work.
  auto lock = co_await s.schedule_table->mutex.lock();
  // Going from a1 to a2, the entry of a1 is removed before the saved configuration is scheduled.
  // An empty old id means there is nothing to remove.
  if (!previous->empty()) agents::unschedule_workspace(*s.schedule_table, *previous);
  agents::schedule_workspace_automation(*s.schedule_table, *saved);
  co_return Status{};
}

}  // namespace

rt::Task<CommandOutcome> workspace_set_title(CommandCall& c) {
  return async_command<&set_title_body, Req<std::string, "workspaceId">, Req<std::string, "title">>(c);
}
rt::Task<CommandOutcome> workspace_set_starred(CommandCall& c) {
  return async_command<&set_starred_body, Req<std::string, "workspaceId">, Req<bool, "starred">>(c);
}
rt::Task<CommandOutcome> workspace_mark_opened(CommandCall& c) {
  return async_command<&mark_opened_body, Req<std::string, "workspaceId">>(c);
}
rt::Task<CommandOutcome> workspace_set_provider(CommandCall& c) {
  return async_command<&set_provider_body, Req<std::string, "workspaceId">, Req<std::string, "providerConnectionId">>(
      c);
}
rt::Task<CommandOutcome> workspace_set_default_agent(CommandCall& c) {
  return async_command<&set_default_agent_body, Req<std::string, "workspaceId">, Req<std::string, "workspaceAgentId">>(
      c);
}

}  // namespace vexa::commands
