// The app-server connection and its messages: the handshake against small scripted
// children, and the request builders and answers where their exact form matters.
#include <gtest/gtest.h>

#include "assistant/codex_app_server/client.hpp"
#include "assistant/codex_app_server/messages.hpp"
#include "support/run_sync.hpp"
#include "util/runtime.hpp"

namespace vexa::assistant::codex_app_server {
namespace client_test {
namespace {

using namespace std::chrono_literals;
using Kind = HandshakeOutcome::Kind;

// A child that runs `script` under sh (the appended "app-server" becomes its $0).
HandshakeOutcome handshake_with(rt::Runtime& runtime, const std::string& script,
                                std::chrono::steady_clock::duration limit = 30s, CancellationToken cancel = {}) {
  // Takes its arguments by value so that the coroutine's own frame holds them while it is
  // suspended.
  auto task = [](std::string script, std::chrono::steady_clock::duration limit,
                 CancellationToken cancel) -> rt::Task<HandshakeOutcome> {
    platform::Command c;
    c.argv = {"sh", "-c", script};
    auto client = spawn_codex_app_server(co_await boost::asio::this_coro::executor, c);
    // The "spawn: " prefix tells a child that never started from a handshake that failed, since
    // both are reported as Failed.
    if (!client) co_return HandshakeOutcome{Kind::Failed, nullptr, "spawn: " + client.error().text};
    // The request carries the integer id 1, so the scripts must answer with that id to be heard.
    auto outcome = co_await codex_app_server_handshake(*client, codex_initialize_params(1), cancel, limit);
    // Reached after answers, failures and cancellation alike, so a script that is still sleeping
    // or looping is stopped before the next case begins.
    co_await stop_codex_app_server(*client);
    co_return outcome;
  };
  return vexa::testing::run_sync(runtime, task(script, limit, cancel));
}

// Each script first reads the request, so that its answer cannot come too early. The `sleep 5`
// after an answer keeps the output open, so that the result comes from the line itself and not
// from a closed connection.
TEST(CodexHandshake, Outcomes) {
  rt::Runtime runtime(2, 2);
  // In the first case a blank line, text that is not JSON, a notification, id 2 and the string id
  // "1" are all passed over; the integer id 1 is accepted although its line ends in \r\n. The
  // approval case puts the client's reply into its own answer as "seen", so the expected result
  // shows exactly what the client wrote.
  struct Case {
    std::string name;
    std::string script;
    Kind kind;
    // A nullptr here is JSON null. It is expected for the failures and also for the first case,
    // whose answer really carries a null result; `kind` tells them apart.
    json result;
    std::string error;
  } cases[] = {
      {"noise before the answer",
       R"(read req; printf '\n   \nnot json\n{"method":"n","params":{}}\n{"id":2,"result":{}}\n{"id":"1","result":{}}\r\n{"id":1,"result":null}\r\n'; sleep 5)",
       Kind::Answered, nullptr, ""},
      {"error without a message", R"(read req; printf '{"id":1,"error":{"code":5}}\n'; sleep 5)", Kind::Failed, nullptr,
       "codex app-server request failed"},
      {"error wins over result", R"(read req; printf '{"id":1,"error":{"message":"nope"},"result":{}}\n'; sleep 5)",
       Kind::Failed, nullptr, "nope"},
      {"exits before answering", "read req; exit 0", Kind::Failed, nullptr,
       "codex app-server closed the connection during handshake"},
      {"approval answered meanwhile",
       R"(read req; printf '{"id":9,"jsonrpc":"2.0","method":"item/commandExecution/requestApproval"}\n'; read ans; printf '{"id":1,"result":{"seen":%s}}\n' "$ans"; sleep 5)",
       Kind::Answered, json{{"seen", {{"id", 9}, {"jsonrpc", "2.0"}, {"result", {{"decision", "decline"}}}}}}, ""},
  };
  for (const auto& c : cases) {
    auto outcome = handshake_with(runtime, c.script);
    EXPECT_EQ(outcome.kind, c.kind) << c.name << ": " << outcome.error;
    EXPECT_EQ(outcome.result, c.result) << c.name;
    EXPECT_EQ(outcome.error, c.error) << c.name;
  }
}

// The first script sends a message every 0.1 s against a limit of 1 s. If each message restarted
// the clock, the handshake would never end.
TEST(CodexHandshake, TrafficDoesNotRenewTheLimitAndCancellationEndsTheWait) {
  rt::Runtime runtime(2, 2);
  auto chatty =
      handshake_with(runtime, R"(read req; while true; do printf '{"method":"tick"}\n'; sleep 0.1; done)", 1s);
  EXPECT_EQ(chatty.kind, Kind::Failed);
  EXPECT_EQ(chatty.error, "codex app-server did not answer the handshake within 1s");

  CancellationToken cancel;
  // Cancelled before the handshake starts, so the wait must notice a token that is already set.
  // Script and limit both run to 30 s, so neither can end the wait first.
  cancel.cancel();
  auto cancelled = handshake_with(runtime, "read req; sleep 30", 30s, cancel);
  EXPECT_EQ(cancelled.kind, Kind::Cancelled);
}

// The texts are compared whole, with keys in alphabetical order. The client version is part of the
// first one, so a version change has to be made here too.
TEST(CodexMessages, ExactForms) {
  EXPECT_EQ(
      codex_initialize_params(1).dump(),
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientInfo":{"name":"vexa","title":"VEXA","version":"26.8.14"}}})");
  // The negative id shows that the number is passed through as given.
  EXPECT_EQ(codex_turn_interrupt_params(-4, "t", "turn-1").dump(),
            R"({"id":-4,"jsonrpc":"2.0","method":"turn/interrupt","params":{"threadId":"t","turnId":"turn-1"}})");
  // The working directory and the model are absent here and must be left out as keys, not sent as
  // null.
  auto start = codex_thread_start_params(2, std::nullopt, std::nullopt, "u", "V", 86400, "d")["params"];
  std::vector<std::string> keys;
  for (auto& [k, v] : start.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"approvalPolicy", "config", "developerInstructions", "sandbox"}));
  auto resume = codex_thread_resume_params(2, "", std::string("m"), "u", "V", 86400, "d")["params"];
  EXPECT_FALSE(resume.contains("cwd"));
  // An empty thread id is still sent, unlike the missing working directory, whose key is left out.
  EXPECT_EQ(resume["threadId"], "");
  EXPECT_EQ(resume["model"], "m");
  // Both kinds of thread keep Codex in its read-only sandbox, without its image viewer or
  // its sub-agents.
  for (const auto& p : {start, resume}) {
    EXPECT_EQ(p["sandbox"], "read-only");
    EXPECT_EQ(p["approvalPolicy"], "never");
    EXPECT_EQ(p["config"]["features"],
              (json{{"multi_agent", false}, {"multi_agent_v2", false}, {"shell_tool", false}, {"view_image", false}}));
  }

