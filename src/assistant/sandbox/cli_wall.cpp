#include "assistant/sandbox/cli_wall.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
#include "assistant/sandbox/review_watch.hpp"
#include "assistant/sandbox/runner.hpp"
#include "assistant/sandbox/tracked_changes.hpp"
#include "assistant/sandbox/user_network.hpp"
#include "config/scratch.hpp"
#include "platform/process_fds.hpp"
#include "platform/process_io.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/tree.hpp"
#include "util/utf8.hpp"

extern char** environ;

namespace vexa::assistant::sandbox {
namespace fs = std::filesystem;

namespace {

using tools::path_lies_inside;

bool is_folder_not_link(const fs::path& p) {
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

using config::CliAgent;

// The variables of VEXA's environment an agent gets, with why; nothing else of VEXA's
// reaches it (its command's own, those of its wall and PATH as the wall builds it aside). A
// `prefix` entry covers every name it begins; an `agent` entry that agent alone, and a
// `when` entry only while that variable is set too.
struct Passed {
  std::string_view name;
  bool prefix = false;
  std::optional<CliAgent> agent;
  std::string_view when;
  std::string_view why;
};
constexpr Passed kPassedVariables[] = {
    {"HOME", false, {}, {}, "where it finds its own state and its user's settings"},
    {"XDG_CONFIG_HOME", false, {}, {}, "where its settings lie, as its wall shows them"},
    {"XDG_DATA_HOME", false, {}, {}, "where its state lies, as its wall shows it"},
    {"XDG_STATE_HOME", false, {}, {}, "where its state lies, as its wall shows it"},
    {"XDG_CACHE_HOME", false, {}, {}, "where its cache lies, as its wall shows it"},
    {"LANG", false, {}, {}, "the user's locale"},
    {"LANGUAGE", false, {}, {}, "the user's languages"},
    {"LC_", true, {}, {}, "the user's locale"},
    {"TZ", false, {}, {}, "the user's time zone"},
    {"TERM", false, {}, {}, "the terminal it writes for"},
    {"COLORTERM", false, {}, {}, "the terminal's colours"},
    {"http_proxy", false, {}, {}, "the proxy its requests go through"},
    {"HTTP_PROXY", false, {}, {}, "the proxy its requests go through"},
    {"https_proxy", false, {}, {}, "the proxy its requests go through"},
    {"HTTPS_PROXY", false, {}, {}, "the proxy its requests go through"},
    {"all_proxy", false, {}, {}, "the proxy its requests go through"},
    {"ALL_PROXY", false, {}, {}, "the proxy its requests go through"},
    {"no_proxy", false, {}, {}, "the hosts it reaches without the proxy"},
    {"NO_PROXY", false, {}, {}, "the hosts it reaches without the proxy"},
    {"SSL_CERT_FILE", false, {}, {}, "the certificates a proxy's TLS is trusted by"},
    {"SSL_CERT_DIR", false, {}, {}, "the certificates a proxy's TLS is trusted by"},
    {"NODE_EXTRA_CA_CERTS", false, {}, {}, "the certificates a proxy's TLS is trusted by"},
    {"ANTHROPIC_", true, CliAgent::ClaudeCode, {}, "its model service: address, key, model names"},
    {"CLAUDE_", true, CliAgent::ClaudeCode, {}, "its own settings (CLAUDE_CONFIG_DIR, CLAUDE_CODE_*)"},
    {"DISABLE_", true, CliAgent::ClaudeCode, {}, "its switches that keep it from calling home"},
    {"AWS_", true, CliAgent::ClaudeCode, "CLAUDE_CODE_USE_BEDROCK", "its model service on Bedrock"},
    {"CLOUD_ML_REGION", false, CliAgent::ClaudeCode, "CLAUDE_CODE_USE_VERTEX", "its model service on Vertex"},
    {"VERTEX_REGION_", true, CliAgent::ClaudeCode, "CLAUDE_CODE_USE_VERTEX", "its model service on Vertex"},
    {"GOOGLE_", true, CliAgent::ClaudeCode, "CLAUDE_CODE_USE_VERTEX", "its model service on Vertex"},
    {"CODEX_", true, CliAgent::Codex, {}, "its own settings (CODEX_HOME)"},
    {"OPENAI_", true, CliAgent::Codex, {}, "its model service: address, key, organisation"},
    {"OPENCODE_", true, CliAgent::OpenCode, {}, "its own settings"},
};

std::map<std::string, std::string> agent_environment(const platform::Command& command, const CliWall& wall) {
  auto set = [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v && *v;
  };
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos || !passes_to_agent(kv.substr(0, eq), wall.agent, wall.named_variables, set))
      continue;
    env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  const char* path = std::getenv("PATH");
  env["PATH"] = cli_wall_path(path ? path : "");
  for (const auto& name : command.env_remove) env.erase(name);
  for (const auto& [name, value] : command.env) env[name] = value;
  for (const auto& [name, value] : wall.environment) env[name] = value;
  return env;
}

// What lives as long as the walled child.
struct WallHelpers {
  std::unique_ptr<ReviewAnswers> review;  // ends when the guard has
  std::optional<UserNetwork> network;
  std::shared_ptr<LoopbackRelay> relay;
  std::shared_ptr<AgentStateLayer> state;
  fs::path folder;  // the wall's own (the stand-ins of what its read-only roots hide)
  // What the agent's processes may change of tracked files, once they started.
  std::optional<TrackedChanges> tracked;
  ~WallHelpers() {
    relay.reset();
    if (network) release_user_network(*network);
    // What the turn keeps of its state goes back once nothing inside runs.
    if (state) state->finish();
    // And git compares again what the turn changed of its tracked files.
    if (tracked)
      for (const auto& notice : mark_tracked_changes(*tracked))
        log::warn("vexa_lib::assistant::sandbox", "After a CLI agent's turn: {}", notice);
    if (!folder.empty()) (void)remove_tree(folder);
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
  if (!found) return fail(ErrorKind::Other, os_error_text(ENOENT));
  auto real = real_path(*found);
  if (!real) return fail(ErrorKind::Other, os_error_text(ENOENT));
  return *real;
}

bool passes_to_agent(std::string_view name, CliAgent agent, const std::vector<std::string>& named,
                     const std::function<bool(std::string_view)>& set) {
  for (const auto& p : kPassedVariables) {
    if (p.agent && *p.agent != agent) continue;
    if (!(p.prefix ? name.starts_with(p.name) : name == p.name)) continue;
    if (p.when.empty() || set(p.when)) return true;
  }
  return std::any_of(named.begin(), named.end(),
                     [&](const std::string& n) { return n.ends_with('_') ? name.starts_with(n) : name == n; });
}

void name_connection(CliWall& wall, std::string_view base_url, std::string_view model) {
  const auto named = loopback_ports_named_in(base_url);
  wall.loopback.insert(wall.loopback.end(), named.begin(), named.end());
  model = trim_white_space(model);
  if (wall.agent == CliAgent::OpenCode)
    if (auto slash = model.find('/'); slash != std::string_view::npos)
      if (auto prefix = provider_variable_prefix(model.substr(0, slash)); !prefix.empty())
        wall.named_variables.push_back(std::move(prefix));
}

std::string cli_wall_path(std::string_view path_value) {
  std::string out;
  while (!path_value.empty()) {
    auto colon = path_value.find(':');
    std::string_view entry = path_value.substr(0, colon);
    path_value = colon == std::string_view::npos ? std::string_view() : path_value.substr(colon + 1);
    if (!entry.starts_with('/')) continue;
    if (!out.empty()) out += ':';
    out += entry;
  }
  return out.empty() ? std::string(tools::kDefaultSandboxPath) : out;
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
    if (auto real = real_path(entry); real && is_folder_not_link(*real)) candidates.push_back(*real);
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

void show_cli_program(tools::SandboxSpec& spec, const fs::path& program, std::string_view path_value,
                      const std::optional<fs::path>& home) {
  const auto& unsearched = spec.unsearched;
  auto is_unsearched = [&](const fs::path& p) {
    return std::find(unsearched.begin(), unsearched.end(), p) != unsearched.end();
  };
  // What the rule hides (a folder past the search's bounds is no reason to keep a program out).
  std::vector<fs::path> hidden;
  for (const auto& h : spec.hidden_dirs)
    if (!is_unsearched(h)) hidden.push_back(h);
  const auto real_home = home ? path_confinement::real_location(*home) : std::nullopt;
  for (const auto& folder : cli_program_folders(program, path_value, home, hidden)) {
    const bool past_bounds = std::any_of(unsearched.begin(), unsearched.end(), [&](const fs::path& u) {
      return path_lies_inside(folder, u) || path_lies_inside(u, folder);
    });
    if (past_bounds) {
      // Nor in a hidden entry that nobody found there.
      if (real_home && tools::hidden_home_entry(*real_home, folder, *real_home)) continue;
      // The home's rule over the folder, by a search of its own: its hidden entries hidden,
      // where its hidden links lead too (but what holds it or the home), and what lies
      // past this search's bounds hidden whole.
      auto own = tools::find_hidden_home_entries(folder, {}, hidden);
      std::erase_if(spec.hidden_dirs,
                    [&](const fs::path& h) { return is_unsearched(h) && path_lies_inside(h, folder); });
      spec.hidden_dirs.insert(spec.hidden_dirs.end(), own.folders.begin(), own.folders.end());
      spec.hidden_dirs.insert(spec.hidden_dirs.end(), own.past_bounds.begin(), own.past_bounds.end());
      spec.hidden_files.insert(spec.hidden_files.end(), own.files.begin(), own.files.end());
      for (const auto& link : own.links) {
        auto target = path_confinement::real_location(link);
        if (!target || path_lies_inside(folder, *target) || (real_home && path_lies_inside(*real_home, *target)))
          continue;
        struct stat st{};
        if (::stat(target->c_str(), &st) != 0) continue;
        (S_ISDIR(st.st_mode) ? spec.hidden_dirs : spec.hidden_files).push_back(*target);
      }
    }
    spec.extra_roots.push_back({folder, config::FilesystemPathAccess::ReadOnly});
  }
}

Result<CliWall> build_cli_wall(tools::SandboxSpec spec, const config::CliAgentState& state, const fs::path& program,
                               const fs::path& turn_dir, const std::vector<fs::path>& own,
                               std::optional<std::uint16_t> mcp_port, bool keep_state) {
  CliWall wall;
  wall.program = program;
  wall.agent = state.agent;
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

  auto layer = AgentStateLayer::create(state.agent, mounts->layered, keep_state);
  if (!layer) return fail(std::move(layer.error()));
  wall.state = std::move(*layer);
  for (const auto& m : wall.state->mounts()) wall.spec.own_layers.push_back({m.folder, m.upper, m.work});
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
  show_cli_program(wall.spec, program, path ? path : "", config::home_dir());
  // Of the host's loopback, VEXA's endpoint and what its settings name (a model server of
  // the user's); the variables its settings ask for.
  if (mcp_port) wall.loopback.push_back({false, *mcp_port});
  for (const auto& file : state.settings) {
    for (const auto& address : addresses_named_by_settings(file)) {
      auto named = loopback_ports_named_in(address);
      wall.loopback.insert(wall.loopback.end(), named.begin(), named.end());
    }
    auto names = variables_named_by_settings(file);
    wall.named_variables.insert(wall.named_variables.end(), names.begin(), names.end());
  }
  return wall;
}

rt::Task<Result<WalledChild>> start_in_cli_wall(platform::Command command, CliWall wall, std::string_view product) {
  if (platform::in_flatpak_sandbox())
    co_return fail(ErrorKind::Other,
                   cli_wall_error(product, "bubblewrap cannot run on the host from inside a Flatpak sandbox"));
  auto bwrap = co_await sandbox_availability();
  if (!bwrap) co_return fail(ErrorKind::Other, cli_wall_error(product, bwrap.error().text));
  // Without its guard the agent could make what the shields keep: it does not start.
  const auto& guard = guard_availability();
  if (!guard) co_return fail(ErrorKind::Other, cli_wall_error(product, guard.error().text));
  if (!platform::find_program("slirp4netns"))
    co_return fail(ErrorKind::Other, cli_wall_error(product, "slirp4netns is not installed"));
  if (command.argv.empty()) co_return fail(ErrorKind::Other, cli_wall_error(product, "no program"));

  auto helpers = std::make_shared<WallHelpers>();
  helpers->state = wall.state;
  wall.spec.environment = agent_environment(command, wall);
  // What its variables name of the host's loopback (a model server the connection names).
  for (const auto& [name, value] : wall.spec.environment) {
    auto named = loopback_ports_named_in(value);
    wall.loopback.insert(wall.loopback.end(), named.begin(), named.end());
  }
  std::sort(wall.loopback.begin(), wall.loopback.end());
  wall.loopback.erase(std::unique(wall.loopback.begin(), wall.loopback.end()), wall.loopback.end());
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

  // What the read-only roots hide is folded into their own mounts, with stand-ins laid out
  // in a folder of the wall's own.
  const auto& spec = wall.spec;
  if (!spec.hidden_dirs.empty() || !spec.hidden_files.empty() || !spec.covered_sockets.empty())
    if (auto made = config::make_owned_folder(config::sandbox_folders_base(), config::kSandboxFolderKind)) {
      helpers->folder = *made;
      if (fs::path masks = *made / "masks"; ::mkdir(masks.c_str(), 0700) == 0) attachments.masks = std::move(masks);
    }
  // What the agent's programs write in review's sight is asked first, and refused where the
  // user's review would not show it.
  if (spec.review) {
    auto answers = ReviewAnswers::start(*spec.review, wall.on_unreviewed);
    if (!answers) co_return fail(ErrorKind::Other, cli_wall_error(product, answers.error().text));
    helpers->review = std::move(*answers);
    attachments.review_ask_fd = kBlockFd + 1;
  }
  // Laying them out (and probing the overlay they need) touches the disk: off the I/O threads.
  auto build = [&] {
    return build_bwrap_command(*bwrap, command.argv, wall.working_dir, wall.spec, host_system_layout(), attachments);
  };
  auto cmd = co_await rt::blocking(build);
  cmd.stdin_mode = command.stdin_mode;
  cmd.stdout_mode = command.stdout_mode;
  cmd.stderr_mode = command.stderr_mode;
  cmd.kill_on_drop = command.kill_on_drop;
  cmd.new_session = command.new_session;

  auto info = make_helper_pipe();
  auto block = make_helper_socket_pair();
  if (!info || !block)
    co_return fail(ErrorKind::Other, cli_wall_error(product, !info ? info.error().text : block.error().text));
  std::vector<int> passed = {info->write.get(), block->read.get()};
  auto tracked = watch_tracked_changes(wall.spec);
  if (helpers->review) passed.push_back(helpers->review->guard_end());
  auto child = platform::spawn_passing(cmd, passed);
  if (!child)
    co_return fail(ErrorKind::Other, cli_wall_error(product, "bwrap could not be started: " + child.error().text));
  if (!tracked.work_trees.empty()) helpers->tracked = std::move(tracked);
  info->write = {};
  block->read = {};
  if (helpers->review) helpers->review->guard_has_it();

  auto give_up = [&](std::string why) -> rt::Task<Result<WalledChild>> {
    child->signal_group(SIGKILL);
    co_await platform::wait(*child);
    co_return fail(ErrorKind::Other, cli_wall_error(product, why));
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
  // The layer is read back once this first process of the wall has ended.
  if (helpers->state)
    if (int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)); pidfd >= 0) helpers->state->watch(pidfd);
  auto network = co_await attach_user_network(*pid);
  if (!network) co_return co_await give_up("its network: " + network.error().text);
  helpers->network.emplace(std::move(*network));
  auto relay = co_await start_loopback_relay(*pid, wall.loopback);
  if (!relay) co_return co_await give_up("its loopback: " + relay.error().text);
  helpers->relay = std::move(*relay);
  // The agent starts now, its network and its relays in place.
  if (!send_byte(block->write.get())) co_return co_await give_up("bwrap ended before the agent started");
  block->write = {};
  co_return WalledChild{std::move(*child), std::move(helpers)};
}

}  // namespace vexa::assistant::sandbox
