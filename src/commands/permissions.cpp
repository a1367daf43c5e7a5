#include "commands/permissions.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/command_args.hpp"
#include "assistant/decisions/pending_requests.hpp"
#include "workspace/paths.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace vexa::commands {
namespace {
namespace ad = assistant::decisions;

std::optional<std::string_view> always_prefix(const ad::SegmentDecision& d, bool& allow) {
  if (auto* a = std::get_if<ad::AllowAlwaysSegment>(&d)) {
    allow = true;
    return trim_white_space(a->prefix);
  }
  if (auto* b = std::get_if<ad::DenyAlwaysSegment>(&d)) {
    allow = false;
    return trim_white_space(b->prefix);
  }
  return std::nullopt;
}

rt::Task<Status> submit_permission_decision_body(AppState& state, std::string request_id,
                                                 std::vector<ad::SegmentDecision> decisions) {
  auto services = assistant::decisions::decision_services(state);
  auto& table = *state.pending_permissions;
  std::optional<ad::PendingPermissions::Taken> taken;
  {
    auto lock = co_await table.mutex.lock();
    auto it = table.requests.find(request_id);
    if (it == table.requests.end()) co_return fail(ErrorKind::Other, ad::no_pending_approval_error(request_id));
    // A list that answers other segments than those asked about is refused, and the
    // request stays for a decision that fits.
    if (auto fits = ad::check_decisions_match_segments(decisions, it->second.request.segments.size()); !fits)
      co_return fail(fits.error());
    taken = table.take_locked(request_id);
  }
  auto& entry = taken->entry;
  Status answered;
  if (entry.workspace_id && entry.request.agent_id) {
    // A failure drops the entry: its waiting call sees the channel close and ends its run.
    auto persist = [&] {
      return persist_segment_decisions_always(state, *entry.workspace_id, *entry.request.agent_id, decisions);
    };
    answered = co_await rt::blocking(persist);
  }
  if (answered) (void)entry.reply.send(std::move(decisions));
  // Out of the table either way: every page is told it is decided, the one that answered
  // and any other showing its card, then the count as it is now (other requests came and
  // went while the decision was stored).
  auto lock = co_await table.mutex.lock();
  ad::emit_permission_resolved(services.events, request_id);
  ad::emit_permission_attention(services.events, {entry.workspace_id, table.count_locked(entry.workspace_id)});
  co_return answered;
}

}  // namespace

Status persist_segment_decisions_always(AppState& state, std::string_view workspace_id, std::string_view agent_id,
                                        std::span<const ad::SegmentDecision> decisions) {
  bool any = std::any_of(decisions.begin(), decisions.end(), [](const ad::SegmentDecision& d) {
    bool allow = false;
    auto prefix = always_prefix(d, allow);
    return prefix && !prefix->empty();
  });
  if (!any) return {};
  auto change = [&](config::WorkspaceConfig& cfg) -> Status {
    auto agent = std::find_if(cfg.agents.begin(), cfg.agents.end(), [&](const auto& a) { return a.id == agent_id; });
    if (agent == cfg.agents.end())
      return fail(ErrorKind::NotFound, fmt::format("Workspace agent not found: {}", agent_id));
    bool added = false;
    for (const auto& d : decisions) {
      bool allow = false;
      auto prefix = always_prefix(d, allow);
      if (!prefix || prefix->empty()) continue;
      auto& list =
          allow ? agent->execution.shell.allowed_command_prefixes : agent->execution.shell.blocked_command_prefixes;
      if (std::find(list.begin(), list.end(), *prefix) != list.end()) continue;
      list.emplace_back(*prefix);
      added = true;
    }
    if (added) agent->updated_at = now_ms();
    return {};
  };
  auto saved = workspace::update_workspace_config_by_id(*state.workspace_registry, workspace_id, change);
  if (!saved) return fail(saved.error());
  return {};
}

rt::Task<CommandOutcome> submit_permission_decision(CommandCall& c) {
  return async_command<&submit_permission_decision_body, Req<std::string, "requestId">,
                       Req<std::vector<ad::SegmentDecision>, "decisions">>(c);
}

}  // namespace vexa::commands
