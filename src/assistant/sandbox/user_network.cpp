#include "assistant/sandbox/user_network.hpp"

#include <fcntl.h>
#include <signal.h>
#include <linux/nsfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "assistant/sandbox/helper_pipes.hpp"
#include "json/bounded.hpp"
#include "platform/process_fds.hpp"
#include "util/fs.hpp"
#include "util/runtime.hpp"

namespace vexa::assistant::sandbox {
namespace fs = std::filesystem;

namespace {

bool loopback_resolver(std::string_view address) {
  return address.starts_with("127.") || address == "::1" || address == "0.0.0.0";
}

std::string_view trimmed_left(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// The address of a "nameserver" line, or none for any other line.
std::optional<std::string_view> nameserver_of(std::string_view line) {
  line = trimmed_left(line);
  constexpr std::string_view key = "nameserver";
  if (!line.starts_with(key) || line.size() == key.size() || (line[key.size()] != ' ' && line[key.size()] != '\t'))
    return std::nullopt;
  line = trimmed_left(line.substr(key.size()));
  auto end = line.find_first_of(" \t\r\n#;");
  return line.substr(0, end);
}

bool same_namespace(int fd, const char* path) {
  struct stat a{}, b{};
  return ::fstat(fd, &a) == 0 && ::stat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// bwrap brings the sandbox's loopback up before it waits for the word to start; the
// helper sets up the loopback too, and the two must not race (bwrap gives up on a clash).
// The loopback's address in the namespace's routes says bwrap is done with it.
rt::Task<bool> sandbox_loopback_up(pid_t sandbox_pid) {
  const std::string routes = fmt::format("/proc/{}/net/fib_trie", sandbox_pid);
  auto until = std::chrono::steady_clock::now() + kHelperReadyLimit;
  // It is up within a few milliseconds of the report: looked at often at first.
  std::chrono::microseconds pause(250);
  for (;;) {
    auto text = read_file(routes);
    if (!text) co_return false;  // the sandbox is gone
    if (text->find("127.0.0.1") != std::string::npos) co_return true;
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await rt::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
  }
}

}  // namespace

std::vector<std::string> user_network_argv(const fs::path& program, bool join_userns) {
  std::vector<std::string> argv = {program.string(),          "--configure",  "--mtu=65520",
                                   "--disable-host-loopback", "--ready-fd=3", "--exit-fd=4"};
  if (join_userns) argv.push_back("--userns-path=/proc/self/fd/6");
  argv.insert(argv.end(), {"--netns-type=path", "/proc/self/fd/5", "tap0"});
  return argv;
}

std::optional<pid_t> sandbox_pid_from_info(std::string_view info) {
  auto j = vexa::json::parse_bounded(info).value_or(nlohmann::json());
  if (!j.is_object() || !j.contains("child-pid") || !j["child-pid"].is_number_integer()) return std::nullopt;
  auto pid = j["child-pid"].get<long long>();
  if (pid <= 0 || pid > 0x3fffffff) return std::nullopt;
  return static_cast<pid_t>(pid);
}

std::optional<std::string> sandbox_resolv_conf(std::string_view host_text) {
  std::string out;
  bool any = false, changed = false, forwarder = false;
  while (!host_text.empty()) {
    auto nl = host_text.find('\n');
    std::string_view line = host_text.substr(0, nl == std::string_view::npos ? host_text.size() : nl + 1);
    host_text.remove_prefix(line.size());
    auto address = nameserver_of(line);
    if (address) any = true;
    if (address && loopback_resolver(*address)) {
      changed = true;
      if (!std::exchange(forwarder, true)) out += fmt::format("nameserver {}\n", kSandboxResolver);
      continue;
    }
    out += line;
    if (!line.ends_with('\n')) out += '\n';
  }
  // Without a nameserver line the resolver asks the loopback.
  if (!any) return fmt::format("{}nameserver {}\n", out, kSandboxResolver);
  if (!changed) return std::nullopt;
  return out;
}

std::optional<fs::path> host_resolv_conf_location() {
  fs::path conf = "/etc/resolv.conf";
  std::error_code ec;
  auto st = fs::symlink_status(conf, ec);
  if (ec) return std::nullopt;
  if (fs::is_regular_file(st)) return conf;
  if (!fs::is_symlink(st)) return std::nullopt;
  auto real = fs::canonical(conf, ec);
  if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

rt::Task<Result<UserNetwork>> attach_user_network(pid_t sandbox_pid) {
  auto program = platform::find_program("slirp4netns");
  if (!program) co_return fail(ErrorKind::Other, "slirp4netns is not installed");
  const std::string netns_path = fmt::format("/proc/{}/ns/net", sandbox_pid);
  path_confinement::UniqueFd netns(::open(netns_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!netns)
    co_return fail(ErrorKind::Other,
                   fmt::format("the sandbox's network namespace cannot be opened: {}", os_error_text(errno)));
  // bwrap nests the command's user namespace inside the one that owns the namespaces.
  path_confinement::UniqueFd userns(::ioctl(netns.get(), NS_GET_USERNS));
  if (!userns)
    co_return fail(ErrorKind::Other,
                   fmt::format("the owner of the sandbox's network namespace is unknown: {}", os_error_text(errno)));
  const bool join_userns = !same_namespace(userns.get(), "/proc/self/ns/user");
  if (!co_await sandbox_loopback_up(sandbox_pid))
    co_return fail(ErrorKind::Other, "the sandbox's loopback did not come up");

  auto ready = make_helper_pipe();
  if (!ready) co_return fail(ready.error());
  auto exit = make_helper_pipe();
  if (!exit) co_return fail(exit.error());
  platform::Command c;
  c.argv = user_network_argv(*program, join_userns);
  std::vector<int> passed = {ready->write.get(), exit->read.get(), netns.get()};
  if (join_userns) passed.push_back(userns.get());
  c.stdout_mode = platform::Stdio::null;
  c.stderr_mode = platform::Stdio::piped;
  auto child = platform::spawn_passing(c, passed);
  if (!child) co_return fail("slirp4netns could not be started: " + child.error());
  ready->write = {};
  exit->read = {};
  UserNetwork network{std::move(*child), std::move(exit->write), {}};
  network.stderr_fd = path_confinement::UniqueFd(network.process.take_stderr_fd());

  auto ex = co_await rt::asio::this_coro::executor;
  platform::Pipe ready_pipe(ex, ready->read.release());
  auto said = co_await read_within(ready_pipe, 1, kHelperReadyLimit, [](std::string_view s) { return !s.empty(); });
  if (said != "1") {
    std::string why = pending_text(network.stderr_fd.get(), 2000);
    release_user_network(network);
    co_return fail(ErrorKind::Other,
                   why.empty() ? std::string("slirp4netns did not set up the network") : "slirp4netns: " + why);
  }
  co_return std::move(network);
}

void release_user_network(UserNetwork& network) {
  // Told to end and killed, but not waited for: its exit waits on the kernel taking its
  // device down (tens of milliseconds), which nothing needs to wait for. It is reaped off
  // the caller's path.
  network.exit_fd = {};
  network.process.signal_group(SIGKILL);
  network.process.detach();
}

std::string user_network_error(std::string_view why) {
  return fmt::format(
      "The sandbox's network (slirp4netns) could not be set up, so the command was not run: {}. Commands with network "
      "access get a network of their own, never the host's.",
      why);
}

}  // namespace vexa::assistant::sandbox
