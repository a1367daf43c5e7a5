#pragma once
// Messages of a session: the transcript. Messages of one millisecond keep the order in
// which they were stored (rowid is the second sort key everywhere).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/records/message.hpp"
#include "assistant/records/requests.hpp"
#include "db/connection.hpp"
#include "util/result.hpp"

namespace vexa::assistant::repository {

namespace records = vexa::assistant::records;

// A new message (fresh id, created now) and its session's touch, in one transaction.
// A message is never placed before one its session stored earlier: its created time is
// at least its session's newest (a clock set back, a time taken before the write waited),
// so the (created_at, insertion) order is the order the rows were stored.
Result<records::AssistantMessage> insert_assistant_message(db::Connection& c, std::string_view session_id,
                                                           records::MessageRole role,
                                                           std::vector<records::ContentPart> content,
                                                           std::optional<nlohmann::json> provider_metadata);
// Stores a message built by the caller (its id and created time, raised to its session's
// newest as above, which `m` then holds) without touching the session. In the caller's
// write transaction.
Status store_assistant_message_row(db::Connection& c, records::AssistantMessage& m);

Result<std::optional<records::AssistantMessage>> load_assistant_message(db::Connection& c, std::string_view id);
// Oldest first.
Result<std::vector<records::AssistantMessage>> list_assistant_messages(db::Connection& c, std::string_view session_id);
// Those created at `created_at` or later, oldest first: an index range scan.
Result<std::vector<records::AssistantMessage>> list_assistant_messages_since(db::Connection& c,
                                                                             std::string_view session_id,
                                                                             std::int64_t created_at);
// The message and its queue row, in one transaction.
Status delete_assistant_message(db::Connection& c, std::string_view id);
// Replaces the whole content and gives the message as stored.
Result<records::AssistantMessage> update_assistant_message_content(db::Connection& c, std::string_view id,
                                                                   const std::vector<records::ContentPart>& content);
// The same without reading the message back, for a writer that has the rest of it.
Status store_assistant_message_content(db::Connection& c, std::string_view id,
                                       const std::vector<records::ContentPart>& content);

// One row of a page, newest first. `message` is none for a row that does not map (it is
// logged); its position still counts, so paging goes on past it.
struct MessagePageRow {
  std::optional<records::AssistantMessage> message;
  std::int64_t created_at = 0;
  std::string fallback_id, fallback_session_id;  // only for a row that did not map

  const std::string& id() const { return message ? message->id : fallback_id; }
  const std::string& session_id() const { return message ? message->session_id : fallback_session_id; }
};
// At most `limit` rows of one session older than `before` (when given) in (created_at,
// insertion) order, newest first; an index range scan, however long the session.
// The statement of a page before a cursor (session, created_at, cursor message id, limit).
std::string_view message_page_before_sql();
Result<std::vector<MessagePageRow>> load_message_page_rows(db::Connection& c, std::string_view session_id,
                                                           const std::optional<records::AssistantMessageCursor>& before,
                                                           std::uint32_t limit);

// A page of a session's transcript, walking on into its ancestors when asked: messages
// oldest first, the tool calls their parts name, the cursor of the next older page.
Result<records::MessagePage> load_session_messages_page(db::Connection& c,
                                                        const records::LoadSessionMessagesPageRequest& request);

}  // namespace vexa::assistant::repository
