/*
 * Exposes the update service to the UI as a status query, an on-demand check and an installation.
 * The replies of the first two are already serialized, so they travel as RawJson. Installation
 * differs in that it streams progress through a channel while its final result is the command's
 * reply.
 */
#include "commands/app_updates.hpp"

#include "app/app_state.hpp"
#include "app/command_args.hpp"
#include "updates/service.hpp"

namespace vexa::commands {
namespace {

RawJson status_body(AppState& s) {
  return {updates::serialize_app_update_state(updates::get_app_update_status(*s.updates))};
}

rt::Task<RawJson> check_body(AppState& s) {
  auto status = co_await updates::check_for_app_update(s.updates);
  co_return RawJson{updates::serialize_app_update_state(status)};
}

rt::Task<Status> install_body(AppState& s, Channel on_event) {
  // The callback owns a copy of the channel, and is mutable because sending needs a non-const one.
  std::function<void(const updates::UpdateDownloadEvent&)> send =
      [on_event](const updates::UpdateDownloadEvent& e) mutable {
        on_event.send(updates::serialize_update_download_event(e));
      };
  auto result = co_await updates::install_app_update(s.updates, std::move(send));
  // Runs before the result is looked at, so the channel is ended after a failed installation as
  // well as a good one.
  on_event.end();
  co_return result;
}

}  // namespace

CommandOutcome get_app_update_status(CommandCall& c) { return sync_command<&status_body>(c); }
rt::Task<CommandOutcome> check_for_app_update(CommandCall& c) { return async_command<&check_body>(c); }
rt::Task<CommandOutcome> install_app_update(CommandCall& c) { return async_command<&install_body, Chan<"onEvent">>(c); }

}  // namespace vexa::commands
