/*
 * Turns each step of a permission or path-grant request into a UI event: the public functions pick
 * the event name, serialize the payload to compact JSON and pass both to one helper that does the
 * sending. The helper turns failures into a log line, so callers can emit in the middle of table
 * work without handling delivery errors. The tables themselves are not touched here; counts and
 * ids come from the caller.
 */
#include "assistant/decisions/pending_requests.hpp"

#include <exception>
#include <stdexcept>

#include "assistant/services/app_services.hpp"
#include "util/event_sink.hpp"
#include "util/log.hpp"

namespace vexa::assistant::decisions {

namespace {

// The text in what is used for the log line alone and does not reach the listener.
void emit(const std::shared_ptr<EventSink>& events, std::string_view event, std::string payload,
          std::string_view what) {
  try {
    // Thrown so that a missing sink takes the same path as a failed emission: one warning, then a
    // normal return.
    if (!events) throw std::runtime_error("no event listener is attached");
    events->emit(event, std::move(payload));
  } catch (const std::exception& e) {
    // Logged under the tools' target: the requests are the tools' (a fixed name, see util/log.hpp).
    log::warn("vexa_lib::assistant::tools", "Failed to emit {} event: {}", what, e.what());
  }
}

}  // namespace

void emit_permission_resolved(const std::shared_ptr<EventSink>& events, std::string_view request_id) {
  // The payload is serialized before the helper is entered, so its try block does not cover an
  // exception from to_compact.
  emit(events, kPermissionResolvedEvent, json::to_compact(RequestResolved{std::string(request_id)}),
       "permission resolved");
}

void emit_path_grant_resolved(const std::shared_ptr<EventSink>& events, std::string_view request_id) {
  emit(events, kPathGrantResolvedEvent, json::to_compact(RequestResolved{std::string(request_id)}),
       "path-grant resolved");
}

void emit_permission_attention(const std::shared_ptr<EventSink>& events, const PendingRequestCount& count) {
  emit(events, kPermissionAttentionEvent, json::to_compact(count), "permission attention");
}

void emit_path_grant_attention(const std::shared_ptr<EventSink>& events, const PendingRequestCount& count) {
  emit(events, kPathGrantAttentionEvent, json::to_compact(count), "path-grant attention");
}

void emit_permission_request(const std::shared_ptr<EventSink>& events, const PermissionRequest& request) {
  emit(events, kPermissionRequestEvent, json::to_compact(request), "permission request");
}

void emit_path_grant_request(const std::shared_ptr<EventSink>& events, const PathGrantRequest& request) {
  emit(events, kPathGrantRequestEvent, json::to_compact(request), "path-grant request");
}

DecisionServices decision_services(const AppServices& app) {
  // Filled by position, so the order has to follow the members of DecisionServices. The shared
  // pointers keep tables and sink alive as long as the copy exists; the runtime is a plain pointer
  // and gets no such hold.
  return {app.pending_permissions, app.pending_path_grants, app.events, app.runtime};
}

}  // namespace vexa::assistant::decisions
