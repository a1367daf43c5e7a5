#include "assistant/local_agent/wall.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "assistant/sandbox/helper_pipes.hpp"
#include "assistant/sandbox/runner.hpp"
#include "assistant/sandbox/user_network.hpp"
#include "assistant/services/app_services.hpp"
#include "assistant/tools/call/tool_router.hpp"
#include "config/paths.hpp"
#include "platform/process_fds.hpp"
#include "platform/process_io.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"
#include "workspace_index/registry.hpp"

extern char** environ;

namespace vexa::assistant::local_agent {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using tools::path_lies_inside;

bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The real location of an existing entry; none when it cannot be told.
std::optional<fs::path> real_path(const fs::path& p) {
  std::error_code ec;
  auto real = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return real;
}

config::CliAgentState state_of(CliProtocol protocol) {
  return protocol == CliProtocol::ClaudeCode ? config::claude_code_state()
         : protocol == CliProtocol::Codex    ? config::codex_state()
                                             : config::opencode_state();
}

// What the agent keeps of its own, made to exist where it is a folder (it would make it
// itself, and only an existing entry can be mounted); a file is mounted only when it is one.
std::vector<fs::path> agent_state(CliProtocol protocol) {
  config::CliAgentState state = state_of(protocol);
  std::vector<fs::path> out;
  for (const auto& dir : state.folders) {
    (void)create_dirs(dir, 0700);
    if (auto real = real_path(dir); real && is_folder(*real)) out.push_back(*real);
  }
  for (const auto& file : state.files) {
    struct stat st {};
    if (auto real = real_path(file); real && ::stat(real->c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(*real);
  }
  return out;
}

// The session's grants as its tools see them; none for a session of no agent workspace.
Result<tools::SandboxSpec> granted_reach(const CliTurn& turn) {
  const auto& c = turn.session.context;
  std::optional<fs::path> agent_root;
  if (c.agent_workspace_id && turn.ctx.app.workspace_registry)
    agent_root = find_workspace_entry(*turn.ctx.app.workspace_registry, *c.agent_workspace_id);
  if (!agent_root) return tools::SandboxSpec{};
  auto context = make_tool_call_context(turn.session.id, turn.run_id, {}, turn.cancel, c, agent_root, nullptr);
  auto spec = tools::collect_shell_grant_paths(context, *agent_root);
  if (!spec) return fail(std::move(spec.error()));
  // What fs_write refuses stays read-only for the agent too.
  tools::add_repository_shields(*spec, false);
  return spec;
}

bool shown_by(const tools::SandboxSpec& spec, const fs::path& p) {
  if (!spec.sandbox_dir.empty() && path_lies_inside(p, spec.sandbox_dir)) return true;
  for (const auto& r : spec.extra_roots)
    if (path_lies_inside(p, r.path)) return true;
  for (const auto& w : spec.own_writable)
    if (path_lies_inside(p, w)) return true;
  return false;
}

std::optional<std::uint16_t> loopback_port_of(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_port()) return std::nullopt;
  if (u->host() != "127.0.0.1" && u->host() != "localhost") return std::nullopt;
  return u->port_number();
}

std::map<std::string, std::string> agent_environment(const platform::Command& command) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  for (const auto& name : command.env_remove) env.erase(name);
  for (const auto& [name, value] : command.env) env[name] = value;
  // No session bus inside; its address would only name a socket that is not there.
  env.erase("DBUS_SESSION_BUS_ADDRESS");
  return env;
}

// What lives as long as the walled child.
struct WallHelpers {
  std::optional<sandbox::UserNetwork> network;
  std::shared_ptr<sandbox::LoopbackRelay> relay;
  std::vector<tools::SandboxSpec::Shield> stand_ins;
  ~WallHelpers() { sandbox::remove_stand_ins(stand_ins); }
};

}  // namespace

std::string cli_wall_error(std::string_view product, std::string_view why) {
  return fmt::format(
      "{} was not started: its sandbox cannot be set up here: {}. CLI agents run only inside the sandbox (bubblewrap "
      "with a network of its own).",
      product, why);
}

Result<fs::path> locate_cli_program(const std::string& program) {
  auto found = platform::find_program(program);
  if (!found) return fail(os_error_text(ENOENT));
  auto real = real_path(*found);
  if (!real) return fail(os_error_text(ENOENT));
  return *real;
}

