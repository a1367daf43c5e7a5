// A Codex app-server turn against a scripted stand-in of the app-server
// (tests/node/fixtures/codex_app_server_standin.mjs): what is stored and announced, the
// requests it is sent, steering, approvals, and every ending stopping the child's group.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <future>

#include "assistant/local_agent/codex_app_server_turn.hpp"
#include "assistant/local_agent/codex_items.hpp"
#include "assistant/repository/async.hpp"
#include "commands/workspace_fixture.hpp"
#include "support/mcp_peers.hpp"
#include "support/sandbox_pids.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace vexa::assistant::local_agent {
namespace codex_app_server_turn_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using vexa::testing::run_sync;
using Kind = CliTurnOutcome::Kind;

// What a turn is given; the test sets it up and reads back the session and the message.
struct TurnSetup {
  // Copied into the turn by run_turn and written back from it afterwards, so a second play in the
  // same test starts from the session the first one left, including its cli_session_id.
  records::AssistantSession session;
  providers::ProviderConnection connection;
  std::string run_id;
  CancellationToken cancel;
  std::string input;
  std::string system_prompt;
  std::string mcp_url;
  std::string mcp_token;
  std::optional<records::AssistantMessage> slot;
  // HandshakeAndLaunchFailures lowers this to 1s, so that a child that does not answer the
  // handshake ends the test quickly instead of after 30 seconds.
  std::chrono::steady_clock::duration handshake_limit = std::chrono::seconds(30);
  std::optional<std::filesystem::path> root;
};

class CodexAppServerTurnTest : public ::testing::Test {
 protected:
  // Builds the state a turn expects to find: a stored session and a run already marked Running,
  // since these tests call the turn directly. The assertions are fatal, and gtest skips the test
  // body when SetUp fails that way.
  void SetUp() override {
    workspace_id = app.create();
    records::SessionContext context;
    context.workspace_id = workspace_id;
    context.agent_workspace_id = workspace_id;
    // Has to be in the context before the session is inserted, because turn.session is a copy of
    // what the insert returned. Without this grant the log that received() and header() read could
    // not be written from inside the wall.
    context.execution.filesystem.extra_paths.push_back(
        {logs.path().string(), config::FilesystemPathAccess::ReadWrite, std::nullopt});
    auto session = run_sync(
        app.runtime(), repository::insert_assistant_session(db(), records::SessionKind::Interactive, "T", context));
    ASSERT_TRUE(session) << session.error();
    turn.session = *session;
    repository::NewRun run{.session_id = session->id,
                           .status = records::RunStatus::Running,
                           .connection_id = "codex-conn",
                           .protocol_id = "codex",
                           .model_id = "default"};
    auto stored = run_sync(app.runtime(), repository::insert_assistant_run(db(), run));
    ASSERT_TRUE(stored) << stored.error();
    turn.run_id = stored->id;
    turn.connection.id = "codex-conn";
    turn.connection.protocol_id = "codex";
    turn.connection.model_id = "default";
    // For this protocol base_url holds the path of the program to launch, not a web address.
    // HandshakeAndLaunchFailures replaces it with a script and then with a path that does not
    // exist.
    turn.connection.base_url = vexa::testing::node_fixture("codex_app_server_standin.mjs");
    turn.input = "Please read a.txt";
    turn.system_prompt = "Be brief.";
    turn.mcp_url = "http://127.0.0.1:9/mcp";
    turn.mcp_token = "token-123";
    turn.root = app.root_of(workspace_id);
  }

  db::WorkspaceDb db() { return app.db_of(workspace_id); }

  // A static coroutine that takes the fixture by pointer. It keeps a reference to turn across the
  // co_await, so the fixture must outlive the task: play blocks until it is done, and a started
  // turn's future blocks in its destructor.
  static rt::Task<CliTurnOutcome> run_turn(CodexAppServerTurnTest* t) {
    RunContext ctx{t->app.state(), t->db(), nullptr};
    auto& s = t->turn;
    CliTurn cli{ctx,
                s.session,
                s.connection,
                s.run_id,
                s.cancel,
                records::RunTrigger::UserMessage,
                McpEndpoint{s.mcp_url, s.mcp_token},
                s.slot,
                std::nullopt,
                s.root};
    auto files = TurnFiles::create();
    if (!files) co_return CliTurnOutcome::failed(files.error().text);
    cli.files = std::move(*files);
    CodexAppServerInput in{s.input, s.system_prompt, {}, s.handshake_limit};
    auto outcome = co_await run_codex_app_server_turn(cli, std::move(in));
    // The turn works on its own copies in cli, so a new thread id or message slot reaches the
    // fixture only here. When TurnFiles::create fails, the early return leaves both as they were.
    s.session = cli.session;
    s.slot = cli.slot;
    co_return outcome;
  }

