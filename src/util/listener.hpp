#pragma once
// What every loopback server shares: an acceptor that outlives running out of
// descriptors, a table that bounds the connections and chooses which to close when it is
// full, and a budget for the request bodies held in memory at once.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "util/log.hpp"
#include "util/task.hpp"

namespace vexa::net {

using tcp = boost::asio::ip::tcp;
using Executor = boost::asio::any_io_executor;

// A listener on 127.0.0.1. Each accepted socket gets a strand of its own. A failed accept
// (no descriptor left, and the like) is logged once per burst and retried after a pause:
// the listener never gives up while it is open. While `has_room` says no, connections wait
// in the system's queue instead of being accepted. A connection is accepted once its first
// bytes have arrived (or, sending nothing, after a grace of some seconds).
class LoopbackAcceptor : public std::enable_shared_from_this<LoopbackAcceptor> {
 public:
  using OnSocket = std::function<void(tcp::socket)>;

  // `log_target` and `what` name the failures in the log ("Accepting <what> failed").
  LoopbackAcceptor(Executor ex, std::string log_target, std::string what);

  // Binds 127.0.0.1:`port` (0: the system chooses) and listens.
  boost::system::error_code bind(std::uint16_t port);
  std::uint16_t port() const { return port_; }

  void start(OnSocket on_socket, std::function<bool()> has_room = {});
  // From any thread; the port is free when it returns.
  void close();

 private:
  void accept_next();

  Executor ex_;
  std::string log_target_;
  std::string what_;
  std::mutex mutex_;  // guards acceptor_
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  bool closed_ = false;
  OnSocket on_socket_;
  std::function<bool()> has_room_;
  // A burst of failures ends after a quiet spell; only its first is logged.
  bool failing_ = false;
  std::uint64_t unlogged_ = 0;
  std::chrono::steady_clock::time_point last_failure_;
  std::chrono::milliseconds pause_{0};
};

// What a connection is doing, as the table sees it.
enum class Activity {
  waiting,  // for the next request: closed first when room is needed
  open,     // answering a request that carries no credential
  trusted,  // answering a request (or holding a stream) that carries a valid credential: never closed for room
};

class ConnectionTable;

// A connection's place in the table; the connection keeps it for as long as it lives.
class ConnectionEntry {
 public:
  void set(Activity a);
  Activity activity() const { return static_cast<Activity>(activity_.load()); }
  // Whether the table closed this connection to make room.
  bool evicted() const { return evicted_; }

 private:
  friend class ConnectionTable;
  std::atomic<int> activity_{static_cast<int>(Activity::waiting)};
  std::atomic<std::chrono::steady_clock::rep> since_{0};
  std::atomic<bool> evicted_{false};
  std::function<void()> close_;
  ConnectionTable* table_ = nullptr;
  int fd_ = -1;  // the socket, only looked at: whether a request has begun to arrive
  bool has_input() const;
};

struct ConnectionLimits {
  std::size_t total;  // connections open at once
  std::size_t open;   // of them answering requests without a credential
};

class ConnectionTable {
 public:
  explicit ConnectionTable(ConnectionLimits limits) : limits_(limits) {}

  // The new connection's entry, or none when no place can be made. A full table first
  // closes the connection that has waited longest for a request (one that came in just now
  // only when many wait), then the one that has been answering a request without a
  // credential the longest; trusted connections stay.
  // `close` is called (from the thread that needs the room) to close the connection.
  // `fd` is the connection's socket: one whose request is already waiting to be read is
  // not taken for a connection that sends nothing.
  std::shared_ptr<ConnectionEntry> admit(std::function<void()> close, int fd = -1);
  // The same for a connection object with a `close()` that must run on its strand `ex`.
  template <class Connection>
  std::shared_ptr<ConnectionEntry> admit(const std::shared_ptr<Connection>& conn, Executor ex, int fd = -1) {
    return admit(
        [ex, weak = std::weak_ptr<Connection>(conn)] {
          boost::asio::post(ex, [weak] {
            if (auto c = weak.lock()) c->close();
          });
        },
        fd);
  }
  // Whether a new connection would find a place (one free, or one that may be closed).
  bool has_room();
  // Closes every connection.
  void close_all();
  std::size_t size();

 private:
  friend class ConnectionEntry;
  // A connection began answering a request without a credential: past the bound, the
  // oldest other such connection is closed.
  void opened(const ConnectionEntry& entry);
  void evict(std::shared_ptr<ConnectionEntry> entry);
  // The mutex held: the listed connections not closed yet, and the one to close for room.
  std::vector<std::shared_ptr<ConnectionEntry>> live_entries() const;
  std::shared_ptr<ConnectionEntry> room_victim(const std::vector<std::shared_ptr<ConnectionEntry>>& live) const;

  const ConnectionLimits limits_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<ConnectionEntry>> entries_;
};

// Bytes of request bodies held at once. A body larger than the budget's share that is left
// waits for it, first come first served, up to a deadline.
class BodyBudget {
 public:
  class Lease {
   public:
    Lease() = default;
    Lease(BodyBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
    Lease(Lease&& o) noexcept : budget_(std::exchange(o.budget_, nullptr)), bytes_(o.bytes_) {}
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        release();
        budget_ = std::exchange(o.budget_, nullptr);
        bytes_ = o.bytes_;
      }
      return *this;
    }
    ~Lease() { release(); }
    void release() {
      if (budget_) std::exchange(budget_, nullptr)->give_back(bytes_);
    }

   private:
    BodyBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  explicit BodyBudget(std::size_t capacity) : capacity_(capacity), left_(capacity) {}
  ~BodyBudget();
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  std::size_t capacity() const { return capacity_; }
  // A lease of `bytes` (at most the capacity), or none when the deadline passed first.
  rt::Task<std::optional<Lease>> acquire(std::size_t bytes, std::chrono::steady_clock::duration deadline);

 private:
  struct Waiter;
  void give_back(std::size_t bytes);
  // Grants the waiters at the head of the queue that fit (the mutex held).
  std::vector<std::shared_ptr<Waiter>> grant_waiting();

  const std::size_t capacity_;
  std::mutex mutex_;
  std::size_t left_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace vexa::net
