#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "assistant/decisions/ask_user_pending.hpp"
#include "assistant/repository/async.hpp"
#include "assistant/tools/requests/ask_user.hpp"
#include "db/open.hpp"
#include "support/test_app.hpp"

namespace vexa::assistant::tools {
namespace ask_user_test {
namespace {

using nlohmann::json;
using vexa::testing::TestApp;

rt::Task<std::optional<Result<db::WorkspaceDb>>> open_db(std::filesystem::path root) {
  co_return co_await db::open_workspace_db(std::move(root));
}

struct AskUser : ::testing::Test {
  TestApp app;
  std::optional<db::WorkspaceDb> db;
  std::string session_id;

  void SetUp() override {
    auto opened = vexa::testing::run_sync(app.runtime(), open_db(app.dir() / "ws"));
    ASSERT_TRUE(*opened);
    db.emplace(std::move(**opened));
    auto s = vexa::testing::run_sync(
        app.runtime(), repository::insert_assistant_session(*db, records::SessionKind::Interactive, "Ask", {}));
    ASSERT_TRUE(s);
    session_id = s->id;
  }

  ToolCallContext context(CancellationToken cancel = {}) {
    ToolCallContext c;
    c.session_id = session_id;
    c.run_id = "run-1";
    c.cancel = std::move(cancel);
    return c;
  }

  // The call, running on the app's runtime; optionally raced against `cancel` as the router does.
  std::future<std::optional<ToolResult>> start(json args, CancellationToken cancel = {}, bool race = false) {
    auto promise = std::make_shared<std::promise<std::optional<ToolResult>>>();
    auto future = promise->get_future();
    auto body = [](const ToolHost* host, ToolCallContext ctx, json args,
                   bool race) -> rt::Task<std::optional<ToolResult>> {
      if (!race) co_return co_await run_ask_user(*host, ctx, std::move(args));
      auto token = ctx.cancel;
      co_return co_await rt::race(run_ask_user(*host, ctx, std::move(args)), token);
    };
    rt::asio::co_spawn(app.runtime().executor(), body(&host(), context(cancel), std::move(args), race),
                       [promise](std::exception_ptr e, std::optional<ToolResult> r) {
                         if (e) promise->set_exception(e);
                         else promise->set_value(std::move(r));
                       });
    return future;
  }

  const ToolHost& host() {
    if (!host_) host_.emplace(ToolHost{app.state(), *db, assistant::decisions::decision_services(app.state())});
    return *host_;
  }

  std::vector<json> ask_events() {
    std::vector<json> out;
    for (auto& i : app.events().items())
      if (i.kind == "event" && i.name == "assistant://event") {
        auto e = json::parse(i.json)["event"];
        if (std::string(e["type"]).starts_with("ask_user")) out.push_back(e);
      }
    return out;
  }
  std::vector<json> wait_ask_events(std::size_t n) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ask_events().size() < n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ask_events();
  }

 private:
  std::optional<ToolHost> host_;
};

TEST_F(AskUser, AnswerIsTheResultAndTheQuestionIsGoneAfterwards) {
  auto call = start(
      json{{"question", "  Which one?  "},
           {"context", " as given "},
           {"options",
            json::array({{{"label", "Yes"}, {"description", "go"}}, {{"label", " other "}}, {{"label", "OTHER"}}})}});
  auto seen = wait_ask_events(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["type"], "ask_user_requested");
  auto payload = seen[0]["payload"];
  std::string id = payload["pending_id"];
  EXPECT_EQ(payload["question"], "Which one?");
  EXPECT_EQ(payload["options"], json::parse(R"([{"label":"Yes","description":"go"}])"));
  EXPECT_EQ(payload["multi_select"], false);
  EXPECT_EQ(payload["extra_context"], " as given ");
  EXPECT_TRUE(decisions::has_pending_ask_user(session_id));

  ASSERT_TRUE(decisions::ask_user_resolve_pending(id, {"Yes", 0, std::nullopt}));
  auto result = call.get();
  ASSERT_TRUE(result && *result) << (result ? result->error().text : "abandoned");
  EXPECT_EQ(**result, json::parse(R"({"answer":"Yes","selectedOptionIndex":0})"));
  seen = wait_ask_events(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], json::parse(R"({"type":"ask_user_resolved","payload":{"pending_id":")" + id + R"("}})"));
  EXPECT_FALSE(decisions::has_pending_ask_user(session_id));
  EXPECT_EQ(decisions::ask_user_resolve_pending(id, {"again", {}, {}}).error().text,
            "No pending ask_user with id `" + id + "`");
}

TEST_F(AskUser, BadQuestionsFailBeforeAnythingIsAnnounced) {
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {json{{"question", " \t\n "}}, "ask_user: `question` is required."},
      {json{{"question", 3}}, "Invalid ask_user params: invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = start(c.args).get();
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error().text, c.error);
  }
  ToolCallContext missing = context();
  missing.session_id = "nope";
  auto r = vexa::testing::run_sync(app.runtime(), run_ask_user(host(), missing, json{{"question", "Hi?"}}));
  EXPECT_EQ(r.error().text, "Session not found: nope");
  EXPECT_TRUE(ask_events().empty());
}

