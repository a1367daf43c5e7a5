/*
 * Launches the program as a child process, learns its port and token from the first line it
 * prints, and talks to it over plain loopback sockets. `start` sets the environment, spawns,
 * leaves standard error to a log-writing thread and reads standard output up to the first newline;
 * `call` and `get` then send their requests through `http_request` with what was learnt. `stop`,
 * `kill` and `running` share `stopped_`: whichever first sees the process end joins the log thread
 * and keeps the status, which later calls reuse. The free functions also read a process's figures
 * from /proc.
 */
#include "support/vexa_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace vexa::testing {

std::filesystem::path vexa_binary() {
  // An empty variable counts as unset, so the directory compiled in is used.
  if (const char* d = std::getenv("VEXA_BIN_DIR"); d && *d) return std::filesystem::path(d) / "vexa";
  return std::filesystem::path(VEXA_BINARY_DIR) / "vexa";
}

std::string raw_exchange(int port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that would end
  // the test program. The half-close tells the server no more bytes follow while the answer can
  // still be read.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// The request asks for `Connection: close`, so the reply is read until the stream ends and its
// Content-Length is not consulted. Status stays 0 when the connection fails or nothing arrives.
BridgeReply http_request(const std::string& method, int port, const std::string& path, const std::string& body,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::chrono::milliseconds wait) {
  BridgeReply r;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return r;
  }
  std::ostringstream req;
  req << method << " " << path << " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [k, v] : headers) {
    // A caller's own `Host`, spelt exactly so, replaces the default line.
    if (k == "Host") has_host = true;
    req << k << ": " << v << "\r\n";
  }
  if (!has_host) req << "Host: 127.0.0.1:" << port << "\r\n";
  req << "Content-Type: application/json\r\nContent-Length: " << body.size() << "\r\nConnection: close\r\n\r\n" << body;
  std::string out = req.str();
  ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  std::string resp;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The wait starts afresh for each read. When it runs out, whatever came before is still parsed
    // below.
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    resp.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto sp = resp.find(' ');
  // In "HTTP/1.1 200 OK" the first space is at 8, so the number is read from 9 and stops at the
  // next space: 200.
  if (sp != std::string::npos) r.status = std::atoi(resp.c_str() + sp + 1);
  auto hdr_end = resp.find("\r\n\r\n");
  // Headers cut short leave the status set and the body empty.
  if (hdr_end == std::string::npos) return r;
  std::string head = resp.substr(0, hdr_end);
  std::string rest = resp.substr(hdr_end + 4);
  if (head.find("Transfer-Encoding: chunked") != std::string::npos ||
      head.find("transfer-encoding: chunked") != std::string::npos) {
    std::string decoded;
    std::size_t pos = 0;
    // Each chunk is a hexadecimal size line, the data, then a line end. With
    // "5\r\nhello\r\n0\r\n\r\n", `eol` is 1, five bytes are taken from 3, and `pos` becomes 1 + 2
    // + 5 + 2 = 10, where the size 0 ends the loop. A last chunk cut short keeps the part that
    // arrived.
    while (pos < rest.size()) {
      auto eol = rest.find("\r\n", pos);
      if (eol == std::string::npos) break;
      std::size_t len = std::strtoul(rest.substr(pos, eol - pos).c_str(), nullptr, 16);
      if (len == 0) break;
      decoded += rest.substr(eol + 2, len);
      pos = eol + 2 + len + 2;
    }
    r.body = decoded;
  } else {
    r.body = rest;
  }
  return r;
}

namespace vexa_process_detail {
namespace {
// `field` includes its colon, so the number starts right after it: `stol` skips the blanks and
// stops before the unit. A process that is gone has no file to open, which gives -1.
long status_kib(pid_t pid, std::string_view field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  return -1;
}
}  // namespace
}  // namespace vexa_process_detail

long resident_kib(pid_t pid) { return vexa_process_detail::status_kib(pid, "VmRSS:"); }
long peak_resident_kib(pid_t pid) { return vexa_process_detail::status_kib(pid, "VmHWM:"); }

