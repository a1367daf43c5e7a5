#pragma once
// A workspace app with the stand-in model server and connections to it, the run hooks of
// the real start-up, and helpers to follow the session events a run sends.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "assistant/runs/owner.hpp"
#include "commands/workspace_fixture.hpp"
#include "support/model_server.hpp"

namespace vexa::testing {

class AssistantApp : public WorkspaceApp {
 public:
  AssistantApp() {
    auto started = ModelServer::start();
    if (!started) throw std::runtime_error(started.error().text);
    server_.emplace(std::move(*started));
    state().runs->resume_queues_on_open(*state().workspace_registry);
  }
  // Every run task ends before the runtime stops: a task cut off mid-request would leave
  // its HTTP transfer waking a coroutine that no longer exists.
  ~AssistantApp() {
    auto& runs = state().runs->cancellations();
    for (int i = 0; i < 3000 && runs.registered_run_count() > 0; ++i) {
      runs.cancel_all_registered_runs();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    server_.reset();
  }

  const ModelServer& server() const { return *server_; }

  // An OpenAI-compatible connection to the stand-in that needs no key.
  void add_model_connection(const std::string& id, const std::string& model = "stand-in-model") {
    auto st = state().config->update([&](config::AppConfig& c) -> Status {
      config::ProviderConnection p;
      p.id = id;
      p.name = "Stand-in " + id;
      p.protocol_id = "openai";
      p.provider_id = "vllm";
      p.base_url = server_->url("/v1");
      p.secret_ref = "provider-connection::" + id;
      p.model_id = model;
      p.enabled = true;
      c.provider_connections.push_back(std::move(p));
      return {};
    });
    if (!st) throw std::runtime_error(st.error().text);
  }
  void remove_connection(const std::string& id) {
    auto st = state().config->update([&](config::AppConfig& c) -> Status {
      std::erase_if(c.provider_connections, [&](const auto& p) { return p.id == id; });
      return {};
    });
    if (!st) throw std::runtime_error(st.error().text);
  }

  // The workspace's interactive session.
  std::string session_of(const std::string& workspace_id) {
    auto out = call_json("workspace_get_or_create_session", nlohmann::json{{"workspaceId", workspace_id}}.dump());
    return out["session"]["id"].get<std::string>();
  }

  CommandOutcome send(const std::string& session_id, const std::string& text, const std::string& connection_id,
                      const nlohmann::json& images = nullptr) {
    nlohmann::json body{{"sessionId", session_id}, {"message", text}, {"connectionId", connection_id}};
    if (!images.is_null()) body["images"] = images;
    return call("assistant_send_message", body.dump());
  }
  nlohmann::json send_ok(const std::string& session_id, const std::string& text, const std::string& connection_id) {
    auto out = send(session_id, text, connection_id);
    EXPECT_TRUE(out.ok) << out.json;
    return nlohmann::json::parse(out.json);
  }

  // The envelopes sent on "assistant://event" so far, in order.
  std::vector<nlohmann::json> envelopes() const {
    std::vector<nlohmann::json> out;
    for (const auto& item : const_cast<AssistantApp*>(this)->events().items())
      if (item.kind == "event" && item.name == "assistant://event") out.push_back(nlohmann::json::parse(item.json));
    return out;
  }
  // The event types of one session, in order.
  std::vector<std::string> types_of(const std::string& session_id) const {
    std::vector<std::string> out;
    for (const auto& e : envelopes())
      if (e["sessionId"] == session_id) out.push_back(e["event"]["type"].get<std::string>());
    return out;
  }

  // How long the waits below give what they wait for: a bound against a hang only, far past
  // what even a heavily loaded machine needs (a run that starts Node MCP servers took over
  // 30 s under 20 CTest jobs on 8 cores).
  static constexpr std::chrono::seconds kPatience{120};

  // Waits for an envelope that `match` accepts.
  template <class Match>
  nlohmann::json wait_for(Match match, const char* what) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& e : envelopes())
        if (match(e)) return e;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no event: " << what;
    return nullptr;
  }
  // The event that ended the run (run_completed, run_failed or run_cancelled).
  nlohmann::json wait_run_end(const std::string& run_id) {
    return wait_for(
        [&](const nlohmann::json& e) {
          const auto& type = e["event"]["type"];
          return (type == "run_completed" || type == "run_failed" || type == "run_cancelled") &&
                 e["event"]["payload"]["run"]["id"] == run_id;
        },
        run_id.c_str());
  }
  // Waits until the stand-in has received `n` chat requests.
  void wait_requests(std::size_t n) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (chat_requests().size() >= n) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the stand-in did not get " << n << " chat requests";
  }
  std::vector<nlohmann::json> chat_requests() const {
    std::vector<nlohmann::json> out;
    auto all = server_->requests();
    if (!all) return out;
    for (const auto& r : *all)
      if (r["route"] == "chat") out.push_back(r);
    return out;
  }

  // One integer from the workspace's database.
  std::int64_t count(const std::string& workspace_id, const std::string& sql) {
    return with_db(workspace_id, [&](db::Connection& c) -> Result<std::int64_t> {
      auto st = c.prepare(sql);
      if (!st) return fail(st.error());
      auto more = st->step();
      if (!more) return fail(more.error());
      return st->row().int64(0);
    });
  }

 private:
  std::optional<ModelServer> server_;
};

// A held first reply: one piece of text, then nothing until `release(hold)`.
inline nlohmann::json held_reply(const std::string& hold, const std::string& text = "Slow") {
  return {{"route", "chat"}, {"openai", {{{"text", text}}}}, {"stall_after", 1}, {"hold", hold}};
}

}  // namespace vexa::testing
