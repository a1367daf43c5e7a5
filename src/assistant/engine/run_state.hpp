#pragma once
// What one engine run keeps for its whole life, shared by the files of the run loop.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "assistant/engine/engine.hpp"
#include "assistant/engine/run/lifecycle.hpp"
#include "assistant/events/live_replies.hpp"
#include "assistant/providers/transport.hpp"
#include "assistant/records/events.hpp"
#include "assistant/records/session.hpp"
#include "assistant/tools/call/tool_router.hpp"

namespace vexa::assistant {
class DeltaEnvelopes;
}

namespace vexa::assistant::detail {

inline constexpr std::string_view kEngineTarget = "vexa_lib::assistant::engine";

// The run's life (its session, connection, usage: the run's, this turn included) and what
// only the model API's turns keep.
struct RunState : RunLife {
  std::unique_ptr<providers::ProviderTransport> transport;
  std::vector<tools::ToolDefinition> tools;
  providers::ProviderMessage system_message;
  std::optional<records::RunUsage> summed;  // over finished turns
  std::size_t tool_iterations = 0;
  // How often each tool-call id was taken in this run (ids are stored per run).
  std::map<std::string, std::size_t> call_ids;

  // A delta of the message being streamed.
  void emit_delta(const DeltaEnvelopes& envelopes, bool thinking, std::string_view text,
                  std::optional<std::uint64_t> offset) const;
};

struct RequestedToolCall {
  std::string id;
  std::string name;
  nlohmann::json arguments;
  std::optional<std::string> refused;  // the call fails with this text and nothing runs
};

// How a turn's stream ended. The reply itself is in the turn's LiveReply.
struct TurnEnd {
  enum class Kind { Completed, Cancelled, ProviderError, StreamError };
  Kind kind = Kind::Completed;
  std::string error;                        // ProviderError: the event's text
  ErrorKind error_kind = ErrorKind::Other;  // ProviderError: what the service's words say
  std::optional<providers::ProviderError> stream_error;
  std::vector<RequestedToolCall> tool_calls;
};

// The run's error when a reply passes providers::kMaxReplyBytes.
std::string reply_too_long_error();

// Streams the reply into `reply`, the content of the turn's assistant message: deltas go
// out as events at once, the stored content follows in batches (every 100 ms or 16 KiB)
// without an event. A reply that passes providers::kMaxReplyBytes ends there, as a
// provider error, with what came until the bound.
boost::asio::awaitable<TurnEnd> stream_turn(RunState& run, providers::ProviderEventStream& stream,
                                            const std::string& message_id, LiveReply& reply);

// The model's id, or a distinct one when the run already stored a call under it.
std::string unique_tool_call_id(RunState& run, const std::string& id);

}  // namespace vexa::assistant::detail