// The caller owns the descriptor and closes it.
int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::size_t open_descriptor_count(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  // The error code keeps a process that has gone, or a folder that may not be read, from throwing;
  // the count so far is returned.
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

std::vector<std::string> headless_with_ulimit(const std::string& limit) {
  // Bash takes the argument after the script as `$0`, so the program's path needs no quoting
  // inside it. `exec` keeps the same pid, so signals and memory figures concern the program and
  // not a shell; a refused limit stops it from starting at all.
  return {"/bin/bash", "-c", "ulimit " + limit + " && exec \"$0\" --headless", vexa_binary().string()};
}

Result<std::unique_ptr<VexaProcess>> VexaProcess::start(const std::filesystem::path& home,
                                                        std::vector<std::pair<std::string, std::string>> extra_env,
                                                        std::vector<std::string> argv) {
  std::unique_ptr<VexaProcess> vp(new VexaProcess());
  std::filesystem::create_directories(home);
  // The log lies beside the home, not in it: `/t/home` gives `/t/home.stderr.log`.
  vp->stderr_file_ = home.parent_path() / (home.filename().string() + ".stderr.log");
  platform::Command c;
  c.argv = argv.empty() ? std::vector<std::string>{vexa_binary().string(), "--headless"} : std::move(argv);
  c.env = {{"VEXA_HOME", home.string()},
           {"HOME", (home / "user").string()},
           {"XDG_DATA_HOME", (home / "xdg").string()},
           {"DISPLAY", ""},
           {"WAYLAND_DISPLAY", ""},
           // git reaches only local repositories: the bundled skill sync stays on the machine.
           {"GIT_ALLOW_PROTOCOL", "file"}};
  for (auto& e : extra_env) c.env.push_back(e);
  c.stdout_mode = platform::Stdio::piped;
  c.stderr_mode = platform::Stdio::piped;
  auto p = platform::spawn(c);
  if (!p) return fail(p.error());
  vp->process_ = std::move(*p);
  int out_fd = vp->process_.take_stdout_fd();
  int err_fd = vp->process_.take_stderr_fd();
  // Standard error goes to a file on a thread of its own so the child never blocks on it.
  vp->stderr_thread_ = std::thread([err_fd, file = vp->stderr_file_] {
    std::ofstream f(file, std::ios::binary);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err_fd, buf, sizeof buf)) > 0) {
      f.write(buf, n);
      // Flushed at each read so that `log` sees the text while the process still runs.
      f.flush();
    }
    ::close(err_fd);
  });
  std::string line;
  // Generous: start-up over thousands of workspaces on a loaded machine takes a while.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  char ch;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pf{out_fd, POLLIN, 0};
    // The short poll lets the deadline be checked even while the child prints nothing.
    if (::poll(&pf, 1, 200) <= 0) continue;
    ssize_t n = ::read(out_fd, &ch, 1);
    if (n <= 0) break;
    if (ch == '\n') break;
    line += ch;
  }
  ::close(out_fd);
  auto t = line.find("?token=");
  auto colon = line.rfind(':', t);
  if (t == std::string::npos || colon == std::string::npos) {
    // Stopping first joins the log thread, so the message holds all of standard error.
    vp->stop();
    return fail(ErrorKind::Other, "vexa did not print its URL; log:\n" + vp->log());
  }
  vp->url_ = line;
  vp->token_ = line.substr(t + 7);
  vp->port_ = std::atoi(line.c_str() + colon + 1);
  return vp;
}

VexaProcess::~VexaProcess() { stop(); }

platform::ExitStatus VexaProcess::kill() {
  if (stopped_) return *stopped_;
  platform::ExitStatus status;
  if (auto s = process_.try_wait()) {
    status = *s;
  } else {
    process_.signal(SIGKILL);
    status = process_.wait_blocking();
  }
  // The reader finishes at the end of the pipe, so it is joined after the process has ended.
  if (stderr_thread_.joinable()) stderr_thread_.join();
  stopped_ = status;
  return status;
}

bool VexaProcess::running() {
  if (stopped_) return false;
  if (auto s = process_.try_wait()) {
    if (stderr_thread_.joinable()) stderr_thread_.join();
    // The status is kept because an ended process can be reaped only once; a later `stop` or
    // `kill` answers it.
    stopped_ = *s;
    return false;
  }
  return true;
}

BridgeReply VexaProcess::call(const std::string& command, const std::string& body, bool with_token,
                              const std::vector<std::pair<std::string, std::string>>& headers,
                              std::chrono::milliseconds wait) const {
  auto h = headers;
  // Without the token, a test can send no authorization or put its own in `headers`.
  if (with_token) h.emplace_back("Authorization", "Bearer " + token_);
  return http_request("POST", port_, "/ipc/" + command, body, h, wait);
}

BridgeReply VexaProcess::get(const std::string& path,
                             const std::vector<std::pair<std::string, std::string>>& headers) const {
  return http_request("GET", port_, path, "", headers);
}

platform::ExitStatus VexaProcess::stop() {
  if (stopped_) return *stopped_;
  platform::ExitStatus status;
  if (auto s = process_.try_wait()) {
    status = *s;
  } else {
    process_.signal(SIGTERM);
    bool done = false;
    // Up to 200 tries 50 ms apart give the process about 10 s to end by itself before its whole
    // group is killed.
    for (int i = 0; i < 200 && !done; ++i) {
      if (auto s2 = process_.try_wait()) {
        status = *s2;
        done = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (!done) {
      process_.signal_group(SIGKILL);
      status = process_.wait_blocking();
    }
  }
  // Standard error ends with the process; its reader then finishes the log file.
  if (stderr_thread_.joinable()) stderr_thread_.join();
  stopped_ = status;
  return status;
}

std::string VexaProcess::log() const {
  std::ifstream f(stderr_file_);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace vexa::testing
