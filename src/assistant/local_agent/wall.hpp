#pragma once
// The wall a CLI agent runs inside: bubblewrap with the session's grant roots mounted as
// they are granted and the shields the file tools keep, writable only the turn's folder
// and the agent's own state, no session bus, and a network of its own: the outside
// through a user-mode network, the host's loopback ports (VEXA's endpoint among them)
// relayed in at the addresses the agent was given, the host's abstract Unix sockets out of
// reach. Whatever tool an agent keeps to itself reaches only what the grants show.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/local_agent/child.hpp"
#include "assistant/local_agent/records.hpp"
#include "assistant/local_agent/turn.hpp"
#include "assistant/sandbox/bwrap.hpp"
#include "assistant/sandbox/loopback_relay.hpp"
#include "assistant/tools/files/fs_policy.hpp"
#include "platform/process.hpp"

namespace vexa::assistant::local_agent {

struct CliWall {
  std::filesystem::path program;  // where the agent's program really is
  // The grants as roots, then the folders the program runs from (read-only).
  tools::SandboxSpec spec;
  std::vector<sandbox::LoopbackPort> loopback;
  std::filesystem::path turn_dir;
  // The session's workspace folder when the grants show it, else the turn's folder.
  std::filesystem::path working_dir;
};

// Where `program` (as the connection names it, resolved on the PATH) really is; the
// system's error text when it is not there.
Result<std::filesystem::path> locate_cli_program(const std::string& program);

// The wall of the turn's agent (`program`, located): the grants of the session's agent
// workspace (none without one), the agent's own state made to exist, `own` writable
// besides (its private folders).
Result<CliWall> build_cli_wall(const CliTurn& turn, CliProtocol protocol, const std::filesystem::path& program,
                               std::vector<std::filesystem::path> own = {});

// The same for `program` as the connection names it, located first; the failure texts
// name the agent (`product`): a missing program as its launch would.
Result<CliWall> cli_wall_for(const CliTurn& turn, CliProtocol protocol, const std::string& program,
                             std::string_view product, std::vector<std::filesystem::path> own = {});

// The folders a program at `program` (its real location) needs shown: its package's
// `node_modules` tree or its own folder, and the folders of `path_value` (the search path
// its scripts find their interpreters on); none that holds one of `hidden` or lies in one,
// nor the home folder `home` or any folder above it.
std::vector<std::filesystem::path> cli_program_folders(const std::filesystem::path& program,
                                                       std::string_view path_value,
                                                       const std::optional<std::filesystem::path>& home,
                                                       const std::vector<std::filesystem::path>& hidden);

struct WalledChild {
  platform::Process process;
  std::shared_ptr<void> keep;  // the network, the relays: as long as the child lives
};

// Starts `command` (its program and arguments, its variables over the app's environment,
// its folder, its streams) inside `wall`. Fails closed: without bubblewrap, slirp4netns or
// outside a plain host (inside Flatpak) nothing starts.
rt::Task<Result<WalledChild>> start_in_cli_wall(platform::Command command, CliWall wall, std::string_view product);

// The same for a CliChild (`label` names it in the log).
rt::Task<Result<std::unique_ptr<CliChild>>> start_cli_child_in_wall(platform::Command command, CliWall wall,
                                                                     std::string label, std::string_view product,
                                                                     std::string run_id);

// The error of an agent not started because its wall cannot be set up (`why`).
std::string cli_wall_error(std::string_view product, std::string_view why);

}  // namespace vexa::assistant::local_agent
