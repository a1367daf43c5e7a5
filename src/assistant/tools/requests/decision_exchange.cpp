#include "assistant/tools/requests/decision_exchange.hpp"

#include <chrono>

#include "assistant/decisions/withdrawal.hpp"
#include "util/runtime.hpp"

namespace vexa::assistant::tools {
namespace {

struct PermissionArea {
  using Table = decisions::PendingPermissions;
  using Request = decisions::PermissionRequest;
  using Reply = decisions::PermissionReply;
  using Guard = decisions::PermissionWaitScope;
  static Table* table(const decisions::DecisionServices& s) { return s.permissions.get(); }
  static bool supersedes(const Request& newer, const Request& older) { return newer.command == older.command; }
  static void resolved(const decisions::DecisionServices& s, std::string_view id) {
    decisions::emit_permission_resolved(s.events, id);
  }
  static void attention(const decisions::DecisionServices& s, decisions::PendingRequestCount c) {
    emit_permission_attention(s.events, c);
  }
  static void announce(const decisions::DecisionServices& s, const Request& r) { emit_permission_request(s.events, r); }
};

struct PathGrantArea {
  using Table = decisions::PendingPathGrants;
  using Request = decisions::PathGrantRequest;
  using Reply = decisions::PathGrantReply;
  using Guard = decisions::PathGrantWaitScope;
  static Table* table(const decisions::DecisionServices& s) { return s.path_grants.get(); }
  static bool supersedes(const Request& newer, const Request& older) {
    return newer.requested_path == older.requested_path && newer.requested_access == older.requested_access;
  }
  static void resolved(const decisions::DecisionServices& s, std::string_view id) {
    decisions::emit_path_grant_resolved(s.events, id);
  }
  static void attention(const decisions::DecisionServices& s, decisions::PendingRequestCount c) {
    emit_path_grant_attention(s.events, c);
  }
  static void announce(const decisions::DecisionServices& s, const Request& r) { emit_path_grant_request(s.events, r); }
};

// Called after cancelling the run: the caller's race against the cancellation normally
// drops this call here. Its signal can come before this wait has begun, so the wait is
// bounded; by then the race has already settled on the cancellation.
rt::Task<void> wait_to_be_dropped() { co_await rt::sleep_for(std::chrono::seconds(1)); }

template <class Area>
rt::Task<typename Area::Reply> exchange(const decisions::DecisionServices& services, const ToolContext& context,
                                        typename Area::Request request) {
  auto* table = Area::table(services);
  if (!table) {
    // No table to wait in: nobody could ever answer.
    context.cancel.cancel();
    co_await wait_to_be_dropped();
    co_return typename Area::Reply{decisions::Superseded{}};
  }
  const std::string id = request.request_id;
  const std::optional<std::string> workspace = request.workspace_id;

  // The table's events are told under its lock, so the page sees them in the table's order:
  // a request is announced before anyone can take it, and each count is the latest.
  auto [sender, receiver] = rt::make_oneshot<typename Area::Reply>(co_await rt::asio::this_coro::executor);
  {
    auto lock = co_await table->mutex.lock();
    std::vector<std::string> ids;
    for (const auto& [other_id, entry] : table->requests)
      if (entry.scope == context.run_id && Area::supersedes(request, entry.request)) ids.push_back(other_id);
    for (const auto& other_id : ids) {
      auto taken = table->take_locked(other_id);
      typename Area::Reply marker(std::in_place_type<decisions::Superseded>);
      (void)taken->entry.reply.send(std::move(marker));
      Area::resolved(services, other_id);
      Area::attention(services, {std::move(taken->entry.workspace_id), taken->remaining});
    }
    table->insert_locked(id, {context.run_id, request, workspace, std::move(sender)});
    Area::announce(services, request);
    Area::attention(services, {workspace, table->count_locked(workspace)});
  }

  typename Area::Guard guard(services, id, workspace, context.cancel);
  auto reply = co_await receiver.receive();
  if (reply) {
    guard.disarm();
    co_return std::move(*reply);
  }
  // Closed unanswered (the workspace went, or the decision failed its checks after taking
  // the request): unless the run is ending already, take back what is left and end it.
  if (!context.cancel.is_cancelled()) {
    {
      auto lock = co_await table->mutex.lock();
      if (auto taken = table->take_locked(id)) {
        Area::resolved(services, id);
        Area::attention(services, {workspace, taken->remaining});
      }
    }
    guard.disarm();
  }
  context.cancel.cancel();
  co_await wait_to_be_dropped();
  co_return typename Area::Reply{decisions::Superseded{}};
}

}  // namespace

rt::Task<decisions::PermissionReply> exchange_permission_request(const decisions::DecisionServices& services,
                                                                 const ToolContext& context,
                                                                 decisions::PermissionRequest request) {
  return exchange<PermissionArea>(services, context, std::move(request));
}

rt::Task<decisions::PathGrantReply> exchange_path_grant_request(const decisions::DecisionServices& services,
                                                                const ToolContext& context,
                                                                decisions::PathGrantRequest request) {
  return exchange<PathGrantArea>(services, context, std::move(request));
}

}  // namespace vexa::assistant::tools
