#include "assistant/sandbox/cli_wall.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "assistant/sandbox/agent_state.hpp"
#include "assistant/sandbox/bwrap.hpp"
#include "assistant/sandbox/helper_pipes.hpp"
#include "assistant/sandbox/runner.hpp"
#include "assistant/sandbox/user_network.hpp"
#include "platform/process_fds.hpp"
#include "platform/process_io.hpp"
#include "util/fs.hpp"
#include "util/runtime.hpp"
#include "util/utf8.hpp"

extern char** environ;

namespace vexa::assistant::sandbox {
namespace fs = std::filesystem;

namespace {

using tools::path_lies_inside;

bool is_folder(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The real location of an existing entry; none when it cannot be told.
std::optional<fs::path> real_path(const fs::path& p) {
  std::error_code ec;
  auto real = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return real;
}

std::map<std::string, std::string> agent_environment(const platform::Command& command,
                                                     const std::vector<std::pair<std::string, std::string>>& wall) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  for (const auto& name : command.env_remove) env.erase(name);
  for (const auto& [name, value] : command.env) env[name] = value;
  for (const auto& [name, value] : wall) env[name] = value;
  // No session bus inside; its address would only name a socket that is not there.
  env.erase("DBUS_SESSION_BUS_ADDRESS");
  return env;
}

// What lives as long as the walled child.
struct WallHelpers {
  std::optional<UserNetwork> network;
  std::shared_ptr<LoopbackRelay> relay;
  ~WallHelpers() {
    relay.reset();
    // Told to end and killed, but not waited for: its exit waits on the kernel taking its
    // device down (tens of milliseconds), which the turn's end need not. It is reaped
    // off the turn's path.
    if (network) {
      network->exit_fd = {};
      network->process.signal_group(SIGKILL);
      network->process.detach();
    }
  }
  WallHelpers() = default;
  WallHelpers(const WallHelpers&) = delete;
  WallHelpers& operator=(const WallHelpers&) = delete;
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

std::optional<std::uint16_t> loopback_port_of(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_port()) return std::nullopt;
  if (u->host() != "127.0.0.1" && u->host() != "localhost") return std::nullopt;
  return u->port_number();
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

Result<CliWall> build_cli_wall(tools::SandboxSpec spec, const config::CliAgentState& state, const fs::path& program,
                               const fs::path& turn_dir, const std::vector<fs::path>& own,
                               std::optional<std::uint16_t> mcp_port) {
  CliWall wall;
  wall.program = program;
  wall.spec = std::move(spec);
  wall.turn_dir = wall.working_dir = turn_dir;
  wall.spec.network_allowed = true;
  wall.spec.session_bus_allowed = false;
  wall.spec.host_session_bus.reset();
  // Every wall has its guard: it keeps the agent's settings from being made where no grant
  // is writable too.
  if (!wall.spec.guard) wall.spec.guard.emplace();
  std::vector<fs::path> writable_roots;
  if (!wall.spec.sandbox_dir.empty()) writable_roots.push_back(wall.spec.sandbox_dir);
  for (const auto& r : wall.spec.extra_roots)
    if (r.access == config::FilesystemPathAccess::ReadWrite) writable_roots.push_back(r.path);
  auto mounts = prepare_agent_state(state, turn_dir, writable_roots);
  if (!mounts) return fail(std::move(mounts.error()));

  auto& writable = wall.spec.own_writable;
  if (auto real = real_path(turn_dir)) writable.push_back(*real);
  for (const auto& p : own)
    if (auto real = real_path(p)) writable.push_back(*real);
  writable.insert(writable.end(), mounts->writable.begin(), mounts->writable.end());
  wall.spec.own_copies = std::move(mounts->copies);
  wall.spec.own_read_only = std::move(mounts->read_only);
  auto& held = wall.spec.guard->held;
  held.insert(held.end(), mounts->held.begin(), mounts->held.end());
  wall.environment = std::move(mounts->environment);

  // Its program, read-only, mounted as roots are (so after the scratch folders, and with the
  // hidden folders hidden in them too).
  const char* path = std::getenv("PATH");
  for (const auto& folder : cli_program_folders(program, path ? path : "", config::home_dir(), wall.spec.hidden_dirs))
    wall.spec.extra_roots.push_back({folder, config::FilesystemPathAccess::ReadOnly});
  wall.loopback = host_loopback_listeners();
  // The endpoint is this process's own, which the list leaves out.
  if (mcp_port) wall.loopback.push_back({false, *mcp_port});
  return wall;
}

rt::Task<Result<WalledChild>> start_in_cli_wall(platform::Command command, CliWall wall, std::string_view product) {
  if (platform::in_flatpak_sandbox())
    co_return fail(cli_wall_error(product, "bubblewrap cannot run on the host from inside a Flatpak sandbox"));
  auto bwrap = co_await sandbox_availability();
  if (!bwrap) co_return fail(cli_wall_error(product, bwrap.error()));
  // Without its guard the agent could make what the shields keep: it does not start.
  const auto& guard = guard_availability();
  if (!guard) co_return fail(cli_wall_error(product, guard.error()));
  if (!platform::find_program("slirp4netns")) co_return fail(cli_wall_error(product, "slirp4netns is not installed"));
  if (command.argv.empty()) co_return fail(cli_wall_error(product, "no program"));

  auto helpers = std::make_shared<WallHelpers>();
  wall.spec.environment = agent_environment(command, wall.environment);
  SandboxAttachments attachments;
  attachments.user_network = true;
  attachments.guard_program = *guard;
  // Resolvers on the host's loopback are out of reach: the network's own forwarder instead.
  if (auto location = host_resolv_conf_location())
    if (auto text = read_file(*location))
      if (auto wanted = sandbox_resolv_conf(*text)) {
        fs::path file = wall.turn_dir / "resolv.conf";
        if (!write_file_atomically(file, file.string() + ".tmp", *wanted, 0644))
          attachments.resolv_conf = {file, *location};
      }

  auto cmd = build_bwrap_command(*bwrap, command.argv, wall.working_dir, wall.spec, host_system_layout(), attachments);
  cmd.stdin_mode = command.stdin_mode;
  cmd.stdout_mode = command.stdout_mode;
  cmd.stderr_mode = command.stderr_mode;
  cmd.kill_on_drop = command.kill_on_drop;
  cmd.new_session = command.new_session;

  auto info = make_helper_pipe();
  auto block = make_helper_socket_pair();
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
  auto report = co_await read_within(info_pipe, 65536, kHelperReadyLimit,
                                     [](std::string_view s) { return sandbox_pid_from_info(s).has_value(); });
  auto pid = sandbox_pid_from_info(report);
  if (!pid) {
    int err = child->take_stderr_fd();
    std::string said = err >= 0 ? std::string(trim_white_space(pending_text(err, 2000))) : std::string();
    if (err >= 0) ::close(err);
    co_return co_await give_up(said.empty() ? std::string("bwrap did not report its sandbox") : "bwrap: " + said);
  }
  auto network = co_await attach_user_network(*pid);
  if (!network) co_return co_await give_up("its network: " + network.error());
  helpers->network.emplace(std::move(*network));
  auto relay = co_await start_loopback_relay(*pid, wall.loopback);
  if (!relay) co_return co_await give_up("its loopback: " + relay.error());
  helpers->relay = std::move(*relay);
  // The agent starts now, its network and its relays in place.
  if (!send_byte(block->write.get())) co_return co_await give_up("bwrap ended before the agent started");
  block->write = {};
  co_return WalledChild{std::move(*child), std::move(helpers)};
}

}  // namespace vexa::assistant::sandbox
