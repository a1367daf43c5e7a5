#include "commands/app.hpp"

#include "agents/scheduler/host_timezone.hpp"
#include "app/app_state.hpp"
#include "config/templates.hpp"
#include "vexa/build_info.hpp"

namespace vexa::commands {

CommandOutcome app_version_detail(CommandCall&) {
  std::string out;
  json::write_string(out, build_info::version);
  return ok_json(std::move(out));
}

CommandOutcome agent_templates_list(CommandCall& c) {
  return answer(config::list_agent_templates(c.state.config->snapshot()));
}

CommandOutcome get_scheduler_paused(CommandCall& c) {
  return ok_json(c.state.config->snapshot().scheduler_paused ? "true" : "false");
}

CommandOutcome workspace_host_timezone(CommandCall&) {
  std::string out;
  json::write_string(out, agents::host_timezone_name());
  return ok_json(std::move(out));
}

}  // namespace vexa::commands

#include "app/command_args.hpp"

namespace vexa::commands {
namespace {
config::SystemAppsConfig get_system_apps_body(AppState& s) { return s.config->snapshot().system_apps; }
Status set_system_apps_body(AppState& s, config::SystemAppsConfig settings) {
  // A command line is handed to the system as C strings, which would end at a NUL: the
  // program run would not be the one the user wrote.
  auto has_nul = [](const std::optional<std::string>& v) { return v && v->find('\0') != std::string::npos; };
  if (has_nul(settings.editor_custom_command)) return fail("Custom editor command must not contain a NUL character.");
  if (has_nul(settings.terminal_custom_command))
    return fail("Custom terminal command must not contain a NUL character.");
  if (auto r = s.config->set_system_apps_config(std::move(settings)); !r)
    return fail("Failed to save settings: " + r.error());
  return {};
}
}  // namespace

CommandOutcome get_system_apps_settings(CommandCall& c) { return sync_command<&get_system_apps_body>(c); }
CommandOutcome set_system_apps_settings(CommandCall& c) {
  return sync_command<&set_system_apps_body, Req<config::SystemAppsConfig, "settings">>(c);
}
}  // namespace vexa::commands