  // Runs one scenario to its end on the calling thread. The child learns the scenario and the log
  // path from the environment, so both variables must stay set until run_sync returns. Each play
  // also checks that no process was left behind, whatever the outcome.
  CliTurnOutcome play(const std::string& scenario) {
    vexa::testing::ScopedEnv s("CODEX_STANDIN_SCENARIO", scenario);
    vexa::testing::ScopedEnv l("CODEX_STANDIN_LOG", log_path.string());
    auto outcome = run_sync(app.runtime(), run_turn(this));
    expect_group_gone();
    return outcome;
  }
  // A turn running on a thread of its own. A test that stops early (a failed assertion)
  // cancels it on the way out: its end would otherwise wait on a stand-in that waits on
  // the test.
  class StartedTurn {
   public:
    StartedTurn(std::future<CliTurnOutcome> f, CancellationToken cancel)
        : f_(std::move(f)), cancel_(std::move(cancel)) {}
    StartedTurn(StartedTurn&&) = default;
    // The body runs before the members are destroyed. A future from std::async waits for its task
    // in its destructor, so the cancel has to come first or a failed assertion would hang there.
    // After get() or a move the future is no longer valid, and nothing is cancelled.
    ~StartedTurn() {
      if (f_.valid() && f_.wait_for(0s) != std::future_status::ready) cancel_.cancel();
    }
    std::future_status wait_for(std::chrono::steady_clock::duration d) const { return f_.wait_for(d); }
    CliTurnOutcome get() { return f_.get(); }

   private:
    std::future<CliTurnOutcome> f_;
    CancellationToken cancel_;
  };
  // Starts the turn without waiting; the caller sets the scenario's environment.
  StartedTurn start() {
    // launch::async forces a real thread. A deferred task would start only at get(), and the tests
    // that poll the log or the events before that would wait for nothing.
    return {std::async(std::launch::async, [this] { return run_sync(app.runtime(), run_turn(this)); }), turn.cancel};
  }

