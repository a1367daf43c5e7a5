#pragma once
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "util/runtime.hpp"
#include "support/proc_file.hpp"

namespace vexa::assistant::sandbox::shell_test {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vexa-shell-XXXXXX").string();
    path = fs::canonical(::mkdtemp(tmpl.data()));
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Sets (or unsets, with none) a variable for the scope of one test.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> saved;
  ScopedEnv(std::string n, std::optional<std::string> value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) saved = v;
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    if (saved) ::setenv(name.c_str(), saved->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

template <class T>
T run_async(rt::Runtime& runtime, rt::Task<T> task) {
  auto f = rt::asio::co_spawn(runtime.executor(), std::move(task), rt::asio::use_future);
  if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    throw std::runtime_error("async test did not finish");
  return f.get();
}

inline std::string read_file(const fs::path& p) {
  std::ifstream f(p);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A Unix socket of this process listening at `path`, closed (the file left) at the end.
struct UnixListener {
  int fd = -1;
  explicit UnixListener(const fs::path& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;
  ~UnixListener() {
    if (fd >= 0) ::close(fd);
  }
  bool listening() const { return fd >= 0; }
};
inline std::unique_ptr<UnixListener> listen_unix(const fs::path& path) { return std::make_unique<UnixListener>(path); }

// Gone, or a zombie left to init.
inline bool process_gone(pid_t pid) {
  std::string stat = vexa::testing::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  auto close = stat.rfind(')');
  return close == std::string::npos || stat.size() < close + 3 || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

inline bool eventually_gone(pid_t pid) {
  using namespace std::chrono_literals;
  for (int i = 0; i < 500 && !process_gone(pid); ++i) std::this_thread::sleep_for(20ms);
  return process_gone(pid);
}

}  // namespace vexa::assistant::sandbox::shell_test
