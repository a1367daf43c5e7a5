#pragma once
// Server-sent event decoding shared by the HTTP adapters: the response body is cut
// into event blocks at blank lines; each block goes to the adapter's block parser. What
// follows the last blank line when the body ends is not an event and is dropped.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/providers/types.hpp"
#include "util/result.hpp"

namespace vexa::http {
class Stream;
}

namespace vexa::assistant::providers {

// A tool call whose pieces are still arriving, at the service's index.
struct PartialToolCall {
  std::string id;
  std::string name;
  std::string arguments;
  bool operator==(const PartialToolCall&) const = default;
};

// The items of one event block, in order; updates `started` and the partial tool
// calls in place. Never fails: what it cannot read it logs and skips.
using BlockParser = std::function<std::vector<ProviderStreamEvent>(std::string_view block, bool& started,
                                                                   std::vector<PartialToolCall>& partial_tool_calls)>;

// Items for what the parser still holds when the body ends (tool calls never closed).
using EndParser =
    std::function<std::vector<ProviderStreamEvent>(bool& started, std::vector<PartialToolCall>& partial_tool_calls)>;

// The response body: the next chunk, none at its end, or a transport error.
using ByteStream = std::function<Task<Result<std::optional<std::string>>>()>;

// The largest event block accepted. A longer one (a hostile or broken stream) gives
// one error item and ends the stream.
inline constexpr std::size_t kMaxSseBlock = std::size_t{8} << 20;

// The highest tool-call or content-block index a parser accepts: the partial tool calls
// are a list addressed by the service's index, and an absurd one must not grow it.
inline constexpr std::size_t kMaxStreamIndex = 1023;

// Adds a piece to the arguments of the call at `index`, as the pieces of a reply's text are
// bounded: false, and every partial call let go of, when the calls together would pass
// kMaxReplyBytes (a model writing one call for ever). The caller then ends the stream with
// tool_arguments_too_long_error().
bool append_tool_arguments(std::vector<PartialToolCall>& calls, std::size_t index, std::string_view piece);
std::string tool_arguments_too_long_error();

// Nothing is read before the first item is asked for.
std::unique_ptr<ProviderEventStream> decode_sse_stream(ByteStream body, BlockParser parser, EndParser at_end = nullptr);
std::unique_ptr<ProviderEventStream> decode_sse_stream(std::unique_ptr<http::Stream> body, BlockParser parser,
                                                       EndParser at_end = nullptr);

// The collected argument text of a tool call as JSON: {} for blank text, the parsed
// value, or {"invalid_json": text} (logged) when it does not parse. Text holding a number
// past the range of a double is kept wrapped so too, and the call is refused where it is
// read: `refused` tells the model why nothing ran, and what to send instead.
struct ToolArguments {
  nlohmann::json value;
  std::optional<std::string> refused;
};
ToolArguments parse_tool_arguments(std::string_view name, std::string_view text);

}  // namespace vexa::assistant::providers
