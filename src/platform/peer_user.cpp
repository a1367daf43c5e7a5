/*
 * Finds the user behind a loopback TCP connection by asking the kernel's socket diagnostics over
 * netlink. The connection's two endpoints are swapped to describe the peer's socket, one request
 * is sent, and the single reply is checked step by step before the owner's uid is read from it. A
 * failure at any of these steps comes back as an error, not as a default uid.
 */
#include "platform/peer_user.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/fs.hpp"

namespace vexa::platform {

namespace {

// Closes the netlink socket on each way out of the lookup.
struct ScopedFd {
  int fd;
  ~ScopedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Fills one end of the looked-up socket's id: its address and port as the kernel keeps them.
void put(__be16& port, __be32 (&address)[4], const boost::asio::ip::tcp::endpoint& end) {
  // The port needs converting to network byte order; to_bytes already gives the address in that
  // order, so it is copied unchanged. IPv4 fills only the first of the four words, and the rest
  // stay zero.
  port = htons(end.port());
  const auto bytes = end.address().to_v4().to_bytes();
  std::memcpy(&address[0], bytes.data(), bytes.size());
}

}  // namespace

Result<uid_t> loopback_peer_user(const boost::asio::ip::tcp::socket& connection) {
  boost::system::error_code ec;
  const auto local = connection.local_endpoint(ec);
  if (ec) return fail(ErrorKind::Other, "The connection has no local address: " + ec.message());
  const auto remote = connection.remote_endpoint(ec);
  if (ec) return fail(ErrorKind::Other, "The connection has no peer address: " + ec.message());
  // Also guards put, whose to_v4 throws for an address that is not IPv4.
  if (!local.address().is_v4() || !remote.address().is_v4() || !remote.address().is_loopback())
    return fail(ErrorKind::Other, "The connection is not between two IPv4 loopback addresses");

  ScopedFd diag{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (diag.fd < 0) return fail(ErrorKind::Other, "Cannot ask the system about sockets: " + os_error_text(errno));
  // Bounds the recv below to one second, so a missing reply ends in an error instead of a hang.
  const timeval wait{.tv_sec = 1, .tv_usec = 0};
  ::setsockopt(diag.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

  // The socket whose own end is the peer's address and whose far end is ours: the peer's.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without a dump flag this asks for one exact socket, so one reply is expected.
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0u;
  put(ask.request.id.idiag_sport, ask.request.id.idiag_src, remote);
  put(ask.request.id.idiag_dport, ask.request.id.idiag_dst, local);
  // The cookie is unknown here; this value makes the kernel match on addresses and ports alone.
  ask.request.id.idiag_cookie[0] = ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.fd, &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
    return fail(ErrorKind::Other, "Cannot ask the system about sockets: " + os_error_text(errno));

  // Aligned because the bytes are read in place through nlmsghdr.
  alignas(nlmsghdr) char answer[8192];
  const ssize_t n = ::recv(diag.fd, answer, sizeof answer, 0);
  if (n < 0) return fail(ErrorKind::Other, "The system did not answer about sockets: " + os_error_text(errno));
  const auto* reply = reinterpret_cast<const nlmsghdr*>(answer);
  // Checks that the received bytes hold a whole header and the length it claims, before anything
  // else is read.
  if (!NLMSG_OK(reply, static_cast<unsigned>(n)))
    return fail(ErrorKind::Other, "The system's answer about sockets is malformed");
  if (reply->nlmsg_type == NLMSG_ERROR) {
    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(reply));
    // Netlink carries errno values negated, hence the minus sign.
    return fail(ErrorKind::Other, "The peer's socket is not known: " + os_error_text(-error->error));
  }
  if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY || reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return fail(ErrorKind::Other, "The system's answer about sockets is malformed");
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
  // A socket no process holds any more (closed, or only waiting out its end) has no inode
  // and names no owner.
  if (found->idiag_inode == 0) return fail(ErrorKind::Other, "The peer has closed its end of the connection");
  return static_cast<uid_t>(found->idiag_uid);
}

}  // namespace vexa::platform