std::vector<fs::path> cli_program_folders(const fs::path& program, std::string_view path_value,
                                          const std::optional<fs::path>& home, const std::vector<fs::path>& hidden) {
  std::vector<fs::path> candidates;
  // An npm package finds its platform binary in a sibling package: the whole tree.
  fs::path package;
  for (fs::path p = program.parent_path(); p.has_relative_path(); p = p.parent_path())
    if (p.filename() == "node_modules") package = p;
  candidates.push_back(package.empty() ? program.parent_path() : package);
  while (!path_value.empty()) {
    auto colon = path_value.find(':');
    fs::path entry{std::string(path_value.substr(0, colon))};
    path_value = colon == std::string_view::npos ? std::string_view() : path_value.substr(colon + 1);
    if (!entry.is_absolute()) continue;
    if (auto real = real_path(entry); real && is_folder(*real)) candidates.push_back(*real);
  }
  std::vector<fs::path> out;
  for (const auto& c : candidates) {
    if (!c.has_relative_path()) continue;  // the root
    if (home && path_lies_inside(*home, c)) continue;
    if (std::any_of(hidden.begin(), hidden.end(),
                    [&](const fs::path& h) { return path_lies_inside(h, c) || path_lies_inside(c, h); }))
      continue;
    if (std::any_of(out.begin(), out.end(), [&](const fs::path& o) { return path_lies_inside(c, o); })) continue;
    std::erase_if(out, [&](const fs::path& o) { return path_lies_inside(o, c); });
    out.push_back(c);
  }
  return out;
}

Result<CliWall> build_cli_wall(const CliTurn& turn, CliProtocol protocol, const fs::path& program,
                               std::vector<fs::path> own) {
  if (!turn.files) return fail("the turn has no private folder");
  auto spec = granted_reach(turn);
  if (!spec) return fail(std::move(spec.error()));
  CliWall wall;
  wall.program = program;
  wall.spec = std::move(*spec);
  wall.turn_dir = turn.files->dir();
  wall.spec.network_allowed = true;
  wall.spec.session_bus_allowed = false;
  wall.spec.host_session_bus.reset();
  auto& writable = wall.spec.own_writable;
  own.push_back(wall.turn_dir);
  for (const auto& p : own)
    if (auto real = real_path(p)) writable.push_back(*real);
  auto state = agent_state(protocol);
  writable.insert(writable.end(), state.begin(), state.end());
  for (const auto& settings : state_of(protocol).settings)
    if (auto real = real_path(settings))
      if (std::any_of(state.begin(), state.end(), [&](const fs::path& s) { return path_lies_inside(*real, s); }))
        wall.spec.own_read_only.push_back(*real);

  wall.working_dir = turn.workspace_root && shown_by(wall.spec, *turn.workspace_root) ? *turn.workspace_root
                                                                                       : wall.turn_dir;
  // Its program, read-only, mounted as roots are (so after the scratch folders, and with the
  // hidden folders hidden in them too).
  const char* path = std::getenv("PATH");
  for (const auto& folder : cli_program_folders(program, path ? path : "", config::home_dir(), wall.spec.hidden_dirs))
    wall.spec.extra_roots.push_back({folder, config::FilesystemPathAccess::ReadOnly});
  wall.loopback = sandbox::host_loopback_listeners();
  // The endpoint is this process's own, which the list leaves out.
  if (auto port = loopback_port_of(turn.mcp.url)) wall.loopback.push_back({false, *port});
  return wall;
}

Result<CliWall> cli_wall_for(const CliTurn& turn, CliProtocol protocol, const std::string& program,
                             std::string_view product, std::vector<fs::path> own) {
  auto located = locate_cli_program(program);
  if (!located)
    return fail(fmt::format("Failed to launch `{}`: {}. Is {} installed and on PATH?", program, located.error(), product));
  auto wall = build_cli_wall(turn, protocol, *located, std::move(own));
  if (!wall) return fail(cli_wall_error(product, wall.error()));
  return wall;
}

