#pragma once
// The UI's assistant_ commands. Bodies live by idea: sessions (assistant_sessions.cpp),
// sending and the queue (assistant_send.cpp, assistant_queue.cpp), history
// (assistant_history.cpp), run control and compaction (assistant_run_control.cpp), and
// the small answers (assistant_answers.cpp).
#include "app/command.hpp"

namespace vexa::commands {

inline constexpr std::string_view kAssistantLog = "vexa_lib::commands::assistant";

using AsyncOutcome = boost::asio::awaitable<CommandOutcome, boost::asio::any_io_executor>;

AsyncOutcome assistant_create_session(CommandCall& c);
AsyncOutcome assistant_get_session(CommandCall& c);
AsyncOutcome assistant_list_sessions(CommandCall& c);
AsyncOutcome assistant_load_session_messages(CommandCall& c);
AsyncOutcome assistant_delete_session(CommandCall& c);

AsyncOutcome assistant_send_message(CommandCall& c);
AsyncOutcome assistant_edit_queued_message(CommandCall& c);
AsyncOutcome assistant_delete_queued_message(CommandCall& c);

AsyncOutcome assistant_load_session_messages_page(CommandCall& c);
AsyncOutcome assistant_list_runs(CommandCall& c);
AsyncOutcome assistant_list_tool_calls(CommandCall& c);

AsyncOutcome assistant_cancel_run(CommandCall& c);
AsyncOutcome assistant_retry_run(CommandCall& c);
AsyncOutcome assistant_compact_session(CommandCall& c);
AsyncOutcome assistant_cancel_compaction(CommandCall& c);
AsyncOutcome assistant_compaction_state(CommandCall& c);

AsyncOutcome assistant_submit_user_input(CommandCall& c);
AsyncOutcome assistant_connection_supports_images(CommandCall& c);

}  // namespace vexa::commands