  // What the stand-in received, in order, and the pid of its grandchild.
  std::vector<json> received() {
    // Reads the log afresh on each call, so a test can poll it while the turn runs. A log that
    // does not exist yet gives an empty list. The header line, known by its grandchild key, is
    // left out, so index 0 is the first message.
    std::vector<json> out;
    std::ifstream in(log_path);
    for (std::string line; std::getline(in, line);)
      if (auto j = json::parse(line); !j.contains("grandchild")) out.push_back(j);
    return out;
  }
  json header() {
    std::ifstream in(log_path);
    std::string line;
    std::getline(in, line);
    return line.empty() ? json() : json::parse(line);
  }
  // Gives the first message with this method, or a null json when there is none, so callers test
  // is_null(). The default in value() matters because answers to the app-server's own requests
  // carry no method.
  json request(const std::string& method) {
    for (auto& m : received())
      if (m.value("method", "") == method) return m;
    return nullptr;
  }
  void expect_group_gone() {
    auto h = header();
    if (h.is_null()) return;
    // The stand-in runs in the wall's own pid namespace: the id is the one it has there.
    pid_t pid = h["grandchild"].get<pid_t>();
    // Processes may take a moment to disappear after the turn has returned, so this polls for up
    // to 30 seconds. The check after the loop decides the result; running out of time alone does
    // not fail the test.
    auto until = std::chrono::steady_clock::now() + 30s;
    while (vexa::testing::host_pid_in_sandbox(pid, ::getpid()) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(vexa::testing::host_pid_in_sandbox(pid, ::getpid()))
        << "a process of the app-server's group outlived the turn";
  }

  // A failed read is reported without stopping the test and gives an empty list. Callers therefore
  // assert the size or use at(0), which throws on an empty list where operator[] would read out of
  // bounds.
  std::vector<records::AssistantMessage> messages() {
    auto m = run_sync(app.runtime(), repository::list_assistant_messages(db(), turn.session.id));
    EXPECT_TRUE(m) << m.error();
    return m ? *m : std::vector<records::AssistantMessage>{};
  }
  std::vector<records::AssistantToolCall> tool_calls() {
    auto c = run_sync(app.runtime(), repository::list_assistant_tool_calls(db(), turn.session.id, turn.run_id));
    EXPECT_TRUE(c) << c.error();
    return c ? *c : std::vector<records::AssistantToolCall>{};
  }
  // Keeps the order of announcement, so back() is the last event announced. Other items the app
  // recorded are filtered out by kind and name.
  std::vector<std::string> event_types() {
    std::vector<std::string> out;
    for (auto& i : app.events().items())
      if (i.kind == "event" && i.name == "assistant://event") out.push_back(json::parse(i.json)["event"]["type"]);
    return out;
  }
  // Joins the text parts only; thinking and tool-use parts add nothing, so a comparison with this
  // says nothing about them.
  static std::string text_of(const records::AssistantMessage& m) {
    std::string out;
    for (auto& p : m.content)
      if (auto* t = std::get_if<records::TextPart>(&p)) out += t->text;
    return out;
  }
  // A user message the session's user sends while the run works: it waits in the queue.
  std::string queue_message(std::string text, std::string connection = "codex-conn") {
    records::AssistantMessage m;
    m.id = new_uuid();
    m.session_id = turn.session.id;
    m.role = records::MessageRole::User;
    m.content = {records::TextPart{std::move(text)}};
    m.created_at = now_ms();
    // store_user_message takes a run as well, but here the message is expected to be queued behind
    // the Running run from SetUp. The check on queued() below makes sure of that, since the
    // steering tests depend on it.
    repository::NewRun unused{.session_id = turn.session.id};
    auto stored = run_sync(app.runtime(), repository::store_user_message(db(), m, connection, unused));
    EXPECT_TRUE(stored && stored->queued()) << (stored ? "not queued" : stored.error().text);
    return m.id;
  }

  // Cancels a turn the stand-in's `name` scenario never ends, and checks its interrupt.
  void cancel_a_hung_turn(const char* name);

  vexa::testing::WorkspaceApp app;
  std::string workspace_id;
  TurnSetup turn;
  // The stand-in, inside its wall, writes its log through a grant of its own.
  vexa::testing::TempDir logs;
  // Members are initialized in declaration order, so logs must stay above log_path, and codex_home
  // above codex_home_env, which read their paths.
  std::filesystem::path log_path = logs.path() / "standin.log";
  vexa::testing::TempDir codex_home;
  vexa::testing::ScopedEnv codex_home_env{"CODEX_HOME", codex_home.path().string()};
};

TEST_F(CodexAppServerTurnTest, AWholeTurnIsStoredAnnouncedAndItsChildStopped) {
  auto outcome = play("turn");
  ASSERT_EQ(outcome.kind, Kind::Completed) << outcome.error;
  // The fourth count is the sum of the first two, 10 + 5 = 15. The third is expected to be
  // nullopt, not zero.
  EXPECT_EQ(outcome.usage, (records::RunUsage{10, 5, std::nullopt, 15}));

  // The messages: initialize, the initialized notification once it is answered, a fresh
  // thread with our endpoint and no model, the turn.
  auto got = received();
  // Fatal, because the checks below index up to got[3]. Requests are numbered from 1, and the
  // initialized notification has no id and uses up no number: initialize is 1, thread/start 2,
  // turn/start 3.
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got[0]["method"], "initialize");
  EXPECT_EQ(got[0]["id"], 1);
  EXPECT_EQ(got[0]["params"]["clientInfo"], (json{{"name", "vexa"}, {"title", "VEXA"}, {"version", "26.8.14"}}));
  EXPECT_EQ(got[1], (json{{"jsonrpc", "2.0"}, {"method", "initialized"}}));
  EXPECT_EQ(got[2]["method"], "thread/start");
  EXPECT_EQ(got[2]["id"], 2);
  const auto& p = got[2]["params"];
  // SetUp's model id is "default", which is expressed by leaving the key out.
  // AStoredThreadIsResumed shows a named model being sent.
  EXPECT_FALSE(p.contains("model"));
  EXPECT_EQ(p["cwd"], app.root_of(workspace_id).string());
  // The config names only the environment variable that holds the token. The token itself,
  // "token-123", reaches the child through its environment, as the check on header()["env"] shows.
  EXPECT_EQ(p["config"]["mcp_servers"]["vexa"], (json{{"bearer_token_env_var", "VEXA_MCP_TOKEN"},
                                                      {"default_tools_approval_mode", "approve"},
                                                      {"enabled", true},
                                                      {"required", true},
                                                      {"tool_timeout_sec", 86400},
                                                      {"url", "http://127.0.0.1:9/mcp"}}));
  EXPECT_EQ(p["config"]["features"],
            (json{{"multi_agent", false}, {"multi_agent_v2", false}, {"shell_tool", false}, {"view_image", false}}));
  EXPECT_EQ(p["config"]["web_search"], "disabled");  // the session has no web access
  EXPECT_EQ(p["sandbox"], "read-only");
  EXPECT_TRUE(
      p["developerInstructions"].get<std::string>().starts_with("System instructions for this VEXA run:\nBe brief."));
  EXPECT_EQ(got[3]["method"], "turn/start");
  EXPECT_EQ(got[3]["id"], 3);
  EXPECT_EQ(got[3]["params"], (json{{"input", json::array({{{"text", "Please read a.txt"}, {"type", "text"}}})},
                                    {"threadId", "thread-standin"}}));
  EXPECT_EQ(header()["env"], (json{{"MCP_TIMEOUT", "3600000"}, {"VEXA_MCP_TOKEN", "token-123"}}));

