#include "assistant/sandbox/bus_proxy.hpp"

#include <chrono>

#include <fmt/format.h>

#include "assistant/sandbox/helper_pipes.hpp"
#include "assistant/sandbox/session_bus.hpp"
#include "platform/process_fds.hpp"
#include "util/runtime.hpp"

namespace vexa::assistant::sandbox {
namespace fs = std::filesystem;

std::vector<std::string> bus_proxy_argv(const fs::path& program, const std::string& upstream, const fs::path& socket,
                                        bool notifications) {
  std::vector<std::string> argv = {program.string(), "--fd=3", upstream, socket.string(), "--filter"};
  if (notifications) argv.push_back("--talk=" + std::string(kNotificationService));
  return argv;
}

rt::Task<bool> notification_service_running(const std::string& upstream) {
  auto ask = [&upstream] { return bus_name_has_owner(upstream, kNotificationService); };
  std::optional<bool> owned;
  if (rt::Runtime::current()) owned = co_await rt::blocking(ask);
  else owned = ask();
  co_return owned.value_or(false);
}

rt::Task<Result<BusProxy>> start_bus_proxy(const std::string& upstream, const fs::path& socket) {
  auto program = platform::find_program("xdg-dbus-proxy");
  if (!program) co_return fail(ErrorKind::Other, "xdg-dbus-proxy is not installed");
  bool notifications = co_await notification_service_running(upstream);
  auto sync = make_helper_pipe();
  if (!sync) co_return fail(sync.error());
  platform::Command c;
  // Named within its folder, the proxy's working folder: a socket's address holds 107 bytes
  // at most, which a long runtime or temporary folder leaves no room for, and the proxy
  // would listen on a name cut short. Its path is for mounts alone, which take any length.
  c.cwd = socket.parent_path();
  c.argv = bus_proxy_argv(*program, upstream, socket.filename(), notifications);
  c.stdout_mode = platform::Stdio::null;
  c.stderr_mode = platform::Stdio::piped;
  const int passed[] = {sync->write.get()};
  auto child = platform::spawn_passing(c, passed);
  if (!child) co_return fail("xdg-dbus-proxy could not be started: " + child.error());
  sync->write = {};
  BusProxy proxy;
  proxy.process = std::move(*child);
  proxy.socket = socket;
  auto ex = co_await rt::asio::this_coro::executor;
  proxy.sync.emplace(ex, sync->read.release());
  // One byte once it listens; the end of the pipe when it gave up.
  auto ready = co_await read_within(*proxy.sync, 1, kHelperReadyLimit, [](std::string_view s) { return !s.empty(); });
  if (ready.empty()) {
    path_confinement::UniqueFd err(proxy.process.take_stderr_fd());
    std::string why = pending_text(err.get(), 2000);
    co_await stop_bus_proxy(proxy);
    co_return fail(ErrorKind::Other,
                   why.empty() ? std::string("xdg-dbus-proxy did not get ready") : "xdg-dbus-proxy: " + why);
  }
  co_return std::move(proxy);
}

rt::Task<void> stop_bus_proxy(BusProxy& proxy) {
  proxy.sync.reset();
  co_await end_helper(proxy.process);
}

std::string bus_proxy_error(std::string_view why) {
  return fmt::format(
      "The session bus filter (xdg-dbus-proxy) could not be started, so the command was not run: {}. Commands reach "
      "the session bus only through the filter.",
      why);
}

}  // namespace vexa::assistant::sandbox
