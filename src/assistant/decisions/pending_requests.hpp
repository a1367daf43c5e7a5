#pragma once
// The tables of requests that wait for the user's decision: shell permissions and path
// grants, each a PendingRequestRegistry the application holds, and what their "resolved" and
// "attention" events carry.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "assistant/decisions/decision_services.hpp"
#include "assistant/decisions/decisions.hpp"
#include "assistant/decisions/permission_records.hpp"
#include "util/async_mutex.hpp"
#include "util/oneshot.hpp"

namespace vexa {
class EventSink;
}

namespace vexa::assistant::decisions {

// A newer request for the same command or path took this one's place.
struct Superseded {};

using PermissionReply = std::variant<std::vector<SegmentDecision>, Superseded>;
using PathGrantReply = std::variant<PathGrantDecision, Superseded>;

template <class Request, class Reply>
struct PendingRequestRegistry {
  struct Entry {
    std::string scope;  // the requesting run's id
    Request request;
    std::optional<std::string> workspace_id;
    rt::OneShotSender<Reply> reply;
  };
  struct Taken {
    Entry entry;
    std::uint32_t remaining = 0;  // pending requests left for the entry's workspace
  };

  // Held for map work and for the events that tell it (so they go out in the table's
  // order), never across a wait.
  rt::AsyncMutex mutex;
  std::map<std::string, Entry, std::less<>> requests;
  // A key exists only while its count is above 0.
  std::map<std::optional<std::string>, std::uint32_t> counts;

  // Call with the mutex held. An entry under the same id is replaced.
  void insert_locked(std::string id, Entry entry) {
    if (auto old = requests.find(id); old != requests.end()) {
      lower(old->second.workspace_id);
      requests.erase(old);
    }
    ++counts[entry.workspace_id];
    requests.emplace(std::move(id), std::move(entry));
  }
  // Call with the mutex held.
  std::optional<Taken> take_locked(std::string_view id) {
    auto it = requests.find(id);
    if (it == requests.end()) return std::nullopt;
    Taken out{std::move(it->second), 0};
    requests.erase(it);
    out.remaining = lower(out.entry.workspace_id);
    return out;
  }
  std::uint32_t count_locked(const std::optional<std::string>& workspace_id) const {
    auto it = counts.find(workspace_id);
    return it == counts.end() ? 0 : it->second;
  }

 private:
  std::uint32_t lower(const std::optional<std::string>& workspace_id) {
    auto it = counts.find(workspace_id);
    if (it == counts.end()) return 0;
    if (it->second > 1) return --it->second;
    counts.erase(it);
    return 0;
  }
};

struct PendingPermissions : PendingRequestRegistry<PermissionRequest, PermissionReply> {};
struct PendingPathGrants : PendingRequestRegistry<PathGrantRequest, PathGrantReply> {};

// "permissions://resolved" / "path-grants://resolved" with {"requestId"}, and the
// "attention" events with a PendingRequestCount. A failed emission is logged and ignored.
void emit_permission_resolved(const std::shared_ptr<EventSink>& events, std::string_view request_id);
void emit_path_grant_resolved(const std::shared_ptr<EventSink>& events, std::string_view request_id);
void emit_permission_attention(const std::shared_ptr<EventSink>& events, const PendingRequestCount& count);
void emit_path_grant_attention(const std::shared_ptr<EventSink>& events, const PendingRequestCount& count);
// "permissions://request" / "path-grants://request" with the request shown to the user.
void emit_permission_request(const std::shared_ptr<EventSink>& events, const PermissionRequest& request);
void emit_path_grant_request(const std::shared_ptr<EventSink>& events, const PathGrantRequest& request);

}  // namespace vexa::assistant::decisions
