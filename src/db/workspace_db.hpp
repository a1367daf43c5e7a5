#pragma once
// The handle to one workspace database's connection pool. Copies share the pool,
// which closes when the last copy goes.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "db/connection.hpp"
#include "db/pool.hpp"
#include "util/result.hpp"

namespace vexa::db {

namespace detail {
template <class R>
struct is_result : std::false_type {};
template <class T>
struct is_result<std::expected<T, Error>> : std::true_type {};

// Waits without blocking the calling I/O thread for a connection of `pool`, then runs
// `job` with it on the blocking pool and resumes on the caller's executor. The error
// is the acquisition's (timeout, or a failure to open a connection).
boost::asio::awaitable<Status> run_pooled(std::shared_ptr<Pool> pool, std::function<void(Connection&)> job);
}  // namespace detail

class WorkspaceDb {
 public:
  explicit WorkspaceDb(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  // Runs `f(Connection&)` -> Result<T> on a pooled connection, held for the length of
  // the call. A failure to get a connection gives `acquire_prefix` + its text; a write
  // the pool refused (its file out of place) says why (Pool::place).
  // `f` captures by reference (the caller's frame outlives the call); a lambda that holds
  // non-trivial copies is refused.
  template <class F>
  auto run(std::string acquire_prefix, F f) -> boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> {
    using R = std::invoke_result_t<F&, Connection&>;
    static_assert(detail::is_result<R>::value, "the function must return a Result");
    static_assert(std::is_trivially_destructible_v<F>, "capture by reference (see above)");
    std::optional<R> out;
    std::function<void(Connection&)> job = [&](Connection& c) {
      out.emplace(f(c));
      if (!*out) out->error().text = c.explain_refused_write(std::move(out->error().text));
    };
    auto got = co_await detail::run_pooled(pool_, std::move(job));
    if (!got) co_return R(std::unexpect, std::move(acquire_prefix) + got.error());
    co_return std::move(*out);
  }
  template <class F>
  auto run(F f) -> boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> {
    return run(std::string(), std::move(f));
  }

  // The same for code already on a blocking thread: waits on this thread.
  template <class F>
  auto run_blocking(std::string_view acquire_prefix, F&& f) -> std::invoke_result_t<F&, Connection&> {
    using R = std::invoke_result_t<F&, Connection&>;
    static_assert(detail::is_result<R>::value, "the function must return a Result");
    auto lease = pool_->acquire_blocking();
    if (!lease) return R(std::unexpect, std::string(acquire_prefix) + lease.error());
    R out = f(lease->conn());
    if (!out) out.error().text = lease->conn().explain_refused_write(std::move(out.error().text));
    return out;
  }
  template <class F>
  auto run_blocking(F&& f) -> std::invoke_result_t<F&, Connection&> {
    return run_blocking(std::string_view(), std::forward<F>(f));
  }

  const std::filesystem::path& path() const { return pool_->options().path; }
  Pool& pool() const { return *pool_; }
  std::weak_ptr<Pool> weak_pool() const { return pool_; }
  bool same_pool(const WorkspaceDb& other) const { return pool_ == other.pool_; }

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace vexa::db
