#pragma once
// A child process spoken to in lines: write one line to its stdin, read one line of its
// stdout with a deadline. For driving the Node peers from a test thread.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace vexa::testing {

class LineChild {
 public:
  static Result<LineChild> start(std::vector<std::string> argv) {
    platform::Command c;
    c.argv = std::move(argv);
    c.stdin_mode = platform::Stdio::piped;
    c.stdout_mode = platform::Stdio::piped;
    c.stderr_mode = platform::Stdio::inherit;
    auto p = platform::spawn(c);
    if (!p) return fail(p.error());
    LineChild child;
    child.in_ = p->take_stdin_fd();
    child.out_ = p->take_stdout_fd();
    child.process_ = std::move(*p);
    return child;
  }
  LineChild(LineChild&& o) noexcept
      : process_(std::move(o.process_)),
        in_(std::exchange(o.in_, -1)),
        out_(std::exchange(o.out_, -1)),
        pending_(std::move(o.pending_)) {}
  ~LineChild() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }

  bool write_line(const std::string& line) {
    std::string data = line + "\n";
    std::size_t done = 0;
    while (done < data.size()) {
      auto n = ::write(in_, data.data() + done, data.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // The next line, none when the child closed its output or `limit` passed.
  std::optional<std::string> read_line(std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      auto n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }
  void close_input() {
    if (in_ >= 0) ::close(std::exchange(in_, -1));
  }
  platform::Process& process() { return process_; }

 private:
  LineChild() = default;
  platform::Process process_;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
};

}  // namespace vexa::testing
