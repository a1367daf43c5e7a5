#pragma once
// The content of replies while they stream. What is stored of a streaming reply lags its
// deltas (it is written in batches), so the commands that read a conversation take a
// streaming message's content from here: with the deltas' offsets, what a page loads
// mid-reply and what its event socket brings afterwards join without a hole.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "assistant/records/message.hpp"

namespace vexa::assistant {

// One streaming reply. Its run is the only writer: it changes `content` under `lock` and
// reads it without; every other reader copies it under `lock`.
struct LiveReply {
  mutable std::mutex lock;
  std::vector<records::ContentPart> content;
};

class LiveReplies {
 public:
  // Each of `messages` that streams now gets its content as it stands.
  void overlay(std::vector<records::AssistantMessage>& messages) const;

 private:
  friend class LiveReplyHandle;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<LiveReply>, std::less<>> replies_;
};

// A streaming reply, listed in `table` (when there is one) for as long as the handle lives
// or until `close`.
class LiveReplyHandle {
 public:
  LiveReplyHandle(std::shared_ptr<LiveReplies> table, std::string message_id);
  ~LiveReplyHandle();
  LiveReplyHandle(const LiveReplyHandle&) = delete;
  LiveReplyHandle& operator=(const LiveReplyHandle&) = delete;

  LiveReply& reply() { return *reply_; }
  // Readers read the stored message again: call once its content is stored whole.
  void close();

 private:
  std::shared_ptr<LiveReplies> table_;
  std::string message_id_;
  std::shared_ptr<LiveReply> reply_ = std::make_shared<LiveReply>();
};

}  // namespace vexa::assistant