  // The thread is the session's from now on.
  auto session = run_sync(app.runtime(), repository::load_assistant_session(db(), turn.session.id));
  // Two things can go wrong here: the load itself can fail, or it can succeed and find no session.
  // Both must be ruled out before the double dereference below.
  ASSERT_TRUE(session && *session);
  EXPECT_EQ((*session)->context.cli_session_id, "thread-standin");
  EXPECT_EQ((*session)->context.cli_session_provider, "codex");

  // One row and one result for the call, though Codex reported its completion twice.
  auto calls = tool_calls();
  ASSERT_EQ(calls.size(), 1u);
  // The stored id joins the protocol, the run and Codex's own call id, so "call-1" in another run
  // gives a different row id.
  EXPECT_EQ(calls[0].id, "codex:" + turn.run_id + ":call-1");
  EXPECT_EQ(calls[0].tool_name, "fs_read");
  EXPECT_EQ(calls[0].status, records::ToolCallStatus::Completed);
  EXPECT_EQ(calls[0].result, (json{{"content", "hi"}}));

  auto all = messages();
  ASSERT_EQ(all.size(), 2u);
  const auto& answer = all[0];
  // The parts stand in the order they were reported, with the tool use between the texts. Codex's
  // own `ls` command becomes a thinking part and no tool call, which is why tool_calls() holds one
  // row.
  ASSERT_EQ(answer.content.size(), 5u);
  EXPECT_EQ(std::get<records::TextPart>(answer.content[0]).text, "Looking at the file.");
  EXPECT_EQ(std::get<records::ThinkingPart>(answer.content[1]).text, "Thinking about it");
  EXPECT_EQ(std::get<records::ToolUsePart>(answer.content[2]).tool_call_id, calls[0].id);
  EXPECT_EQ(std::get<records::ThinkingPart>(answer.content[3]).text, "Codex command `ls` completed");
  EXPECT_EQ(std::get<records::TextPart>(answer.content[4]).text, "Done.");
  EXPECT_EQ(all[1].role, records::MessageRole::Tool);

  auto types = event_types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "tool_call_started"), 1);
  EXPECT_EQ(std::count(types.begin(), types.end(), "tool_call_completed"), 1);
  EXPECT_EQ(std::count(types.begin(), types.end(), "assistant_delta"), 2);
  EXPECT_EQ(types.back(), "assistant_message_completed");
}

