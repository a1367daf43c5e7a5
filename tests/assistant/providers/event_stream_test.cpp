// Both model adapters read their streams as the HTML standard reads event streams: the
// table of its rules, each stream sent by the stand-in model server byte for byte.
#include <gtest/gtest.h>

#include "assistant/providers/anthropic.hpp"
#include "assistant/providers/openai.hpp"
#include "assistant/providers/provider_support.hpp"
#include "platform/credential_store.hpp"
#include "support/event_stream_cases.hpp"

namespace vexa::assistant::providers {
namespace event_stream_test {
namespace {

using vexa::testing::EventStreamCase;

struct Adapter {
  std::string name;
  std::string route;
  std::string type;                         // what $T stands for
  bool reads_every_type;                    // false: only events of that type
  bool reads_each_line;                     // data lines that are each a payload, when not one together
  std::function<std::string(int)> payload;  // a payload that streams the text k
};

const Adapter kOpenAi{
    "openai", "chat", "x",
    true,     true,   [](int k) { return R"({"choices":[{"delta":{"content":")" + std::to_string(k) + R"("}}]})"; }};
const Adapter kAnthropic{"anthropic", "messages", "content_block_delta", false, false, [](int k) {
                           return R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
                                  std::to_string(k) + R"("}})";
                         }};

// The text deltas the adapter gives for the case, by the standard's events.
std::vector<std::string> expected_texts(const EventStreamCase& c, const Adapter& a) {
  std::vector<std::string> out;
  for (const auto& e : c.events) {
    if (e.type != "$T" && !a.reads_every_type) continue;
    auto p = vexa::testing::payloads_of(e.data);
    if (p.joined) out.push_back("text:" + std::to_string(*p.joined));
    if (a.reads_each_line)
      for (int k : p.each_line) out.push_back("text:" + std::to_string(k));
  }
  return out;
}

class AdapterEventStream : public vexa::testing::ModelServerSuite {
 protected:
  std::vector<std::string> texts(const Adapter& a, const std::string& stream, const nlohmann::json& chunking) {
    script({{"route", a.route}, {"chunks", {stream}}, {"chunking", chunking}});
    ProviderConnection connection;
    connection.id = "c1";
    connection.protocol_id = a.name;
    connection.provider_id = a.name == "openai" ? "custom-openai" : "custom-anthropic";
    connection.secret_ref = "provider-connection::c1";
    connection.base_url = server().base_url() + "/v1";
    auto store = platform::memory_store();
    EXPECT_TRUE(platform::store_provider_secret(*store, connection.secret_ref, "sk-test"));
    auto transport = a.name == "openai" ? new_openai_transport(store) : new_anthropic_transport(store);
    ProviderChatRequest request;
    request.model = "m";
    request.messages.push_back({records::MessageRole::User, {records::TextPart{"hi"}}});
    std::vector<std::string> out;
    for (auto& item : vexa::testing::stream_all(runtime_, *transport, connection, std::move(request)))
      if (item != "started" && !item.starts_with("unfinished:")) out.push_back(std::move(item));
    return out;
  }
};

TEST_F(AdapterEventStream, BothAdaptersReadTheStandardsRulesHoweverTheBytesArrive) {
  for (const Adapter* a : {&kOpenAi, &kAnthropic})
    for (const auto& c : vexa::testing::event_stream_cases()) {
      const std::string stream = vexa::testing::fill(c.stream, {a->type, a->payload});
      const auto want = expected_texts(c, *a);
      EXPECT_EQ(texts(*a, stream, "whole"), want) << a->name << ": " << c.name << ", in one piece";
      EXPECT_EQ(texts(*a, stream, "byte"), want) << a->name << ": " << c.name << ", one byte at a time";
    }
}

}  // namespace
}  // namespace event_stream_test
}  // namespace vexa::assistant::providers
