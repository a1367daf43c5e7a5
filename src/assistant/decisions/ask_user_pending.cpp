/*
 * Lookups and the answering step over one process-wide table, with the mutex held for the whole of
 * each. The map is keyed by pending id, so questions of a session are found by a scan, and callers
 * get copies that stay valid after the unlock. Answering takes the entry out, so a second answer
 * under the same id finds nothing.
 */
#include "assistant/decisions/ask_user_pending.hpp"

namespace vexa::assistant::decisions {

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

std::optional<PendingAskUserQuestion> find_pending_ask_user(std::string_view session_id) {
  auto& table = pending_ask_users();
  std::lock_guard lock(table.mutex);
  // If several questions of one session wait, the one with the smallest id in map order is
  // returned.
  for (const auto& [id, entry] : table.entries)
    if (entry.session_id == session_id) return entry.question;
  return std::nullopt;
}

std::map<std::string, std::size_t, std::less<>> pending_ask_user_counts() {
  std::map<std::string, std::size_t, std::less<>> out;
  auto& table = pending_ask_users();
  std::lock_guard lock(table.mutex);
  // Two entries in workspace "a" and one without a workspace give {"a": 2}.
  for (const auto& [id, entry] : table.entries)
    if (entry.workspace_id) ++out[*entry.workspace_id];
  return out;
}

Status ask_user_resolve_pending(std::string_view pending_id, AskUserAnswer answer) {
  auto& table = pending_ask_users();
  std::lock_guard lock(table.mutex);
  auto it = table.entries.find(pending_id);
  if (it == table.entries.end())
    return fail(ErrorKind::Other, "No pending ask_user with id `" + std::string(pending_id) + "`");
  // The sender is moved out first because erase destroys the entry, and the erase comes before the
  // send so that a failed send leaves no entry behind.
  auto reply = std::move(it->second.reply);
  table.entries.erase(it);
  if (!reply.send(std::move(answer)))
    return fail(ErrorKind::Other, "ask_user receiver was dropped (run already ended)");
  return {};
}

}  // namespace vexa::assistant::decisions