TEST_F(CodexAppServerTurnTest, AStoredThreadIsResumed) {
  // The id and its provider are set together, as a completed turn stores them. With them the turn
  // sends thread/resume, where a session without them gets thread/start.
  turn.session.context.cli_session_id = "thread-standin";
  turn.session.context.cli_session_provider = "codex";
  // The spaces are deliberate: the request must carry the trimmed name, "gpt-test".
  turn.connection.model_id = " gpt-test ";
  ASSERT_EQ(play("turn").kind, Kind::Completed);
  auto resume = request("thread/resume");
  ASSERT_FALSE(resume.is_null());
  EXPECT_EQ(resume["params"]["threadId"], "thread-standin");
  EXPECT_EQ(resume["params"]["model"], "gpt-test");
  EXPECT_FALSE(resume["params"].contains("cwd"));
}

TEST_F(CodexAppServerTurnTest, QueuedTextIsSteeredIntoTheLiveTurn) {
  // Queued first but for another connection, so it must be passed over without holding back the
  // two after it. It is the one id still pending at the end.
  auto other = queue_message("for another connection", "other-conn");
  auto first = queue_message("also check b.txt");
  auto second = queue_message("and c.txt");
  auto outcome = play("steer");
  ASSERT_EQ(outcome.kind, Kind::Completed) << outcome.error;

  auto steer = request("turn/steer");
  ASSERT_FALSE(steer.is_null());
  // Requests made after the handshake start at 10, apart from its ids 1 to 3. The interrupt in
  // cancel_a_hung_turn gets 10 as well, being the first such request of its turn.
  EXPECT_EQ(steer["id"], 10);
  EXPECT_EQ(steer["params"], (json{{"expectedTurnId", "turn-1"},
                                   {"input", json::array({{{"text", "also check b.txt"}, {"type", "text"}},
                                                          {{"text", "and c.txt"}, {"type", "text"}}})},
                                   {"threadId", "thread-standin"}}));
  auto pending = run_sync(app.runtime(), repository::list_pending_queued_message_ids(db(), turn.session.id));
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, std::vector<std::string>{other});

  // The answer is split around the steered messages.
  std::vector<std::string> assistant_texts;
  for (auto& m : messages())
    if (m.role == records::MessageRole::Assistant) assistant_texts.push_back(text_of(m));
  EXPECT_EQ(assistant_texts,
            (std::vector<std::string>{"Before the steer.", "After the steer: also check b.txt | and c.txt"}));
  // Either spelling of the key is accepted, but the ids must be the two steered ones in queue
  // order. Each delivery event overwrites the flag, so the last one decides.
  bool announced = false;
  for (auto& i : app.events().items())
    if (i.name == "assistant://event") {
      auto e = json::parse(i.json)["event"];
      if (e["type"] == "queued_messages_delivered")
        announced = e["payload"]["message_ids"] == json::array({first, second}) ||
                    e["payload"]["messageIds"] == json::array({first, second});
    }
  EXPECT_TRUE(announced);
}

// A queued message edited after it was steered, before Codex took it: the old text is not
// taken for the new one, which waits on (for a later steer or the follow-up run).
TEST_F(CodexAppServerTurnTest, AMessageEditedWhileItsSteerIsAnsweredWaitsOnWithItsNewText) {
  auto id = queue_message("the old text");
  auto go = logs.path() / "go";  // where the walled stand-in sees it
  vexa::testing::ScopedEnv scenario("CODEX_STANDIN_SCENARIO", "steer_held");
  vexa::testing::ScopedEnv log("CODEX_STANDIN_LOG", log_path.string());
  vexa::testing::ScopedEnv held("CODEX_STANDIN_GO", go.string());
  // The environment must be set before the thread starts, as the child is launched from there.
  // Since f is declared after the ScopedEnv objects it is destroyed before them, and so the turn
  // has ended by the time the variables are restored.
  auto f = start();
  auto until = std::chrono::steady_clock::now() + 60s;
  while (request("turn/steer").is_null() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(request("turn/steer").is_null()) << "the queued message was never steered";
  auto edited = run_sync(app.runtime(), repository::edit_queued_message(db(), turn.session.id, id, "the new text"));
  ASSERT_TRUE(edited) << edited.error();
  std::ofstream(go).close();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  auto outcome = f.get();
  ASSERT_EQ(outcome.kind, Kind::Completed) << outcome.error;
  expect_group_gone();

  EXPECT_EQ(request("turn/steer")["params"]["input"], json::array({{{"text", "the old text"}, {"type", "text"}}}));
  auto pending = run_sync(app.runtime(), repository::list_pending_queued_message_ids(db(), turn.session.id));
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, std::vector<std::string>{id}) << "the edit was taken as steered";
  for (auto& i : app.events().items())
    if (i.name == "assistant://event") EXPECT_NE(json::parse(i.json)["event"]["type"], "queued_messages_delivered");
}

