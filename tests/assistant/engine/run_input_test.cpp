// What a run sends (images from the store only) and what a failed run takes back.
#include <fstream>

#include "engine_fixture.hpp"

namespace vexa::assistant::testing {
namespace run_input_test {
namespace {

using Types = std::vector<std::string>;

class RunInput : public EngineTest {
 protected:
  std::string send_parts(std::vector<records::ContentPart> parts) {
    records::AssistantMessage m;
    m.id = new_uuid();
    m.session_id = session_.id;
    m.role = records::MessageRole::User;
    m.content = std::move(parts);
    m.created_at = now_ms();
    repository::NewRun run;
    run.session_id = session_.id;
    run.connection_id = "conn";
    run.protocol_id = "openai";
    run.model_id = "stand-in-model";
    auto stored = run_sync(app_.runtime(), repository::store_user_message(*db_, m, "conn", run));
    EXPECT_TRUE(stored && stored->new_run);
    trigger_message_ = m.id;
    return stored && stored->new_run ? stored->new_run->id : std::string();
  }
  // A file in the image store; its reference.
  std::string store_image(const std::string& bytes) {
    std::string name = new_uuid() + ".png";
    std::filesystem::create_directories(root_ / ".vexa" / "images");
    std::ofstream(root_ / ".vexa" / "images" / name, std::ios::binary) << bytes;
    return ".vexa/images/" + name;
  }
  static nlohmann::json reply(std::string text) {
    return {{"route", "chat"}, {"openai", {{{"text", std::move(text)}}, {{"finish", "stop"}}}}};
  }
};

TEST_F(RunInput, OnlyImagesOfTheStoreAreSent) {
  std::string good = store_image("PNGDATA");
  // A link inside the store that leads out of it, and a path outside the store.
  std::ofstream(app_.dir() / "secret.png") << "SECRET";
  std::string link_name = new_uuid() + ".png";
  std::filesystem::create_symlink(app_.dir() / "secret.png", root_ / ".vexa" / "images" / link_name);
  auto run_id = send_parts({records::TextPart{"Look"}, records::ImagePart{"img-1", good, "image/png"},
                            records::ImagePart{"img-2", ".vexa/images/" + link_name, "image/png"},
                            records::ImagePart{"img-3", (app_.dir() / "secret.png").string(), "image/png"},
                            records::ImagePart{"img-1", good, "image/png"}});
  script(reply("Nice"));
  ASSERT_TRUE(run(run_id));
  auto body = model_bodies().at(0).dump();
  EXPECT_NE(body.find("data:image/png;base64,UE5HREFUQQ=="), std::string::npos);
  EXPECT_EQ(body.find("U0VDUkVU"), std::string::npos);  // "SECRET"
}

TEST_F(RunInput, FailedFirstTurnTakesBackItsUnansweredInput) {
  auto run_id = send("First");
  // Typed while the run was queued: it waits in the queue and the first turn takes it.
  records::AssistantMessage later;
  later.id = new_uuid();
  later.session_id = session_.id;
  later.role = records::MessageRole::User;
  later.content = {records::TextPart{"Second"}};
  later.created_at = now_ms();
  auto queued = run_sync(app_.runtime(), repository::store_user_message(*db_, later, "conn", repository::NewRun{}));
  ASSERT_TRUE(queued && queued->queued());
  script({{"route", "chat"}, {"openai", {{{"error", {{"message", "overloaded"}}}}}}});
  ASSERT_FALSE(run(run_id));
  EXPECT_EQ(event_types(), (Types{"run_started", "message_created", "queued_messages_delivered", "run_failed",
                                  "message_deleted", "message_deleted", "message_deleted"}));
  EXPECT_TRUE(stored_messages().empty());
}

TEST_F(RunInput, InputWithAnImageIsKeptWhenTheRunFails) {
  auto run_id = send_parts({records::TextPart{"See"}, records::ImagePart{"i", store_image("x"), "image/png"}});
  script({{"route", "chat"}, {"status", 500}, {"body", "down"}});
  ASSERT_FALSE(run(run_id));
  // The reply's empty row goes; the message stays.
  EXPECT_EQ(event_types(), (Types{"run_started", "message_created", "run_failed", "message_deleted"}));
  EXPECT_EQ(stored_messages().size(), 1u);
}

TEST_F(RunInput, ALongReplyIsStoredWhileItStreams) {
  auto run_id = send("Write a lot");
  std::string big(20'000, 'x');
  script({{"route", "chat"}, {"openai", {{{"text", big}}, {{"text", "tail"}}}}, {"stall_after", 1}, {"end", false}});
  auto done = start(run_id);
  // The stream stalls after the first delta; the stored message already holds it.
  bool stored = false;
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!stored && std::chrono::steady_clock::now() < until) {
    for (auto& m : stored_messages())
      if (m.role == records::MessageRole::Assistant && !m.content.empty())
        if (auto* t = std::get_if<records::TextPart>(&m.content[0]); t && t->text == big) stored = true;
    if (!stored) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(stored);
  cancel_.cancel();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  // Only the deltas and the completion are announced; the batches are not.
  EXPECT_EQ(event_types(), (Types{"run_started", "message_created", "assistant_delta*", "assistant_message_completed",
                                  "run_cancelled"}));
  expect_history_stable();
}

}  // namespace
}  // namespace run_input_test
}  // namespace vexa::assistant::testing
