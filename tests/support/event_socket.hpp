#pragma once
// The page's event socket on a running `vexa --headless`: every event it receives, in
// order, with waits for the first one that matches.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/system/error_code.hpp>
#include <nlohmann/json.hpp>

#include "support/vexa_process.hpp"

namespace vexa::testing {

class EventSocket {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };

  // Connects and starts reading (the socket is in event_socket.cpp).
  explicit EventSocket(const VexaProcess& vexa);
  ~EventSocket();

  // The first event (at index `from` or later) that `match` accepts, waiting up to 60 s;
  // its index in `events()`.
  template <class Match>
  std::pair<std::size_t, Event> wait_event(Match match, const std::string& what, std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    std::size_t i = from;
    bool found = changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (; i < events_.size(); ++i)
        if (match(events_[i])) return true;
      return false;
    });
    if (!found) {
      ADD_FAILURE() << "no event: " << what;
      return {events_.size(), Event{}};
    }
    return {i, events_[i]};
  }
  // The same within `wait`, without failing the test when none came.
  template <class Match>
  std::optional<std::pair<std::size_t, Event>> poll_event(Match match, std::chrono::milliseconds wait,
                                                          std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    std::size_t i = from;
    if (!changed_.wait_for(lock, wait, [&] {
          for (; i < events_.size(); ++i)
            if (match(events_[i])) return true;
          return false;
        }))
      return std::nullopt;
    return std::pair{i, events_[i]};
  }
  std::pair<std::size_t, Event> wait_named(const std::string& name, std::size_t from = 0) {
    return wait_event([&](const Event& e) { return e.name == name; }, name, from);
  }

  // Session events ("assistant://event" envelopes): the first that `match` accepts.
  template <class Match>
  std::pair<std::size_t, nlohmann::json> wait_for(Match match, const std::string& what, std::size_t from = 0) {
    auto [at, e] = wait_event([&](const Event& e) { return e.name == "assistant://event" && match(e.payload); }, what,
                              assistant_index(from));
    return {envelope_index(at), e.payload};
  }
  std::pair<std::size_t, nlohmann::json> wait_type(const std::string& type, const std::string& run_id,
                                                   std::size_t from = 0) {
    return wait_for(
        [&](const nlohmann::json& e) { return e["event"]["type"] == type && e.value("runId", "") == run_id; },
        type + " of " + run_id, from);
  }
  std::vector<nlohmann::json> envelopes() {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& e : events_)
      if (e.name == "assistant://event") out.push_back(e.payload);
    return out;
  }
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // The messages of channel `id` received so far, in order.
  std::vector<nlohmann::json> channel(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(id);
    return it == channels_.end() ? std::vector<nlohmann::json>() : it->second;
  }
  // Waits up to 60 s for vexa to close the socket; whether it did with a close frame.
  bool wait_closed();

 private:
  // Session-event positions count session events only.
  std::size_t assistant_index(std::size_t envelope) {
    std::lock_guard lock(mutex_);
    std::size_t seen = 0;
    for (std::size_t i = 0; i < events_.size(); ++i) {
      if (events_[i].name != "assistant://event") continue;
      if (seen++ == envelope) return i;
    }
    return events_.size();
  }
  std::size_t envelope_index(std::size_t at) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (std::size_t i = 0; i < at && i < events_.size(); ++i) n += events_[i].name == "assistant://event";
    return n;
  }

  void read_all();

  struct Socket;
  std::unique_ptr<Socket> socket_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::map<std::string, std::vector<nlohmann::json>> channels_;
  std::optional<boost::system::error_code> closed_;
};

}  // namespace vexa::testing
