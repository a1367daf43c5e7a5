// The awaitable acquisition of pooled connections. Kept apart: the only file of the
// database layer that pulls in the async runtime.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "db/workspace_db.hpp"
#include "util/runtime.hpp"

namespace vexa::db::detail {
namespace {

namespace asio = boost::asio;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

rt::Task<Result<Lease>> acquire(std::shared_ptr<Pool> pool) {
  auto waiter = std::make_shared<Pool::Waiter>();
  // Thread-safe and buffered, so a grant that comes before the wait starts is not lost.
  auto signal = std::make_shared<Signal>(co_await asio::this_coro::executor, 1);
  waiter->wake = [signal] { signal->try_send(boost::system::error_code()); };
  if (auto lease = pool->acquire_or_enqueue(waiter)) co_return std::move(*lease);

  std::exception_ptr cancelled;
  try {
    (void)co_await rt::with_timeout(signal->async_receive(asio::as_tuple(asio::use_awaitable)),
                                    pool->options().acquire_timeout);
  } catch (...) {
    cancelled = std::current_exception();
  }
  // A grant may have raced the timeout or the cancellation; either way the queue is left.
  auto lease = pool->take_grant_or_leave(waiter);
  if (cancelled) std::rethrow_exception(cancelled);
  if (lease) co_return std::move(*lease);
  co_return fail(ErrorKind::Other, std::string(kAcquireTimeoutText));
}

}  // namespace

rt::Task<Status> run_pooled(std::shared_ptr<Pool> pool, std::function<void(Connection&)> job) {
  auto lease = co_await acquire(pool);
  if (!lease) co_return fail(std::move(lease.error()));
  co_return co_await rt::blocking([&]() -> Status {
    auto ready = pool->make_ready(std::move(*lease));
    if (!ready) return fail(std::move(ready.error()));
    job(ready->conn());
    return {};
  });
}

}  // namespace vexa::db::detail
