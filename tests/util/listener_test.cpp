// The pieces every loopback server shares: an acceptor that goes on after running out of
// descriptors, the connection table's choice of what to close, and the body budget.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "support/run_sync.hpp"
#include "util/listener.hpp"
#include "util/runtime.hpp"

namespace vexa::net {
namespace listener_test {
namespace {

using namespace std::chrono_literals;

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool eventually(auto done, std::chrono::seconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(LoopbackAcceptor, GoesOnAcceptingAfterRunningOutOfDescriptors) {
  // The undefined-behaviour sanitizer's type checks need descriptors of their own: with none
  // left they report every object they look at as invalid.
  if (std::getenv("VEXA_SANITIZED")) GTEST_SKIP() << "sanitizer checks need free descriptors";
  rt::Runtime runtime(2, 1);
  auto acceptor = std::make_shared<LoopbackAcceptor>(runtime.executor(), "test", "a test connection");
  ASSERT_FALSE(acceptor->bind(0));
  std::atomic<int> accepted{0};
  acceptor->start([&](tcp::socket) { ++accepted; });

  // Every descriptor taken: connections complete in the kernel but cannot be accepted.
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(base, 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(base) + 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::dup(base)) >= 0;) filler.push_back(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(acceptor->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Each begins its request: one that sends nothing is handed over only after a grace.
  for (int fd : clients) {
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::send(fd, "G", 1, MSG_NOSIGNAL), 1);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(accepted.load(), 0);
  for (int fd : filler) ::close(fd);
  ::close(base);
  ::setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_TRUE(eventually([&] { return accepted.load() == 3; })) << accepted.load();
  int later = connect_to(acceptor->port());
  EXPECT_EQ(::send(later, "G", 1, MSG_NOSIGNAL), 1);
  EXPECT_TRUE(eventually([&] { return accepted.load() == 4; }));
  acceptor->close();
  EXPECT_LT(connect_to(acceptor->port()), 0);
  for (int fd : clients) ::close(fd);
  ::close(later);
}

TEST(LoopbackAcceptor, TakesAConnectionOnlyOnceItsRequestBegins) {
  // A full table closes connections that send nothing. Clients that have connected but not
  // yet sent their request (their threads not run yet) are not taken for such.
  rt::Runtime runtime(2, 1);
  ConnectionTable table({.total = 2, .open = 2});
  auto acceptor = std::make_shared<LoopbackAcceptor>(runtime.executor(), "test", "a test connection");
  ASSERT_FALSE(acceptor->bind(0));
  std::mutex mutex;
  std::vector<std::pair<tcp::socket, std::shared_ptr<ConnectionEntry>>> held;
  std::atomic<int> accepted{0}, closed{0};
  acceptor->start(
      [&](tcp::socket socket) {
        auto entry = table.admit([&] { ++closed; }, socket.native_handle());
        std::lock_guard lock(mutex);
        held.emplace_back(std::move(socket), std::move(entry));
        ++accepted;
      },
      [&] { return table.has_room(); });
  std::vector<int> clients;
  for (int i = 0; i < 6; ++i) clients.push_back(connect_to(acceptor->port()));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(accepted.load(), 0);
  for (int fd : clients) EXPECT_EQ(::send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 16);
  // The table takes two; the others wait their turn in the system's queue.
  EXPECT_TRUE(eventually([&] { return accepted.load() == 2; })) << accepted.load();
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(mutex);
    held.clear();
  }
  EXPECT_TRUE(eventually([&] { return accepted.load() == 4; })) << accepted.load();
  EXPECT_EQ(closed.load(), 0);
  acceptor->close();
  for (int fd : clients) ::close(fd);
}

TEST(ConnectionTable, ClosesWaitingThenLongestOpenNeverTrusted) {
  ConnectionTable table({.total = 3, .open = 2});
  std::vector<std::string> closed;
  auto admit = [&](std::string name) { return table.admit([&closed, name] { closed.push_back(name); }); };
  auto trusted = admit("trusted");
  trusted->set(Activity::trusted);
  auto a = admit("a");
  a->set(Activity::open);
  auto b = admit("b");  // waiting
  // Full: the waiting one goes first, then the one answering without a credential longest.
  auto c = admit("c");
  ASSERT_TRUE(c);
  c->set(Activity::open);
  auto d = admit("d");
  ASSERT_TRUE(d);
  EXPECT_EQ(closed, (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(b->evicted() && a->evicted() && !trusted->evicted());
  // A table of trusted connections has no room (its listener leaves newcomers queued) and
  // refuses.
  EXPECT_TRUE(table.has_room());
  c->set(Activity::trusted);
  d->set(Activity::trusted);
  EXPECT_FALSE(table.has_room());
  EXPECT_FALSE(admit("e"));

  // Past the share of connections answering without a credential, the oldest other one
  // is closed even when the table has room.
  ConnectionTable roomy({.total = 10, .open = 2});
  std::vector<std::string> cut;
  std::vector<std::shared_ptr<ConnectionEntry>> open;
  for (std::string name : {"x", "y", "z"}) {
    open.push_back(roomy.admit([&cut, name] { cut.push_back(name); }));
    open.back()->set(Activity::open);
  }
  EXPECT_EQ(cut, (std::vector<std::string>{"x"}));
}

TEST(BodyBudget, WaitersAreServedInTurnAndGiveUpAtTheirDeadline) {
  rt::Runtime runtime(2, 1);
  BodyBudget budget(10);
  auto held = testing::run_sync(runtime, budget.acquire(6, 1s));
  ASSERT_TRUE(held);
  // Too large for what is left: waits, and gives up at its deadline without taking room.
  auto late = testing::run_sync(runtime, budget.acquire(5, 100ms));
  EXPECT_FALSE(late);
  EXPECT_TRUE(testing::run_sync(runtime, budget.acquire(2, 1s)));

  std::vector<int> order;
  std::mutex mutex;
  std::atomic<int> done{0};
  // The 4 would fit now but queues behind the 7; once the 7 has its room, the 4 does not
  // fit beside it and waits for it.
  for (int i : {7, 4}) {
    rt::asio::co_spawn(
        runtime.executor(),
        [&, i]() -> rt::Task<void> {
          auto lease = co_await budget.acquire(static_cast<std::size_t>(i), 20s);
          {
            std::lock_guard lock(mutex);
            if (lease) order.push_back(i);
          }
          ++done;
        },
        rt::asio::detached);
    std::this_thread::sleep_for(50ms);  // the first waits first
  }
  EXPECT_EQ(done.load(), 0);
  held->release();
  EXPECT_TRUE(eventually([&] { return done.load() == 2; }));
  EXPECT_EQ(order, (std::vector<int>{7, 4}));
  // Everything came back.
  EXPECT_TRUE(testing::run_sync(runtime, budget.acquire(10, 100ms)));
}

}  // namespace
}  // namespace listener_test
}  // namespace vexa::net
