/*
 * Serves small application-wide queries and the system-apps settings, all synchronously. The
 * getters that depend on configuration read from a config snapshot, while the version and time
 * zone need no state. The one writer checks the custom command lines before it hands the settings
 * to the config.
 */
#include "commands/app.hpp"

#include "agents/scheduler/host_timezone.hpp"
#include "app/app_state.hpp"
#include "app/command_args.hpp"
#include "config/templates.hpp"
#include "vexa/build_info.hpp"

namespace vexa::commands {
namespace {
std::string version_body(AppState&) { return build_info::version; }
Result<std::vector<config::AgentTemplateView>> agent_templates_body(AppState& s) {
  return config::list_agent_templates(s.config->snapshot());
}
bool scheduler_paused_body(AppState& s) { return s.config->snapshot().scheduler_paused; }
std::string host_timezone_body(AppState&) { return agents::host_timezone_name(); }
config::SystemAppsConfig get_system_apps_body(AppState& s) { return s.config->snapshot().system_apps; }
// Both command lines are checked before anything is saved, so a rejected request leaves the stored
// settings as they were. An absent command passes, since has_nul tests the optional first. A NUL
// anywhere counts: "vi", NUL, "x" is refused, as it would reach the system as just "vi".
Status set_system_apps_body(AppState& s, config::SystemAppsConfig settings) {
  // A command line is handed to the system as C strings, which would end at a NUL: the
  // program run would not be the one the user wrote.
  auto has_nul = [](const std::optional<std::string>& v) { return v && v->find('\0') != std::string::npos; };
  if (has_nul(settings.editor_custom_command))
    return fail(ErrorKind::Other, "Custom editor command must not contain a NUL character.");
  if (has_nul(settings.terminal_custom_command))
    return fail(ErrorKind::Other, "Custom terminal command must not contain a NUL character.");
  // The settings are moved only here, after the last check that reads them.
  if (auto r = s.config->set_system_apps_config(std::move(settings)); !r)
    return fail("Failed to save settings: " + r.error());
  return {};
}
}  // namespace

CommandOutcome app_version_detail(CommandCall& c) { return sync_command<&version_body>(c); }
CommandOutcome agent_templates_list(CommandCall& c) { return sync_command<&agent_templates_body>(c); }
CommandOutcome get_scheduler_paused(CommandCall& c) { return sync_command<&scheduler_paused_body>(c); }
CommandOutcome workspace_host_timezone(CommandCall& c) { return sync_command<&host_timezone_body>(c); }
CommandOutcome get_system_apps_settings(CommandCall& c) { return sync_command<&get_system_apps_body>(c); }
CommandOutcome set_system_apps_settings(CommandCall& c) {
  return sync_command<&set_system_apps_body, Req<config::SystemAppsConfig, "settings">>(c);
}
}  // namespace vexa::commands
