#include "assistant/sandbox/loopback_relay.hpp"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/nsfs.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "util/cancel.hpp"
#include "util/fs.hpp"
#include "util/path_guard.hpp"
#include "util/runtime.hpp"

namespace vexa::assistant::sandbox {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;
using path_guard::UniqueFd;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kRelayBuffer = 64 * 1024;

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// One table of /proc/net/tcp{,6}: (address as printed, port) of each listening socket.
template <class F>
void each_listener(std::string_view table, const std::set<unsigned long>& skip, F f) {
  bool header = true;
  while (!table.empty()) {
    auto nl = table.find('\n');
    std::string_view line = table.substr(0, nl);
    table = nl == std::string_view::npos ? std::string_view() : table.substr(nl + 1);
    if (std::exchange(header, false)) continue;
    auto cols = fields_of(line);
    // sl, local address, remote address, state, ..., inode (the tenth).
    if (cols.size() < 10 || cols[3] != "0A") continue;
    auto colon = cols[1].find(':');
    if (colon == std::string_view::npos) continue;
    unsigned long inode = std::strtoul(std::string(cols[9]).c_str(), nullptr, 10);
    if (skip.contains(inode)) continue;
    unsigned long port = std::strtoul(std::string(cols[1].substr(colon + 1)).c_str(), nullptr, 16);
    if (port == 0 || port > 65535) continue;
    f(cols[1].substr(0, colon), static_cast<std::uint16_t>(port));
  }
}

std::set<unsigned long> own_socket_inodes() {
  std::set<unsigned long> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    auto target = fs::read_symlink(e.path(), link_ec).string();
    if (target.starts_with("socket:[")) out.insert(std::strtoul(target.c_str() + 8, nullptr, 10));
  }
  return out;
}

struct Listening {
  LoopbackPort port;
  UniqueFd fd;
};

