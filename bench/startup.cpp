// Start-up to the first answered command with 100 registered workspaces, against a
// minimal process that only binds a loopback port and answers one request, measured in
// the same run. Prints the ratio (goal: at most 2x in every run). A failed step or a stop
// signal ends the run with every process it started stopped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "config/templates.hpp"
#include "config/workspace_file.hpp"
#include "support/once.hpp"
#include "support/stop_on_signal.hpp"
#include "support/temp_dir.hpp"
#include "support/vexa_process.hpp"
#include "util/uuid.hpp"

using namespace vexa;
using Clock = std::chrono::steady_clock;

namespace {

// Thrown by a failed step and caught in main: the unwinding stops the processes started.
struct Stopped {
  std::string what;
};

// The baseline: bind a loopback port, print it, answer one request, exit.
int minimal_server() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 4);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::printf("http://127.0.0.1:%d/?token=x\n", ntohs(a.sin_port));
  std::fflush(stdout);
  int c = ::accept(fd, nullptr, nullptr);
  char buf[4096];
  ::recv(c, buf, sizeof buf, 0);
  const char* resp = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\n\"26.8.14\"";
  ::send(c, resp, std::strlen(resp), 0);
  ::close(c);
  return 0;
}

double time_vexa(const std::filesystem::path& home) {
  auto t0 = Clock::now();
  auto v = testing::VexaProcess::start(home);
  if (!v) throw Stopped{"vexa: " + v.error().text};
  auto r = (*v)->call("app_version_detail");
  auto t1 = Clock::now();
  if (r.status != 200) throw Stopped{"vexa answered " + std::to_string(r.status) + ": " + r.body};
  (*v)->stop();
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

double time_minimal(const char* self) {
  auto t0 = Clock::now();
  platform::Command c;
  c.argv = {self, "--minimal-server"};
  c.stdout_mode = platform::Stdio::piped;
  auto p = platform::spawn(c);
  if (!p) throw Stopped{"baseline: " + p.error().text};
  int out = p->take_stdout_fd();
  std::string line;
  char ch;
  while (::read(out, &ch, 1) == 1 && ch != '\n') line += ch;
  ::close(out);
  int port = std::atoi(line.c_str() + line.rfind(':') + 1);
  auto r = testing::http_request("POST", port, "/ipc/app_version_detail", "{}", {});
  auto t1 = Clock::now();
  if (r.status != 200) throw Stopped{"baseline answered " + std::to_string(r.status)};
  p->wait_blocking();
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

int run(char** argv) {
  testing::TempDir dir;
  auto home = dir / "home";
  auto workspaces = home / "user" / ".vexa" / "workspaces";
  for (int i = 0; i < 100; ++i) {
    auto id = new_uuid();
    auto cfg = config::new_workspace_config(id, "Workspace " + std::to_string(i), 1000 + i, new_uuid());
    config::save_workspace_config(workspaces / id, cfg);
  }
  // The first start creates the databases; the measured starts find them in place.
  time_vexa(home);
  const int runs = bench::rounds(5);
  double vexa_ms = 1e18, base_ms = 1e18;
  for (int i = 0; i < runs; ++i) {
    vexa_ms = std::min(vexa_ms, time_vexa(home));
    base_ms = std::min(base_ms, time_minimal(argv[0]));
  }
  std::printf(
      "start-up to first answer, 100 workspaces: vexa %.1f ms, minimal server %.1f ms, ratio %.2fx (goal <= 2x)\n",
      vexa_ms, base_ms, vexa_ms / base_ms);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--minimal-server") return minimal_server();
  bench::stop_children_on_signal();
  try {
    return run(argv);
  } catch (const Stopped& s) {
    std::fprintf(stderr, "%s\n", s.what.c_str());
    return 1;
  }
}
