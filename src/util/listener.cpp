/*
 * Accepts TCP connections on the loopback address, keeps the number of live ones within limits by
 * closing others, and shares out a fixed number of bytes among coroutines. The acceptor runs one
 * accept at a time: each completion hands its socket to the callback and starts the next, until
 * close(). The table holds only weak references, so an entry leaves it when its owner lets go. In
 * all three parts the choice is made under a mutex, and close functions, socket callbacks and
 * wake-ups run after it is released.
 */
#include "util/listener.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vexa::net {
namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {
// After a successful accept the pause starts from zero, so failures in a row wait 50, 100, 200,
// 400, 800 and then 1000 ms each time.
constexpr auto k_first_pause = std::chrono::milliseconds(50);
constexpr auto k_longest_pause = std::chrono::milliseconds(1000);
constexpr auto k_room_pause = std::chrono::milliseconds(50);
constexpr auto k_quiet = std::chrono::seconds(10);
// As long as the listeners wait for a request header.
constexpr auto k_grace = std::chrono::seconds(10);
}  // namespace

LoopbackAcceptor::LoopbackAcceptor(Executor ex, std::string log_target, std::string what)
    : ex_(ex), log_target_(std::move(log_target)), what_(std::move(what)), acceptor_(ex) {}

// Each step runs only if the ones before it succeeded, and a failure closes the acceptor again.
error_code LoopbackAcceptor::bind(std::uint16_t port) {
  std::lock_guard lock(mutex_);
  error_code ec;
  acceptor_.open(tcp::v4(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  // A connection is handed over once its first bytes arrive: one whose client has not sent
  // its request yet waits in the system, where the table cannot take it for an idle one and
  // close it. One that sends nothing comes in after the grace.
  if (!ec) {
    const int grace = static_cast<int>(k_grace.count());
    (void)::setsockopt(acceptor_.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &grace, sizeof grace);
  }
  // Read back from the socket, because with port 0 the system picks the number.
  if (!ec) port_ = acceptor_.local_endpoint(ec).port();
  if (ec) {
    error_code ignored;
    acceptor_.close(ignored);
  }
  return ec;
}

// Call it after a successful bind, on an acceptor owned by a shared_ptr, as the handlers keep it
// alive through shared_from_this. The lock ends before accept_next, which takes the same mutex.
void LoopbackAcceptor::start(OnSocket on_socket, std::function<bool()> has_room) {
  {
    std::lock_guard lock(mutex_);
    on_socket_ = std::move(on_socket);
    has_room_ = std::move(has_room);
  }
  accept_next();
}

void LoopbackAcceptor::close() {
  // Declared before the lock, so it is destroyed after the unlock: if it held the last reference
  // to this acceptor, the mutex would otherwise go while still locked.
  OnSocket gone;
  std::lock_guard lock(mutex_);
  closed_ = true;
  error_code ignored;
  acceptor_.close(ignored);
  gone = std::move(on_socket_);  // what it holds may own this acceptor
}

void LoopbackAcceptor::accept_next() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  // With no room, nothing is accepted and new connections stay queued in the system until a later
  // check. The callback runs under the acceptor's mutex, so it must not call back into the
  // acceptor.
  if (has_room_ && !has_room_()) {
    auto timer = std::make_shared<asio::steady_timer>(ex_, k_room_pause);
    timer->async_wait([self = shared_from_this(), timer](error_code) { self->accept_next(); });
    return;
  }
  acceptor_.async_accept(asio::make_strand(ex_), [self = shared_from_this()](error_code ec, tcp::socket socket) {
    OnSocket on_socket;
    {
      std::lock_guard lock(self->mutex_);
      // Checked before the error, since close() makes the pending accept fail and that is not
      // worth a warning.
      if (self->closed_) return;
      on_socket = self->on_socket_;
    }
    const auto now = std::chrono::steady_clock::now();
    if (ec) {
      if (!std::exchange(self->failing_, true))
        log::warn(self->log_target_, "Accepting {} failed: {}", self->what_, ec.message());
      else ++self->unlogged_;
      self->last_failure_ = now;
      // Out of descriptors and the like: pause, longer while it lasts, instead of spinning.
      self->pause_ = std::clamp(self->pause_ * 2, k_first_pause, k_longest_pause);
      auto timer = std::make_shared<asio::steady_timer>(self->ex_, self->pause_);
      timer->async_wait([self, timer](error_code) { self->accept_next(); });
      return;
    }
    self->pause_ = std::chrono::milliseconds(0);
    // One success is not enough to end a bad spell: the last failure must be over 10 seconds old.
    // Failures mixed with successes thus give one warning and a count.
    if (self->failing_ && now - self->last_failure_ > k_quiet) {
      log::info(self->log_target_, "Accepting {} works again ({} more failures were not logged)", self->what_,
                std::exchange(self->unlogged_, 0));
      self->failing_ = false;
    }
    // Runs on a copy and without the lock, so the callback may call close(). It comes before the
    // next accept, so a connection it admits already counts when room is checked again.
    on_socket(std::move(socket));
    self->accept_next();
  });
}

void ConnectionEntry::set(Activity a) {
  // The time is stored before the state, so a scan in between does not see the new state with the
  // old age and take the entry for the oldest.
  since_ = Clock::now().time_since_epoch().count();
  activity_ = static_cast<int>(a);
  if (a == Activity::open && table_) table_->opened(*this);
}

bool ConnectionEntry::has_input() const {
  int n = 0;
  return fd_ >= 0 && ::ioctl(fd_, FIONREAD, &n) == 0 && n > 0;
}

// Returns null when the table is full and nothing may be closed. The caller must keep the returned
// pointer, as dropping it frees the place.
std::shared_ptr<ConnectionEntry> ConnectionTable::admit(std::function<void()> close, int fd) {
  auto entry = std::make_shared<ConnectionEntry>();
  entry->close_ = std::move(close);
  entry->fd_ = fd;
  entry->table_ = this;
  entry->since_ = Clock::now().time_since_epoch().count();
  std::shared_ptr<ConnectionEntry> victim;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [](const auto& w) { return w.expired(); });
    auto live = live_entries();
    if (live.size() >= limits_.total) {
      victim = room_victim(live);
      if (!victim) return nullptr;
      // Marked under the lock, so no other thread counts it or picks it again before it is closed.
      victim->evicted_ = true;
    }
    entries_.push_back(entry);
  }
  if (victim) evict(std::move(victim));
  return entry;
}

