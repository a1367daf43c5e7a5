#pragma once
// Runs a task on a runtime and blocks the calling (test) thread until it ends.
#include <exception>
#include <future>
#include <memory>

#include "util/runtime.hpp"

namespace vexa::testing {

// Hands the task's value or exception to `done`; any value type, default-constructible or not.
template <class T>
rt::Task<void> deliver(rt::Task<T> task, std::shared_ptr<std::promise<T>> done) {
  try {
    done->set_value(co_await std::move(task));
  } catch (...) {
    done->set_exception(std::current_exception());
  }
}

template <class T>
T run_sync(rt::Runtime& runtime, rt::Task<T> task) {
  auto done = std::make_shared<std::promise<T>>();
  auto result = done->get_future();
  rt::asio::co_spawn(runtime.executor(), deliver(std::move(task), std::move(done)), rt::asio::detached);
  return result.get();
}

inline void run_sync(rt::Runtime& runtime, rt::Task<void> task) {
  std::promise<void> done;
  auto result = done.get_future();
  rt::asio::co_spawn(runtime.executor(), std::move(task), [&done](std::exception_ptr e) {
    if (e) done.set_exception(e);
    else done.set_value();
  });
  result.get();
}

}  // namespace vexa::testing
