#pragma once
// The MCP peers the tests start: server-everything over stdio or streamable HTTP, the
// hung fixture and the OAuth fixture, all from tests/node.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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
inline std::string node_fixture(std::string_view name) { return (node_dir() / "fixtures" / std::string(name)).string(); }
inline std::string node_program() {
  auto p = platform::find_program("node");
  return p ? p->string() : "node";
}

inline mcp::McpServerConfig stdio_server(std::string name, std::vector<std::string> argv,
                                         std::vector<mcp::McpEnvVar> env = {}) {
  mcp::McpServerConfig c;
  c.id = new_uuid();
  c.name = std::move(name);
  c.transport = mcp::StdioTransport{argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()), std::move(env)};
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

// server-everything over streamable HTTP on a port of its own; killed with the object.
struct EverythingHttp {
  platform::Process child;
  int port = 0;
  EverythingHttp() {
    port = free_port();
    platform::Command cmd;
    cmd.argv = {node_program(), everything_script(), "streamableHttp"};
    cmd.env = {{"PORT", std::to_string(port)}};
    cmd.stdout_mode = platform::Stdio::null;
    cmd.stderr_mode = platform::Stdio::null;
    child = std::move(*platform::spawn(cmd));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!port_open(port) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }
};

}  // namespace vexa::testing
