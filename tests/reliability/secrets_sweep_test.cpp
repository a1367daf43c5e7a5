// Known secrets go in the ways a user gives them (provider keys, MCP bearer tokens, secret
// headers and environment variables), are used, fail and are replaced; afterwards none of
// them may appear in any file of the app home, in the log or in any answer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/model_server.hpp"
#include "support/reliability_report.hpp"
#include "support/temp_dir.hpp"
#include "support/vexa_process.hpp"

namespace vexa {
namespace secrets_sweep_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One run of the app goes through the whole sequence, and only after it has stopped is anything
// searched. The search is a plain substring match of each secret against each collected text, so
// the steps in between need only make the app handle the secrets.
TEST(SecretsSweep, NoSecretIsWrittenLoggedOrAnswered) {
  // GTEST_SKIP returns from the test body, so the skip is reported before it, and neither server
  // nor app has been started by then.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    const std::string why = "needs the credential store (scripts/with_keyring.sh)";
    testing::report_skipped("secrets_sweep", why);
    GTEST_SKIP() << why;
  }
  auto server = testing::ModelServer::start();
  ASSERT_TRUE(server) << server.error();
  testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  auto started = testing::VexaProcess::start(home, {{"SPDLOG_LEVEL", "debug"}});
  ASSERT_TRUE(started) << started.error();
  auto& vexa = **started;

  // The steps below pick these by position: 0 is the working connection's first key, 1 the failing
  // connection's, 2 the replacement for 0, 3 the bearer token, 4 the header, 5 the environment
  // variable. All differ, so a hit tells which way in it came from.
  const std::string secrets[] = {"sk-sweep-provider-7f3a9c1e", "sk-sweep-broken-2b8d4e6f",  "sk-sweep-rotated-9c1d3e5f",
                                 "mcp-sweep-bearer-4a6c8e0b",  "mcp-sweep-header-1d3f5a7c", "mcp-sweep-env-8e0a2c4d"};
  std::string answers;
  // The body is kept before it is parsed and whatever its status, so error answers are searched
  // too. The newline keeps two neighbouring bodies from forming a match together.
  auto call = [&](const std::string& command, const json& body) {
    auto reply = vexa.call(command, body.dump());
    answers += reply.body + "\n";
    return reply.json();
  };
  auto connection = [&](const std::string& base_url, const std::string& key) {
    return call("provider_connection_create", {{"request",
                                                {{"name", "Keyed"},
                                                 {"protocolId", "openai"},
                                                 {"providerId", "custom-openai"},
                                                 {"baseUrl", base_url},
                                                 {"modelId", "stand-in-model"},
                                                 {"apiKey", key}}}})["id"]
        .get<std::string>();
  };
  // Any status but these three counts as ended, a failed run included, and so does an empty list;
  // call it only once the send has been answered. It polls up to 600 times, 100 ms apart, so it
  // gives up after about a minute, and the sweep still follows.
  auto wait_run_ended = [&](const std::string& session) {
    for (int i = 0; i < 600; ++i) {
      bool active = false;
      for (const auto& r : call("assistant_list_runs", {{"sessionId", session}})) {
        auto s = r.value("status", "");
        active = active || s == "queued" || s == "running" || s == "waiting_for_tool";
      }
      if (!active) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "run did not end";
  };

  std::string ws = call("workspace_create", json::object()).get<std::string>();
  std::string session = call("workspace_get_or_create_session", {{"workspaceId", ws}})["session"]["id"];

  // A keyed connection that works, one that fails, and a key replaced.
  std::string good = connection(server->url("/v1"), secrets[0]);
  call("assistant_send_message", {{"sessionId", session}, {"message", "hello"}, {"connectionId", good}});
  wait_run_ended(session);
  // Port 1 on loopback normally has no listener, so both the connection test and the run fail
  // while holding secrets[1].
  std::string broken = connection("http://127.0.0.1:1/v1", secrets[1]);
  call("provider_connection_test", {{"id", broken}});
  call("assistant_send_message", {{"sessionId", session}, {"message", "fails"}, {"connectionId", broken}});
  wait_run_ended(session);
  // The same id gets a new key, so from here secrets[0] is a replaced key, and it is still
  // searched for at the end.
  call("provider_connection_update", {{"request",
                                       {{"id", good},
                                        {"name", "Keyed"},
                                        {"protocolId", "openai"},
                                        {"providerId", "custom-openai"},
                                        {"baseUrl", server->url("/v1")},
                                        {"modelId", "stand-in-model"},
                                        {"enabled", true},
                                        {"apiKey", secrets[2]}}}});
  // These three answers describe the keyed connections. Only a whole key counts as a hit, so a
  // hint showing a few of its characters passes.
  call("provider_connection_secret_hint", {{"id", good}});
  call("provider_connection_get", {{"id", good}});
  call("provider_connection_list", json::object());

  // MCP servers with a bearer token, a secret header and a secret environment variable;
  // neither can be reached, so their failures are logged and answered.
  call("create_mcp_server", {{"request",
                              {{"name", "Remote"},
                               {"enabled", true},
                               {"transport",
                                {{"type", "http"},
                                 {"url", server->url("/mcp-missing")},
                                 {"headers", {{{"key", "X-Api"}, {"value", secrets[4]}, {"secret", true}}}}}},
                               {"auth", {{"type", "bearer_token"}, {"token", secrets[3]}}}}}});
  // The command lies in the temporary folder and is never created there, so this server cannot be
  // launched.
  call("create_mcp_server", {{"request",
                              {{"name", "Local"},
                               {"enabled", true},
                               {"transport",
                                {{"type", "stdio"},
                                 {"command", (dir.path() / "missing-mcp-server").string()},
                                 {"env", {{{"key", "TOKEN"}, {"value", secrets[5]}, {"secret", true}}}}}},
                               {"auth", {{"type", "none"}}}}}});
  call("get_mcp_servers", json::object());
  std::this_thread::sleep_for(std::chrono::seconds(1));  // lets the connection attempts log
  // Stopped before the files are read, so the app no longer changes them during the walk.
  vexa.stop();

  // Every file the app left, the log and the answers.
  std::vector<std::pair<std::string, std::string>> places;
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(home, fs::directory_options::skip_permission_denied)) {
    if (!e.is_regular_file()) continue;
    // Read as raw bytes into a string, which may hold zero bytes, so a database is searched as
    // fully as a text file.
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    places.emplace_back(e.path().string(), s.str());
    ++files;
  }
  places.emplace_back("log", vexa.log());
  places.emplace_back("answers", answers);
  // Counts pairs of place and secret, not occurrences: one key twice in a single file is 1 hit, in
  // two files 2.
  int hits = 0;
  for (const auto& [where, text] : places)
    for (const auto& secret : secrets)
      if (text.find(secret) != std::string::npos) {
        ++hits;
        ADD_FAILURE() << secret << " found in " << where;
      }
  testing::report_summary("secrets_sweep", fmt::format("secrets {} swept through {} files, the log and {} bytes of "
                                                       "answers: hits {}",
                                                       std::size(secrets), files, answers.size(), hits));
}

}  // namespace
}  // namespace secrets_sweep_test
}  // namespace vexa