TEST_F(CodexAppServerTurnTest, ApprovalsAndOtherRequestsAreRefused) {
  ASSERT_EQ(play("approval").kind, Kind::Completed);
  auto all = messages();
  ASSERT_FALSE(all.empty());
  auto seen = json::parse(text_of(all[0]));
  EXPECT_EQ(seen["first"], (json{{"id", "a-1"}, {"jsonrpc", "2.0"}, {"result", {{"decision", "decline"}}}}));
  EXPECT_EQ(seen["second"]["error"],
            (json{{"code", -32601}, {"message", "vexa does not handle server request `item/tool/requestUserInput`"}}));
}

TEST_F(CodexAppServerTurnTest, FailedEndings) {
  struct Case {
    std::string scenario;
    std::string error_start;
  } cases[] = {
      {"crash", "codex app-server closed the connection mid-turn\n--- stderr ---\nstderr line 5\n"},
      {"garbage", "You have hit a limit (usage limit exceeded)"},
      {"no_thread", "codex app-server did not return a thread id"},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left: its log, whose header names a child already gone, and
    // the slot and thread id that run_turn copied back. A thread id kept here would make the next
    // case resume where it should start a thread.
    std::filesystem::remove(log_path);
    turn.slot.reset();
    turn.session.context.cli_session_id.reset();
    auto outcome = play(c.scenario);
    ASSERT_EQ(outcome.kind, Kind::Failed) << c.scenario;
    EXPECT_TRUE(outcome.error.starts_with(c.error_start)) << c.scenario << ": " << outcome.error;
  }
}

TEST_F(CodexAppServerTurnTest, ACrashKeepsWhatWasSaidAndTheLastStderrLines) {
  auto outcome = play("crash");
  ASSERT_EQ(outcome.kind, Kind::Failed);
  // The error keeps the last 20 lines of stderr, 5 to 24. That gives 21 newlines: one after the
  // first line, one after the stderr heading and 19 between the 20 lines.
  EXPECT_TRUE(outcome.error.ends_with("stderr line 24")) << outcome.error;
  EXPECT_EQ(std::count(outcome.error.begin(), outcome.error.end(), '\n'), 21) << outcome.error;
  EXPECT_EQ(text_of(messages().at(0)), "Partial answer.");
}

TEST_F(CodexAppServerTurnTest, AGarbledStreamStillDeliversTheRest) {
  auto outcome = play("garbage");
  // The turn fails because of the usage limit it is told about, as FailedEndings checks. The
  // unreadable input does not stop the reading, so the message that follows it is still stored.
  ASSERT_EQ(outcome.kind, Kind::Failed);
  EXPECT_EQ(text_of(messages().at(0)), "after garbage");
}

// The interrupt names the turn, whether turn/started or only turn/start's answer told it.
TEST_F(CodexAppServerTurnTest, CancellingInterruptsAndEndsTheGroup) { cancel_a_hung_turn("hang_turn"); }
TEST_F(CodexAppServerTurnTest, TheInterruptNamesTheTurnThatTurnStartsAnswerNamed) {
  cancel_a_hung_turn("hang_turn_quiet");
}