// The same test as in admit, but nothing is reserved: admit can still answer null if the place is
// taken in between.
bool ConnectionTable::has_room() {
  std::lock_guard lock(mutex_);
  auto live = live_entries();
  return live.size() < limits_.total || room_victim(live);
}

std::vector<std::shared_ptr<ConnectionEntry>> ConnectionTable::live_entries() const {
  std::vector<std::shared_ptr<ConnectionEntry>> live;
  for (const auto& w : entries_)
    if (auto e = w.lock(); e && !e->evicted_) live.push_back(std::move(e));
  return live;
}

// Picks the oldest silent waiting connection if it has had its grace or such connections are
// crowding the table, otherwise the oldest open one, or null. With a total of 64, crowding starts
// at 17 silent ones. The caller holds the mutex.
std::shared_ptr<ConnectionEntry> ConnectionTable::room_victim(
    const std::vector<std::shared_ptr<ConnectionEntry>>& live) const {
  std::shared_ptr<ConnectionEntry> waiting, open;
  std::size_t waiting_count = 0;
  for (const auto& e : live) {
    const Activity a = e->activity();
    if (a == Activity::trusted) continue;
    // Its request is there, only not read yet (the server is busy): it is not idle.
    if (a == Activity::waiting && e->has_input()) continue;
    auto& oldest = a == Activity::waiting ? waiting : open;
    waiting_count += a == Activity::waiting;
    if (!oldest || e->since_ < oldest->since_) oldest = e;
  }
  // A connection that has just come in is given a moment to send its request, unless the
  // table is crowded with connections that send nothing.
  if (waiting && (waiting_count > limits_.total / 4 ||
                  Clock::now() - Clock::time_point(Clock::duration(waiting->since_.load())) >= k_grace))
    return waiting;
  return open;
}

// The entry that has just opened is counted but never chosen. With a limit of 8, the ninth open
// connection closes the oldest of the other eight.
void ConnectionTable::opened(const ConnectionEntry& entry) {
  std::shared_ptr<ConnectionEntry> victim;
  {
    std::lock_guard lock(mutex_);
    std::size_t open = 0;
    for (const auto& w : entries_) {
      auto e = w.lock();
      if (!e || e->evicted_ || e->activity() != Activity::open) continue;
      ++open;
      if (e.get() != &entry && (!victim || e->since_ < victim->since_)) victim = e;
    }
    if (open <= limits_.open || !victim) return;
    victim->evicted_ = true;
  }
  evict(std::move(victim));
}

