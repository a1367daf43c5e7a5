/*
 * Drives the assistant engine against a real database and a scripted HTTP model server, so that
 * tests can check requests, stored rows and events of one run. A test normally scripts the server,
 * calls send() to store a user message with its run, then passes the run id to run() or start()
 * and reads the outcome back. send() has to come before request(), which picks up the trigger
 * message from the fixture. TestRouter takes the place of the tool layer and reaches the same
 * database and permission table as the run. The model server is shared by a whole suite, while the
 * other state is built anew for each test.
 */
#pragma once
// A workspace with a real database, a provider connection to the stand-in model server,
// a session with a queued run, a router with a few test tools, and readers for what the
// run stored and announced.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "assistant/decisions/pending_requests.hpp"
#include "assistant/decisions/withdrawal.hpp"
#include "assistant/engine/compaction/compaction.hpp"
#include "assistant/engine/engine.hpp"
#include "assistant/engine/history.hpp"
#include "assistant/repository/async.hpp"
#include "db/open.hpp"
#include "platform/credential_store.hpp"
#include "support/model_server.hpp"
#include "support/test_app.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace vexa::assistant::testing {

using namespace std::chrono_literals;
using vexa::testing::ModelServer;
using vexa::testing::run_sync;

// echo: answers its arguments; broken: fails; ask_permission: waits for a shell-permission
// decision; queue_message: the user types a message while the run works; notice: leaves a
// notice on the run, as a refused path does.
class TestRouter final : public ToolRouter {
 public:
  // The tools share one bare object schema, so the model may call them without arguments. Keep
  // these names in step with route_tool_call(): a name offered here without a branch there ends in
  // the failure at its bottom.
  std::vector<tools::ToolDefinition> build_tool_definitions(const records::SessionContext&,
                                                            std::span<const McpTool>) const override {
    nlohmann::json schema = {{"type", "object"}};
    return {{"echo", "Answers its arguments", schema},
            {"broken", "Always fails", schema},
            {"ask_permission", "Waits for the user", schema},
            {"queue_message", "The user sends a message meanwhile", schema},
            {"notice", "Leaves a notice on the run", schema}};
  }
  // "broken" has no branch of its own: it falls through to the final fail(), as does a name nobody
  // offered. A misspelt tool name in a script therefore looks just like the broken tool.
  boost::asio::awaitable<ToolResult> route_tool_call(const ToolHost& host, const ToolCallContext& context,
                                                     std::string name, nlohmann::json arguments) const override {
    if (name == "queue_message") co_return co_await queue_message(host, context, std::move(arguments));
    if (name == "ask_permission") co_return co_await ask_permission(host, context);
    if (name == "echo") co_return arguments;
    if (name == "notice") {
      // The notice goes into the state shared with the run, while the tool call itself still
      // succeeds with an ordinary result.
      context.shared->notices.push({records::RunNoticeKind::PathDenied, "a path was refused", now_ms()});
      co_return nlohmann::json{{"noted", true}};
    }
    co_return fail(ErrorKind::Other, std::string("the tool broke"));
  }

  // Filled in by use_protocol(); queue_message() stores its message under this connection.
  std::string connection_id;

 private:
  // Uses the same repository call as send(), but from inside a tool call, while the run is still
  // active. The "queued" field hands the repository's verdict back to the model, and a storage
  // error becomes the tool's error.
  boost::asio::awaitable<ToolResult> queue_message(const ToolHost& host, const ToolCallContext& context,
                                                   nlohmann::json arguments) const {
    records::AssistantMessage m;
    m.id = new_uuid();
    m.session_id = context.session_id;
    m.role = records::MessageRole::User;
    // Without a "text" argument the message reads "meanwhile". value() throws if the arguments are
    // not a JSON object.
    m.content = {records::TextPart{arguments.value("text", std::string("meanwhile"))}};
    m.created_at = now_ms();
    // The repository call takes a run in either case. Only the session id is set here, whereas
    // send() also fills in connection, protocol and model for a run that is to be executed.
    repository::NewRun unused;
    unused.session_id = context.session_id;
    auto stored = co_await repository::store_user_message(host.db, m, connection_id, unused);
    if (!stored) co_return std::unexpected(stored.error());
    co_return nlohmann::json{{"queued", stored->queued()}, {"id", m.id}};
  }