// Stopped before turn/start's answer or turn/started, a turn has no id to interrupt: the
// child is stopped, and no request the app-server would refuse is sent.
TEST_F(CodexAppServerTurnTest, ATurnStoppedBeforeItIsNamedEndsWithoutAnInterrupt) {
  vexa::testing::ScopedEnv scenario("CODEX_STANDIN_SCENARIO", "unanswered_turn");
  vexa::testing::ScopedEnv log("CODEX_STANDIN_LOG", log_path.string());
  auto f = start();
  auto until = std::chrono::steady_clock::now() + 60s;
  while (request("turn/start").is_null() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(request("turn/start").is_null());
  turn.cancel.cancel();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(f.get().kind, Kind::Cancelled);
  expect_group_gone();
  // Checked after the turn has ended and its group is gone, when nothing is left to add a late
  // interrupt to the log.
  EXPECT_TRUE(request("turn/interrupt").is_null());
}

void CodexAppServerTurnTest::cancel_a_hung_turn(const char* name) {
  vexa::testing::ScopedEnv scenario("CODEX_STANDIN_SCENARIO", name);
  vexa::testing::ScopedEnv log("CODEX_STANDIN_LOG", log_path.string());
  auto f = start();
  // The stand-in reports its usage, then a message: once the message is announced, both
  // were read.
  auto announced = [&] {
    for (auto& i : app.events().items())
      if (i.name == "assistant://event" && i.json.find("Working...") != std::string::npos) return true;
    return false;
  };
  auto until = std::chrono::steady_clock::now() + 60s;
  while (!announced() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  // Not fatal, so that after a timeout the turn is still cancelled and its ending checked.
  EXPECT_TRUE(announced());
  turn.cancel.cancel();
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  auto outcome = f.get();
  EXPECT_EQ(outcome.kind, Kind::Cancelled);
  // Only a total was reported before the cancel. It must survive into the cancelled outcome, with
  // the other counts left empty.
  EXPECT_EQ(outcome.usage, (records::RunUsage{std::nullopt, std::nullopt, std::nullopt, 7}));
  expect_group_gone();
  auto interrupt = request("turn/interrupt");
  ASSERT_FALSE(interrupt.is_null());
  EXPECT_EQ(interrupt["id"], 10);
  EXPECT_EQ(interrupt["params"], (json{{"threadId", "thread-standin"}, {"turnId", "turn-1"}}));
  EXPECT_EQ(text_of(messages().at(0)), "Working...");
}

TEST_F(CodexAppServerTurnTest, HandshakeAndLaunchFailures) {
  turn.handshake_limit = 1s;
  auto hung = play("hang_handshake");
  EXPECT_EQ(hung.kind, Kind::Failed);
  EXPECT_EQ(hung.error, "codex app-server did not answer the handshake within 1s");

  // One that ends before it answers: what it said is on the run.
  const auto quitting = app.dir() / "bin" / "quitting-codex";
  std::filesystem::create_directories(quitting.parent_path());
  // Writes to stderr and exits without speaking the protocol, so the scenario name given to play
  // has no effect on it. The expected error ends without the newline that echo adds.
  std::ofstream(quitting) << "#!/bin/sh\necho 'codex: cannot start here' >&2\nexit 1\n";
  std::filesystem::permissions(quitting, std::filesystem::perms::owner_all);
  turn.connection.base_url = quitting.string();
  auto quit = play("turn");
  EXPECT_EQ(quit.kind, Kind::Failed);
  EXPECT_EQ(quit.error,
            "codex app-server closed the connection during handshake\n--- stderr ---\ncodex: cannot start here");

  turn.connection.base_url = (app.dir() / "no-such-codex").string();
  auto missing = play("turn");
  EXPECT_EQ(missing.kind, Kind::Failed);
  EXPECT_TRUE(missing.error.starts_with("Failed to launch `codex app-server`: ")) << missing.error;
  EXPECT_TRUE(missing.error.ends_with(". Is Codex CLI installed and on PATH?")) << missing.error;
}

TEST_F(CodexAppServerTurnTest, AnInputOverTheLimitIsRefusedBeforeAnythingIsStored) {
  // Exactly at the limit, and the next line adds one character of two bytes. The expected count is
  // 1048576 + 1 = 1048577, where counting bytes would give 1048578, so this also pins down that
  // the limit is in characters.
  turn.input = std::string(kCodexMaxInputChars, 'x');
  turn.input += "\xc3\xa9";
  auto outcome = play("turn");
  ASSERT_EQ(outcome.kind, Kind::Failed);
  EXPECT_TRUE(
      outcome.error.starts_with("Codex turn input exceeds the maximum length of 1048576 characters "
                                "(input_too_large, actual_chars=1048577)"))
      << outcome.error.substr(0, 200);
  EXPECT_TRUE(messages().empty());
  EXPECT_FALSE(std::filesystem::exists(log_path));
}

}  // namespace
}  // namespace codex_app_server_turn_test
}  // namespace vexa::assistant::local_agent
