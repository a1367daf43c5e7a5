#pragma once
// Starts the scripted stand-in model server (tests/support/model_server/server.mjs)
// as a child process and talks to its control endpoints. See server.mjs for the
// script format.
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace vexa::testing {

class ModelServer {
 public:
  // Runs `node` from PATH with the server's options (e.g. "--tls-cert", file); fails
  // when it cannot start or announce its port in 10 s.
  static Result<ModelServer> start(std::vector<std::string> options = {});

  ModelServer(ModelServer&& other) noexcept;
  ModelServer& operator=(ModelServer&& other) noexcept;
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;
  ~ModelServer();  // kills the server

  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:N" (https with a certificate)
  std::string url(std::string_view path) const { return base_url() + std::string(path); }

  // Queues responses: a list of entries or one entry.
  Status script(const nlohmann::json& entries) const;
  // The requests received so far (method, path, query, headers, body, json, route,
  // scripted, aborted).
  Result<nlohmann::json> requests() const;
  Status reset() const;
  // Lets the responses scripted with {"hold": name} go on past their stall point.
  Status release(std::string_view hold) const;

 private:
  ModelServer(pid_t pid, int port, std::string ca_file) : pid_(pid), port_(port), ca_file_(std::move(ca_file)) {}
  void stop();

  pid_t pid_ = -1;
  int port_ = 0;
  std::string ca_file_;  // the certificate it serves, when HTTPS
};

// The path of server.mjs in the source tree.
std::string model_server_script();

}  // namespace vexa::testing
