/*
 * Forwards connections made to loopback ports inside a sandbox to the same ports of the host.
 * start_loopback_relay finds the sandbox's network namespace and the user namespace that owns it,
 * has listen_inside make the listeners there, and starts one accept_loop per listener; each
 * connection then gets its own relay_connection with two pumps. A socket stays in the network
 * namespace it was created in, so the received listeners accept inside the sandbox while the
 * outgoing sockets, created in this process, reach the host. The LoopbackRelay handle holds the
 * acceptors and the stop token, and its destruction ends the loops.
 */
#include "assistant/sandbox/loopback_relay.hpp"

#include <fcntl.h>
#include <linux/nsfs.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "util/cancel.hpp"
#include "util/path_confinement.hpp"
#include "util/runtime.hpp"

namespace vexa::assistant::sandbox {
namespace asio = boost::asio;
using asio::ip::tcp;
using path_confinement::UniqueFd;

namespace {

// Errors come back as the first value of a tuple instead of being thrown, so the code below looks
// at it after each await.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kRelayBuffer = 64 * 1024;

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
  // Filled before the fork: in the child of a process with many threads, another thread may have
  // held the allocator's lock, so nothing there may allocate.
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
  // SEQPACKET keeps each index together with its descriptor as one message, and gives the reader
  // an end once the child's side is closed.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
    return fail(ErrorKind::Other, fmt::format("socketpair: {}", std::strerror(errno)));
  UniqueFd ours(sv[0]), theirs(sv[1]);
  pid_t pid = ::fork();
  if (pid < 0) return fail(ErrorKind::Other, fmt::format("fork: {}", std::strerror(errno)));
  if (pid == 0) {
    // The user namespace comes first, since joining the network namespace needs privileges in the
    // user namespace that owns it. Exit codes 2 and 3 mean a failed join, 4 a failed handover; the
    // parent words its error by them.
    if (userns >= 0 && ::setns(userns, CLONE_NEWUSER) != 0) ::_exit(2);
    if (::setns(netns, CLONE_NEWNET) != 0) ::_exit(3);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      const auto& a = addresses[i];
      int fd = ::socket(a.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      if (fd >= 0) {
        (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (a.family == AF_INET6) (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        // A port that cannot be bound does not end the loop: its index goes out without a
        // descriptor, and the parent then adds nothing for it.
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
      // The message in flight holds its own reference to the socket, so the child's copy can go.
      if (fd >= 0) ::close(fd);
    }
    ::_exit(0);
  }
  // The child has its own copy of this end. Were the parent's left open, recvmsg would not report
  // the end and the loop below would hang after the child exits.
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
  // After a bad exit the listeners already received are dropped too, and closed by their UniqueFd:
  // the caller gets a finished handover or an error.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail(ErrorKind::Other, WIFEXITED(status) && WEXITSTATUS(status) <= 3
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
  // Only the sending side is closed, so the peer sees the end of this direction while the other
  // pump can still carry the reply.
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

rt::Task<void> relay_connection(tcp::socket inside, tcp::endpoint host, CancellationToken stop) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket outside(ex);
  auto [ec] = co_await outside.async_connect(host, kAwait);
  // The connect failed, as when nothing listens on the host's port: returning destroys `inside`,
  // and so closes the connection the program made.
  if (ec) co_return;
  auto both = rt::all_of(pump(inside, outside), pump(outside, inside));
  (void)co_await rt::race(std::move(both), stop);
  boost::system::error_code ignored;
  inside.close(ignored);
  outside.close(ignored);
}

}  // namespace

// Handle to a running relay. The accept loops hold the acceptors and copies of the token but not
// the relay itself, or letting go of the handle could not end it.
class LoopbackRelay {
 public:
  ~LoopbackRelay() {
    // Cancelled before the closes are posted, so that a loop woken by its acceptor closing finds
    // the stop already set. Each posted handler shares ownership of its acceptor, which may
    // therefore outlive this object.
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
    // Detached, so that a slow connect to the host does not keep the next connection waiting.
    rt::spawn_detached(ex, relay_connection(std::move(socket), host, stop), "loopback relay connection");
  }
}

}  // namespace

std::vector<LoopbackPort> loopback_ports_named_in(std::string_view text) {
  std::set<LoopbackPort> out;
  auto lower = [](std::string_view s) {
    std::string l(s);
    for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return l;
  };
  for (auto at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3)) {
    std::size_t start = at;
    while (start > 0 && std::isalpha(static_cast<unsigned char>(text[start - 1]))) --start;
    const std::string scheme = lower(text.substr(start, at - start));
    std::uint16_t port = 0;
    if (scheme == "http" || scheme == "ws") port = 80;
    else if (scheme == "https" || scheme == "wss") port = 443;
    else continue;
    std::string_view rest = text.substr(at + 3);
    bool v4 = false, v6 = false;
    std::size_t host = 0;
    for (const auto& [name, four, six] : {std::tuple<std::string_view, bool, bool>{"127.0.0.1", true, false},
                                          {"[::1]", false, true},
                                          {"localhost", true, true}})
      if (lower(rest.substr(0, name.size())) == name) {
        host = name.size();
        v4 = four;
        v6 = six;
        break;
      }
    if (!host) continue;
    rest.remove_prefix(host);
    if (!rest.empty() && rest.front() == ':') {
      std::size_t digits = 1;
      while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
      // `digits` counts the colon too: for `:8080` it is 5, and four characters are converted. The
      // bound of 6 leaves five digits at most, which stoul can hold; a bare colon or `:99999`
      // drops the URL.
      const unsigned long given = digits > 1 && digits <= 6 ? std::stoul(std::string(rest.substr(1, digits - 1))) : 0;
      if (given == 0 || given > 65535) continue;
      port = static_cast<std::uint16_t>(given);
      rest.remove_prefix(digits);
    }
    // The host ends there: "localhost.example.org" is another host.
    if (!rest.empty() && std::string_view("/?#\"' \t\r\n,;)]}<>`").find(rest.front()) == std::string_view::npos)
      continue;
    if (v4) out.insert({false, port});
    if (v6) out.insert({true, port});
  }
  return {out.begin(), out.end()};
}

rt::Task<Result<std::shared_ptr<LoopbackRelay>>> start_loopback_relay(pid_t sandbox_pid,
                                                                      std::vector<LoopbackPort> ports) {
  const std::string netns_path = fmt::format("/proc/{}/ns/net", sandbox_pid);
  UniqueFd netns(::open(netns_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!netns)
    co_return fail(ErrorKind::Other,
                   fmt::format("the sandbox's network namespace cannot be opened: {}", std::strerror(errno)));
  UniqueFd userns(::ioctl(netns.get(), NS_GET_USERNS));
  if (!userns)
    co_return fail(ErrorKind::Other,
                   fmt::format("the owner of the sandbox's network namespace is unknown: {}", std::strerror(errno)));
  struct stat mine{}, theirs{};
  // Two namespaces are the same when device and inode agree. setns refuses the user namespace a
  // process is already in, so -1 then tells listen_inside to skip that join.
  bool same = ::stat("/proc/self/ns/user", &mine) == 0 && ::fstat(userns.get(), &theirs) == 0 &&
              mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
  // Forking and waiting for the child would hold up the executor, so it is handed to rt::blocking;
  // the captured references stay valid because this coroutine waits for the result.
  auto made = co_await rt::blocking([&] { return listen_inside(same ? -1 : userns.get(), netns.get(), ports); });
  if (!made) co_return fail(std::move(made.error()));

  auto ex = co_await asio::this_coro::executor;
  auto relay = std::make_shared<LoopbackRelay>();
  for (auto& l : *made) {
    auto acceptor = std::make_shared<tcp::acceptor>(ex);
    boost::system::error_code ec;
    acceptor->assign(l.port.v6 ? tcp::v6() : tcp::v4(), l.fd.get(), ec);
    if (ec) continue;
    // The acceptor owns the descriptor once assign succeeds, so it is released here or it would be
    // closed twice; after a failed assign `l.fd` still closes it.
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
