/*
 * Checks the model server's unscripted replies over real HTTP. One test starts a server, posts the
 * same conversation in two API formats, plain and streamed, and expects an echo of the last user
 * message. It then fetches the model list and compares the server's request log with the number of
 * calls made, so adding a call means changing that count.
 */
#include "support/model_server.hpp"

#include <gtest/gtest.h>

#include "support/run_sync.hpp"
#include "util/http.hpp"
#include "util/runtime.hpp"

namespace vexa::testing {
namespace model_server_test {
namespace {

// Without a script the stand-in still answers both APIs, so a user journey needs none.
TEST(ModelServer, DefaultRepliesEchoTheLastUserMessage) {
  auto server = ModelServer::start();
  ASSERT_TRUE(server) << server.error();
  rt::Runtime runtime(2, 2);
  auto post = [&](std::string path, nlohmann::json body, http::Headers headers = {}) {
    http::Request r;
    r.method = "POST";
    r.url = server->url(path);
    r.headers = std::move(headers);
    r.body = body.dump();
    auto res = run_sync(runtime, http::fetch(r, {}));
    // An ASSERT cannot be used in a lambda that returns a value, so a failed fetch is recorded and
    // an empty body returned.
    EXPECT_TRUE(res) << res.error();
    return res ? res->body : std::string();
  };
  // The earlier user turn, "first", shows that the reply picks the last user message.
  nlohmann::json openai_messages = {{{"role", "system"}, {"content", "be brief"}},
                                    {{"role", "user"}, {"content", "first"}},
                                    {{"role", "assistant"}, {"content", "ok"}},
                                    {{"role", "user"}, {"content", "say hi"}}};
  nlohmann::json anthropic_messages = {{{"role", "user"}, {"content", {{{"type", "text"}, {"text", "say hi"}}}}}};

  auto chat = nlohmann::json::parse(post("/v1/chat/completions", {{"model", "m"}, {"messages", openai_messages}}));
  EXPECT_EQ(chat["choices"][0]["message"]["content"], "Echo: say hi");

  std::string streamed;
  std::string sse = post("/v1/chat/completions", {{"stream", true}, {"messages", openai_messages}});
  // Matching the opening brace passes over the [DONE] line. The JSON starts 6 characters on: for
  // "data: {}" at 0 with its newline at 8, the length is 8 - 0 - 6 = 2.
  for (std::size_t at = 0; (at = sse.find("data: {", at)) != std::string::npos; ++at) {
    auto chunk = nlohmann::json::parse(sse.substr(at + 6, sse.find('\n', at) - at - 6));
    if (!chunk["choices"].empty()) streamed += chunk["choices"][0]["delta"].value("content", "");
  }
  EXPECT_EQ(streamed, "Echo: say hi");
  EXPECT_NE(sse.find("data: [DONE]\n\n"), std::string::npos);

  auto message = nlohmann::json::parse(post("/v1/messages", {{"model", "m"}, {"messages", anthropic_messages}}));
  EXPECT_EQ(message["content"][0]["text"], "Echo: say hi");
  std::string events = post("/v1/messages", {{"stream", true}, {"messages", anthropic_messages}});
  // Checks that these events are present, not their order.
  for (const char* e : {"message_start", "content_block_start", "content_block_delta", "content_block_stop",
                        "message_delta", "message_stop"})
    EXPECT_NE(events.find(std::string("event: ") + e + "\n"), std::string::npos) << e;

  auto models = run_sync(runtime, http::fetch({.url = server->url("/v1/models")}, {}));
  ASSERT_TRUE(models);
  EXPECT_EQ(nlohmann::json::parse(models->body)["data"][0]["id"], "stand-in-model");
  auto seen = server->requests();
  ASSERT_TRUE(seen);
  // Two chat calls, two message calls and one model list; the requests() call itself is not
  // counted.
  EXPECT_EQ(seen->size(), 5u);
}

}  // namespace
}  // namespace model_server_test
}  // namespace vexa::testing
