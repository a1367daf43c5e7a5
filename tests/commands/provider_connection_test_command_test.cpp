// provider_connection_test: the HTTP check against the stand-in (models first, then the
// smallest completion) and the CLI check against small fake programs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "assistant/providers/cli_host.hpp"
#include "assistant/providers/provider_support.hpp"
#include "support/test_app.hpp"

namespace vexa::commands {
namespace provider_connection_test_command_test {
namespace {

using nlohmann::json;
using ::testing::StartsWith;
namespace ap = assistant::providers;

// A test stores a connection together with a key, runs the command on its id and compares the
// complete answer text. Two outcomes stay apart: a check that ran and failed is a successful call
// answering "success":false, while a check that could not be made fails the call and shows here as
// "error:". The configuration and the stored keys live in app_, and the HTTP cases talk to the
// suite's own server.
class ConnectionTest : public vexa::testing::ModelServerSuite {
 protected:
  // The answer JSON, or "error:<text>".
  std::string test(const std::string& id) {
    // A failed call carries its message as a JSON string, so it is parsed to drop the quotes and
    // escapes, whereas a successful answer stays raw and is compared byte for byte.
    auto out = app_.call("provider_connection_test", json{{"id", id}}.dump());
    if (out.ok) return out.json;
    return "error:" + json::parse(out.json).get<std::string>();
  }

  // Writes the connection and its key straight into the application's state instead of going
  // through a command, and returns the id. The counter gives conn-1, conn-2 and so on, so a test
  // can hold several connections without their ids or secrets clashing.
  std::string add(const std::string& protocol_id, std::optional<std::string> base_url,
                  std::string provider_id = "custom-openai") {
    ap::ProviderConnection c;
    c.id = "conn-" + std::to_string(++count_);
    c.name = "test";
    c.protocol_id = protocol_id;
    c.provider_id = provider_id;
    // The login mode follows from the protocol, but a key is stored below in either case.
    c.auth_mode = ap::is_cli_protocol(protocol_id) ? ap::AuthMode::SubscriptionLogin : ap::AuthMode::DeveloperApiKey;
    c.base_url = std::move(base_url);
    c.secret_ref = ap::provider_secret_ref(c.id);
    c.model_id = "stand-in-model";
    c.enabled = false;  // a disabled connection is tested all the same
    EXPECT_TRUE(app_.state().config->add_provider_connection(c));
    EXPECT_TRUE(platform::store_provider_secret(*app_.state().credentials, c.secret_ref, "sk-test-key-1"));
    return c.id;
  }
  std::string http(std::string protocol_id = "openai") {
    // The OpenAI address needs the /v1 prefix in the base URL, while the Anthropic one is the bare
    // server address; the provider id has to change along with the protocol.
    return add(protocol_id, server().url(protocol_id == "openai" ? "/v1" : ""),
               protocol_id == "openai" ? "custom-openai" : "custom-anthropic");
  }

  // A fake CLI: a shell script that records its arguments and answers as told.
  std::string program(const std::string& name, const std::string& body) {
    auto path = app_.dir() / name;
    // The unnamed stream closes the file at the end of this statement. That has to happen before
    // the script is run, because Linux refuses to execute a file still open for writing. $0 is the
    // script's own path, so the arguments land beside it in "<path>.args", joined by spaces.
    std::ofstream(path) << "#!/bin/sh\necho \"$@\" > \"$0.args\"\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  std::string args_of(const std::string& path) {
    // A program that was never started leaves no such file, and the result is then an empty
    // string.
    std::ifstream in(path + ".args");
    std::string line;
    std::getline(in, line);
    return line;
  }

