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

// None when the payload is not JSON or holds what only the full reading handles: a
// non-null "error" or "usage", tool calls, a finish for tool calls, or a repeated member
// among those read.
std::optional<CommonOpenAiChunk> read_common_openai_chunk(std::string_view payload);

}  // namespace vexa::assistant::providers
