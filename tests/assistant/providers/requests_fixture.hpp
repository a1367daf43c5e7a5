/*
 * Builds four fixed chat requests and pairs each with a short name for tests that compare the
 * bodies made from them. The builders start from one shared base and set only the fields their
 * case is about, so a field left alone keeps its default. The values are literals, with no clock
 * or random source, so repeated calls give equal requests. A change to a text, id or number here
 * changes the input behind a checked-in body.
 */
#pragma once
// The conversations whose request bodies are checked in per adapter: plain text, images,
// tools with a tool-calling assistant turn, and tool results.
#include <string>
#include <utility>
#include <vector>

#include "assistant/providers/transport.hpp"

namespace vexa::testing {

namespace providers_fixture {

namespace ap = assistant::providers;
namespace ar = assistant::records;

// The braces fill the message in member order, role first and then the parts.
inline ap::ProviderMessage message(ar::MessageRole role, std::vector<ar::ContentPart> parts) {
  return {role, std::move(parts)};
}

// Only the run id differs between callers. Session and model are the same throughout, so two
// bodies differ by what a builder sets afterwards.
inline ap::ProviderChatRequest base(std::string run_id) {
  ap::ProviderChatRequest r;
  r.run_id = std::move(run_id);
  r.session_id = "session-1";
  r.model = "model-x";
  return r;
}

// An engine turn: no temperature, no limit, no tools.
inline ap::ProviderChatRequest text_request() {
  auto r = base("run-text");
  // The second message splits one sentence over two text parts, and the assistant's thinking has
  // no signature. The last text holds é as its two UTF-8 bytes and a pair of quotes, which JSON
  // must escape.
  r.messages = {message(ar::MessageRole::System, {ar::TextPart{"You are terse."}}),
                message(ar::MessageRole::User, {ar::TextPart{"Hello, "}, ar::TextPart{"world"}}),
                message(ar::MessageRole::Assistant, {ar::TextPart{"Hi."}, ar::ThinkingPart{"unsigned", std::nullopt}}),
                message(ar::MessageRole::User, {ar::TextPart{"Again? \xC3\xA9\"quoted\""}})};
  return r;
}

inline ap::ProviderChatRequest image_request() {
  auto r = base("run-images");
  r.max_tokens = 4096;
  r.temperature = 0.7f;
  // Only img-1 has bytes in the images below. The missing one appears beside other parts and also
  // as the sole part of a message, where leaving it out would leave nothing. The first img-1 part
  // says image/jpeg while its stored data says image/png.
  r.messages = {
      message(ar::MessageRole::User, {ar::TextPart{"What is this?"},
                                      ar::ImagePart{"img-1", ".vexa/images/img-1.png", "image/jpeg", "a.png", 2, 2},
                                      ar::ImagePart{"img-missing", ".vexa/images/x.png", "image/png", {}, {}, {}}}),
      message(ar::MessageRole::User, {ar::ImagePart{"img-missing", ".vexa/images/x.png", "image/png", {}, {}, {}}}),
      message(ar::MessageRole::User, {ar::ImagePart{"img-1", ".vexa/images/img-1.png", "image/png", {}, {}, {}}})};
  r.images = {{"img-1", {"image/png", "iVBORw0KGgo="}}};
  return r;
}

inline ap::ProviderChatRequest tools_request() {
  auto r = base("run-tools");
  // The second tool has an empty description and a schema without properties.
  r.tools = {
      {"fs_read", "Read a file.",
       nlohmann::json::parse(R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})")},
      {"ask_user", "", nlohmann::json::parse(R"({"type":"object"})")}};
  r.messages = {
      message(ar::MessageRole::System, {ar::TextPart{"Use tools."}}),
      message(ar::MessageRole::User, {ar::TextPart{"Read a.txt"}}),
      message(ar::MessageRole::Assistant,
              {ar::ThinkingPart{"Need the file.", "sig-1"}, ar::TextPart{"Let me look."},
               ar::ToolUsePart{"call_1", "fs_read", nlohmann::json::parse(R"({"path":"a.txt"})")}}),
      message(ar::MessageRole::Assistant,
              {ar::ToolUsePart{"call_2", "ask_user", nlohmann::json::parse(R"({"question":"Which?","b":1})")}})};
  return r;
}

// One tool message carries two results, the first a JSON object and the second a plain string,
// with both, one or none of the times set. A temperature of 0.0 is a set value, unlike the unset
// one of the text request.
inline ap::ProviderChatRequest tool_results_request() {
  auto r = base("run-results");
  r.max_tokens = 1;
  r.temperature = 0.0f;
  r.messages = {
      message(ar::MessageRole::User, {ar::TextPart{"Read a.txt and b.txt"}}),
      message(ar::MessageRole::Tool,
              {ar::ToolResultPart{"call_1", nlohmann::json::parse(R"({"lines":1,"content":"hello"})"), 1700000000000,
                                  1700000000250},
               ar::ToolResultPart{"call_9", "second result of the same message", std::nullopt, std::nullopt}}),
      message(ar::MessageRole::Tool, {ar::ToolResultPart{"call_2", "plain \"text\"", std::nullopt, 1700000001000}}),
      message(ar::MessageRole::Tool, {ar::TextPart{"a tool message without a result"}})};
  return r;
}

struct GoldenRequest {
  std::string name;
  ap::ProviderChatRequest request;
};

inline std::vector<GoldenRequest> golden_requests() {
  return {{"text", text_request()},
          {"images", image_request()},
          {"tools", tools_request()},
          {"tool_results", tool_results_request()}};
}

}  // namespace providers_fixture

}  // namespace vexa::testing
