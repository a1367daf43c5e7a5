#pragma once
// What every CLI runner shares: the turn's inputs, its assistant message, its session id
// bookkeeping, its input text and its ends.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "assistant/engine/run/run_context.hpp"
#include "assistant/local_agent/launch.hpp"
#include "assistant/local_agent/records.hpp"
#include "assistant/records/events.hpp"
#include "assistant/records/session.hpp"
#include "config/provider_connection.hpp"

namespace vexa::assistant::local_agent {

template <class T>
using Task = boost::asio::awaitable<T>;

// One CLI turn as the runners see it; the dispatcher owns it across attempts.
struct CliTurn {
  RunContext& ctx;
  records::AssistantSession session;
  config::ProviderConnection connection;
  std::string run_id;
  CancellationToken cancel;
  records::RunTrigger trigger = records::RunTrigger::UserMessage;
  McpEndpoint mcp;
  // The assistant message of the answered input; kept across retries.
  std::optional<records::AssistantMessage> slot;
  // The trigger text of an automation run, stored as a message once per run.
  std::optional<std::string> trigger_prompt;
  std::optional<std::filesystem::path> workspace_root;
  // The turn's private folder for the files its agent is given (tokens, prompts).
  std::shared_ptr<TurnFiles> files;
  // The run's notices and grants, which its tool calls share (its wall's refusals join them).
  std::shared_ptr<RunSharedLists> shared;

  void emit(records::AssistantUiEvent event) const;
};

Task<Result<records::AssistantMessage>> insert_cli_turn_message(CliTurn& turn, std::string_view source);
// Empty text parts are left out; nothing left stores one empty text part.
Task<Status> save_cli_message_content(CliTurn& turn, const records::AssistantMessage& message,
                                      const std::vector<records::ContentPart>& parts);
// Stores the parts (empty texts left out) as the message's content while the turn goes on,
// after a recorded tool call; a failure is only logged. The update event goes out at most
// every 200 ms (`last`). `what` names the agent in the log line ("Codex ", "" ...).
Task<void> flush_cli_message_mid_turn(const RunContext& ctx, const records::AssistantSession& session,
                                      const std::string& run_id, const std::string& message_id,
                                      const std::vector<records::ContentPart>& parts,
                                      std::optional<std::chrono::steady_clock::time_point>& last,
                                      std::string_view what);
// The end of a tool call an agent made through our MCP server, as it reported it.
struct CliToolEnd {
  std::string call_id;
  bool failed = false;
  std::optional<nlohmann::json> result;  // stored on the row
  std::optional<std::string> error;
  nlohmann::json payload;  // the tool-result message's content
  std::string source;      // the agent, as the message's provider metadata names it
};
// Updates the row and announces it, then adds the tool-result message (with the row's start
// and end times and {"source": end.source}). A row that cannot be updated is only logged
// (`what` names the agent's tool in that line) and ends it there.
Task<Status> finish_cli_tool_call(const RunContext& ctx, const records::AssistantSession& session,
                                  const std::string& run_id, CliToolEnd end, std::string_view what);
Task<Status> store_cli_session_id(CliTurn& turn, const std::string& id, std::string_view provider);
Task<Status> clear_cli_session_id(CliTurn& turn);
// Keeps `total` as the running total of the turn's CLI session, for its next turn to
// count from; a failure is only logged (this run's usage is known already).
Task<void> keep_cli_session_total(CliTurn& turn, const records::RunUsage& total);

// The system prompt a CLI agent receives (tools are its MCP server's, so none are listed).
Task<std::string> build_cli_system_prompt(CliTurn& turn);

// The text the CLI answers for this turn.
Task<Result<std::string>> build_cli_turn_input(CliTurn& turn, CliProtocol protocol, bool fresh_session);

std::string format_queued_user_messages(const std::vector<records::AssistantMessage>& messages);
std::string truncate_with_marker(std::string_view text, std::size_t limit);
std::string build_fresh_cli_session_context(std::optional<std::string> summary,
                                            const std::vector<records::AssistantMessage>& messages,
                                            std::string_view prompt);

// The images of the input this turn answers, as media type and base64.
Task<std::vector<CliImage>> collect_cli_turn_images(CliTurn& turn);
std::vector<CliImage> resolve_cli_images(const std::optional<std::filesystem::path>& root,
                                         const std::vector<records::ContentPart>& parts);
Task<std::vector<std::string>> resolve_codex_images(CliTurn& turn);

}  // namespace vexa::assistant::local_agent
