// Who holds the other end of a loopback connection, from the system's own socket table.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include "platform/peer_user.hpp"
#include "support/other_user.hpp"

namespace vexa::platform {
namespace peer_user_test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(LoopbackPeerUser, NamesTheUserHoldingTheOtherEndAndNobodyOnceItIsClosed) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const int port = acceptor.local_endpoint().port();

  // This process's own connection.
  tcp::socket mine(io);
  mine.connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept();
  auto own = loopback_peer_user(accepted);
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(*own, ::geteuid());

  // Once the peer has closed its end, nobody is named.
  mine.close();
  char byte;
  boost::system::error_code ec;
  asio::read(accepted, asio::buffer(&byte, 1), ec);  // its end of stream
  EXPECT_FALSE(loopback_peer_user(accepted));

  if (!vexa::testing::can_act_as_other_user()) GTEST_SKIP() << "acting as another user needs root";
  // Another user's program: it sends a byte and waits for the answer.
  std::optional<Result<uid_t>> theirs;
  std::thread server([&] {
    tcp::socket s = acceptor.accept();
    asio::read(s, asio::buffer(&byte, 1), ec);
    theirs = loopback_peer_user(s);
    s.close();
  });
  vexa::testing::exchange_as_other_user(port, "x");
  server.join();
  ASSERT_TRUE(theirs && *theirs) << (theirs ? theirs->error().text : "nothing accepted");
  EXPECT_EQ(**theirs, vexa::testing::k_other_user);
}

}  // namespace
}  // namespace peer_user_test
}  // namespace vexa::platform