  vexa::testing::TestApp app_;
  int count_ = 0;
};

TEST_F(ConnectionTest, HttpConnectionSucceedsThroughItsModelList) {
  EXPECT_EQ(test(http()), R"({"success":true})");
  auto r = requests();
  // One request proves that a successful listing ends the check without a completion being sent.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["route"], "models");
  EXPECT_EQ(test(http("anthropic")), R"({"success":true})");
  EXPECT_EQ(test("ghost"), "error:Provider connection not found: ghost");
}

TEST_F(ConnectionTest, FailedListingFallsBackToTheSmallestCompletion) {
  const std::string id = http();
  // No answer is scripted for the completion that follows, so the server's own reply has to be
  // enough for success.
  script({{"route", "models"}, {"status", 404}, {"body", "no models here"}});
  EXPECT_EQ(test(id), R"({"success":true})");
  auto r = requests();
  ASSERT_EQ(r.size(), 2u);
  // The body is compared as text, so the order of the keys counts too; it is alphabetical, as
  // nlohmann::json stores them.
  EXPECT_EQ(r[1]["body"], R"({"max_completion_tokens":1,"messages":[{"content":"hi","role":"user"}],)"
                          R"("model":"stand-in-model","stream":true,"stream_options":{"include_usage":true},)"
                          R"("temperature":0.0})");

  // A case gives just the answer to the completion; the route is added in the loop, where the
  // listing is also made to fail.
  struct Case {
    const char* what;
    json chat;
    std::string expected;
  };
  // The first text or error in the stream decides: an error ahead of the text "x" fails the check,
  // while the text "h" ahead of the error "late" passes it. Without either, a stream that ends
  // with its marker passes and one that stops after the usage numbers counts as no response.
  const Case cases[] = {
      {"refused",
       {{"status", 401}, {"body", "bad key"}},
       R"({"success":false,"error":"provider request failed: HTTP 401 Unauthorized: bad key"})"},
      {"only usage",
       {{"openai", {{{"usage", {{"prompt_tokens", 1}}}}}}, {"done", false}},
       R"({"success":false,"error":"No response received from provider"})"},
      {"only the end marker", {{"openai", json::array()}}, R"({"success":true})"},
      {"an error before any text",
       {{"openai", {{{"error", {{"message", "model not found"}}}}, {{"text", "x"}}}}},
       R"({"success":false,"error":"model not found"})"},
      {"text decides before a later error",
       {{"openai", {{{"reasoning", "r"}}, {{"text", "h"}}, {{"error", {{"message", "late"}}}}}}},
       R"({"success":true})"},
      {"a broken stream",
       {{"chunks", {{{"hex", "646174613a20ff0a0a"}}}}},
       R"({"success":false,"error":"provider request failed: Invalid UTF-8 in SSE frame: invalid utf-8 sequence of 1 bytes from index 6"})"},
  };
  for (const auto& c : cases) {
    // The cases share one connection and one server, so each starts from a reset server and not
    // from what the previous case scripted.
    ASSERT_TRUE(server().reset());
    auto chat = c.chat;
    chat["route"] = "chat";
    // The failing listing comes first, since without it the check would succeed before reaching
    // the completion under test.
    script(json::array({{{"route", "models"}, {"status", 500}, {"body", "down"}}, chat}));
    EXPECT_EQ(test(id), c.expected) << c.what;
  }
}

TEST_F(ConnectionTest, UnknownProtocolFailsTheCommand) {
  // A protocol that cannot be checked has no verdict to give, so the call itself fails instead of
  // answering "success":false.
  EXPECT_EQ(test(add("gemini", std::nullopt, "gemini")), "error:provider is not configured");
}

TEST_F(ConnectionTest, CliProgramsAreJudgedByExitCodeAndOutput) {
  // An empty args means that the recorded arguments are not compared for that case.
  struct Case {
    const char* what;
    std::string protocol_id;
    std::string script;
    std::string expected;
    std::string args;
  };
  // A non-zero exit code outweighs the output: a program printing loggedIn true and exiting with 1
  // still fails, its trimmed output becoming the error. Stderr is preferred over stdout for that
  // text. With exit code 0, anything but an object with loggedIn true reads as logged out. "Not
  // logged in" contains the words in lower case, so a search that ignored case would wrongly
  // accept it.
  const Case cases[] = {
      {"claude logged in", "claude-code", R"(echo '  {"loggedIn": true} ')", R"({"success":true})", "auth status"},
      {"claude logged out", "claude-code", R"(echo '{"loggedIn":false}')",
       R"({"success":false,"error":"Claude Code is installed but not logged in"})", ""},
      {"claude: an empty object", "claude-code", "echo '{}'",
       R"({"success":false,"error":"Claude Code is installed but not logged in"})", ""},
      {"claude: an array", "claude-code", "echo '[true]'",
       R"({"success":false,"error":"Claude Code is installed but not logged in"})", ""},
      {"claude: exit code before output", "claude-code", "echo ' {\"loggedIn\":true} '; exit 1",
       R"({"success":false,"error":"{\"loggedIn\":true}"})", ""},
      {"codex logged in", "codex", "echo 'Logged in using ChatGPT'", R"({"success":true})", "login status"},
      {"codex: the search is case-sensitive", "codex", "echo 'Not logged in'",
       R"({"success":false,"error":"Codex CLI is installed but not logged in"})", ""},
      {"opencode", "opencode", "echo 1.0.0", R"({"success":true})", "--version"},
      {"stderr wins", "opencode", "echo out; echo '  broken  ' >&2; exit 2", R"({"success":false,"error":"broken"})",
       ""},
      {"stdout when stderr is empty", "opencode", "echo word; exit 1", R"({"success":false,"error":"word"})", ""},
      {"nothing at all", "opencode", "exit 1", R"({"success":false,"error":""})", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh name for each case keeps its arguments file apart from those of earlier cases.
    auto path = program("cli-" + std::to_string(++n), c.script);
    // The blanks around the path must be trimmed before the program is started.
    auto id = add(c.protocol_id, "  " + path + " ");
    EXPECT_EQ(test(id), c.expected) << c.what;
    if (!c.args.empty()) {
      EXPECT_EQ(args_of(path), c.args) << c.what;
    }
  }
}

TEST_F(ConnectionTest, CliProgramsThatCannotRunFailTheCommand) {
  // The program exits with 0 here, so its output has to be read as JSON; failing at that says
  // nothing about the login and becomes a command error. Just the start is compared, because the
  // rest is the parser's own wording.
  EXPECT_THAT(test(add("claude-code", program("bad-json", "echo 'not json'"))),
              StartsWith("error:Claude auth status returned invalid JSON: "));
  EXPECT_THAT(test(add("codex", "/nonexistent/codex")), StartsWith("error:Failed to run `/nonexistent/codex`: "));

  // A blank base URL runs the default program from the PATH.
  auto bin = app_.dir() / "bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "claude") << "#!/bin/sh\necho '{\"loggedIn\":true}'\n";
  ::chmod((bin / "claude").c_str(), 0755);
  // The folder comes first so that the fake claude is found ahead of an installed one; the system
  // folders stay reachable behind it.
  vexa::testing::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  EXPECT_EQ(test(add("claude-code", "  ")), R"({"success":true})");
}

}  // namespace
}  // namespace provider_connection_test_command_test
}  // namespace vexa::commands
