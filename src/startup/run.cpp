#include "startup/run.hpp"

#include <charconv>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agents/skills/git_sync.hpp"
#include "app/app_context.hpp"
#include "app/app_state.hpp"
#include "assistant/engine/compaction/compaction.hpp"
#include "assistant/providers/cli_host.hpp"
#include "assistant/runs/owner.hpp"
#include "commands/mcp_favicon.hpp"
#include "config/paths.hpp"
#include "config/scratch.hpp"
#include "db/open.hpp"
#include "db/pool.hpp"
#include "startup/dispatcher.hpp"
#include "startup/setup.hpp"
#include "mcp/client_map.hpp"
#include "platform/bridge/bridge.hpp"
#include "platform/credential_store.hpp"
#include "platform/instance_lock.hpp"
#include "platform/open_files.hpp"
#include "platform/opener.hpp"
#include "platform/process.hpp"
#include "platform/window.hpp"
#include "updates/service.hpp"
#include "util/embedded.hpp"
#include "util/fs.hpp"
#include "util/http.hpp"
#include "util/log.hpp"
#include "util/memory.hpp"
#include "util/runtime.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace vexa {
namespace {

constexpr const char* kRunLog = "vexa_lib";

// Events and channel messages go out over the page bridge.
class BridgeSink : public EventSink {
 public:
  void attach(std::shared_ptr<platform::Bridge> b) {
    std::lock_guard l(mutex_);
    bridge_ = std::move(b);
  }
  void emit(std::string_view event, std::string payload) override {
    if (auto b = get()) b->emit(event, std::move(payload));
  }
  void channel_message(std::string_view ch, std::uint64_t index, std::string msg) override {
    if (auto b = get()) b->send_channel(ch, index, std::move(msg));
  }
  void channel_end(std::string_view ch) override {
    if (auto b = get()) b->end_channel(ch);
  }
  bool channel_send(std::string_view ch, std::uint64_t index, std::string msg) override {
    auto b = get();
    return b && b->send_channel(ch, index, std::move(msg));
  }
  std::size_t channel_backlog(std::string_view ch) const override {
    auto b = get();
    return b ? b->channel_backlog(ch) : 0;
  }
  bool channel_reachable(std::string_view ch) const override {
    auto b = get();
    return b && b->channel_reachable(ch);
  }

 private:
  std::shared_ptr<platform::Bridge> get() const {
    std::lock_guard l(mutex_);
    return bridge_;
  }
  mutable std::mutex mutex_;
  std::shared_ptr<platform::Bridge> bridge_;
};

// Empties the scratch folder (creating it when missing) without following a link: neither
// the folder nor anything in it leads the removal elsewhere.
void clear_app_tmp_dir() {
  auto dir = config::scratch_dir();
  if (!dir) {
    log::warn(kRunLog, "Refusing to clear the scratch folder: {}", dir.error());
    return;
  }
  int fd = ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    log::warn(kRunLog, "Refusing to clear the scratch folder: {}: {}", dir->string(), os_error_text(errno));
    return;
  }
  std::size_t removed = 0;
  auto cleared = remove_dir_contents(fd, *dir, removed);
  ::close(fd);
  if (!cleared) log::warn(kRunLog, "Failed to clear temp dir {}: {}", dir->string(), cleared.error());
  else log::debug(kRunLog, "Cleared temp dir {} ({} entries)", dir->string(), removed);
}

// Temporary files of atomic writes that a killed process left in the app home. Only ours
// are touched: the instance lock is held, so no other process writes them now.
void remove_stale_temp_files(const std::filesystem::path& home) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(home, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    bool ours = name == "config.json.tmp" || (name.starts_with("bridge-port.") && name.ends_with(".tmp"));
    if (!ours || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    if (::unlink(it->path().c_str()) == 0) log::info(kRunLog, "Removed stale temporary file {}", it->path().string());
  }
}

// When no provider connection exists, one connection per CLI agent found on the host.
void auto_register_cli_connections(config::ConfigManager& cfg) {
  if (!cfg.snapshot().provider_connections.empty()) return;
  for (const auto& protocol_id : assistant::providers::detect_cli_protocols()) {
    config::ProviderConnection c;
    std::int64_t now = now_ms();
    c.id = new_uuid();
    c.name = protocol_id;
    if (auto* p = assistant::providers::find_cli_protocol(protocol_id)) c.name = std::string(p->display_name);
    c.protocol_id = protocol_id;
    c.provider_id = protocol_id;
    c.auth_mode = config::AuthMode::SubscriptionLogin;
    c.secret_ref = "provider-connection::" + c.id;
    c.model_id = "";
    c.enabled = true;
    c.created_at = now;
    c.updated_at = now;
    if (auto s = cfg.add_provider_connection(std::move(c)); s)
      log::info(kRunLog, "Auto-detected supported provider CLI; registered a connection provider_id={}", protocol_id);
    else
      log::warn(kRunLog, "Failed to register auto-detected provider connection provider_id={} error={}", protocol_id,
                s.error());
  }
}

