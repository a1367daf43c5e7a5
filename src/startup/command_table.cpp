// The UI's commands, sorted by name (binary search needs the order).
#include "startup/dispatcher.hpp"
#include "commands/ai_provider.hpp"
#include "commands/app.hpp"
#include "commands/app_updates.hpp"
#include "commands/assistant.hpp"
#include "commands/host_apps.hpp"
#include "commands/mcp_servers.hpp"
#include "commands/path_grants.hpp"
#include "commands/pending_requests.hpp"
#include "commands/permissions.hpp"
#include "commands/provider_connections.hpp"
#include "commands/schedule.hpp"
#include "commands/skills.hpp"
#include "commands/terminal.hpp"
#include "commands/workspace.hpp"
#include "commands/workspace_agents.hpp"
#include "commands/workspace_files.hpp"
#include "commands/workspace_fork.hpp"
#include "commands/workspace_settings.hpp"

namespace vexa {
namespace {
// The true flag makes dispatch() run fn through rt::blocking on the blocking pool, so the body may
// do short blocking work without holding an I/O thread. The values are positional, and the flag
// has to agree with the slot that holds fn: dispatch() tests the flag alone and then calls
// sync_handler with no null check. A CommandError thrown by fn is caught inside the pool lambda
// and becomes an error outcome; another std::exception reaches the outer catch and is answered as
// "Internal error: " plus its text.
#define SYNC(name, fn) \
  CommandSpec { name, true, fn, nullptr }
// The false flag makes dispatch() call async_handler directly and co_await the task it returns,
// with no move to the blocking pool. A body that blocks between its suspension points therefore
// holds the thread it runs on, so blocking work in it has to be handed off by the handler itself.
// The sync slot stays null and is not looked at while the flag is false. Changing a command from
// one mode to the other means changing both the macro here and the handler's signature, because
// the two slots are called differently: one returns the outcome, the other is awaited for it.
#define ASYNC(name, fn) \
  CommandSpec { name, false, nullptr, fn }
// find_command() runs std::lower_bound over these names, so they must stay in byte order, where
// '_' comes before the lowercase letters and a prefix before its extensions:
// "skill_source_set_enabled" precedes "skill_sources_list", and "workspace_create" precedes
// "workspace_create_agent". An entry out of place can be missed and answered as not found, with no
// error at build time. Of two equal names only the first would be reached. A name starting with
// "plugin:" does not belong here, since such names are looked up in another table. The upload
// handler in start_bridge() also dispatches "workspace_import_files" by its literal name, so
// renaming that entry must change both.
const CommandSpec k_commands[] = {
    SYNC("agent_templates_list", &commands::agent_templates_list),
    SYNC("app_version_detail", &commands::app_version_detail),
    ASYNC("assistant_cancel_run", &commands::assistant_cancel_run),
    ASYNC("assistant_compact_session", &commands::assistant_compact_session),
    ASYNC("assistant_connection_supports_images", &commands::assistant_connection_supports_images),
    ASYNC("assistant_create_session", &commands::assistant_create_session),
    ASYNC("assistant_delete_queued_message", &commands::assistant_delete_queued_message),
    ASYNC("assistant_delete_session", &commands::assistant_delete_session),
    ASYNC("assistant_edit_queued_message", &commands::assistant_edit_queued_message),
    ASYNC("assistant_get_session", &commands::assistant_get_session),
    ASYNC("assistant_list_runs", &commands::assistant_list_runs),
    ASYNC("assistant_list_sessions", &commands::assistant_list_sessions),
    ASYNC("assistant_list_tool_calls", &commands::assistant_list_tool_calls),
    ASYNC("assistant_load_session_messages", &commands::assistant_load_session_messages),
    ASYNC("assistant_load_session_messages_page", &commands::assistant_load_session_messages_page),
    ASYNC("assistant_retry_run", &commands::assistant_retry_run),
    ASYNC("assistant_send_message", &commands::assistant_send_message),
    ASYNC("assistant_submit_user_input", &commands::assistant_submit_user_input),
    ASYNC("cancel_mcp_oauth_login", &commands::cancel_mcp_oauth_login),
    ASYNC("check_for_app_update", &commands::check_for_app_update),
    SYNC("clear_ai_provider", &commands::clear_ai_provider),
    ASYNC("create_mcp_server", &commands::create_mcp_server),
    ASYNC("delete_mcp_server", &commands::delete_mcp_server),
    ASYNC("disconnect_mcp_oauth", &commands::disconnect_mcp_oauth),
    ASYNC("finish_mcp_oauth_login", &commands::finish_mcp_oauth_login),
    SYNC("get_ai_provider", &commands::get_ai_provider),
    SYNC("get_app_update_status", &commands::get_app_update_status),
    SYNC("get_available_ai_providers", &commands::get_available_ai_providers),
    SYNC("get_mcp_server", &commands::get_mcp_server),
    SYNC("get_mcp_server_catalog", &commands::get_mcp_server_catalog),
    SYNC("get_mcp_servers", &commands::get_mcp_servers),
    SYNC("get_provider_models", &commands::get_provider_models),
    SYNC("get_scheduler_paused", &commands::get_scheduler_paused),
    SYNC("get_system_apps_settings", &commands::get_system_apps_settings),
    ASYNC("install_app_update", &commands::install_app_update),
    SYNC("list_pending_ask_user_counts", &commands::list_pending_ask_user_counts),
    ASYNC("list_pending_path_grant_counts", &commands::list_pending_path_grant_counts),
    ASYNC("list_pending_path_grant_requests", &commands::list_pending_path_grant_requests),
    ASYNC("list_pending_permission_counts", &commands::list_pending_permission_counts),
    ASYNC("list_pending_permission_requests", &commands::list_pending_permission_requests),
    SYNC("open_workspace_path", &commands::open_workspace_path),
    ASYNC("provider_catalog_list", &commands::provider_catalog_list),
    ASYNC("provider_catalog_probe_models", &commands::provider_catalog_probe_models),
    ASYNC("provider_connection_create", &commands::provider_connection_create),
    ASYNC("provider_connection_delete", &commands::provider_connection_delete),
    ASYNC("provider_connection_get", &commands::provider_connection_get),
    ASYNC("provider_connection_list", &commands::provider_connection_list),
    ASYNC("provider_connection_list_available", &commands::provider_connection_list_available),
    ASYNC("provider_connection_list_models", &commands::provider_connection_list_models),
    ASYNC("provider_connection_secret_hint", &commands::provider_connection_secret_hint),
    ASYNC("provider_connection_test", &commands::provider_connection_test),
    ASYNC("provider_connection_update", &commands::provider_connection_update),
    ASYNC("provider_descriptor_models", &commands::provider_descriptor_models),
    ASYNC("retry_mcp_server", &commands::retry_mcp_server),
    SYNC("set_ai_provider", &commands::set_ai_provider),
    ASYNC("set_scheduler_paused", &commands::set_scheduler_paused),
    SYNC("set_system_apps_settings", &commands::set_system_apps_settings),
    ASYNC("skill_source_add", &commands::skill_source_add),
    ASYNC("skill_source_delete", &commands::skill_source_delete),
    ASYNC("skill_source_refresh", &commands::skill_source_refresh),
    SYNC("skill_source_set_enabled", &commands::skill_source_set_enabled),
    SYNC("skill_sources_list", &commands::skill_sources_list),
    SYNC("skills_catalog", &commands::skills_catalog),
    SYNC("skills_list", &commands::skills_list),
    ASYNC("start_mcp_oauth_login", &commands::start_mcp_oauth_login),
    ASYNC("submit_path_grant_decision", &commands::submit_path_grant_decision),
    ASYNC("submit_permission_decision", &commands::submit_permission_decision),
    SYNC("system_apps_detect", &commands::system_apps_detect),
    SYNC("terminal_close", &commands::terminal_close),
    SYNC("terminal_open", &commands::terminal_open),
    SYNC("terminal_resize", &commands::terminal_resize),
    SYNC("terminal_write", &commands::terminal_write),
    ASYNC("update_mcp_server", &commands::update_mcp_server),
    SYNC("validate_ai_provider", &commands::validate_ai_provider),
    ASYNC("workspace_acknowledge_task", &commands::workspace_acknowledge_task),
    ASYNC("workspace_agent_default_execution", &commands::workspace_agent_default_execution),
    ASYNC("workspace_copy_path", &commands::workspace_copy_path),
    ASYNC("workspace_create", &commands::workspace_create),
    ASYNC("workspace_create_agent", &commands::workspace_create_agent),
    ASYNC("workspace_delete", &commands::workspace_delete),
    ASYNC("workspace_delete_agent", &commands::workspace_delete_agent),
    ASYNC("workspace_delete_path", &commands::workspace_delete_path),
    ASYNC("workspace_download_file", &commands::workspace_download_file),
    ASYNC("workspace_fork", &commands::workspace_fork),
    ASYNC("workspace_get_agent", &commands::workspace_get_agent),
    ASYNC("workspace_get_or_create_session", &commands::workspace_get_or_create_session),
    ASYNC("workspace_get_snapshot", &commands::workspace_get_snapshot),
    SYNC("workspace_host_timezone", &commands::workspace_host_timezone),
    SYNC("workspace_import_files", &commands::workspace_import_files),
    ASYNC("workspace_list", &commands::workspace_list),
    ASYNC("workspace_list_agents", &commands::workspace_list_agents),
    ASYNC("workspace_list_dir", &commands::workspace_list_dir),
    ASYNC("workspace_mark_opened", &commands::workspace_mark_opened),
    ASYNC("workspace_move_path", &commands::workspace_move_path),
    ASYNC("workspace_pick_and_store_image", &commands::workspace_pick_and_store_image),
    ASYNC("workspace_preview_schedule", &commands::workspace_preview_schedule),
    ASYNC("workspace_read_file", &commands::workspace_read_file),
    ASYNC("workspace_read_file_base64", &commands::workspace_read_file_base64),
    ASYNC("workspace_run_now", &commands::workspace_run_now),
    ASYNC("workspace_search_artifacts", &commands::workspace_search_artifacts),
    ASYNC("workspace_set_agent_enabled", &commands::workspace_set_agent_enabled),
    ASYNC("workspace_set_default_agent", &commands::workspace_set_default_agent),
    ASYNC("workspace_set_provider", &commands::workspace_set_provider),
    ASYNC("workspace_set_schedule", &commands::workspace_set_schedule),
    ASYNC("workspace_set_schedule_paused", &commands::workspace_set_schedule_paused),
    ASYNC("workspace_set_starred", &commands::workspace_set_starred),
    ASYNC("workspace_set_title", &commands::workspace_set_title),
    ASYNC("workspace_store_image", &commands::workspace_store_image),
    ASYNC("workspace_update_agent", &commands::workspace_update_agent),
    ASYNC("workspace_update_session_mcp", &commands::workspace_update_session_mcp),
    ASYNC("workspace_write_file", &commands::workspace_write_file),
};
#undef SYNC
#undef ASYNC
}  // namespace

// The span takes its length from the array, so a new entry needs no count updated. It refers to
// static storage and stays valid for the life of the process, which matters because find_command()
// returns a pointer into it and dispatch() goes on using that pointer across its co_await. The
// search stops at the first name not less than the one asked for, and find_command() then compares
// for equality: "workspace_creat" stops at "workspace_create", differs from it, and gives null,
// which dispatch() answers with "Command workspace_creat not found". A name past the last entry
// gives the end of the span and also null.
std::span<const CommandSpec> command_table() { return k_commands; }

}  // namespace vexa
