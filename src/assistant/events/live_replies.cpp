/*
 * Keeps a table of streaming replies by message id and copies their current content over messages
 * read from storage. A handle lists its reply when constructed and removes it on close or
 * destruction. The table's mutex guards the map and each reply's lock guards its content; the two
 * are never held together here.
 */
#include "assistant/events/live_replies.hpp"

#include <utility>

namespace vexa::assistant {

void LiveReplies::overlay(std::vector<records::AssistantMessage>& messages) const {
  // The shared pointers keep a reply alive even if its handle closes between the two steps.
  std::vector<std::pair<records::AssistantMessage*, std::shared_ptr<LiveReply>>> live;
  {
    std::lock_guard guard(mutex_);
    if (replies_.empty()) return;
    for (auto& m : messages)
      if (auto it = replies_.find(m.id); it != replies_.end()) live.emplace_back(&m, it->second);
  }
  for (auto& [message, reply] : live) {
    std::lock_guard guard(reply->lock);
    message->content = reply->content;
  }
}

LiveReplyHandle::LiveReplyHandle(std::shared_ptr<LiveReplies> table, std::string message_id)
    : table_(std::move(table)), message_id_(std::move(message_id)) {
  if (!table_) return;
  std::lock_guard guard(table_->mutex_);
  table_->replies_[message_id_] = reply_;
}

LiveReplyHandle::~LiveReplyHandle() { close(); }

void LiveReplyHandle::close() {
  if (!table_) return;
  {
    std::lock_guard guard(table_->mutex_);
    // A later handle for the same id replaces the entry, so only an entry still holding this reply
    // is erased.
    if (auto it = table_->replies_.find(message_id_); it != table_->replies_.end() && it->second == reply_)
      table_->replies_.erase(it);
  }
  table_.reset();
}

}  // namespace vexa::assistant