  // Every approval Codex asks for is refused, whatever the id's type.
  const json denied{{"denied", {{"rejection", kApprovalRejection}}}};
  // The two families of methods expect different refusals: the first two an object with a reason,
  // the `item/` ones the plain word "decline". The ids mix strings and numbers because the answer
  // must return the id with its type unchanged.
  struct Answer {
    json id;
    std::string method;
    json decision;
  } answers[] = {{"x", "execCommandApproval", denied},
                 {7, "applyPatchApproval", denied},
                 {"y", "item/commandExecution/requestApproval", "decline"},
                 {8, "item/fileChange/requestApproval", "decline"}};
  for (const auto& a : answers)
    EXPECT_EQ(answer_codex_server_request(a.id, a.method),
              (json{{"id", a.id}, {"jsonrpc", "2.0"}, {"result", {{"decision", a.decision}}}}))
        << a.method;
  // A request that is not an approval still gets an answer, so Codex is not left waiting. In
  // JSON-RPC the code -32601 means that the method was not found.
  EXPECT_EQ(
      answer_codex_server_request(3, "item/tool/requestUserInput").dump(),
      R"({"error":{"code":-32601,"message":"vexa does not handle server request `item/tool/requestUserInput`"},"id":3,"jsonrpc":"2.0"})");
}

TEST(CodexMessages, ErrorWordingAndTheSwitch) {
  // A known kind is added in words unless the message already contains them in whatever case: "Try
  // later" gains "(usage limit exceeded)", while "You hit your USAGE LIMIT" stays as it is. Kinds
  // match by exact case, so "ContextWindowExceeded" adds nothing.
  struct Case {
    std::optional<std::string> kind;
    std::string message, out;
  } cases[] = {
      {"usageLimitExceeded", "You hit your USAGE LIMIT", "You hit your USAGE LIMIT"},
      {"usageLimitExceeded", "Try later", "Try later (usage limit exceeded)"},
      {"contextWindowExceeded", "Too long", "Too long (context window exceeded)"},
      {"ContextWindowExceeded", "Too long", "Too long"},
      {std::nullopt, "Too long", "Too long"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_codex_error(c.kind, c.message), c.out);

  // Blanks and case are ignored, and only a fixed set of words switches it off: "disabled" is not
  // one of them and counts as on. An empty value means off, but an unset one (null) means on.
  for (const char* off : {"", " OFF ", "0", "no", "False"}) EXPECT_FALSE(codex_app_server_enabled_by(off)) << off;
  for (const char* on : {"1", "yes", "disabled", "true"}) EXPECT_TRUE(codex_app_server_enabled_by(on)) << on;
  EXPECT_TRUE(codex_app_server_enabled_by(nullptr));
  // A byte that is not valid UTF-8 is simply not an "off" word.
  EXPECT_TRUE(codex_app_server_enabled_by("\xff"));
}

}  // namespace
}  // namespace client_test
}  // namespace vexa::assistant::codex_app_server
