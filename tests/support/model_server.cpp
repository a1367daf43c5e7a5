/*
 * Runs a Node script as a child process and drives it over HTTP. start() forks node, reads one
 * JSON line from a pipe to learn the port, and returns an object that owns the process. The
 * script, requests, release and reset calls then send a blocking request to that port through
 * control(). The stored certificate path decides both the URL scheme and the root that curl
 * trusts. Moving hands the process over, and stop() kills and reaps it, so a moved-from object has
 * nothing left to end.
 */
#include "support/model_server.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#ifndef VEXA_SOURCE_DIR
#error "VEXA_SOURCE_DIR must name the source tree"
#endif

namespace vexa::testing {
namespace model_server_detail {
namespace {

// curl may deliver a body in several pieces, so each is appended; returning a count other than
// size * n would make curl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A plain blocking request to the control endpoints.
Result<std::string> control(const std::string& base, const std::string& ca_file, const char* method,
                            std::string_view path, const std::string& body) {
  CURL* e = curl_easy_init();
  if (!e) return fail(ErrorKind::Other, "curl_easy_init failed");
  std::string url = base + std::string(path);
  std::string out;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for its timeouts, which is unsuitable in a process with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // An empty string turns proxies off, including one set in the environment, so the loopback
  // request goes straight to the child.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  // The stand-in's own certificate is the one trusted root.
  if (!ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &out);
  if (std::string_view(method) == "POST") {
    // curl keeps this pointer without copying, so body must live until the transfer ends; the
    // explicit size lets it contain NUL bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  CURLcode rc = curl_easy_perform(e);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // The transfer reads this list, so it can be freed only after curl_easy_perform.
  curl_slist_free_all(headers);
  curl_easy_cleanup(e);
  if (rc != CURLE_OK)
    return fail(ErrorKind::Other, fmt::format("model server {} {}: {}", method, path, curl_easy_strerror(rc)));
  if (status != 200)
    return fail(ErrorKind::Other, fmt::format("model server {} {}: HTTP {} {}", method, path, status, out));
  return out;
}

}  // namespace
}  // namespace model_server_detail

std::string model_server_script() { return VEXA_SOURCE_DIR "/tests/support/model_server/server.mjs"; }

Result<ModelServer> ModelServer::start(std::vector<std::string> options) {
  int fds[2];
  // Close-on-exec keeps the pipe out of other programs the test starts; a stray copy of the write
  // end would hold back end-of-file here.
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(ErrorKind::Other, fmt::format("pipe: {}", std::strerror(errno)));
  std::string script = model_server_script();
  std::string ca_file;
  // The pointers refer to script and options, which stay unchanged until the exec. The array is
  // built before fork because a child of a threaded process must not allocate: another thread may
  // have held the heap lock.
  std::vector<char*> argv = {const_cast<char*>("node"), script.data()};
  for (std::size_t i = 0; i < options.size(); ++i) {
    // The option is noted here and still passed on: {"--tls-cert", "a.pem"} sets ca_file to
    // "a.pem" and adds both words to argv.
    if (options[i] == "--tls-cert" && i + 1 < options.size()) ca_file = options[i + 1];
    argv.push_back(options[i].data());
  }
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return fail(ErrorKind::Other, fmt::format("fork: {}", std::strerror(errno)));
  }
  if (pid == 0) {
    // The server must not outlive a crashed test.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A process group of its own lets stop() reach node's children as well, through the negative
    // pid.
    setpgid(0, 0);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    dup2(fds[1], 1);
    // Must follow the dup2 calls, since it closes the descriptors they copy from. Standard error
    // stays the test's own, so node's messages remain visible.
    close_range(3, ~0U, 0);
    execvp("node", argv.data());
    // Skips the exit handlers and stdio buffers copied from the parent. The pipe closes with the
    // child, so start() fails at once instead of waiting 10 s.
    _exit(127);
  }
  // While the parent held this end, read would not report end-of-file after an early exit of the
  // child.
  close(fds[1]);

  // First line: {"port":N}.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos) {
    // Recomputed on each pass, so a line arriving in several pieces still shares the one 10 s
    // limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  // Takes ownership before the line is checked, so the failure returns below kill and reap the
  // child through the destructor.
  ModelServer server(pid, 0, ca_file);
  auto nl = line.find('\n');
  if (nl == std::string::npos)
    return fail(ErrorKind::Other, "model server did not announce its port (is node on PATH?)");
  // With exceptions off, malformed text gives a discarded value, which is_object() then rejects.
  auto announced = nlohmann::json::parse(line.substr(0, nl), nullptr, false);
  if (!announced.is_object() || !announced.contains("port") || !announced["port"].is_number_integer())
    return fail(ErrorKind::Other, "model server announced no port: " + line.substr(0, nl));
  server.port_ = announced["port"].get<int>();
  return server;
}

ModelServer::ModelServer(ModelServer&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), port_(std::exchange(other.port_, 0)), ca_file_(std::move(other.ca_file_)) {}

ModelServer& ModelServer::operator=(ModelServer&& other) noexcept {
  if (this != &other) {
    // The server held so far must end before its pid is overwritten; the self-assignment test
    // keeps an object from killing its own.
    stop();
    pid_ = std::exchange(other.pid_, -1);
    port_ = std::exchange(other.port_, 0);
    ca_file_ = std::move(other.ca_file_);
  }
  return *this;
}

ModelServer::~ModelServer() { stop(); }

void ModelServer::stop() {
  // Also guards the calls below: kill with pid -1 would signal every process this user may signal.
  if (pid_ <= 0) return;
  kill(-pid_, SIGKILL);
  // Covers a child that has not reached setpgid yet, when no group with its number exists.
  kill(pid_, SIGKILL);
  int status = 0;
  // Reaps the child so that no zombie stays behind, retrying when a signal interrupts the wait.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::string ModelServer::base_url() const {
  return fmt::format("{}://127.0.0.1:{}", ca_file_.empty() ? "http" : "https", port_);
}

Status ModelServer::script(const nlohmann::json& entries) const {
  auto r = model_server_detail::control(base_url(), ca_file_, "POST", "/__script", entries.dump());
  if (!r) return fail(r.error());
  return {};
}

Result<nlohmann::json> ModelServer::requests() const {
  auto r = model_server_detail::control(base_url(), ca_file_, "GET", "/__requests", "");
  if (!r) return fail(r.error());
  auto j = nlohmann::json::parse(*r, nullptr, false);
  if (j.is_discarded()) return fail(ErrorKind::Other, "model server sent unreadable requests");
  return j;
}

Status ModelServer::release(std::string_view hold) const {
  auto r =
      model_server_detail::control(base_url(), ca_file_, "POST", "/__release", nlohmann::json{{"name", hold}}.dump());
  if (!r) return fail(r.error());
  return {};
}

Status ModelServer::reset() const {
  auto r = model_server_detail::control(base_url(), ca_file_, "POST", "/__reset", "{}");
  if (!r) return fail(r.error());
  return {};
}

}  // namespace vexa::testing
