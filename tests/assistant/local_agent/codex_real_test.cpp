// The real Codex CLI (tests/cli_agents, installed without running its scripts) as an
// app-server: a whole turn against the stand-in model server on the Responses wire, its
// tools listed from our local MCP endpoint and offered to the model. Turns in which the
// model calls one of them, through the whole CLI run, are in real_agents_test.cpp.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <set>

#include "assistant/codex_app_server/client.hpp"
#include "assistant/codex_app_server/messages.hpp"
#include "assistant/local_agent/codex_app_server_turn.hpp"
#include "assistant/local_mcp/binding.hpp"
#include "assistant/repository/async.hpp"
#include "cli_fixture.hpp"
#include "commands/workspace_fixture.hpp"
#include "assistant/tools/validation.hpp"
#include "support/mcp_peers.hpp"
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace vexa::assistant::local_agent {
namespace codex_real_test {
namespace {

using vexa::assistant::testing::codex_binary;
using vexa::testing::quiet_codex_config;

// The string repeats the suite name of the tests below, so the two have to be renamed together. As
// a namespace-scope constant it is constructed during static initialisation, before the tests run.
const vexa::testing::RealCliTests kRealCli{"CodexRealAppServer"};

using nlohmann::json;
using vexa::testing::run_sync;

TEST(CodexRealAppServer, AWholeTurnWithTheToolsOfOurLocalEndpoint) {
  auto binary = codex_binary();
  ASSERT_TRUE(binary) << "the Codex CLI is not installed under tests/cli_agents (scripts/build.sh installs it)";
  auto server = vexa::testing::ModelServer::start();
  ASSERT_TRUE(server) << server.error();
  vexa::testing::WorkspaceApp app;

  auto home = app.dir() / "codex-home";
  std::filesystem::create_directories(home);
  // The temporary stream closes at the end of this statement, so the whole config is on disk
  // before anything starts the CLI.
  std::ofstream(home / "config.toml") << quiet_codex_config()
                                      << "model = \"stand-in-model\"\nmodel_provider = \"standin\"\n"
                                         "[model_providers.standin]\nname = \"Stand-in\"\nbase_url = \""
                                      << server->url("/v1") << "\"\nwire_api = \"responses\"\n";
  // The turn's input has no field for a config folder, so this variable is how the CLI finds the
  // file written above. It has to be set before the turn starts.
  vexa::testing::ScopedEnv codex_home("CODEX_HOME", home.string());

  auto workspace_id = app.create();
  auto cfg = app.config_of(workspace_id);
  // The word matches the scripted answer below, but that answer comes from the script: the model
  // calls no tool in this test.
  std::ofstream(app.root_of(workspace_id) / "hello.txt") << "the secret word is pelican\n";
  records::SessionContext context;
  context.workspace_id = workspace_id;
  context.agent_workspace_id = workspace_id;
  context.automation_id = cfg.default_agent_id;
  context.execution = cfg.agents.front().execution;
  auto db = app.db_of(workspace_id);
  // The turn function is called directly further down, so the test stores the session and run rows
  // itself. The session comes first because the run needs its id.
  auto session = run_sync(app.runtime(),
                          repository::insert_assistant_session(db, records::SessionKind::Interactive, "T", context));
  ASSERT_TRUE(session) << session.error();
  repository::NewRun new_run{.session_id = session->id,
                             .status = records::RunStatus::Running,
                             .connection_id = "codex-conn",
                             .protocol_id = "codex",
                             .model_id = "default"};
  auto run = run_sync(app.runtime(), repository::insert_assistant_run(db, new_run));
  ASSERT_TRUE(run) << run.error();

  // A braced list of pairs that each begin with a string becomes a JSON object, other lists become
  // arrays; json::array keeps this one-entry script an array. The usage adds up, 30 + 6 = 36, and
  // that total is what the turn's outcome must report.
  ASSERT_TRUE(server->script(json::array({{{"route", "responses"},
                                           {"responses",
                                            {{{"text", "The word is pelican."}},
                                             {{"usage",
                                               {{"input_tokens", 30},
                                                {"output_tokens", 6},
                                                {"total_tokens", 36},
                                                {"input_tokens_details", {{"cached_tokens", 0}}},
                                                {"output_tokens_details", {{"reasoning_tokens", 0}}}}}}}}}})));

  // Keeps a failure that came before the turn apart from the turn's own outcome. bind_error is
  // empty once the turn has run, and also carries the text when the turn's files cannot be
  // created.
  struct Result {
    CliTurnOutcome outcome;
    std::string bind_error;
  };
  // The lambda captures nothing and takes its values as parameters, because a coroutine copies its
  // parameters into its frame while captures stay in the lambda object. Only services is a
  // pointer, and app outlives the call.
  auto task = [](AppServices* services, db::WorkspaceDb db, records::AssistantSession session, std::string run_id,
                 std::string binary) -> rt::Task<Result> {
    CancellationToken cancel;
    // The binding and the turn below share the same session, run and cancellation token, so the
    // endpoint serves exactly the run that the CLI works for.
    local_mcp::LocalMcpBinding binding{.session_id = session.id, .run_id = run_id, .db = db, .run_cancel = cancel};
    // The guard stays in the coroutine's frame until the turn has returned. The turn's endpoint
    // address and token are taken from it, so it must not be dropped earlier.
    auto guard = co_await local_mcp::bind_local_mcp_turn(*services, binding);
    if (!guard) co_return Result{{}, guard.error().text};
    RunContext ctx{*services, db, nullptr};
    config::ProviderConnection connection;
    connection.id = "codex-conn";
    connection.protocol_id = "codex";
    connection.model_id = "default";
    // For this protocol the connection's base_url carries the path of the program to start, not a
    // web address.
    connection.base_url = binary;
    // The fields are filled by position, so a new or reordered field in CliTurn shifts the ones
    // after it. session and connection are moved from here and must not be read afterwards; the
    // binding took session.id before that.
    CliTurn turn{ctx,
                 std::move(session),
                 std::move(connection),
                 run_id,
                 cancel,
                 records::RunTrigger::UserMessage,
                 McpEndpoint{guard->url(), guard->token()},
                 std::nullopt,
                 std::nullopt,
                 std::nullopt};
    auto files = TurnFiles::create();
    if (!files) co_return Result{{}, files.error().text};
    turn.files = std::move(*files);
    CodexAppServerInput in{"What is the secret word in hello.txt?", "Answer briefly.", {}};
    auto outcome = co_await run_codex_app_server_turn(turn, std::move(in));
    co_return Result{std::move(outcome), {}};
  };
  auto result = run_sync(app.runtime(), task(&app.state(), db, *session, run->id, binary->string()));
  // Checked before the outcome: when the task returned early the outcome is only
  // default-constructed and says nothing about the cause.
  ASSERT_TRUE(result.bind_error.empty()) << result.bind_error;
  ASSERT_EQ(result.outcome.kind, CliTurnOutcome::Kind::Completed) << result.outcome.error;
  ASSERT_TRUE(result.outcome.usage);
  EXPECT_EQ(result.outcome.usage->total_tokens, 36u);

  // Codex listed our tools from the endpoint and offered them to the model.
  auto requests = server->requests();
  ASSERT_TRUE(requests);
  std::vector<json> model_calls;
  // Calls the CLI makes on other routes are left out of the count. The scripted answer asks for no
  // tool, so one model call completes the turn.
  for (auto& r : *requests)
    if (r["route"] == "responses") model_calls.push_back(r["json"]);
  ASSERT_EQ(model_calls.size(), 1u);
  // Searching the dumped list finds the tool whatever prefix or nesting the CLI gives its name.
  EXPECT_NE(model_calls[0]["tools"].dump().find("fs_read"), std::string::npos);

  auto messages = run_sync(app.runtime(), repository::list_assistant_messages(db, session->id));
  ASSERT_TRUE(messages);
  // Reading the messages back from the database shows that the turn stored the answer. Joining the
  // text parts makes the check independent of how the text was split, while an answer stored twice
  // would still fail it.
  std::string text;
  for (auto& m : *messages)
    if (m.role == records::MessageRole::Assistant)
      for (auto& p : m.content)
        if (auto* t = std::get_if<records::TextPart>(&p)) text += t->text;
  EXPECT_EQ(text, "The word is pelican.");
}

// The opening exchanges as the real binary receives them, each checked against the JSON
// Schema of its protocol that the binary itself generates: `initialize`, the
// `initialized` notification once it is answered, and only then the thread's request.
TEST(CodexRealAppServer, TheOpeningExchangesFollowTheBinarysOwnSchemaInItsOrder) {
  namespace cas = codex_app_server;
  auto binary = codex_binary();
  ASSERT_TRUE(binary) << "the Codex CLI is not installed under tests/cli_agents (scripts/build.sh installs it)";
  vexa::testing::TempDir dir;
  const auto home = dir.path() / "codex-home";
  std::filesystem::create_directories(home);
  // No model is asked for before a turn starts: nothing listens on the provider's port.
  std::ofstream(home / "config.toml") << quiet_codex_config()
                                      << "model = \"stand-in-model\"\nmodel_provider = \"standin\"\n"
                                         "[model_providers.standin]\nname = \"Stand-in\"\n"
                                         "base_url = \"http://127.0.0.1:9/v1\"\nwire_api = \"responses\"\n";

  platform::Command generate;
  generate.argv = {binary->string(), "app-server", "generate-json-schema", "--out", (dir.path() / "schema").string()};
  // A home in the temporary folder keeps the user's own configuration out of the run.
  generate.env = {{"CODEX_HOME", home.string()}};
  auto generated = platform::run_to_completion(generate, {.timeout = std::chrono::seconds(120)});
  // Two separate failures: the program could not be run to its end, or it ran and exited with an
  // error, in which case its stderr is shown.
  ASSERT_TRUE(generated) << generated.error();
  ASSERT_TRUE(generated->status.success()) << generated->stderr_bytes;
  tools::BuiltinToolValidatorTable schemas;
  for (const char* name : {"ClientRequest", "ClientNotification"}) {
    std::ifstream in(dir.path() / "schema" / (std::string(name) + ".json"));
    tools::compile_builtin_tool_schemas({{name, "", json::parse(in)}}, schemas);
    // A schema that fails to compile shows up only as a missing entry in the table, hence the
    // lookup after each one.
    ASSERT_TRUE(schemas.entries.contains(name)) << name << " did not compile";
  }

  // A thread starts once its required MCP server answers: a real one stands in for ours.
  vexa::testing::EverythingHttp mcp_server;
  ASSERT_TRUE(mcp_server.error.empty()) << mcp_server.error;

  // The binary behind a recorder of every line it is sent (the appended "app-server" is $3).
  const auto log = dir.path() / "sent.jsonl";
  platform::Command command;
  // The word after the script becomes $0, so "recorder" is $0, the binary $1 and the log $2. tee
  // copies what the client writes both to the log and to the binary's stdin. exec replaces the
  // shell, so the process the client started is the binary itself. Process substitution needs
  // bash, not a plain sh.
  command.argv = {"bash", "-c", R"(exec "$1" "$3" < <(exec tee "$2"))", "recorder", binary->string(), log.string()};
  // The thread's request names only the variable; the token's value reaches the binary through its
  // environment.
  command.env = {{"CODEX_HOME", home.string()}, {std::string(cas::kTokenEnvVar), "token"}};
  const json thread_start = cas::codex_thread_start_params(2, dir.path().string(), std::nullopt, mcp_server.url(),
                                                           cas::kTokenEnvVar, cas::kToolTimeoutSec, "Answer briefly.");
  rt::Runtime runtime(2, 2);
  // The closure captures by reference and is a temporary, which is enough here: it lives until the
  // end of the full expression, and run_sync returns only when the coroutine is done.
  auto opened = run_sync(runtime, [&]() -> rt::Task<cas::HandshakeOutcome> {
    auto client = cas::spawn_codex_app_server(co_await boost::asio::this_coro::executor, command);
    // A process that does not start is turned into the same outcome type as a failed handshake, so
    // one assertion after the run covers both and prints the reason.
    if (!client) co_return cas::HandshakeOutcome{cas::HandshakeOutcome::Kind::Failed, nullptr, client.error().text};
    auto outcome = co_await cas::open_codex_thread(*client, thread_start, {});
    // Stopped whether the handshake succeeded or not, and before the log is read below.
    co_await cas::stop_codex_app_server(*client);
    co_return outcome;
  }());
  ASSERT_EQ(opened.kind, cas::HandshakeOutcome::Kind::Answered) << opened.error;
  // On this non-const value a missing key yields null instead of throwing, so an answer without a
  // thread fails the check and is printed.
  EXPECT_TRUE(opened.result["thread"]["id"].is_string()) << opened.result;

  std::vector<json> sent;
  std::ifstream in(log);
  // The protocol is one JSON message per line, so each logged line is parsed alone; a line that is
  // not JSON throws and fails the test.
  for (std::string line; std::getline(in, line);) sent.push_back(json::parse(line));
  std::vector<std::string> methods;
  // A message without a method, such as an answer to the server, is listed as an empty string, so
  // the comparison below also shows that nothing else was sent.
  for (const auto& m : sent) methods.push_back(m.value("method", ""));
  EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "initialized", "thread/start"}));
  // What the turn sends later, and a resumed thread's opening, are of the same schema.
  sent.push_back(cas::codex_thread_resume_params(2, "t", std::string("m"), "http://127.0.0.1:9/mcp", cas::kTokenEnvVar,
                                                 cas::kToolTimeoutSec, "Answer briefly.", true));
  // These builders return the whole message with its id and method, not just its params, which is
  // why their results can be checked next to the recorded lines.
  sent.push_back(cas::codex_turn_start_params(
      3, "t", json::array({cas::codex_text_input_item("hi"), cas::codex_local_image_input_item("/a.png")})));
  sent.push_back(cas::codex_turn_steer_params(4, "t", "turn-1", json::array({cas::codex_text_input_item("more")})));
  for (const auto& m : sent) {
    // In JSON-RPC a request carries an id and a notification does not, so the id alone picks the
    // schema.
    const char* schema = m.contains("id") ? "ClientRequest" : "ClientNotification";
    // The validator returns text only when the input is refused. The operands streamed after the
    // expectation are evaluated only when it fails, so failure is dereferenced only when it holds
    // that text.
    auto failure = tools::validate_tool_input(schemas, schema, m);
    EXPECT_FALSE(failure) << m.dump() << "\n" << failure->substr(0, 2000);
  }
  // The schemas do refuse: a notification of another name, an initialize without its client.
  EXPECT_TRUE(tools::validate_tool_input(schemas, "ClientNotification", json{{"method", "initialised"}}));
  // The first recorded message is initialize, by the order checked above. The edit is made on a
  // copy.
  json no_client = sent[0];
  no_client["params"].erase("clientInfo");
  EXPECT_TRUE(tools::validate_tool_input(schemas, "ClientRequest", no_client));
}

