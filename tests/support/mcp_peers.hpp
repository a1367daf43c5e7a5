#pragma once
// The MCP peers the tests start: server-everything over stdio or streamable HTTP, the
// hung fixture and the OAuth fixture, all from tests/node.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "mcp/config.hpp"
#include "platform/process.hpp"
#include "util/uuid.hpp"

namespace vexa::testing {

inline std::filesystem::path node_dir() { return std::filesystem::path(VEXA_SOURCE_DIR) / "tests" / "node"; }
inline std::string everything_script() {
  return (node_dir() / "node_modules/@modelcontextprotocol/server-everything/dist/index.js").string();
}
inline std::string node_fixture(std::string_view name) {
  return (node_dir() / "fixtures" / std::string(name)).string();
}
inline std::string node_program() {
  auto p = platform::find_program("node");
  return p ? p->string() : "node";
}

inline mcp::McpServerConfig stdio_server(std::string name, std::vector<std::string> argv,
                                         std::vector<mcp::McpEnvVar> env = {}) {
  mcp::McpServerConfig c;
  c.id = new_uuid();
  c.name = std::move(name);
  c.transport =
      mcp::StdioTransport{argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()), std::move(env)};
  c.created_at = c.updated_at = "2026-01-01T00:00:00+00:00";
  return c;
}
inline mcp::McpServerConfig everything_stdio(std::string name = "everything") {
  return stdio_server(std::move(name), {node_program(), everything_script(), "stdio"});
}
inline mcp::McpServerConfig http_server(std::string name, std::string url) {
  mcp::McpServerConfig c;
  c.id = new_uuid();
  c.name = std::move(name);
  c.transport = mcp::HttpTransport{std::move(url), {}};
  c.created_at = c.updated_at = "2026-01-01T00:00:00+00:00";
  return c;
}

inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool port_open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Whether process `pid` holds the socket that listens on TCP `port` (IPv4 or IPv6).
inline bool listens_on(pid_t pid, int port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      auto colon = local.rfind(':');
      if (state == "0A" && colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port)
        inodes.insert("socket:[" + inode + "]");
    }
  }
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (inodes.contains(std::filesystem::read_symlink(e.path(), link_ec).string())) return true;
  }
  return false;
}

// server-everything over streamable HTTP on a port of its own; killed with the object. The
// port counts once the child itself listens on it: a child that exits first (the port was
// taken meanwhile) is started again on another one.
struct EverythingHttp {
  platform::Process child;
  int port = 0;
  std::string error;  // empty once it listens
  EverythingHttp() {
    for (int attempt = 0; attempt < 20; ++attempt) {
      port = free_port();
      platform::Command cmd;
      cmd.argv = {node_program(), everything_script(), "streamableHttp"};
      cmd.env = {{"PORT", std::to_string(port)}};
      cmd.stdout_mode = platform::Stdio::null;
      cmd.stderr_mode = platform::Stdio::null;
      auto spawned = platform::spawn(cmd);
      if (!spawned) {
        error = spawned.error().text;
        return;
      }
      child = std::move(*spawned);
      // Generous: node starts slowly on a loaded machine; an exit ends the wait at once.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      bool exited = false;
      while (!exited && std::chrono::steady_clock::now() < deadline) {
        if (listens_on(child.pid(), port)) {
          error.clear();
          return;
        }
        exited = child.try_wait().has_value();
        if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      error =
          "server-everything " + std::string(exited ? "exited" : "did not listen") + " on port " + std::to_string(port);
      if (!exited) return;
    }
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }
};

}  // namespace vexa::testing
