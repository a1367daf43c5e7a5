#pragma once
// A real `vexa --headless` with the stand-in model server and the page's event socket:
// what a journey through the bridge starts from.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/event_socket.hpp"
#include "support/model_server.hpp"
#include "support/vexa_process.hpp"

namespace vexa::testing {

struct HeadlessWithModel {
  std::optional<ModelServer> server;
  std::unique_ptr<VexaProcess> vexa;
  std::unique_ptr<EventSocket> socket;

  // Empty when all three run, else what did not start.
  std::string start(const std::filesystem::path& home, std::vector<std::pair<std::string, std::string>> env = {}) {
    auto s = ModelServer::start();
    if (!s) return "model server: " + s.error().text;
    server.emplace(std::move(*s));
    auto v = VexaProcess::start(home, std::move(env));
    if (!v) return "vexa: " + v.error().text;
    vexa = std::move(*v);
    socket = std::make_unique<EventSocket>(*vexa);
    return {};
  }
  void stop() {
    socket.reset();
    if (vexa) vexa->stop();
  }

  // A command that is expected to succeed; its result.
  nlohmann::json call(const std::string& command, const nlohmann::json& body) const {
    auto reply = vexa->call(command, body.dump());
    EXPECT_EQ(reply.status, 200) << command << ": " << reply.body.substr(0, 500);
    return reply.json();
  }
  // A provider connection to the stand-in model (a local server: no key); its id.
  std::string model_connection() const {
    return call("provider_connection_create", {{"request",
                                                {{"name", "Stand-in"},
                                                 {"protocolId", "openai"},
                                                 {"providerId", "vllm"},
                                                 {"baseUrl", server->url("/v1")},
                                                 {"modelId", "stand-in-model"}}}})["id"];
  }
  std::vector<nlohmann::json> chat_requests() const {
    std::vector<nlohmann::json> out;
    if (auto all = server->requests())
      for (const auto& r : *all)
        if (r["route"] == "chat") out.push_back(r);
    return out;
  }
};

}  // namespace vexa::testing
