#pragma once
// The wall a CLI agent runs inside: bubblewrap with the grant roots it is given mounted as
// they are granted and the shield table applied as for an approved command (its guard keeps
// what is missing of the shields from being made), writable only its turn's folder and its
// own state through the turn's layer (agent_state.hpp: its settings there held, only its
// sessions and sign-in kept), no session bus, and a network of its own: the outside through
// a user-mode network, and of the host's loopback only VEXA's endpoint and the addresses its
// connection names (its variables, its settings) relayed in, the host's abstract Unix
// sockets out of reach. It gets of VEXA's environment only the variables of one table
// (kPassedVariables). Whatever tool an agent keeps to itself reaches only what the grants
// show. The turns and the summarizers start their agents here.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assistant/sandbox/agent_state.hpp"
#include "assistant/sandbox/loopback_relay.hpp"
#include "assistant/tools/files/fs_policy.hpp"
#include "config/paths.hpp"
#include "platform/process.hpp"
#include "util/task.hpp"

namespace vexa::assistant::sandbox {

struct CliWall {
  std::filesystem::path program;  // where the agent's program really is
  config::CliAgent agent = config::CliAgent::ClaudeCode;
  // The grants as roots, the folders the program runs from (read-only), the agent's state.
  tools::SandboxSpec spec;
  // The host's loopback ports relayed in: VEXA's endpoint, those its settings name; those
  // its variables name are added when it starts.
  std::vector<LoopbackPort> loopback;
  std::filesystem::path turn_dir;
  std::filesystem::path working_dir;  // the turn's folder unless the caller shows another
  // Variables the agent gets over its own: where VEXA's folders for it are.
  std::vector<std::pair<std::string, std::string>> environment;
  // Variables of VEXA's environment it gets besides the table's: those its settings and its
  // connection name (names, and prefixes ending in "_").
  std::vector<std::string> named_variables;
  // The turn's layer over its state; a caller that learns the turn's session keeps it here.
  std::shared_ptr<AgentStateLayer> state;
  // Told each write of the agent's programs refused because the user's review would not show
  // it, with why (its guard says the same on the wall's standard error).
  std::function<void(const std::string&)> on_unreviewed;
};

// Where `program` (as the connection names it, resolved on the PATH) really is; the
// system's error text when it is not there.
Result<std::filesystem::path> locate_cli_program(const std::string& program);

// The wall of `program` (located) around `spec`: the grants it is shown with the shield
// table applied (collect_shell_grant_paths), or an empty spec for none. The agent's own
// `state` (through the turn's layer, which keeps what the agent needs across turns unless
// `keep_state` is false), its turn's private folder `turn_dir` and `own` (its other private
// folders) are writable; `mcp_port`, VEXA's own endpoint, is relayed in.
Result<CliWall> build_cli_wall(tools::SandboxSpec spec, const config::CliAgentState& state,
                               const std::filesystem::path& program, const std::filesystem::path& turn_dir,
                               const std::vector<std::filesystem::path>& own, std::optional<std::uint16_t> mcp_port,
                               bool keep_state = true);

// What the agent's connection names joins what `wall` lets through: a loopback address in
// its base URL, and for OpenCode the variables of its model's provider ("openrouter/…").
void name_connection(CliWall& wall, std::string_view base_url, std::string_view model);

// Whether the variable `name` of VEXA's environment reaches `agent`, which its settings and
// connection name `named` (names, and prefixes ending in "_"), by kPassedVariables. `set`
// tells whether a variable is set (not empty) in VEXA's environment.
bool passes_to_agent(std::string_view name, config::CliAgent agent, const std::vector<std::string>& named,
                     const std::function<bool(std::string_view)>& set);

// The search path inside the wall: the absolute folders of `path_value` in order (a relative
// one would find programs in the agent's working folder), the system's when none is.
std::string cli_wall_path(std::string_view path_value);

// The loopback port of a URL of this host ("http://127.0.0.1:<port>/…").
std::optional<std::uint16_t> loopback_port_of(std::string_view url);

// The folders a program at `program` (its real location) needs shown: its package's
// `node_modules` tree or its own folder, and the folders of `path_value` (the search path
// its scripts find their interpreters on); none that holds one of `hidden` or lies in one,
// nor the home folder `home` or any folder above it.
std::vector<std::filesystem::path> cli_program_folders(const std::filesystem::path& program,
                                                       std::string_view path_value,
                                                       const std::optional<std::filesystem::path>& home,
                                                       const std::vector<std::filesystem::path>& hidden);

// Adds the folders `program` needs (cli_program_folders, of what `spec` hides by the rule) to
// `spec`, read-only. One that lies in or holds a folder of the home past the bounds of its
// search for hidden entries (`spec.unsearched`, hidden whole) is shown all the same, with the
// home's rule applied to it by a search of its own.
void show_cli_program(tools::SandboxSpec& spec, const std::filesystem::path& program, std::string_view path_value,
                      const std::optional<std::filesystem::path>& home);

struct WalledChild {
  platform::Process process;
  std::shared_ptr<void> keep;  // the network, the relays: as long as the child lives
};

// Starts `command` (its program and arguments, its variables over those of the app's
// environment that pass, its folder, its streams) inside `wall`. Fails closed: without bubblewrap, its guard,
// slirp4netns or outside a plain host (inside Flatpak) nothing starts.
rt::Task<Result<WalledChild>> start_in_cli_wall(platform::Command command, CliWall wall, std::string_view product);

// The error of an agent not started because its wall cannot be set up (`why`).
std::string cli_wall_error(std::string_view product, std::string_view why);

}  // namespace vexa::assistant::sandbox