// The JSON Schemas of the protocol's messages named, as the binary itself generates them
// (by default those a client sends).
tools::BuiltinToolValidatorTable client_message_schemas(const std::filesystem::path& binary,
                                                        const std::filesystem::path& dir,
                                                        std::vector<std::string> names = {
                                                            "ClientRequest", "ClientNotification", "JSONRPCMessage"}) {
  platform::Command generate;
  generate.argv = {binary.string(), "app-server", "generate-json-schema", "--out", (dir / "schema").string()};
  // A separate home for the generator, created just below because it has to exist before the
  // command runs.
  generate.env = {{"CODEX_HOME", (dir / "schema-home").string()}};
  std::filesystem::create_directories(dir / "schema-home");
  auto generated = platform::run_to_completion(generate, {.timeout = std::chrono::seconds(120)});
  tools::BuiltinToolValidatorTable schemas;
  // EXPECT and not ASSERT, since ASSERT returns without a value and would not compile in a
  // function that returns a table. Callers therefore compare the table's size themselves.
  EXPECT_TRUE(generated && generated->status.success())
      << (generated ? generated->stderr_bytes : generated.error().text);
  for (const auto& name : names) {
    std::ifstream in(dir / "schema" / (name + ".json"));
    // A name with no generated file is skipped silently, leaving the table shorter than the list
    // of names; the callers' size check catches it.
    if (!in) continue;
    tools::compile_builtin_tool_schemas({{name, "", json::parse(in)}}, schemas);
    EXPECT_TRUE(schemas.entries.contains(name)) << name << " did not compile";
  }
  return schemas;
}

