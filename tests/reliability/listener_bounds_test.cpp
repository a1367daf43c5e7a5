// The loopback listeners of a real `vexa --headless` under what another local program can
// do to them: idle connections by the ten thousand under a small descriptor limit,
// connections that pipeline requests for the page's assets and never read, large requests
// by the hundred, sessions begun without a token by the ten thousand. Meanwhile the page
// and a running CLI turn keep being served.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "attack_agents.hpp"
#include "support/stand_in_cli.hpp"
#include "support/conversation.hpp"
#include "support/reliability_report.hpp"
#include "support/temp_dir.hpp"
#include "support/vexa_process.hpp"

namespace vexa {
namespace listener_bounds_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::VexaProcess;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One HTTP/1.1 client connection: requests in turn, answers read by their Content-Length.
class Client {
 public:
  explicit Client(int port) : port_(port), fd_(testing::connect_loopback(port)) {
    // The header and the body go in two writes: without this each request waits for a
    // delayed acknowledgement.
    int one = 1;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Reply request(const std::string& method, const std::string& path, const std::string& body, const Headers& headers) {
    Reply r;
    if (fd_ < 0) return r;
    std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", method, path, port_);
    for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
    head += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n\r\n", body.size());
    // A server that refuses a body early may answer before it is all sent.
    if (send_all(head)) send_all(body);
    std::size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos)
      if (!read_more()) return r;
    std::string top = in_.substr(0, end);
    in_.erase(0, end + 4);
    r.status = std::atoi(top.c_str() + top.find(' ') + 1);
    std::size_t pos = top.find("\r\n");
    while (pos != std::string::npos) {
      auto next = top.find("\r\n", pos + 2);
      auto line = top.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      }
      pos = next;
    }
    std::size_t length = r.headers.contains("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    while (in_.size() < length)
      if (!read_more()) break;
    r.body = in_.substr(0, length);
    in_.erase(0, std::min(length, in_.size()));
    return r;
  }

