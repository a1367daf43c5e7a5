#pragma once
// A conversation on a real `vexa --headless` with the stand-in model server, driven over
// the bridge as the page drives it.
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/model_server.hpp"
#include "support/vexa_process.hpp"
#include "util/result.hpp"

namespace vexa::testing {

// Polls `done` until it holds or `limit` has passed; answers whether it held.
template <class Done>
bool wait_until(Done done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

struct Conversation {
  std::string workspace_id;
  std::string session_id;
  std::string connection_id;
};

// The result of a bridge call that must succeed (an error text otherwise).
inline Result<nlohmann::json> call_ok(const VexaProcess& vexa, const std::string& command, const nlohmann::json& args,
                                      std::chrono::milliseconds wait = std::chrono::seconds(30)) {
  auto reply = vexa.call(command, args.dump(), true, {}, wait);
  if (reply.status != 200)
    return fail(ErrorKind::Other, command + " answered " + std::to_string(reply.status) + ": " + reply.body);
  return reply.json();
}

// A connection to the stand-in on `protocol` ("openai" or "anthropic"), with `key` when
// given; with `workspace_id` empty a new workspace; and that workspace's session.
inline Result<Conversation> start_conversation(const VexaProcess& vexa, const ModelServer& server,
                                               const std::string& protocol = "openai",
                                               const std::optional<std::string>& key = std::nullopt,
                                               std::string workspace_id = {}) {
  Conversation c;
  nlohmann::json request{{"name", "Stand-in"},
                         {"protocolId", protocol},
                         {"providerId", protocol == "openai" ? "vllm" : "anthropic"},
                         {"baseUrl", server.url("/v1")},
                         {"modelId", "stand-in-model"}};
  if (key) request["apiKey"] = *key;
  auto conn = call_ok(vexa, "provider_connection_create", {{"request", request}});
  if (!conn) return fail(conn.error());
  c.connection_id = (*conn)["id"];
  if (workspace_id.empty()) {
    auto ws = call_ok(vexa, "workspace_create", nlohmann::json::object());
    if (!ws) return fail(ws.error());
    workspace_id = ws->get<std::string>();
  }
  c.workspace_id = workspace_id;
  auto session = call_ok(vexa, "workspace_get_or_create_session", {{"workspaceId", c.workspace_id}});
  if (!session) return fail(session.error());
  c.session_id = (*session)["session"]["id"];
  return c;
}

// The run's status once it is no longer queued or running (an error text when it does
// not end in time or the calls fail).
inline Result<nlohmann::json> wait_for_run(const VexaProcess& vexa, const Conversation& c, const std::string& run_id) {
  nlohmann::json found;
  std::string error;
  bool ended = wait_until([&] {
    auto runs = call_ok(vexa, "assistant_list_runs", {{"sessionId", c.session_id}});
    if (!runs) {
      error = runs.error().text;
      return true;
    }
    for (const auto& r : *runs)
      if (r["id"] == run_id && r["status"] != "queued" && r["status"] != "running" &&
          r["status"] != "waiting_for_tool") {
        found = r;
        return true;
      }
    return false;
  });
  if (!error.empty()) return fail(ErrorKind::Other, error);
  if (!ended) return fail(ErrorKind::Other, "run " + run_id + " did not end");
  return found;
}

// Sends `text` and waits for the run it started or joined to end; answers that run.
inline Result<nlohmann::json> send_and_wait(const VexaProcess& vexa, const Conversation& c, const std::string& text) {
  auto sent = call_ok(vexa, "assistant_send_message",
                      {{"sessionId", c.session_id}, {"message", text}, {"connectionId", c.connection_id}});
  if (!sent) return fail(sent.error());
  return wait_for_run(vexa, c, (*sent)["run"]["id"]);
}

}  // namespace vexa::testing
