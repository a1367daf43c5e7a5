#pragma once
// Where events and per-call channel messages go: the page bridge in the app, a
// recorder in tests. Payloads are compact JSON texts.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  virtual void channel_message(std::string_view channel, std::uint64_t index, std::string message_json) = 0;
  virtual void channel_end(std::string_view channel) = 0;
  // Sends like channel_message; false when the page that made the channel is gone, so
  // nothing sent on it can arrive any more.
  virtual bool channel_send(std::string_view channel, std::uint64_t index, std::string message_json) {
    channel_message(channel, index, std::move(message_json));
    return true;
  }
  // Bytes of the channel's page still waiting to be written to it.
  virtual std::size_t channel_backlog(std::string_view /*channel*/) const { return 0; }
  // Whether the page that made the channel has an event socket now.
  virtual bool channel_reachable(std::string_view /*channel*/) const { return true; }
};

// A per-call channel: messages are numbered from 0 and delivered in order.
class Channel {
 public:
  Channel() = default;
  Channel(std::shared_ptr<EventSink> sink, std::string id) : sink_(std::move(sink)), id_(std::move(id)) {}
  const std::string& id() const { return id_; }
  // False when the channel's page is gone (the message is dropped).
  bool send(std::string message_json) {
    if (!sink_) return false;
    std::lock_guard lock(*mutex_);
    return sink_->channel_send(id_, (*next_)++, std::move(message_json));
  }
  std::size_t backlog() const { return sink_ ? sink_->channel_backlog(id_) : 0; }
  bool reachable() const { return sink_ && sink_->channel_reachable(id_); }
  void end() {
    if (sink_) sink_->channel_end(id_);
  }

 private:
  std::shared_ptr<EventSink> sink_;
  std::string id_;
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::uint64_t> next_ = std::make_shared<std::uint64_t>(0);
};

// Keeps everything it is given; for tests.
class RecordingSink : public EventSink {
 public:
  struct Item {
    std::string kind;  // "event", "channel", "channel_end"
    std::string name;  // event name or channel id
    std::uint64_t index = 0;
    std::string json;
  };
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard l(mutex_);
    items_.push_back({"event", std::string(event), 0, std::move(payload_json)});
  }
  void channel_message(std::string_view channel, std::uint64_t index, std::string message_json) override {
    std::lock_guard l(mutex_);
    items_.push_back({"channel", std::string(channel), index, std::move(message_json)});
  }
  void channel_end(std::string_view channel) override {
    std::lock_guard l(mutex_);
    items_.push_back({"channel_end", std::string(channel), 0, {}});
  }
  std::vector<Item> items() const {
    std::lock_guard l(mutex_);
    return items_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Item> items_;
};

}  // namespace vexa
