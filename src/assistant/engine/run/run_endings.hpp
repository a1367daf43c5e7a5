#pragma once
// The cancelled and failed endings of a run, and the removal of input a failed run never
// answered.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "assistant/engine/run/run_context.hpp"
#include "assistant/records/session.hpp"
#include "util/error.hpp"

namespace vexa::assistant {

// Closes the run's open tool calls with "Run cancelled", stores the run cancelled, and
// emits tool_call_failed per call, then run_cancelled. No message changes. All stored in
// one transaction; a failure is Persistence and emits nothing.
boost::asio::awaitable<RunOutcome> cancel_provider_run(RunContext& ctx, const records::AssistantSession& session,
                                                       std::string_view run_id,
                                                       const std::optional<records::RunUsage>& usage);
// The same with `failure`'s text as the calls' and the run's error, its kind stored with
// the run, and run_failed.
boost::asio::awaitable<RunOutcome> fail_provider_run(RunContext& ctx, const records::AssistantSession& session,
                                                     std::string_view run_id, Error failure,
                                                     const std::optional<records::RunUsage>& usage);

// Deletes the queued input delivered to the run and the trigger message (those holding no
// image) and the placeholder, emitting message_deleted for each; failures are logged.
boost::asio::awaitable<void> discard_unanswered_run_input(RunContext& ctx, const records::AssistantSession& session,
                                                          std::string_view run_id,
                                                          std::optional<std::string> trigger_message_id,
                                                          std::optional<std::string> placeholder_message_id);

}  // namespace vexa::assistant