rt::Task<Result<WalledChild>> start_in_cli_wall(platform::Command command, CliWall wall, std::string_view product) {
  if (platform::in_flatpak_sandbox())
    co_return fail(cli_wall_error(product, "bubblewrap cannot run on the host from inside a Flatpak sandbox"));
  auto bwrap = co_await sandbox::sandbox_availability();
  if (!bwrap) co_return fail(cli_wall_error(product, bwrap.error()));
  if (!platform::find_program("slirp4netns")) co_return fail(cli_wall_error(product, "slirp4netns is not installed"));
  if (command.argv.empty()) co_return fail(cli_wall_error(product, "no program"));

  auto helpers = std::make_shared<WallHelpers>();
  wall.spec.environment = agent_environment(command);
  sandbox::SandboxAttachments attachments;
  attachments.user_network = true;
  // Resolvers on the host's loopback are out of reach: the network's own forwarder instead.
  if (auto location = sandbox::host_resolv_conf_location())
    if (auto text = read_file(*location))
      if (auto wanted = sandbox::sandbox_resolv_conf(*text)) {
        fs::path file = wall.turn_dir / "resolv.conf";
        if (!write_file_atomically(file, file.string() + ".tmp", *wanted, 0644)) attachments.resolv_conf = {file, *location};
      }
  // Missing shielded files are shown as empty read-only stand-ins of their kind.
  helpers->stand_ins = sandbox::absent_shields(wall.spec);
  for (const auto& sh : helpers->stand_ins) {
    if (sh.folder || attachments.stand_in_files.contains(sh.stand_in_text)) continue;
    fs::path file = wall.turn_dir / ("stand-in-" + std::to_string(attachments.stand_in_files.size()));
    if (auto made = write_file_atomically(file, file.string() + ".tmp", sh.stand_in_text, 0444); made)
      co_return fail(cli_wall_error(product, "no stand-in for its read-only files: " + made->cause));
    attachments.stand_in_files.emplace(sh.stand_in_text, std::move(file));
  }

  auto cmd = sandbox::build_bwrap_command(*bwrap, command.argv, wall.working_dir, wall.spec,
                                          sandbox::host_system_layout(), attachments);
  cmd.stdin_mode = command.stdin_mode;
  cmd.stdout_mode = command.stdout_mode;
  cmd.stderr_mode = command.stderr_mode;
  cmd.kill_on_drop = command.kill_on_drop;
  cmd.new_session = command.new_session;

  auto info = sandbox::make_helper_pipe();
  auto block = sandbox::make_helper_socket_pair();
  if (!info || !block) co_return fail(cli_wall_error(product, !info ? info.error() : block.error()));
  std::vector<int> passed = {info->write.get(), block->read.get()};
  auto child = platform::spawn_passing(cmd, passed);
  if (!child) co_return fail(cli_wall_error(product, "bwrap could not be started: " + child.error()));
  info->write = {};
  block->read = {};

  auto give_up = [&](std::string why) -> rt::Task<Result<WalledChild>> {
    child->signal_group(SIGKILL);
    co_await platform::wait(*child);
    co_return fail(cli_wall_error(product, why));
  };
  auto ex = co_await rt::asio::this_coro::executor;
  platform::Pipe info_pipe(ex, info->read.release());
  auto report = co_await sandbox::read_within(info_pipe, 65536, sandbox::kHelperReadyLimit, [](std::string_view s) {
    return sandbox::sandbox_pid_from_info(s).has_value();
  });
  auto pid = sandbox::sandbox_pid_from_info(report);
  if (!pid) {
    int err = child->take_stderr_fd();
    std::string said = err >= 0 ? std::string(trim_white_space(sandbox::pending_text(err, 2000))) : std::string();
    if (err >= 0) ::close(err);
    co_return co_await give_up(said.empty() ? std::string("bwrap did not report its sandbox") : "bwrap: " + said);
  }
  auto network = co_await sandbox::attach_user_network(*pid);
  if (!network) co_return co_await give_up("its network: " + network.error());
  helpers->network.emplace(std::move(*network));
  auto relay = co_await sandbox::start_loopback_relay(*pid, wall.loopback);
  if (!relay) co_return co_await give_up("its loopback: " + relay.error());
  helpers->relay = std::move(*relay);
  // The agent starts now, its network and its relays in place.
  if (!sandbox::send_byte(block->write.get())) co_return co_await give_up("bwrap ended before the agent started");
  block->write = {};
  co_return WalledChild{std::move(*child), std::move(helpers)};
}

rt::Task<Result<std::unique_ptr<CliChild>>> start_cli_child_in_wall(platform::Command command, CliWall wall,
                                                                     std::string label, std::string_view product,
                                                                     std::string run_id) {
  CliChild::prepare(command);
  auto walled = co_await start_in_cli_wall(std::move(command), std::move(wall), product);
  if (!walled) co_return fail(std::move(walled.error()));
  co_return CliChild::adopt(std::move(walled->process), std::move(walled->keep), std::move(label), std::move(run_id),
                            /*walled=*/true);
}

}  // namespace vexa::assistant::local_agent
