#pragma once
// The common shape of an OpenAI-compatible stream chunk, read without building its value:
// almost every chunk of a reply is the first choice's text or reasoning delta, and reading
// those straight from the text costs a fraction of building the value. Any other shape is
// left to the full reading.
#include <optional>
#include <string>
#include <string_view>

namespace vexa::assistant::providers {

struct CommonOpenAiChunk {
  std::string content;    // choices[0].delta.content, when a string
  std::string reasoning;  // choices[0].delta.reasoning_content, when a string
};

// The bytes around the text of the last common chunk a stream read. A service writes
// every chunk of a reply alike but for its text (the same id, model, index, finish), so a
// chunk that begins and ends with the same bytes as the last one is read from its text
// alone: the rest was read already, and swapping one JSON string for another changes
// neither the text's validity nor what it means.
class OpenAiChunkShape {
 public:
  // The chunk, when it is the learnt one with another valid text string; none otherwise
  // (the full reading decides then).
  std::optional<CommonOpenAiChunk> read(std::string_view payload) const;
  // Takes the shape of a chunk read in full whose one text string lies at `text` (a part
  // of `payload` between quotes, without escapes).
  void learn(std::string_view payload, std::string_view text, bool reasoning);

 private:
  std::string before_;  // up to the text's opening quote, with it
  std::string after_;   // from the text's closing quote
  bool reasoning_ = false;
  bool known_ = false;
};

// None when the payload is not JSON or holds what only the full reading handles: a
// non-null "error" or "usage", tool calls, a refusal, a finish, or a repeated member among
// those read. With a shape, the payload is first tried against it, and a chunk read
// in full that can stand for those after it becomes the shape.
std::optional<CommonOpenAiChunk> read_common_openai_chunk(std::string_view payload, OpenAiChunkShape* shape = nullptr);

}  // namespace vexa::assistant::providers
