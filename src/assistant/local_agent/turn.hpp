#pragma once
// What every CLI runner shares: the turn's inputs, its assistant message, its session id
// bookkeeping, its input text and its ends.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "assistant/engine.hpp"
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

  void emit(records::AssistantUiEvent event) const;
};

Task<Result<records::AssistantMessage>> insert_cli_turn_message(CliTurn& turn, std::string_view source);
// Empty text parts are left out; nothing left stores one empty text part.
Task<Status> save_cli_message_content(CliTurn& turn, const records::AssistantMessage& message,
                                      const std::vector<records::ContentPart>& parts);
Task<Status> store_cli_session_id(CliTurn& turn, const std::string& id, std::string_view provider);
Task<Status> clear_cli_session_id(CliTurn& turn);
Task<Status> finish_cli_run(CliTurn& turn, const std::string& error, const std::optional<records::RunUsage>& usage);
Task<Status> cancel_cli_run(CliTurn& turn, const std::optional<records::RunUsage>& usage);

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
