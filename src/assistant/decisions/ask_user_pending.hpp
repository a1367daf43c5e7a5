#pragma once
// The process-wide table of ask_user questions waiting for an answer: pending id to the
// asking session, the question as announced and its one-shot reply. A plain mutex, held
// only for map work and channel sends.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "assistant/decisions/ask_user_question.hpp"
#include "assistant/decisions/pending_requests.hpp"
#include "util/oneshot.hpp"
#include "util/result.hpp"

namespace vexa::assistant::decisions {

struct AskUserAnswer {
  std::string answer;
  std::optional<std::uint64_t> selected_option_index;
  std::optional<std::vector<std::uint64_t>> selected_option_indexes;
};

using AskUserReply = std::variant<AskUserAnswer, Superseded>;

struct PendingAskUser {
  std::string session_id;
  rt::OneShotSender<AskUserReply> reply;
  PendingAskUserQuestion question;
  std::optional<std::string> workspace_id;  // the asking session's, as its events carry it
};

struct PendingAskUsers {
  std::mutex mutex;
  std::map<std::string, PendingAskUser, std::less<>> entries;
};

// Created on first use, lives as long as the process.
PendingAskUsers& pending_ask_users();

// True when a question of the session waits.
bool has_pending_ask_user(std::string_view session_id);

// The question of the session that waits, if any.
std::optional<PendingAskUserQuestion> find_pending_ask_user(std::string_view session_id);

// Workspace id → the number of questions waiting there; questions of sessions without a
// workspace are left out.
std::map<std::string, std::size_t, std::less<>> pending_ask_user_counts();

// Takes the question out of the table and hands it the answer. "No pending ask_user with
// id `{id}`" when none waits under the id; "ask_user receiver was dropped (run already
// ended)" when its run no longer listens (the question is gone all the same).
Status ask_user_resolve_pending(std::string_view pending_id, AskUserAnswer answer);

}  // namespace vexa::assistant::decisions
