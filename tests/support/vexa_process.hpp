#pragma once
// The real `vexa --headless` as a child process over a temporary home, with helpers to
// call its page bridge like the page does.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "util/result.hpp"

namespace vexa::testing {

struct BridgeReply {
  int status = 0;
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

class VexaProcess {
 public:
  // Starts `vexa --headless` with VEXA_HOME = `home` (HOME and XDG_DATA_HOME below it
  // unless `extra_env` sets them) and waits for its URL line.
  // `argv` replaces the command line (program first) when given.
  static Result<std::unique_ptr<VexaProcess>> start(const std::filesystem::path& home,
                                                    std::vector<std::pair<std::string, std::string>> extra_env = {},
                                                    std::vector<std::string> argv = {});
  ~VexaProcess();

  const std::string& url() const { return url_; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  pid_t pid() const { return process_.pid(); }

  // POST /ipc/<command> with the bearer token (or none), optional extra headers; status 0
  // when the answer does not come within `wait`.
  BridgeReply call(const std::string& command, const std::string& body = "{}", bool with_token = true,
                   const std::vector<std::pair<std::string, std::string>>& headers = {},
                   std::chrono::milliseconds wait = std::chrono::seconds(30)) const;
  BridgeReply get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers = {}) const;

  // Sends SIGTERM and waits; answers the exit status.
  platform::ExitStatus stop();
  // Sends SIGKILL and waits.
  platform::ExitStatus kill();
  // Whether the process has not ended yet (an ended one is reaped here).
  bool running();
  // Standard error so far (the log).
  std::string log() const;

 private:
  VexaProcess() = default;
  platform::Process process_;
  std::thread stderr_thread_;
  std::optional<platform::ExitStatus> stopped_;
  std::filesystem::path stderr_file_;
  std::string url_;
  std::string token_;
  int port_ = 0;
};

std::filesystem::path vexa_binary();
// A process's resident size and the most it has had, in KiB (-1 when it cannot be read),
// and its open descriptors.
long resident_kib(pid_t pid);
long peak_resident_kib(pid_t pid);
std::size_t open_descriptor_count(pid_t pid);
// A command line for VexaProcess::start: `vexa --headless` through bash with the shell's
// ulimit arguments ("-n 1024") applied.
std::vector<std::string> headless_with_ulimit(const std::string& limit);

// Sends `bytes` as they are to 127.0.0.1:`port`, half-closes, and answers everything read
// back until the server closes (empty when nothing came within 30 s).
std::string raw_exchange(int port, const std::string& bytes);

// A connected socket to 127.0.0.1:`port`, or -1.
int connect_loopback(int port);

// A blocking HTTP request to 127.0.0.1 (for tests), given up when no byte comes for `wait`.
BridgeReply http_request(const std::string& method, int port, const std::string& path, const std::string& body,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::chrono::milliseconds wait = std::chrono::seconds(30));

}  // namespace vexa::testing
