// Commands whose bodies are not built yet: they check their arguments like the real
// ones and answer "command `<name>` is not available yet". Each moves to its family
// file when its body is built.
#include "commands/pending.hpp"

#include <nlohmann/json.hpp>

#include "assistant/providers/connection.hpp"
#include "assistant/records/message.hpp"
#include "assistant/records/requests.hpp"
#include "assistant/tools/decisions.hpp"
#include "commands/workspace_records.hpp"
#include "config/agent_requests.hpp"
#include "config/app_config.hpp"
#include "config/skill_source.hpp"
#include "config/workspace_config.hpp"
#include "lib/command_args.hpp"

namespace vexa::commands::pending {

rt::Task<CommandOutcome> workspace_acknowledge_task(CommandCall& c) { return pending_async<Req<commands::WorkspaceTaskActionRequest, "request">>(c); }
rt::Task<CommandOutcome> workspace_agent_default_execution(CommandCall& c) { return pending_async<>(c); }
rt::Task<CommandOutcome> workspace_create_agent(CommandCall& c) { return pending_async<Req<config::WorkspaceAgentCreateRequest, "request">>(c); }
rt::Task<CommandOutcome> workspace_delete(CommandCall& c) { return pending_async<Req<std::string, "workspaceId">>(c); }
rt::Task<CommandOutcome> workspace_delete_agent(CommandCall& c) { return pending_async<Req<std::string, "workspaceId">, Req<std::string, "agentId">>(c); }
rt::Task<CommandOutcome> workspace_fork(CommandCall& c) { return pending_async<Req<commands::WorkspaceForkRequest, "request">>(c); }
rt::Task<CommandOutcome> workspace_get_agent(CommandCall& c) { return pending_async<Req<std::string, "workspaceId">, Req<std::string, "agentId">>(c); }
rt::Task<CommandOutcome> workspace_list_agents(CommandCall& c) { return pending_async<Req<std::string, "workspaceId">>(c); }
rt::Task<CommandOutcome> workspace_set_agent_enabled(CommandCall& c) { return pending_async<Req<config::WorkspaceAgentEnabledRequest, "request">>(c); }
rt::Task<CommandOutcome> workspace_update_agent(CommandCall& c) { return pending_async<Req<config::WorkspaceAgentUpdateRequest, "request">>(c); }

}  // namespace vexa::commands::pending
