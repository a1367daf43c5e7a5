// A model service that echoes the API key back in what it sends (an error inside a 200
// stream, a tool name): the key must reach neither the workspace database, nor the log,
// nor the events every page receives. Through the real vexa, its bridge and its files.
#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "support/conversation.hpp"
#include "support/event_socket.hpp"
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"
#include "support/vexa_process.hpp"
#include "util/uuid.hpp"

namespace vexa {
namespace provider_secret_redaction_test {
namespace {
using nlohmann::json;
using testing::EventSocket;
using testing::ModelServer;
using testing::TempDir;
using testing::VexaProcess;

// Every text of one column of the workspace database, read by a connection of our own.
std::vector<std::string> column(const std::filesystem::path& db, const std::string& sql) {
  std::vector<std::string> out;
  auto c = db::Connection::open(db, {.read_only = true});
  EXPECT_TRUE(c) << (c ? "" : c.error().text);
  if (!c) return out;
  auto st = c->prepare(sql);
  EXPECT_TRUE(st) << (st ? "" : st.error().text);
  if (!st) return out;
  while (*st->step()) out.push_back(st->row().text(0).value_or(""));
  return out;
}

class ProviderSecretRedaction : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = ModelServer::start();
    ASSERT_TRUE(server) << server.error();
    server_.emplace(std::move(*server));
    auto started = VexaProcess::start(dir_ / "home");
    ASSERT_TRUE(started) << started.error();
    vexa_ = std::move(*started);
    socket_ = std::make_unique<EventSocket>(*vexa_);
  }

  // The key, in the same run's stored error, its events and the log.
  void expect_nowhere(const std::string& key, const testing::Conversation& c, const std::string& run_id) {
    auto db = dir_ / "home" / "user" / ".vexa" / "workspaces" / c.workspace_id / ".vexa" / "data.sqlite";
    for (const auto& sql :
         {"SELECT COALESCE(error, '') FROM assistant_runs", "SELECT COALESCE(error, '') FROM assistant_tool_calls"})
      for (const auto& text : column(db, sql)) EXPECT_EQ(text.find(key), std::string::npos) << sql << ": " << text;
    for (const auto& e : socket_->envelopes()) {
      if (e.value("runId", "") != run_id) continue;
      EXPECT_EQ(e.dump().find(key), std::string::npos) << e.dump();
    }
    EXPECT_EQ(vexa_->log().find(key), std::string::npos) << vexa_->log();
  }

  TempDir dir_;
  std::optional<ModelServer> server_;
  std::unique_ptr<VexaProcess> vexa_;
  std::unique_ptr<EventSocket> socket_;
};

TEST_F(ProviderSecretRedaction, AnErrorInsideTheStreamOfEitherWireIsStoredLoggedAndSentRedacted) {
  struct Case {
    std::string protocol;
    std::function<json(const std::string& key)> script;
  };
  const std::vector<Case> cases = {
      {"openai",
       [](const std::string& key) {
         return json{{"route", "chat"},
                     {"openai", {{{"text", "Hel"}}, {{"error", {{"message", "Incorrect API key provided: " + key}}}}}}};
       }},
      {"anthropic",
       [](const std::string& key) {
         return json{{"route", "messages"},
                     {"anthropic",
                      {"message_start",
                       {{"error", {{"type", "authentication_error"}, {"message", "invalid x-api-key " + key}}}}}}};
       }},
  };
  for (const auto& wire : cases) {
    SCOPED_TRACE(wire.protocol);
    const std::string key = "sk-echo-" + new_uuid();
    auto c = testing::start_conversation(*vexa_, *server_, wire.protocol, key);
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(server_->script(wire.script(key)));
    auto run = testing::send_and_wait(*vexa_, *c, "hello");
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ((*run)["status"], "failed");
    EXPECT_NE((*run)["error"].get<std::string>().find("[redacted]"), std::string::npos) << run->dump();
    socket_->wait_type("run_failed", (*run)["id"]);
    expect_nowhere(key, *c, (*run)["id"]);
  }
}

TEST_F(ProviderSecretRedaction, AToolCallFailureQuotingTheKeyIsRedacted) {
  const std::string key = "sk-echo-" + new_uuid();
  auto c = testing::start_conversation(*vexa_, *server_, "openai", key);
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(server_->script(
      json::array({{{"route", "chat"},
                    {"openai",
                     {{{"tool_call", {{"id", "call_1"}, {"name", "lookup_" + key}, {"arguments", json::object()}}}},
                      {{"finish", "tool_calls"}}}}},
                   {{"route", "chat"}, {"openai", {{{"text", "done"}}}}}})));
  auto run = testing::send_and_wait(*vexa_, *c, "hello");
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ((*run)["status"], "completed") << run->dump();
  // The tool's name is the model's own text and stays as sent; the failure built from it
  // is what gets stored, logged and shown as the call's error.
  auto [at, failed] = socket_->wait_type("tool_call_failed", (*run)["id"]);
  std::string error = failed["event"]["payload"]["tool_call"].value("error", "");
  EXPECT_NE(error.find("[redacted]"), std::string::npos) << failed.dump();
  EXPECT_EQ(error.find(key), std::string::npos) << failed.dump();
  auto db = dir_ / "home" / "user" / ".vexa" / "workspaces" / c->workspace_id / ".vexa" / "data.sqlite";
  for (const auto& text : column(db, "SELECT COALESCE(error, '') FROM assistant_tool_calls"))
    EXPECT_EQ(text.find(key), std::string::npos) << text;
  EXPECT_EQ(vexa_->log().find(key), std::string::npos) << vexa_->log();
}

}  // namespace
}  // namespace provider_secret_redaction_test
}  // namespace vexa