// Our answer to each request the binary's schema lets the server send follows the schema of
// that request's response, or of a JSON-RPC error: the approvals are refused in the form each
// method's response takes (the older methods' denial carries its reason), the others with
// -32601.
TEST(CodexRealAppServer, OurAnswerToEveryRequestOfTheServerFollowsTheBinarysOwnSchema) {
  namespace cas = codex_app_server;
  auto binary = codex_binary();
  ASSERT_TRUE(binary) << "the Codex CLI is not installed under tests/cli_agents (scripts/build.sh installs it)";
  vexa::testing::TempDir dir;
  (void)client_message_schemas(*binary, dir.path(), {});
  // The call above had an empty list of names: it compiled nothing and only left the generated
  // files in the folder, where this one is read from.
  std::ifstream requests_in(dir.path() / "schema" / "ServerRequest.json");
  ASSERT_TRUE(requests_in) << "no ServerRequest.json";
  const auto requests = json::parse(requests_in);
  // Each request's method and the name of its response's schema (its params' with "Response").
  std::vector<std::pair<std::string, std::string>> methods;
  for (const auto& r : requests["oneOf"]) {
    std::string params = r["properties"]["params"]["$ref"];
    // Keeps what follows the last slash: "#/definitions/ExecCommandApprovalParams" becomes
    // "ExecCommandApprovalParams", and below "ExecCommandApprovalResponse". Without a slash rfind
    // gives npos, npos + 1 wraps to 0 and the whole string is kept.
    params = params.substr(params.rfind('/') + 1);
    ASSERT_TRUE(params.ends_with("Params")) << params;
    methods.emplace_back(r["properties"]["method"]["enum"][0],
                         params.substr(0, params.size() - std::string_view("Params").size()) + "Response");
  }
  // The two envelopes that an answer can take, followed by one response schema for each method.
  std::vector<std::string> names = {"JSONRPCError", "JSONRPCResponse"};
  for (const auto& [method, response] : methods) names.push_back(response);
  auto schemas = client_message_schemas(*binary, dir.path(), names);
  // Equal sizes mean that each response name derived above had a file and compiled. If two methods
  // shared a response, the name would be listed twice but stored once, and this would fail.
  ASSERT_EQ(schemas.entries.size(), names.size());
  std::set<std::string> refused_as_error;
  for (const auto& [method, response] : methods) {
    SCOPED_TRACE(method);
    // The answer is built by a plain function call, with no process involved; 7 is just a request
    // id to be echoed.
    auto answer = cas::answer_codex_server_request(7, method);
    if (answer.contains("result")) {
      auto failure = tools::validate_tool_input(schemas, "JSONRPCResponse", answer);
      EXPECT_FALSE(failure) << answer.dump() << "\n" << failure->substr(0, 2000);
      // The envelope is checked first, then the result by itself against the response of this very
      // method.
      failure = tools::validate_tool_input(schemas, response, answer["result"]);
      EXPECT_FALSE(failure) << answer.dump() << "\n" << failure->substr(0, 2000);
      // An answer is a refusal, never an approval.
      EXPECT_EQ(answer["result"]["decision"].dump().find("approved"), std::string::npos) << answer.dump();
    } else {
      auto failure = tools::validate_tool_input(schemas, "JSONRPCError", answer);
      EXPECT_FALSE(failure) << answer.dump() << "\n" << failure->substr(0, 2000);
      // -32601 is JSON-RPC's code for "method not found".
      EXPECT_EQ(answer["error"]["code"], -32601);
      refused_as_error.insert(method);
    }
  }
  // The approvals are answered; the schema does refuse the older methods' bare denial.
  for (const char* approval : {"execCommandApproval", "applyPatchApproval", "item/commandExecution/requestApproval",
                               "item/fileChange/requestApproval"})
    EXPECT_FALSE(refused_as_error.contains(approval)) << approval;
  EXPECT_TRUE(tools::validate_tool_input(schemas, "ExecCommandApprovalResponse", json{{"decision", "denied"}}));
  EXPECT_TRUE(tools::validate_tool_input(schemas, "ApplyPatchApprovalResponse", json{{"decision", "denied"}}));
}