 private:
  bool send_all(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool read_more() {
    pollfd p{fd_, POLLIN, 0};
    // Generous: a large request may wait its turn behind many others.
    if (::poll(&p, 1, 300000) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int port_;
  int fd_;
  std::string in_;
};

Reply request_once(int port, const std::string& method, const std::string& path, const std::string& body,
                   const Headers& headers) {
  Client c(port);
  return c.request(method, path, body, headers);
}

// `count` idle connections to `port`, held by a child process of their own (more than this
// process may open), until destroyed.
class IdleHolder {
 public:
  IdleHolder(int port, int count) {
    int report[2], hold[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here: the parent has other threads.
      ::close(report[0]);
      ::close(hold[1]);
      // Nor keep what the parent holds: another holder's pipe would never see its end.
      const auto lo = static_cast<unsigned>(std::min(report[1], hold[0]));
      const auto hi = static_cast<unsigned>(std::max(report[1], hold[0]));
      ::close_range(3, lo - 1, 0);
      ::close_range(lo + 1, hi - 1, 0);
      ::close_range(hi + 1, ~0U, 0);
      rlimit lim{};
      ::getrlimit(RLIMIT_NOFILE, &lim);
      lim.rlim_cur = lim.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &lim);
      int opened = 0;
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      for (int i = 0; i < count; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) break;
        int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        if (rc != 0 && errno == EINPROGRESS) {
          pollfd p{fd, POLLOUT, 0};
          int err = 0;
          socklen_t len = sizeof err;
          rc = ::poll(&p, 1, 5000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 ? 0 : -1;
        }
        if (rc == 0) {
          ++opened;
        } else {
          ::close(fd);
        }
      }
      (void)!::write(report[1], &opened, sizeof opened);
      char c;
      while (::read(hold[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    if (::read(report[0], &opened_, sizeof opened_) != sizeof opened_) opened_ = 0;
    ::close(report[0]);
  }
  ~IdleHolder() {
    if (hold_ >= 0) ::close(hold_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  int opened() const { return opened_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  int opened_ = 0;
};

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A vexa under a descriptor limit of 4,096 whose CLI agent (the stand-in, found on PATH as
// `claude`) runs a turn that holds its binding of the local MCP endpoint.
class ListenerBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    fs::create_directories(cli_);
    fs::create_symlink(fs::path(VEXA_SOURCE_DIR) / "tests/support/stand_in_cli.py", bin_ / "claude");
    std::ofstream(cli_ / "plan.json") << R"({"read_stdin": true, "hang": true})";
    const char* path = std::getenv("PATH");
    auto started = VexaProcess::start(
        dir_.path() / "home",
        testing::stand_in_cli_env(cli_, {{"PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin")}}),
        testing::headless_with_ulimit("-n 4096"));
    ASSERT_TRUE(started) << started.error();
    vexa_ = std::move(*started);
  }

  void TearDown() override {
    if (vexa_) vexa_->stop();
    // The stand-in hangs until its run ends; make sure it has. It is vexa's child, not ours:
    // once vexa reaped it, its number may be another process's (one of a test running
    // beside), so it is signalled through a pidfd, and only while it still runs our stand-in.
    std::ifstream pid_file(cli_ / "pid-1");
    pid_t pid = 0;
    if (!(pid_file >> pid) || pid <= 0) return;
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return;
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (args.find((bin_ / "claude").string()) != std::string::npos)
      (void)::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    ::close(fd);
  }

  bool page_call_answered() const {
    auto r = vexa_->call("app_version_detail");
    return r.status == 200 && !r.json().is_discarded();
  }

  // Starts the CLI turn and reads the endpoint's address and the turn's token from the
  // configuration the CLI was given.
  void start_turn() {
    auto ws = testing::call_ok(*vexa_, "workspace_create", json::object());
    ASSERT_TRUE(ws) << ws.error();
    auto agents = testing::call_ok(*vexa_, "workspace_list_agents", {{"workspaceId", *ws}});
    ASSERT_TRUE(agents && !agents->empty()) << (agents ? agents->dump() : agents.error().text);
    ASSERT_TRUE(testing::call_ok(*vexa_, "workspace_update_agent",
                                 testing::agent_with_stand_in(*ws, (*agents)[0], cli_.string())));
    auto session = testing::call_ok(*vexa_, "workspace_get_or_create_session", {{"workspaceId", *ws}});
    ASSERT_TRUE(session) << session.error();
    auto connections = testing::call_ok(*vexa_, "provider_connection_list", json::object());
    ASSERT_TRUE(connections) << connections.error();
    std::string connection;
    for (const auto& c : *connections)
      if (c.value("protocolId", "") == "claude-code") connection = c["id"];
    ASSERT_FALSE(connection.empty()) << connections->dump();
    auto sent = testing::call_ok(
        *vexa_, "assistant_send_message",
        {{"sessionId", (*session)["session"]["id"]}, {"message", "hold on"}, {"connectionId", connection}});
    ASSERT_TRUE(sent) << sent.error();
    json call;
    ASSERT_TRUE(testing::wait_until([&] {
      std::ifstream in(cli_ / "call-1.json");
      call = in ? json::parse(in, nullptr, false) : json();
      return call.is_object() && call.contains("mcp_config") && fs::exists(cli_ / "pid-1");
    })) << vexa_->log();
    const auto& server = call["mcp_config"]["mcpServers"]["vexa"];
    std::string url = server["url"];
    mcp_port_ = std::atoi(url.c_str() + url.rfind(':') + 1);
    bearer_ = server["headers"]["Authorization"];
  }

  Reply mcp(Client& c, const json& message, const std::string& session = {}, bool with_token = true) {
    Headers h{{"Accept", "application/json, text/event-stream"}};
    if (with_token) h.emplace_back("Authorization", bearer_);
    if (!session.empty()) h.emplace_back("Mcp-Session-Id", session);
    return c.request("POST", "/mcp", message.dump(), h);
  }
  static json initialize(int id) {
    return {{"jsonrpc", "2.0"},
            {"id", id},
            {"method", "initialize"},
            {"params",
             {{"protocolVersion", "2025-06-18"},
              {"capabilities", json::object()},
              {"clientInfo", {{"name", "probe"}, {"version", "1"}}}}}};
  }
  // A session begun with the turn's token; empty when the endpoint did not answer.
  std::string open_session() {
    Client c(mcp_port_);
    auto r = mcp(c, initialize(1));
    return r.status == 200 ? r.headers["mcp-session-id"] : std::string();
  }
  bool tools_listed(const std::string& session) {
    Client c(mcp_port_);
    auto r = mcp(c, {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}}, session);
    auto answer = json::parse(r.body, nullptr, false);
    return r.status == 200 && answer.contains("result") && answer["result"]["tools"].is_array();
  }

  testing::TempDir dir_;
  fs::path bin_ = dir_.path() / "bin";
  // The stand-in CLI keeps its plan and log in its own state folder, writable inside its wall.
  fs::path cli_ = dir_.path() / "home/user/stand-in";
  std::unique_ptr<VexaProcess> vexa_;
  int mcp_port_ = 0;
  std::string bearer_;
};

TEST_F(ListenerBounds, TwentyThousandIdleConnectionsLockNobodyOut) {
  start_turn();
  ASSERT_GT(mcp_port_, 0);
  constexpr int kHeld = 20000;
  struct Target {
    const char* name;
    int port;
  };
  const Target targets[] = {{"local MCP endpoint", mcp_port_}, {"page bridge", vexa_->port()}};
  // Both listeners at once, each by two holders: more than one process may open.
  std::vector<std::unique_ptr<IdleHolder>> holders;
  for (const auto& t : targets)
    for (int i = 0; i < 2; ++i) holders.push_back(std::make_unique<IdleHolder>(t.port, kHeld / 2));
  std::vector<std::string> held_lines;
  for (std::size_t i = 0; i < std::size(targets); ++i) {
    const int held = holders[2 * i]->opened() + holders[2 * i + 1]->opened();
    EXPECT_GE(held, kHeld * 9 / 10) << targets[i].name;
    held_lines.push_back(fmt::format("{} {} held", targets[i].name, held));
  }
  // Meanwhile the page, a new workspace, the turn's CLI and a client without a token.
  const bool page = page_call_answered();
  auto created = testing::call_ok(*vexa_, "workspace_create", json::object());
  const std::string session = open_session();
  const bool listed = !session.empty() && tools_listed(session);
  Client anonymous(mcp_port_);
  const bool tokenless = mcp(anonymous, initialize(3), {}, false).status == 200;
  const auto descriptors = testing::open_descriptor_count(vexa_->pid());
  EXPECT_TRUE(page);
  EXPECT_TRUE(created) << created.error();
  EXPECT_TRUE(listed);
  EXPECT_TRUE(tokenless);
  EXPECT_LT(descriptors, 4096u);
  const int answered = page + static_cast<bool>(created) + listed + tokenless;
  holders.clear();
  EXPECT_TRUE(vexa_->running());
  // The turn's CLI still reaches the endpoint, on the address it was given.
  EXPECT_TRUE(tools_listed(open_session()));
  std::cout << fmt::format("{}; {}; vexa at {} descriptors\n", held_lines[0], held_lines[1], descriptors);
  testing::report_summary("listener_idle",
                          fmt::format("listeners idle connections at once under ulimit -n 4096: {}; {}; vexa at {} "
                                      "descriptors; page, workspace_create, MCP tools and a tokenless initialize "
                                      "answered meanwhile {} of 4",
                                      held_lines[0], held_lines[1], descriptors, answered));
  EXPECT_EQ(count_of(vexa_->log(), "exited with error"), 0u);
}

TEST_F(ListenerBounds, AssetRequestsThatAreNeverReadCannotLockThePageOut) {
  const int port = vexa_->port();
  // The largest script of the page: its answer fills the socket buffers at once.
  auto index = request_once(port, "GET", "/", "", {});
  ASSERT_EQ(index.status, 200);
  std::string asset = "/";
  std::smatch m;
  if (std::regex_search(index.body, m, std::regex(R"re(src="(/assets/[^"]+\.js)")re"))) asset = m[1];
  std::string pipelined;
  for (int i = 0; i < 40; ++i) pipelined += fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", asset, port);

  constexpr int kReaders = 300;
  std::vector<int> slow;
  for (int i = 0; i < kReaders; ++i) {
    int fd = testing::connect_loopback(port);
    if (fd < 0) continue;
    ::send(fd, pipelined.data(), pipelined.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    slow.push_back(fd);
  }
  EXPECT_EQ(slow.size(), static_cast<std::size_t>(kReaders));
  // Meanwhile the open page runs commands, and a reload gets the page and its script.
  int answered = 0;
  for (int i = 0; i < 5; ++i) answered += page_call_answered();
  auto reload = request_once(port, "GET", "/", "", {});
  auto script = request_once(port, "GET", asset, "", {});
  EXPECT_EQ(answered, 5);
  EXPECT_EQ(reload.status, 200);
  EXPECT_EQ(reload.body, index.body);
  EXPECT_EQ(script.status, 200);
  EXPECT_FALSE(script.body.empty());
  // Most of the readers that never read were closed to make room.
  int closed = 0;
  for (int fd : slow) {
    pollfd p{fd, POLLRDHUP, 0};
    closed += ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
    ::close(fd);
  }
  EXPECT_TRUE(vexa_->running());
  testing::report_summary("listener_slow_readers",
                          fmt::format("bridge {} connections pipelining {} without reading ({} closed to make room): "
                                      "page commands answered {} of 5, reload {}",
                                      kReaders, asset, closed, answered, reload.status == 200 ? "served" : "refused"));
}

TEST_F(ListenerBounds, HundredsOfLargeRequestsAtOnceKeepMemoryBounded) {
  start_turn();
  ASSERT_GT(mcp_port_, 0);
  const std::string session = open_session();
  ASSERT_FALSE(session.empty());
  // Fewer under the sanitizers, which make each request many times slower.
  const int kRequests = std::getenv("VEXA_SANITIZED") ? 50 : 200;
  const auto ping = [](std::size_t size) {
    return json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "ping"}, {"params", {{"data", std::string(size, 'A')}}}}
        .dump();
  };
  const auto args = [](std::size_t size) { return json{{"data", std::string(size, 'A')}}.dump(); };
  struct Round {
    const char* name;
    int port;
    std::string path, body;
    Headers headers;
    std::vector<int> ok;  // statuses that count as served
  };
  const std::string bridge_bearer = "Bearer " + vexa_->token();
  const Headers mcp_auth{{"Authorization", bearer_}, {"Mcp-Session-Id", session}};
  const Headers bridge_auth{{"Authorization", bridge_bearer}};
  constexpr std::size_t kLarge = 3u << 20;
  Round rounds[] = {
      {"local MCP, turn's token", mcp_port_, "/mcp", ping(kLarge), mcp_auth, {200}},
      // Refused from the declared length; the cut may reach the sender before the answer.
      {"local MCP, no token", mcp_port_, "/mcp", ping(kLarge), {}, {413, 0}},
      // The command refuses an argument it does not know: the body was read and parsed.
      {"page bridge", vexa_->port(), "/ipc/app_version_detail", args(kLarge), bridge_auth, {200, 400}},
  };
  std::vector<std::string> lines;
  const long before = testing::resident_kib(vexa_->pid());
  for (auto& round : rounds) {
    std::atomic<int> served{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < kRequests; ++i)
      senders.emplace_back([&] {
        auto r = request_once(round.port, "POST", round.path, round.body, round.headers);
        if (std::find(round.ok.begin(), round.ok.end(), r.status) != round.ok.end()) ++served;
      });
    for (auto& t : senders) t.join();
    EXPECT_EQ(served.load(), kRequests) << round.name;
    lines.push_back(fmt::format("{} {}/{}", round.name, served.load(), kRequests));
  }
  // What a 10 MB image takes as Base64 still passes.
  constexpr std::size_t kImage = 14u << 20;
  const int image_mcp = request_once(mcp_port_, "POST", "/mcp", ping(kImage), mcp_auth).status;
  const int image_bridge =
      request_once(vexa_->port(), "POST", "/ipc/app_version_detail", args(kImage), bridge_auth).status;
  EXPECT_EQ(image_mcp, 200);
  EXPECT_TRUE(image_bridge == 200 || image_bridge == 400) << image_bridge;
  const long peak = testing::peak_resident_kib(vexa_->pid());
  EXPECT_TRUE(page_call_answered());
  EXPECT_TRUE(tools_listed(session));
  std::cout << fmt::format("RSS before {} MB, peak {} MB under {} concurrent 3 MB requests\n", before / 1024,
                           peak / 1024, kRequests);
  // Generous: the bounds hold a few such bodies (and what parsing makes of them) at once.
  if (!std::getenv("VEXA_SANITIZED")) EXPECT_LT(peak, 1024L * 1024) << "peak RSS " << peak / 1024 << " MB";
  testing::report_summary("listener_large_requests",
                          fmt::format("listeners {} concurrent 3 MB requests per round ({}; {}; {}), then one of 14 MB "
                                      "each: peak RSS {} MB (from {} MB)",
                                      kRequests, lines[0], lines[1], lines[2], peak / 1024, before / 1024));
}

TEST_F(ListenerBounds, SessionsBegunWithoutATokenDoNotAccumulate) {
  start_turn();
  ASSERT_GT(mcp_port_, 0);
  const std::string kept = open_session();
  ASSERT_FALSE(kept.empty());
  std::string first;
  {
    Client c(mcp_port_);
    first = mcp(c, initialize(1), {}, false).headers["mcp-session-id"];
  }
  ASSERT_FALSE(first.empty());
  const long before = testing::resident_kib(vexa_->pid());
  constexpr int kClients = 8, kEach = 2500;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&] {
      Client c(mcp_port_);
      for (int n = 0; n < kEach; ++n) answered += mcp(c, initialize(n), {}, false).status == 200;
    });
  for (auto& t : clients) t.join();
  const long after = testing::resident_kib(vexa_->pid());
  EXPECT_EQ(answered.load(), kClients * kEach);
  const json ping{{"jsonrpc", "2.0"}, {"id", 9}, {"method", "ping"}};
  Client c(mcp_port_);
  // The oldest session without a token is gone; the turn's own session stays.
  EXPECT_EQ(mcp(c, ping, first, false).status, 404);
  EXPECT_EQ(mcp(c, ping, kept).status, 200);
  std::cout << fmt::format("RSS {} MB before and {} MB after {} initialize calls without a token\n", before / 1024,
                           after / 1024, kClients * kEach);
  if (!std::getenv("VEXA_SANITIZED")) EXPECT_LT(after - before, 32L * 1024);
  testing::report_summary("listener_sessions",
                          fmt::format("local MCP {} initialize calls without a token: RSS {} MB -> {} MB, the oldest "
                                      "session dropped, the turn's kept",
                                      kClients * kEach, before / 1024, after / 1024));
}

}  // namespace
}  // namespace listener_bounds_test
}  // namespace vexa