// Forks a child that joins the sandbox's namespaces (a process of many threads cannot join
// a user namespace) and hands back a listening socket per port; only system calls between
// the fork and the child's end.
Result<std::vector<Listening>> listen_inside(int userns, int netns, std::span<const LoopbackPort> ports) {
  struct Address {
    sockaddr_storage addr{};
    socklen_t len = 0;
    int family = AF_INET;
  };
  std::vector<Address> addresses(ports.size());
  for (std::size_t i = 0; i < ports.size(); ++i) {
    auto& a = addresses[i];
    if (ports[i].v6) {
      auto* s = reinterpret_cast<sockaddr_in6*>(&a.addr);
      s->sin6_family = AF_INET6;
      s->sin6_port = htons(ports[i].port);
      s->sin6_addr = in6addr_loopback;
      a.len = sizeof(sockaddr_in6);
      a.family = AF_INET6;
    } else {
      auto* s = reinterpret_cast<sockaddr_in*>(&a.addr);
      s->sin_family = AF_INET;
      s->sin_port = htons(ports[i].port);
      s->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.len = sizeof(sockaddr_in);
    }
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
    return fail(fmt::format("socketpair: {}", std::strerror(errno)));
  UniqueFd ours(sv[0]), theirs(sv[1]);
  pid_t pid = ::fork();
  if (pid < 0) return fail(fmt::format("fork: {}", std::strerror(errno)));
  if (pid == 0) {
    if (userns >= 0 && ::setns(userns, CLONE_NEWUSER) != 0) ::_exit(2);
    if (::setns(netns, CLONE_NEWNET) != 0) ::_exit(3);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      const auto& a = addresses[i];
      int fd = ::socket(a.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      if (fd >= 0) {
        (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (a.family == AF_INET6) (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
          ::close(fd);
          fd = -1;
        }
      }
      std::uint32_t index = static_cast<std::uint32_t>(i);
      iovec iov{&index, sizeof index};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      if (fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
      }
      if (::sendmsg(theirs.get(), &msg, MSG_NOSIGNAL) < 0) ::_exit(4);
      if (fd >= 0) ::close(fd);
    }
    ::_exit(0);
  }
  theirs = {};
  std::vector<Listening> out;
  for (;;) {
    std::uint32_t index = 0;
    iovec iov{&index, sizeof index};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(ours.get(), &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
      if (index < ports.size()) out.push_back({ports[index], UniqueFd(fd)});
      else ::close(fd);
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail(WIFEXITED(status) && WEXITSTATUS(status) <= 3
                    ? std::string("the sandbox's network namespace could not be joined")
                    : std::string("the listeners could not be handed over"));
  return out;
}

// Copies one direction until it ends, then ends the writing side of the other socket.
rt::Task<void> pump(tcp::socket& from, tcp::socket& to) {
  std::vector<char> buffer(kRelayBuffer);
  for (;;) {
    auto [read_ec, n] = co_await from.async_read_some(asio::buffer(buffer), kAwait);
    if (read_ec || n == 0) break;
    auto [write_ec, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), kAwait);
    if (write_ec) break;
  }
  boost::system::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

rt::Task<void> relay_connection(tcp::socket inside, tcp::endpoint host, CancellationToken stop) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket outside(ex);
  auto [ec] = co_await outside.async_connect(host, kAwait);
  if (ec) co_return;
  auto both = rt::all_of(pump(inside, outside), pump(outside, inside));
  (void)co_await rt::race(std::move(both), stop);
  boost::system::error_code ignored;
  inside.close(ignored);
  outside.close(ignored);
}

}  // namespace

class LoopbackRelay {
 public:
  ~LoopbackRelay() {
    stop_.cancel();
    // Closed where they wait for connections, never from another thread.
    for (auto& a : acceptors_)
      asio::post(a->get_executor(), [a] {
        boost::system::error_code ignored;
        a->close(ignored);
      });
  }
  CancellationToken stop_;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors_;
};

namespace {

rt::Task<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, tcp::endpoint host, CancellationToken stop) {
  auto ex = co_await asio::this_coro::executor;
  while (!stop.is_cancelled()) {
    auto [ec, socket] = co_await acceptor->async_accept(kAwait);
    if (ec) {
      if (stop.is_cancelled() || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      continue;  // a connection gone before it was taken
    }
    rt::spawn_detached(ex, relay_connection(std::move(socket), host, stop), "loopback relay connection");
  }
}

}  // namespace

namespace {

// A listener at `address`, printed as /proc/net/tcp{,6} print it: its 32-bit words in host
// order (127.0.0.1 is 0100007F, every address 00000000).
void add_listener(std::set<LoopbackPort>& out, bool v6, std::string_view address, std::uint16_t port) {
  if (!v6) {
    if (address == "0100007F" || address == "00000000") out.insert({false, port});
    return;
  }
  if (address == "00000000000000000000000001000000") out.insert({true, port});
  if (address == "00000000000000000000000000000000") {
    out.insert({true, port});
    out.insert({false, port});
  }
}

// The host's listening TCP sockets of `family` as the kernel's socket diagnostics give
// them (it walks only the listeners, where /proc/net/tcp walks every socket); none when
// they cannot be asked.
bool diagnosed_listeners(int family, const std::set<unsigned long>& skip, std::set<LoopbackPort>& out) {
  UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = static_cast<std::uint8_t>(family);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = 1u << 10;  // TCP_LISTEN
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return false;
  alignas(nlmsghdr) std::array<char, 32 * 1024> buffer;
  for (;;) {
    const ssize_t got = ::recv(nl.get(), buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    const auto size = static_cast<std::size_t>(got);
    for (std::size_t at = 0; at + sizeof(nlmsghdr) <= size;) {
      const auto* h = reinterpret_cast<const nlmsghdr*>(buffer.data() + at);
      const std::size_t length = h->nlmsg_len;
      if (length < sizeof(nlmsghdr) || length > size - at) return false;
      const char* body = buffer.data() + at + NLMSG_HDRLEN;
      at += NLMSG_ALIGN(length);
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || length < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = reinterpret_cast<const inet_diag_msg*>(body);
      if (skip.contains(m->idiag_inode)) continue;
      const std::uint16_t port = ntohs(m->id.idiag_sport);
      if (port == 0) continue;
      std::string address;
      for (int w = 0; w < (family == AF_INET6 ? 4 : 1); ++w) address += fmt::format("{:08X}", m->id.idiag_src[w]);
      add_listener(out, family == AF_INET6, address, port);
    }
  }
}

}  // namespace

std::vector<LoopbackPort> loopback_listeners(std::string_view tcp4, std::string_view tcp6,
                                             const std::set<unsigned long>& skip) {
  std::set<LoopbackPort> out;
  each_listener(tcp4, skip,
                [&](std::string_view address, std::uint16_t port) { add_listener(out, false, address, port); });
  each_listener(tcp6, skip,
                [&](std::string_view address, std::uint16_t port) { add_listener(out, true, address, port); });
  return {out.begin(), out.end()};
}

std::vector<LoopbackPort> host_loopback_listeners() {
  const auto own = own_socket_inodes();
  std::set<LoopbackPort> out;
  if (diagnosed_listeners(AF_INET, own, out) && diagnosed_listeners(AF_INET6, own, out))
    return {out.begin(), out.end()};
  return loopback_listeners(read_file("/proc/net/tcp").value_or(""), read_file("/proc/net/tcp6").value_or(""), own);
}

rt::Task<Result<std::shared_ptr<LoopbackRelay>>> start_loopback_relay(pid_t sandbox_pid,
                                                                      std::vector<LoopbackPort> ports) {
  const std::string netns_path = fmt::format("/proc/{}/ns/net", sandbox_pid);
  UniqueFd netns(::open(netns_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!netns) co_return fail(fmt::format("the sandbox's network namespace cannot be opened: {}", std::strerror(errno)));
  UniqueFd userns(::ioctl(netns.get(), NS_GET_USERNS));
  if (!userns)
    co_return fail(fmt::format("the owner of the sandbox's network namespace is unknown: {}", std::strerror(errno)));
  struct stat mine{}, theirs{};
  bool same = ::stat("/proc/self/ns/user", &mine) == 0 && ::fstat(userns.get(), &theirs) == 0 &&
              mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
  auto made = co_await rt::blocking([&] { return listen_inside(same ? -1 : userns.get(), netns.get(), ports); });
  if (!made) co_return fail(std::move(made.error()));

  auto ex = co_await asio::this_coro::executor;
  auto relay = std::make_shared<LoopbackRelay>();
  for (auto& l : *made) {
    auto acceptor = std::make_shared<tcp::acceptor>(ex);
    boost::system::error_code ec;
    acceptor->assign(l.port.v6 ? tcp::v6() : tcp::v4(), l.fd.get(), ec);
    if (ec) continue;
    l.fd.release();
    tcp::endpoint host(l.port.v6 ? asio::ip::address(asio::ip::address_v6::loopback())
                                 : asio::ip::address(asio::ip::address_v4::loopback()),
                       l.port.port);
    relay->acceptors_.push_back(acceptor);
    rt::spawn_detached(ex, accept_loop(acceptor, host, relay->stop_), "loopback relay");
  }
  co_return relay;
}

}  // namespace vexa::assistant::sandbox