  // Registers a pending request by hand and suspends until someone answers through the table.
  // "answered" only says that a reply arrived, not whether it allowed the command.
  static boost::asio::awaitable<ToolResult> ask_permission(const ToolHost& host, const ToolCallContext& context) {
    auto& table = *host.app.pending_permissions;
    auto ex = co_await boost::asio::this_coro::executor;
    auto channel = rt::make_oneshot<decisions::PermissionReply>(ex);
    std::string id = new_uuid();
    {
      // The lock lives only in this block. Held across the wait below, it would shut out anyone
      // who needs the table's mutex in order to answer.
      auto lock = co_await table.mutex.lock();
      decisions::PermissionRequest req;
      req.request_id = id;
      req.workspace_id = context.workspace_id;
      req.command = "make deploy";
      // The entry takes over the sending half of the channel; the receiving half stays in this
      // coroutine. The same id keys the entry, the request and the guard below.
      table.insert_locked(id, {context.run_id, req, context.workspace_id, std::move(channel.first)});
    }
    // Armed once the entry is in the table and disarmed as soon as receive() returns. If the
    // coroutine is destroyed while it waits, the guard's destructor runs still armed.
    decisions::PermissionWaitScope guard(host.decisions, id, context.workspace_id, context.cancel);
    auto reply = co_await channel.second.receive();
    guard.disarm();
    co_return nlohmann::json{{"answered", reply.has_value()}};
  }
};

class EngineTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    // A start failure is only recorded here; SetUp() then reports its text for each test. The
    // server is held by raw pointer so that it ends in TearDownTestSuite() and not during static
    // destruction.
    auto started = ModelServer::start();
    if (started) server_ = new ModelServer(std::move(*started));
    else start_error_ = started.error().text;
  }
  static void TearDownTestSuite() {
    delete server_;
    // Cleared so that a later suite whose server fails to start sees null instead of a dangling
    // pointer.
    server_ = nullptr;
  }

 protected:
  // Goes from the server to the database, the registry entry, the connection and last the session,
  // which needs the open database. After a fatal failure here gtest skips the test body.
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << start_error_;
    // The server outlives a single test, so scripts and requests left by the previous one are
    // dropped first.
    ASSERT_TRUE(server_->reset());
    root_ = app_.dir() / "ws";
    auto db = run_sync(app_.runtime(), open_db(root_));
    // db is an optional around a Result: *db is the Result being tested, **db the database moved
    // out of it.
    ASSERT_TRUE(*db) << db->error();
    db_.emplace(std::move(**db));
    {
      std::unique_lock lock(app_.state().workspace_registry->lock);
      WorkspaceEntry entry;
      // The same id goes into the session context below, which ties the session to this root.
      entry.id = "ws-1";
      entry.root = root_;
      app_.state().workspace_registry->registry.entries["ws-1"] = entry;
    }
    use_protocol("openai");
    records::SessionContext context;
    context.workspace_id = "ws-1";
    auto session = run_sync(
        app_.runtime(), repository::insert_assistant_session(*db_, records::SessionKind::Interactive, "Test", context));
    ASSERT_TRUE(session) << session.error();
    session_ = *session;
  }

  // The connection "conn" on the stand-in server, speaking `protocol`.
  void use_protocol(const std::string& protocol) {
    providers::ProviderConnection c;
    c.id = "conn";
    c.name = "Stand-in";
    // send() copies the protocol from the configuration into the run, so a test that wants another
    // protocol must call this before send().
    c.protocol_id = protocol;
    c.provider_id = protocol;
    c.base_url = server_->base_url() + "/v1";
    // The secret is stored under this same reference further down.
    c.secret_ref = "provider-connection::conn";
    c.model_id = "stand-in-model";
    c.enabled = true;
    (void)app_.state().config->remove_provider_connection("conn");
    // SetUp() has already added "conn" as "openai", so the old entry is removed before a test can
    // switch protocol. The removal's result is dropped because the first call finds nothing to
    // remove.
    ASSERT_TRUE(app_.state().config->add_provider_connection(c));
    ASSERT_TRUE(platform::store_provider_secret(*app_.state().credentials, c.secret_ref, "sk-test-key"));
    router_->connection_id = "conn";
  }

  void script(const nlohmann::json& entries) { ASSERT_TRUE(server_->script(entries)); }
  // Forgets the script and the requests so far.
  void reset_server() { ASSERT_TRUE(server_->reset()); }
  // Lets the responses scripted with {"hold": name} go on.
  Status release_hold(std::string_view name) { return server_->release(name); }
  nlohmann::json requests() {
    // A failed query marks the test as failed but yields an empty array, so callers can still
    // iterate.
    auto r = server_->requests();
    EXPECT_TRUE(r) << r.error();
    return r ? *r : nlohmann::json::array();
  }
  // The model requests only (not the control calls).
  std::vector<nlohmann::json> model_bodies() {
    std::vector<nlohmann::json> out;
    for (auto& r : requests())
      if (r["route"] == "chat" || r["route"] == "messages") out.push_back(r["json"]);
    return out;
  }

  records::AssistantMessage add_message(records::MessageRole role, std::string text) {
    std::vector<records::ContentPart> parts{records::TextPart{std::move(text)}};
    // Written straight to the database without a run, and trigger_message_ stays as it was. This
    // suits building up earlier history before send().
    auto m =
        run_sync(app_.runtime(), repository::insert_assistant_message(*db_, session_.id, role, parts, std::nullopt));
    EXPECT_TRUE(m) << m.error();
    return *m;
  }

  // The user sends `text` to the idle session: the message and its queued run.
  std::string send(std::string text) {
    records::AssistantMessage m;
    m.id = new_uuid();
    m.session_id = session_.id;
    m.role = records::MessageRole::User;
    m.content = {records::TextPart{std::move(text)}};
    m.created_at = now_ms();
    repository::NewRun run;
    run.session_id = session_.id;
    run.connection_id = "conn";
    run.protocol_id = app_.state().config->find_provider_connection("conn")->protocol_id;
    run.model_id = "stand-in-model";
    auto stored = run_sync(app_.runtime(), repository::store_user_message(*db_, m, "conn", run));
    EXPECT_TRUE(stored) << stored.error();
    EXPECT_TRUE(stored->new_run);
    // Remembered for request(). A second send() replaces it, so a run started afterwards gets the
    // newer message as its trigger whichever run id is passed.
    trigger_message_ = m.id;
    return stored->new_run ? stored->new_run->id : std::string();
  }

  AssistantRunRequest request(std::string run_id) {
    AssistantRunRequest r;
    r.session_id = session_.id;
    r.connection_id = "conn";
    r.run_id = std::move(run_id);
    r.trigger_message_id = trigger_message_;
    r.cancel = cancel_;
    return r;
  }
  RunContext context() { return RunContext{app_.state(), *db_, router_}; }

  RunOutcome run(std::string run_id) {
    return run_sync(app_.runtime(), execute_assistant_run(context(), request(std::move(run_id))));
  }
  // Starts the run without waiting for it.
  std::future<RunOutcome> start(std::string run_id) {
    // The completion handler shares ownership of the promise, which therefore outlives this call.
    // An exception from the run surfaces in future.get(). The future's destructor does not wait,
    // so collect the result before the fixture goes away, as the run uses app_ and db_.
    auto done = std::make_shared<std::promise<RunOutcome>>();
    auto future = done->get_future();
    boost::asio::co_spawn(app_.runtime().executor(), execute_assistant_run(context(), request(std::move(run_id))),
                          [done](std::exception_ptr e, RunOutcome out) {
                            if (e) done->set_exception(e);
                            else done->set_value(std::move(out));
                          });
    return future;
  }

  // The session events, as parsed envelopes.
  std::vector<nlohmann::json> events() {
    std::vector<nlohmann::json> out;
    for (auto& i : app_.events().items())
      if (i.kind == "event" && i.name == "assistant://event") out.push_back(nlohmann::json::parse(i.json));
    return out;
  }
  // Event types, deltas folded: "assistant_delta*" stands for one or more in a row.
  std::vector<std::string> event_types() {
    std::vector<std::string> out;
    for (auto& e : events()) {
      std::string t = e["event"]["type"];
      if (t.ends_with("_delta")) t += "*";
      // A type is skipped only if it equals the previous entry and ends in "*". So x_delta,
      // x_delta, y, y, x_delta becomes "x_delta*", "y", "y", "x_delta*", and two different delta
      // types in a row stay apart.
      if (out.empty() || out.back() != t || !t.ends_with("*")) out.push_back(t);
    }
    return out;
  }
  std::string streamed_text(std::string_view type) {
    std::string out;
    for (auto& e : events())
      if (e["event"]["type"] == type) out += e["event"]["payload"]["text"].get<std::string>();
    return out;
  }
  bool wait_for_event(std::string_view type, std::chrono::seconds limit = 10s) {
    // Rereads the whole event list every 5 ms, so an event sent before the call counts too, even
    // one from an earlier run in the same test. Running out of time returns false without failing
    // the test; the caller has to check.
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      for (auto& e : events())
        if (e["event"]["type"] == type) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::vector<std::string> other_events(std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& i : app_.events().items())
      if (i.kind == "event" && i.name.starts_with(prefix)) out.push_back(i.name + " " + i.json);
    return out;
  }

  std::vector<records::AssistantMessage> stored_messages() {
    auto m = run_sync(app_.runtime(), repository::list_assistant_messages(*db_, session_.id));
    EXPECT_TRUE(m) << m.error();
    return m ? *m : std::vector<records::AssistantMessage>{};
  }
  records::AssistantRun stored_run(const std::string& id) {
    auto r = run_sync(app_.runtime(), repository::load_assistant_run(*db_, id));
    // r is a Result around an optional, so both a query error and a missing row fail here and give
    // a default run.
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : records::AssistantRun{};
  }
  std::vector<records::AssistantToolCall> stored_tool_calls() {
    auto r = run_sync(app_.runtime(), repository::list_assistant_tool_calls(*db_, session_.id, std::nullopt));
    EXPECT_TRUE(r);
    return r ? *r : std::vector<records::AssistantToolCall>{};
  }
  bool session_busy() {
    auto r = run_sync(app_.runtime(), repository::count_active_assistant_runs(*db_, session_.id));
    // A failed query also reads as not busy.
    return r && *r;
  }

  // The history as the next request would see it is a fixed point of normalisation: sent
  // again, it comes out unchanged.
  void expect_history_stable() {
    // Loads history with compaction applied, normalises it, wraps the outcome as stored messages
    // and normalises again.
    auto loaded = run_sync(app_.runtime(), load_compacted_history(*db_, session_.id, stored_messages()));
    ASSERT_TRUE(loaded);
    auto once = normalize_provider_history(*loaded);
    std::vector<records::AssistantMessage> again;
    for (auto& m : once) {
      records::AssistantMessage a;
      a.id = new_uuid();
      a.session_id = session_.id;
      a.role = m.role;
      a.content = m.content;
      again.push_back(std::move(a));
    }
    auto twice = normalize_provider_history(again);
    // as_messages() leaves out ids and session, so the fresh ids given above cannot cause a
    // difference; only role and content are compared.
    ASSERT_EQ(json::to_compact(as_messages(twice)), json::to_compact(as_messages(once)));
    for (auto& m : once)
      if (m.role == records::MessageRole::Assistant) {
        // Checked separately because normalisation can itself leave an empty assistant turn, and
        // such a turn may well be stable.
        EXPECT_FALSE(m.content.empty()) << "an empty assistant turn";
      }
  }

  // Declared first and so destroyed last: the database and router go while the app and its runtime
  // still exist.
  vexa::testing::TestApp app_;
  std::filesystem::path root_;
  std::optional<db::WorkspaceDb> db_;
  records::AssistantSession session_;
  // Exists before SetUp(), because use_protocol() writes the connection id into it.
  std::shared_ptr<TestRouter> router_ = std::make_shared<TestRouter>();
  CancellationToken cancel_;
  std::optional<std::string> trigger_message_;

 private:
  // Wrapped: the value of a task run to its end must be default-constructible.
  static rt::Task<std::optional<Result<db::WorkspaceDb>>> open_db(std::filesystem::path root) {
    // root is a by-value parameter and so stays in the coroutine frame until the open has
    // finished.
    co_return co_await db::open_workspace_db(std::move(root));
  }
  static std::vector<records::AssistantMessage> as_messages(const std::vector<providers::ProviderMessage>& in) {
    std::vector<records::AssistantMessage> out;
    for (auto& m : in) {
      records::AssistantMessage a;
      a.role = m.role;
      a.content = m.content;
      out.push_back(std::move(a));
    }
    return out;
  }
  static inline ModelServer* server_ = nullptr;
  static inline std::string start_error_;
};

}  // namespace vexa::assistant::testing
