/*
 * Takes waiting permission and path-grant requests out of their tables and tells the event
 * listener about new requests, resolutions and counts. Both take functions share one coroutine
 * that holds the table's lock only while it removes the entry. The emit functions turn their
 * payload into compact JSON and go through one helper, where a failed send becomes a log warning
 * and not an error for the caller.
 */
#include "assistant/tools/pending_requests.hpp"

#include <exception>
#include <stdexcept>

#include "util/log.hpp"

namespace vexa::assistant::tools {

namespace {

// `id` is held by value, so it outlives the wait for the lock; `table` is a reference and must
// stay alive until the task ends.
template <class Table>
rt::Task<std::optional<std::pair<decltype(Table::Entry::request), std::uint32_t>>> take(Table& table,
                                                                                         std::string id) {
  auto guard = co_await table.mutex.lock();
  auto taken = table.take_locked(id);
  // The result is built from `taken` alone, so the lock can go first and other users of the table
  // wait less.
  guard.release();
  if (!taken) co_return std::nullopt;
  co_return std::make_pair(std::move(taken->entry.request), taken->remaining);
}

void emit(const DecisionServices& services, std::string_view event, std::string payload, std::string_view what) {
  try {
    // A missing listener goes the same way as one that throws: into the catch below, so the
    // callers notice neither.
    if (!services.emit) throw std::runtime_error("no event listener is attached");
    services.emit(event, std::move(payload));
  } catch (const std::exception& e) {
    log::warn("vexa_lib::assistant::tools", "Failed to emit {} event: {}", what, e.what());
  }
}

}  // namespace

rt::Task<std::optional<std::pair<PermissionRequest, std::uint32_t>>> take_pending_permission_request(
    PendingPermissions& table, std::string request_id) {
  co_return co_await take(table, std::move(request_id));
}

rt::Task<std::optional<std::pair<PathGrantRequest, std::uint32_t>>> take_pending_path_grant_request(
    PendingPathGrants& table, std::string request_id) {
  co_return co_await take(table, std::move(request_id));
}

void emit_permission_resolved(const DecisionServices& services, std::string_view request_id) {
  emit(services, kPermissionResolvedEvent, json::to_compact(RequestResolved{std::string(request_id)}),
       "permission resolved");
}

void emit_path_grant_resolved(const DecisionServices& services, std::string_view request_id) {
  emit(services, kPathGrantResolvedEvent, json::to_compact(RequestResolved{std::string(request_id)}), "path-grant resolved");
}

void emit_permission_attention(const DecisionServices& services, const PendingRequestCount& count) {
  emit(services, kPermissionAttentionEvent, json::to_compact(count), "permission attention");
}

void emit_path_grant_attention(const DecisionServices& services, const PendingRequestCount& count) {
  emit(services, kPathGrantAttentionEvent, json::to_compact(count), "path-grant attention");
}

void emit_permission_request(const DecisionServices& services, const PermissionRequest& request) {
  emit(services, kPermissionRequestEvent, json::to_compact(request), "permission request");
}

void emit_path_grant_request(const DecisionServices& services, const PathGrantRequest& request) {
  emit(services, kPathGrantRequestEvent, json::to_compact(request), "path-grant request");
}

}  // namespace vexa::assistant::tools
