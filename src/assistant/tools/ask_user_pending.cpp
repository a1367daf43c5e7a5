/*
 * Keeps one process-wide table of pending questions and tells, by scanning it under its mutex,
 * whether a session has one waiting.
 */
#include "assistant/tools/ask_user_pending.hpp"

namespace vexa::assistant::tools {

PendingAskUsers& pending_ask_users() {
  static PendingAskUsers table;
  return table;
}

bool has_pending_ask_user(std::string_view session_id) {
  auto& table = pending_ask_users();
  std::lock_guard lock(table.mutex);
  for (const auto& [id, entry] : table.entries)
    if (entry.session_id == session_id) return true;
  return false;
}

}  // namespace vexa::assistant::tools