// A whole turn as the app runs it, the binary behind a recorder of every line it is sent:
// the opening, the turn, a queued message steered into it and Stop while the model is still
// asked. Each message follows the binary's own schema, the interrupt naming the live turn.
TEST(CodexRealAppServer, EveryMessageOfATurnSteeredAndStoppedFollowsTheBinarysOwnSchema) {
  namespace cas = codex_app_server;
  using namespace std::chrono_literals;
  auto binary = codex_binary();
  ASSERT_TRUE(binary) << "the Codex CLI is not installed under tests/cli_agents (scripts/build.sh installs it)";
  auto server = vexa::testing::ModelServer::start();
  ASSERT_TRUE(server) << server.error();
  vexa::testing::WorkspaceApp app;
  vexa::testing::TempDir dir;
  auto schemas = client_message_schemas(*binary, dir.path());
  // One entry for each of the three default names, so every schema chosen further down is present.
  ASSERT_EQ(schemas.entries.size(), 3u);

  auto home = app.dir() / "codex-home";
  std::filesystem::create_directories(home);
  std::ofstream(home / "config.toml") << "model = \"stand-in-model\"\nmodel_provider = \"standin\"\n"
                                         "[model_providers.standin]\nname = \"Stand-in\"\nbase_url = \""
                                      << server->url("/v1") << "\"\nwire_api = \"responses\"\n";
  vexa::testing::ScopedEnv codex_home("CODEX_HOME", home.string());
  // The model is asked and answers only once the test lets it: the turn stays live.
  ASSERT_TRUE(server->script(
      json::array({{{"route", "responses"}, {"hold_before", "answer"}, {"responses", {{{"text", "Too late."}}}}}})));

  // The recorder runs inside the turn's wall: its folder is granted, the binary's shown.
  const auto recorder = dir.path() / "recorder";
  std::filesystem::create_directories(recorder);
  const auto sent_log = recorder / "sent.jsonl";
  const auto program = recorder / "codex";
  // The turn starts a program by its path with its own arguments, so the recorder has to be an
  // executable file that passes "$@" on. exec makes the binary take the script's place, and tee -a
  // appends, so a second start would not erase earlier lines. The quotes keep paths with spaces
  // whole.
  std::ofstream(program) << "#!/usr/bin/env bash\nexec '" << binary->string() << "' \"$@\" < <(exec tee -a '"
                         << sent_log.string() << "')\n";
  // The stream above is already closed, which matters because Linux refuses to execute a file
  // still open for writing. The owner's execute bit is added here.
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);

  auto workspace_id = app.create();
  auto cfg = app.config_of(workspace_id);
  records::SessionContext context;
  context.workspace_id = workspace_id;
  context.agent_workspace_id = workspace_id;
  context.automation_id = cfg.default_agent_id;
  context.execution = cfg.agents.front().execution;
  // Both paths have to be added before the session is inserted, because the stored session is made
  // from this context. tee writes its log in the first folder, so that one needs write access.
  context.execution.filesystem.extra_paths.push_back(
      {recorder.string(), config::FilesystemPathAccess::ReadWrite, std::nullopt});
  context.execution.filesystem.extra_paths.push_back(
      {binary->parent_path().string(), config::FilesystemPathAccess::ReadOnly, std::nullopt});
  auto db = app.db_of(workspace_id);
  auto session = run_sync(app.runtime(),
                          repository::insert_assistant_session(db, records::SessionKind::Interactive, "T", context));
  ASSERT_TRUE(session) << session.error();
  // Stored as Running: while this run is live, the user message stored further down is expected to
  // be queued and not to start a run of its own.
  repository::NewRun new_run{.session_id = session->id,
                             .status = records::RunStatus::Running,
                             .connection_id = "codex-conn",
                             .protocol_id = "codex",
                             .model_id = "default"};
  auto run = run_sync(app.runtime(), repository::insert_assistant_run(db, new_run));
  ASSERT_TRUE(run) << run.error();

  // Handed to the task by value, yet cancelling this copy stops the turn: copies of the token
  // share one state.
  CancellationToken cancel;
  auto task = [](AppServices* services, db::WorkspaceDb db, records::AssistantSession session, std::string run_id,
                 std::string program, CancellationToken cancel) -> rt::Task<CliTurnOutcome> {
    local_mcp::LocalMcpBinding binding{.session_id = session.id, .run_id = run_id, .db = db, .run_cancel = cancel};
    auto guard = co_await local_mcp::bind_local_mcp_turn(*services, binding);
    if (!guard) co_return CliTurnOutcome::failed(guard.error().text);
    RunContext ctx{*services, db, nullptr};
    config::ProviderConnection connection;
    connection.id = "codex-conn";
    connection.protocol_id = "codex";
    connection.model_id = "default";
    connection.base_url = program;
    CliTurn turn{ctx,
                 std::move(session),
                 std::move(connection),
                 run_id,
                 cancel,
                 records::RunTrigger::UserMessage,
                 McpEndpoint{guard->url(), guard->token()},
                 std::nullopt,
                 std::nullopt,
                 std::nullopt};
    auto files = TurnFiles::create();
    if (!files) co_return CliTurnOutcome::failed(files.error().text);
    turn.files = std::move(*files);
    co_return co_await run_codex_app_server_turn(turn, {"Say hello.", "Answer briefly.", {}});
  };
  // The turn runs on another thread so that this one can watch the log, queue the message and
  // cancel while the model's answer is held back.
  auto outcome = std::async(std::launch::async, [&] {
    return run_sync(app.runtime(), task(&app.state(), db, *session, run->id, program.string(), cancel));
  });
  // Cancels the turn on every way out, including a failed ASSERT. It must be declared after
  // outcome: locals are destroyed in reverse order, and the destructor of a future from std::async
  // waits for its task. In the other order that wait would come first, with the turn still held at
  // the model.
  struct Cancel {
    CancellationToken& token;
    ~Cancel() { token.cancel(); }
  } on_the_way_out{cancel};

  // Reads the whole log anew on each call, possibly while tee is writing. Parsing without
  // exceptions turns a half-written last line into a discarded value, which is not an object, so
  // polling goes on.
  auto sent = [&] {
    std::vector<json> out;
    std::ifstream in(sent_log);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(json::parse(line, nullptr, false));
    return out;
  };
  auto methods = [&] {
    std::vector<std::string> out;
    for (const auto& m : sent()) out.push_back(m.is_object() ? m.value("method", "") : "");
    return out;
  };
  // Polls every 20 ms for up to 120 s and gives up at once if the turn ends first, reporting its
  // error. outcome.get() empties the future, so callers must wrap this in ASSERT_TRUE and leave
  // the test on failure.
  auto wait_for = [&](auto done, const char* what) {
    for (auto until = std::chrono::steady_clock::now() + 120s; !done();) {
      if (std::chrono::steady_clock::now() > until) return ::testing::AssertionFailure() << "no " << what;
      if (outcome.wait_for(0s) == std::future_status::ready)
        return ::testing::AssertionFailure() << "the turn ended before " << what << ": " << outcome.get().error;
      std::this_thread::sleep_for(20ms);
    }
    return ::testing::AssertionSuccess();
  };
  // The turn is live once Codex asks the model.
  ASSERT_TRUE(wait_for(
      [&] {
        auto requests = server->requests();
        if (requests)
          for (auto& r : *requests)
            if (r["route"] == "responses") return true;
        return false;
      },
      "request to the model"));
  records::AssistantMessage queued;
  queued.id = new_uuid();
  queued.session_id = session->id;
  queued.role = records::MessageRole::User;
  queued.content = {records::TextPart{"And goodbye."}};
  queued.created_at = now_ms();
  // Required by the call, but meant to stay without effect: the assertion below demands that the
  // message was queued behind the live run.
  repository::NewRun unused{.session_id = session->id};
  auto stored = run_sync(app.runtime(), repository::store_user_message(db, queued, "codex-conn", unused));
  ASSERT_TRUE(stored && stored->queued()) << (stored ? "not queued" : stored.error().text);
  // Waiting for the steer in the log before cancelling fixes the order of the last two messages;
  // otherwise the interrupt could come first.
  ASSERT_TRUE(wait_for(
      [&] {
        auto m = methods();
        return std::find(m.begin(), m.end(), "turn/steer") != m.end();
      },
      "turn/steer"));
  cancel.cancel();
  // The wait is bounded, so a turn that ignores the cancellation fails here instead of blocking in
  // get(). The model's answer is still held, so the turn cannot have completed normally.
  ASSERT_EQ(outcome.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(outcome.get().kind, CliTurnOutcome::Kind::Cancelled);
  (void)server->release("answer");

  EXPECT_EQ(methods(), (std::vector<std::string>{"initialize", "initialized", "thread/start", "turn/start",
                                                 "turn/steer", "turn/interrupt"}));
  for (const auto& m : sent()) {
    // Three cases: no method (an answer, or a line that did not parse) is held to the general
    // message schema, a method with an id to the request schema, a method without one to the
    // notification schema.
    const char* schema = !m.is_object() || !m.contains("method") ? "JSONRPCMessage"
                         : m.contains("id")                      ? "ClientRequest"
                                                                 : "ClientNotification";
    auto failure = tools::validate_tool_input(schemas, schema, m);
    EXPECT_FALSE(failure) << m.dump() << "\n" << failure->substr(0, 2000);
  }
  auto last = sent().back();
  // The last message is the interrupt and index 4 is turn/steer, counting from initialize at 0.
  // The two name the turn under different keys, and equal values show that both mean the same live
  // turn.
  EXPECT_EQ(last["params"]["turnId"], sent()[4]["params"]["expectedTurnId"]) << last;
  // The schema does refuse an interrupt that names no turn.
  last["params"].erase("turnId");
  EXPECT_TRUE(tools::validate_tool_input(schemas, "ClientRequest", last));
}

}  // namespace
}  // namespace codex_real_test
}  // namespace vexa::assistant::local_agent
