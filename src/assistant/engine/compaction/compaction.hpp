#pragma once
// One compaction of a session's history: the stretch chosen by the policy is summarised
// by the session's own model and stored as a summary message with its compaction record.
// Stored messages are never changed; the history a model sees is decided when loaded.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "assistant/providers/connection.hpp"
#include "assistant/records/message.hpp"
#include "assistant/records/run.hpp"
#include "assistant/records/session.hpp"
#include "db/workspace_db.hpp"
#include "util/cancel.hpp"
#include "util/result.hpp"

namespace vexa::platform {
class CredentialStore;
}

namespace vexa::assistant {

struct CompactionResult {
  records::AssistantCompaction compaction;
  records::AssistantMessage summary_message;
};

// How long a compaction's summary may take in all: past it (a model that trickles a
// character now and then counts as alive to the stream's own limits) it is stopped and
// nothing is stored. Ten minutes unless set (start-up reads VEXA_COMPACTION_LIMIT_MS).
std::chrono::milliseconds compaction_time_limit();
void set_compaction_time_limit(std::chrono::milliseconds limit);

// Nothing when there is no window to compact. The compaction record and the summary
// message are written in one transaction, after a non-empty summary arrived. `cancel`
// stops the summary (kind Cancelled); the time limit above ends it too (kind TimedOut).
boost::asio::awaitable<Result<std::optional<CompactionResult>>> compact_session_history(
    const std::shared_ptr<platform::CredentialStore>& credentials, db::WorkspaceDb db,
    const records::AssistantSession& session, const providers::ProviderConnection& connection,
    records::CompactionTrigger trigger, bool forced, std::optional<std::string> run_id,
    std::optional<std::string> workspace_dir, CancellationToken cancel);

// The messages as a model sees them after the session's latest compaction.
boost::asio::awaitable<Result<std::vector<records::AssistantMessage>>> load_compacted_history(
    db::WorkspaceDb db, std::string session_id, std::vector<records::AssistantMessage> messages);

// After a compaction of a CLI session: forgets the CLI's own session so the next turn
// starts fresh. No write when there is none.
boost::asio::awaitable<Status> reset_cli_session_after_compaction(db::WorkspaceDb db,
                                                                  records::AssistantSession& session);

}  // namespace vexa::assistant
