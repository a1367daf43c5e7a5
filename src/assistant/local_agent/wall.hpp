#pragma once
// A CLI turn's wall (sandbox/cli_wall.hpp) around the grants of the session's agent: its
// workspace and the paths it was given, as an approved command gets them.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/local_agent/child.hpp"
#include "assistant/local_agent/records.hpp"
#include "assistant/local_agent/turn.hpp"
#include "assistant/sandbox/cli_wall.hpp"
#include "config/paths.hpp"

namespace vexa::assistant::local_agent {

// What the agent of `protocol` keeps of its own.
config::CliAgentState cli_agent_state(CliProtocol protocol);

// The wall of the turn's agent (`program`, located): the grants of the session's agent
// workspace (none without one), the agent's own state, `own` writable besides (its private
// folders); working in the workspace folder when the grants show it, else in the turn's.
// Built on the blocking pool.
rt::Task<Result<sandbox::CliWall>> build_cli_wall(const CliTurn& turn, CliProtocol protocol,
                                                  const std::filesystem::path& program,
                                                  std::vector<std::filesystem::path> own = {});

// The same for `program` as the connection names it, located first; the failure texts
// name the agent (`product`): a missing program as its launch would.
rt::Task<Result<sandbox::CliWall>> cli_wall_for(const CliTurn& turn, CliProtocol protocol, const std::string& program,
                                                std::string_view product, std::vector<std::filesystem::path> own = {});

// Starts a CliChild inside `wall` (`label` names it in the log).
rt::Task<Result<std::unique_ptr<CliChild>>> start_cli_child_in_wall(platform::Command command, sandbox::CliWall wall,
                                                                    std::string label, std::string_view product,
                                                                    std::string run_id);

}  // namespace vexa::assistant::local_agent
