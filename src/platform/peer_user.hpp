#pragma once
// Who holds the other end of a connection made to us over the loopback interface.
#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>

#include "util/result.hpp"

namespace vexa::platform {

// The user that owns the socket at the other end of `connection`, an accepted TCP
// connection whose both ends are on this machine. An error when the system cannot tell,
// or when the peer no longer holds its end open.
Result<uid_t> loopback_peer_user(const boost::asio::ip::tcp::socket& connection);

}  // namespace vexa::platform
