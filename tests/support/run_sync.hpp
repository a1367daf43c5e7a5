#pragma once
// Runs a task on a runtime and blocks the calling (test) thread until it ends.
#include <exception>
#include <future>

#include "util/runtime.hpp"

namespace vexa::testing {

template <class T>
T run_sync(rt::Runtime& runtime, rt::Task<T> task) {
  std::promise<T> done;
  auto result = done.get_future();
  rt::asio::co_spawn(runtime.executor(), std::move(task), [&done](std::exception_ptr e, T value) {
    if (e)
      done.set_exception(e);
    else
      done.set_value(std::move(value));
  });
  return result.get();
}

inline void run_sync(rt::Runtime& runtime, rt::Task<void> task) {
  std::promise<void> done;
  auto result = done.get_future();
  rt::asio::co_spawn(runtime.executor(), std::move(task), [&done](std::exception_ptr e) {
    if (e)
      done.set_exception(e);
    else
      done.set_value();
  });
  result.get();
}

}  // namespace vexa::testing
