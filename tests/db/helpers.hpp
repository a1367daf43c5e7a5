#pragma once
// Helpers shared by the database tests and the crash helper program.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "support/run_sync.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace vexa::testing {

// Lines logged to the given targets while the capture lives.
class LogCapture {
 public:
  explicit LogCapture(std::vector<std::string> targets) : targets_(std::move(targets)) {
    for (auto& t : targets_) log::target(t)->sinks().push_back(sink_);
  }
  ~LogCapture() {
    for (auto& t : targets_) std::erase(log::target(t)->sinks(), sink_);
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (auto& m : sink_->last_raw()) out.emplace_back(m.payload.data(), m.payload.size());
    return out;
  }

 private:
  std::vector<std::string> targets_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
};

// Starts a task on the runtime; its value arrives in the future.
template <class T>
std::future<T> start(rt::Runtime& runtime, rt::Task<T> task) {
  auto done = std::make_shared<std::promise<T>>();
  auto result = done->get_future();
  rt::asio::co_spawn(runtime.executor(), deliver(std::move(task), std::move(done)), rt::asio::detached);
  return result;
}

// Polls `pred` until it holds; false after a generous limit.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs a program (searched on PATH) and gives its exit status, -1 when it could not run.
inline int run_program(const std::vector<std::string>& args) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::filesystem::path bin_dir() {
  const char* dir = std::getenv("VEXA_BIN_DIR");
#ifdef VEXA_BINARY_DIR
  if (!dir || !*dir) dir = VEXA_BINARY_DIR;
#endif
  return dir ? std::filesystem::path(dir) : std::filesystem::path(".");
}

}  // namespace vexa::testing