TEST_F(AskUser, ANewerQuestionSupersedesTheWaitingOne) {
  auto first = start(json{{"question", "First?"}, {"options", json::array({{{"label", "Other"}}})}});
  auto seen = wait_ask_events(1);
  ASSERT_EQ(seen.size(), 1u);
  std::string first_id = seen[0]["payload"]["pending_id"];
  EXPECT_FALSE(seen[0]["payload"].contains("options")) << "a lone Other option leaves no options";

  auto second = start(json{{"question", "Second?"}, {"multiSelect", true}});
  auto r = first.get();
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().text, "ask_user was superseded by a newer question before an answer arrived");
  seen = wait_ask_events(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1]["type"], "ask_user_resolved");
  EXPECT_EQ(seen[1]["payload"]["pending_id"], first_id);
  EXPECT_EQ(seen[2]["type"], "ask_user_requested");
  EXPECT_EQ(seen[2]["payload"]["multi_select"], true);
  EXPECT_FALSE(seen[2]["payload"].contains("extra_context"));
  std::string second_id = seen[2]["payload"]["pending_id"];
  ASSERT_TRUE(decisions::ask_user_resolve_pending(second_id, {"done", std::nullopt, std::vector<std::uint64_t>{1, 2}}));
  auto done = second.get();
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(**done, json::parse(R"({"answer":"done","selectedOptionIndexes":[1,2]})"));
}

// The waiting questions are counted by the workspace they were asked in, as a page that
// loads (or reloads) reads them; a question of a session in no workspace counts nowhere.
TEST_F(AskUser, WaitingQuestionsAreCountedByWorkspace) {
  auto session_in = [&](std::optional<std::string> workspace) {
    records::SessionContext context;
    context.workspace_id = std::move(workspace);
    auto s = vexa::testing::run_sync(
        app.runtime(), repository::insert_assistant_session(*db, records::SessionKind::Interactive, "Ask", context));
    EXPECT_TRUE(s);
    return s ? s->id : std::string();
  };
  auto counts = [&] { return json::parse(app.call("list_pending_ask_user_counts").json); };
  EXPECT_EQ(counts(), json::object());

  std::vector<std::future<std::optional<ToolResult>>> calls;
  for (auto workspace : {std::optional<std::string>("ws-a"), std::optional<std::string>("ws-a"),
                         std::optional<std::string>("ws-b"), std::optional<std::string>()}) {
    session_id = session_in(workspace);
    calls.push_back(start(json{{"question", "Which?"}}));
    ASSERT_EQ(wait_ask_events(calls.size()).size(), calls.size());
  }
  auto seen = ask_events();
  EXPECT_EQ(counts(), json::parse(R"({"ws-a":2,"ws-b":1})"));

  ASSERT_TRUE(decisions::ask_user_resolve_pending(std::string(seen[0]["payload"]["pending_id"]), {"This", {}, {}}));
  ASSERT_TRUE(decisions::ask_user_resolve_pending(std::string(seen[2]["payload"]["pending_id"]), {"That", {}, {}}));
  EXPECT_EQ(counts(), json::parse(R"({"ws-a":1})"));
  for (std::size_t i : {1u, 3u})
    ASSERT_TRUE(decisions::ask_user_resolve_pending(std::string(seen[i]["payload"]["pending_id"]), {"Done", {}, {}}));
  for (auto& c : calls) EXPECT_TRUE(c.get());
  EXPECT_EQ(counts(), json::object());
}

TEST_F(AskUser, CancellingTheRunWithdrawsTheQuestion) {
  CancellationToken run;
  auto call = start(json{{"question", "Still there?"}}, run, /*race=*/true);
  auto seen = wait_ask_events(1);
  ASSERT_EQ(seen.size(), 1u);
  std::string id = seen[0]["payload"]["pending_id"];
  run.cancel();
  EXPECT_FALSE(call.get()) << "the race abandons the call";
  seen = wait_ask_events(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["type"], "ask_user_resolved");
  EXPECT_EQ(seen[1]["payload"]["pending_id"], id);
  EXPECT_FALSE(decisions::has_pending_ask_user(session_id));
  EXPECT_EQ(decisions::ask_user_resolve_pending(id, {"late", {}, {}}).error().text,
            "No pending ask_user with id `" + id + "`");
}

}  // namespace
}  // namespace ask_user_test
}  // namespace vexa::assistant::tools
