#pragma once
// The workspace commands of the main road: creation, the list, the snapshot, and the
// workspace's own interactive session.
#include "app/command.hpp"

namespace vexa::commands {

using AsyncOutcome = boost::asio::awaitable<CommandOutcome, boost::asio::any_io_executor>;

AsyncOutcome workspace_create(CommandCall& c);
AsyncOutcome workspace_list(CommandCall& c);
AsyncOutcome workspace_get_snapshot(CommandCall& c);
AsyncOutcome workspace_get_or_create_session(CommandCall& c);
AsyncOutcome workspace_update_session_mcp(CommandCall& c);

}  // namespace vexa::commands