struct Options {
  bool headless = false;
  bool help = false;
  bool version = false;
};

Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--headless") o.headless = true;
    else if (a == "--help" || a == "-h") o.help = true;
    else if (a == "--version" || a == "-V") o.version = true;
  }
  return o;
}

// Waits for SIGINT or SIGTERM (blocked in every thread, taken here).
void wait_for_stop_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  sigwait(&set, &sig);
}

// Where an installed update asked the process to go on; set once, read after shutdown.
struct RestartRequest {
  std::mutex mutex;
  std::optional<std::filesystem::path> program;
};

// Replaces this process with `program`, same arguments and environment. Only returns
// when that fails.
void exec_program(const std::filesystem::path& program, int argc, char** argv, const sigset_t& stop_set) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.empty()) args.emplace_back();
  args[0] = program.string();
  std::vector<char*> ptrs;
  for (auto& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  // Nothing of this process may pass into the next one: no descriptor (a leaked listening
  // socket would keep the page's port), no blocked or ignored signal.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd) {
      int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  timespec zero{};
  while (sigtimedwait(&stop_set, nullptr, &zero) > 0) {
  }
  std::signal(SIGPIPE, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &stop_set, nullptr);
  ::execv(program.c_str(), ptrs.data());
}

// Blocks the stop signals so that one thread alone takes them; every thread made from here
// on inherits the mask.
sigset_t block_stop_signals() {
  sigset_t stop_set;
  sigemptyset(&stop_set);
  sigaddset(&stop_set, SIGINT);
  sigaddset(&stop_set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  return stop_set;
}

// What config/ runs on the host through the process layer; a host that does not answer
// within the limit leaves the sandbox's own value in place.
std::optional<std::string> host_command_output(const std::vector<std::string>& argv) {
  platform::Command c;
  c.argv = argv;
  c.stderr_mode = platform::Stdio::null;
  platform::RunOptions options;
  options.timeout = std::chrono::seconds(10);
  auto out = platform::run_to_completion(std::move(c), options);
  if (!out || out->end != platform::RunOutput::End::exited || !out->status.success()) return std::nullopt;
  return std::move(out->stdout_bytes);
}

// The app home, held by this process alone for its life, and its share of the scratch folder.
struct AppHome {
  std::filesystem::path dir;
  platform::InstanceLock lock;
  Result<platform::InstanceLock> scratch;
};

// Creates and locks the app home and clears what an earlier process left in it; none (after
// saying why) when it cannot be had.
std::optional<AppHome> take_app_home() {
  std::filesystem::path home = config::app_home_dir();
  if (auto s = create_dirs(home, 0700); !s) {
    log::error(kRunLog,
               "Failed to initialize configuration manager. Check that the config directory is accessible. "
               "cause=Failed to create config directory: {}",
               s.error());
    return std::nullopt;
  }
  auto lock = platform::acquire_instance_lock(home);
  if (!lock) {
    log::error(kRunLog, "{}", lock.error());
    std::fprintf(stderr, "%s\n", lock.error().text.c_str());
    return std::nullopt;
  }

  remove_stale_temp_files(home);
  // Clones a killed sync left beside their place; no sync runs before this point.
  agents::remove_partial_skill_clones();
  auto scratch = platform::acquire_scratch_lock(config::app_tmp_dir().parent_path() / "tmp.lock", clear_app_tmp_dir);
  if (!scratch) log::warn(kRunLog, "Scratch folder left as it is: {}", scratch.error());
  // What a killed process left of its CLI turns and sandboxes: a turn's folder holds the
  // bearer token of its MCP configuration.
  config::sweep_stale_owned_folders();
  return AppHome{std::move(home), std::move(*lock), std::move(scratch)};
}

void raise_file_limits() {
  auto files = platform::raise_open_file_limit();
  if (files.now != files.before) log::info(kRunLog, "Open-file limit raised from {} to {}", files.before, files.now);
  db::set_connection_limit(platform::database_connection_room(files.now));
  // VEXA_DB_IDLE_TIMEOUT_MS=<ms> (10 to 600000): how long a workspace database's connection
  // stays open unused, so tests reach a database with none open without waiting it out.
  if (const char* idle = std::getenv("VEXA_DB_IDLE_TIMEOUT_MS"); idle && *idle) {
    std::int64_t ms = 0;
    auto [end, ec] = std::from_chars(idle, idle + std::strlen(idle), ms);
    if (ec == std::errc() && *end == '\0' && ms >= 10 && ms <= 600'000)
      db::set_workspace_idle_timeout(std::chrono::milliseconds(ms));
    else log::warn(kRunLog, "VEXA_DB_IDLE_TIMEOUT_MS ignored: not a number of milliseconds from 10 to 600000");
  }
}

// VEXA_COMPACTION_LIMIT_MS=<ms> (100 to 3600000): the most a compaction's summary may take,
// so tests reach the limit without waiting ten minutes.
void set_compaction_limit() {
  const char* limit = std::getenv("VEXA_COMPACTION_LIMIT_MS");
  if (!limit || !*limit) return;
  std::int64_t ms = 0;
  auto [end, ec] = std::from_chars(limit, limit + std::strlen(limit), ms);
  if (ec == std::errc() && *end == '\0' && ms >= 100 && ms <= 3'600'000)
    assistant::set_compaction_time_limit(std::chrono::milliseconds(ms));
  else log::warn(kRunLog, "VEXA_COMPACTION_LIMIT_MS ignored: not a number of milliseconds from 100 to 3600000");
}

// The configuration, with a connection per CLI agent found when there is none; null (after
// saying why) when it cannot be read.
std::unique_ptr<config::ConfigManager> load_config() {
  auto manager = config::ConfigManager::load();
  if (!manager) {
    log::error(kRunLog,
               "Failed to initialize configuration manager. Check that the config directory is accessible. cause={}",
               manager.error().text());
    std::fprintf(stderr,
                 "Failed to initialize configuration manager. Check that the config directory is accessible.\n%s\n",
                 manager.error().text().c_str());
    return nullptr;
  }
  auto_register_cli_connections(**manager);
  return std::move(*manager);
}

// The application's state: the known workspaces scanned, their queues resumed as their
// databases open, and an installed update's restart asked through `restart`.
std::shared_ptr<AppState> wire_app_state(rt::Runtime& runtime, std::shared_ptr<BridgeSink> sink,
                                         std::unique_ptr<config::ConfigManager> config, const AppContext& context,
                                         std::shared_ptr<RestartRequest> restart) {
  AppStateParts parts;
  parts.runtime = &runtime;
  parts.events = std::move(sink);
  parts.credentials = platform::secret_service_store();
  parts.config = std::move(config);
  parts.workspaces = scan_workspace_dirs(parts.config->snapshot());
  parts.updater = context.updater;
  auto state = make_app_state(std::move(parts));
  state->runs->resume_queues_on_open(*state->workspace_registry);
  // The stop signal ends the window or the headless wait like Ctrl+C does; the restart
  // happens once everything has shut down.
  state->updates->restart = [restart = std::move(restart)](const std::filesystem::path& program) {
    {
      std::lock_guard l(restart->mutex);
      restart->program = program;
    }
    ::kill(::getpid(), SIGTERM);
  };
  return state;
}

// The page bridge serving the UI, its commands, uploads and the MCP servers' icons.
Result<std::shared_ptr<platform::Bridge>> start_bridge(rt::Runtime& runtime, std::shared_ptr<AppState> state,
                                                       const std::filesystem::path& home) {
  platform::BridgeOptions bo;
  bo.port_file = home / "bridge-port";
  bo.assets = vexa_ui_assets();
  bo.handler = [state](std::string command, std::string body) -> rt::Task<platform::IpcOutcome> {
    CommandOutcome out = co_await dispatch(*state, std::move(command), std::move(body));
    co_return platform::IpcOutcome{out.ok, std::move(out.json), out.error_kind};
  };
  // A file sent from the browser's own picker is taken in as the file dialog's files are.
  if (auto scratch = config::scratch_dir()) {
    bo.upload_dir = *scratch;
    bo.upload = [state](std::string workspace_id, std::filesystem::path file) -> rt::Task<platform::IpcOutcome> {
      nlohmann::json args{{"workspaceId", std::move(workspace_id)},
                          {"sourcePaths", nlohmann::json::array({file.string()})},
                          {"destRelPath", nullptr}};
      CommandOutcome out = co_await dispatch(*state, "workspace_import_files", args.dump());
      co_return platform::IpcOutcome{out.ok, std::move(out.json), out.error_kind};
    };
  } else {
    log::warn(kRunLog, "Files cannot be sent from the page: {}", scratch.error());
  }
  bo.files_prefix = commands::kMcpFaviconPrefix;
  bo.files = [state](std::string path) { return commands::serve_mcp_favicon(*state, std::move(path)); };
  return platform::Bridge::start(runtime.executor(), std::move(bo));
}

bool choose_headless(const Options& opts) {
  bool headless = opts.headless || !platform::display_available();
  if (!opts.headless && headless) log::warn(kRunLog, "No display available; running headless");
  return headless;
}

// Prints the page's address and serves it until a stop signal.
void serve_headless(const platform::Bridge& bridge) {
  std::printf("%s\n", bridge.page_url().c_str());
  std::fflush(stdout);
  log::info(kRunLog, "Serving on http://127.0.0.1:{}/", bridge.port());
  wait_for_stop_signal();
}

// Shows the page in the main window until it closes; answers the window's exit status.
int run_window(const platform::Bridge& bridge) {
  platform::WindowOptions wo;
  wo.url = bridge.page_url();
  wo.allow_external = [](std::string_view url) { return platform::opener_url_allowed(url); };
  wo.open_external = [](std::string_view url) { (void)platform::open_url(url); };
  wo.on_created = [](platform::MainWindow& w) {
    log::info(kRunLog, "Window \"{}\" opened ({}x{})", w.title(), w.width(), w.height());
  };
  // VEXA_SNAPSHOT_ON_LOAD=<file.png>: after the first page load, save what the window
  // shows (used by the window smoke test).
  if (const char* snap = std::getenv("VEXA_SNAPSHOT_ON_LOAD"); snap && *snap) {
    auto taken = std::make_shared<bool>(false);
    std::string file = snap;
    wo.on_page_loaded = [taken, file](platform::MainWindow& w) {
      if (*taken) return;
      *taken = true;
      // Give the page a moment to render past its splash screen.
      platform::MainWindow* win = &w;
      w.after(2500, [win, file] {
        win->snapshot_png(file, [file](Status s) {
          if (s) log::info(kRunLog, "Saved window snapshot to {}", file);
          else log::warn(kRunLog, "Window snapshot failed: {}", s.error());
        });
      });
    };
  }
  return platform::run_main_window(wo);
}

// Stops the background work, the children and the bridge, then the runtime's threads.
void shut_down(AppState& state, platform::Bridge& bridge, BridgeSink& sink, rt::Runtime& runtime) {
  log::info(kRunLog, "Shutting down");
  state.shutdown.cancel();
  platform::close_all_terminals(*state.terminals);
  state.runs->cancellations().cancel_all_registered_runs();
  // MCP children are killed with their process groups, not left behind.
  if (auto guard = state.mcp_clients->mutex.try_lock()) mcp::sync_mcp_clients(*state.mcp_clients, {});
  http::shutdown();
  bridge.stop();
  sink.attach(nullptr);
  runtime.shutdown();
}

std::optional<std::filesystem::path> requested_restart(RestartRequest& restart) {
  std::lock_guard l(restart.mutex);
  return restart.program;
}

// Hands the app home to the next instance and becomes it; only returns, with the exit
// status, when that fails.
int restart_into(const std::filesystem::path& program, platform::InstanceLock& lock, int argc, char** argv,
                 const sigset_t& stop_set) {
  log::info(kRunLog, "Restarting into {}", program.string());
  lock.release();
  exec_program(program, argc, argv, stop_set);
  log::error(kRunLog, "Failed to restart into {}: {}", program.string(), os_error_text(errno));
  return 1;
}

}  // namespace

int run(int argc, char** argv, const AppContext& context) {
  Options opts = parse_args(argc, argv);
  if (opts.help) {
    std::puts("Usage: vexa [--headless]\n  --headless  run without a window and print the page URL");
    return 0;
  }
  if (opts.version) {
    std::puts(context.version.c_str());
    return 0;
  }

  sigset_t stop_set = block_stop_signals();
  // Before any thread exists.
  tune_allocator();
  if (!log::install()) {
    std::fputs("fatal: a process-wide logger is already installed\n", stderr);
    return 1;
  }
  log::info(kRunLog, "VEXA starting up...");
  config::set_host_command_runner(host_command_output);

  auto home = take_app_home();
  if (!home) return 1;
  raise_file_limits();
  set_compaction_limit();
  auto config = load_config();
  if (!config) return 1;

  rt::Runtime runtime;
  auto sink = std::make_shared<BridgeSink>();
  auto restart = std::make_shared<RestartRequest>();
  auto state = wire_app_state(runtime, sink, std::move(config), context, restart);
  auto bridge = start_bridge(runtime, state, home->dir);
  if (!bridge) {
    log::error(kRunLog, "Failed to start the page bridge: {}", bridge.error());
    return 1;
  }
  sink->attach(*bridge);

  bool headless = choose_headless(opts);
  setup_app(state);
  int status = 0;
  if (headless) serve_headless(**bridge);
  else status = run_window(**bridge);

  shut_down(*state, **bridge, *sink, runtime);
  if (auto next = requested_restart(*restart)) return restart_into(*next, home->lock, argc, argv, stop_set);
  return status;
}

}  // namespace vexa