void ConnectionTable::evict(std::shared_ptr<ConnectionEntry> entry) {
  if (entry->close_) entry->close_();
}

void ConnectionTable::close_all() {
  std::vector<std::shared_ptr<ConnectionEntry>> all;
  {
    std::lock_guard lock(mutex_);
    // Entries already evicted but still alive are included, so a close function can be called
    // twice.
    for (const auto& w : entries_)
      if (auto e = w.lock()) all.push_back(std::move(e));
    entries_.clear();
  }
  for (auto& e : all) {
    e->evicted_ = true;
    evict(std::move(e));
  }
}

// Evicted connections still count here until their owners release them.
std::size_t ConnectionTable::size() {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [](const auto& w) { return w.expired(); });
  return entries_.size();
}

// A grant sent before the waiter starts to wait is not lost, and the channel is safe to use
// from another thread.
struct BodyBudget::Waiter {
  // The channel has room for one message. Grant and deadline may both send, but only the first is
  // received, and `granted` decides the outcome.
  explicit Waiter(Executor ex, std::size_t n) : wake(ex, 1), bytes(n) {}
  asio::experimental::concurrent_channel<void(error_code)> wake;
  const std::size_t bytes;
  bool granted = false;  // guarded by the budget's mutex
};

BodyBudget::~BodyBudget() = default;

// Answers none if the deadline passes first, and throws if the wait itself is aborted.
rt::Task<std::optional<BodyBudget::Lease>> BodyBudget::acquire(std::size_t bytes, Clock::duration deadline) {
  // A request for more than the whole budget would never fit, so with a capacity of 100 a request
  // for 150 waits for 100.
  bytes = std::min(bytes, capacity_);
  auto ex = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(ex, bytes);
  {
    std::lock_guard lock(mutex_);
    // A newcomer queues behind earlier waiters even if its bytes would fit, so small requests
    // cannot keep overtaking a large one.
    if (waiters_.empty() && left_ >= bytes) {
      left_ -= bytes;
      co_return Lease(this, bytes);
    }
    waiters_.push_back(waiter);
  }
  asio::steady_timer timer(ex, deadline);
  timer.async_wait([waiter](error_code ec) {
    if (!ec) waiter->wake.try_send(error_code(asio::error::timed_out));
  });
  bool abandoned = false;
  try {
    (void)co_await waiter->wake.async_receive(asio::as_tuple(asio::use_awaitable));
  } catch (const boost::system::system_error&) {
    abandoned = true;  // the request went away while it waited
  }
  timer.cancel();
  std::optional<Lease> lease;
  std::vector<std::shared_ptr<Waiter>> next;
  {
    std::lock_guard lock(mutex_);
    // A grant that raced with the deadline or an abort has already taken its bytes from the
    // budget, so it goes into a lease whichever message arrived.
    if (waiter->granted) {
      lease.emplace(this, bytes);
    } else {
      std::erase(waiters_, waiter);
      // The head of the queue may fit now that this one gave up.
      next = grant_waiting();
    }
  }
  for (auto& w : next) w->wake.try_send(error_code{});
  if (abandoned) throw boost::system::system_error(asio::error::operation_aborted);
  co_return lease;
}

// Call with the mutex held, then wake the returned waiters after unlocking. It stops at the first
// that does not fit: with 30 left and 20, 15 and 5 queued, only the 20 is granted.
std::vector<std::shared_ptr<BodyBudget::Waiter>> BodyBudget::grant_waiting() {
  std::vector<std::shared_ptr<Waiter>> granted;
  while (!waiters_.empty() && left_ >= waiters_.front()->bytes) {
    left_ -= waiters_.front()->bytes;
    waiters_.front()->granted = true;
    granted.push_back(std::move(waiters_.front()));
    waiters_.pop_front();
  }
  return granted;
}

void BodyBudget::give_back(std::size_t bytes) {
  std::vector<std::shared_ptr<Waiter>> next;
  {
    std::lock_guard lock(mutex_);
    left_ += bytes;
    next = grant_waiting();
  }
  for (auto& w : next) w->wake.try_send(error_code{});
}

}  // namespace vexa::net
