/*
 * Carries the user's answer from the table of pending path grants to the tool call that waits for
 * it. The entry is taken out under the table's lock, the decision is checked against the request
 * and brought into normal form, a lasting grant is saved to the agent's configuration, and only
 * then is the reply sent. The lock is not held during the save, so other requests are not kept
 * waiting by it. Once an entry has been taken, the two closing events go out whether or not the
 * answer succeeded.
 */
#include "commands/path_grants.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/command_args.hpp"
#include "assistant/decisions/pending_requests.hpp"
#include "assistant/tools/files/fs_policy.hpp"
#include "workspace/paths.hpp"
#include "util/time.hpp"

namespace vexa::commands {
namespace {
namespace ad = assistant::decisions;
namespace at = assistant::tools;
namespace fs = std::filesystem;
using config::FilesystemPathAccess;

// The decision checked, an "always" grant stored and the answer sent; a failure leaves the
// answer unsent, and the entry dropped ends the waiting call's run.
rt::Task<Status> answer_path_grant(AppState& state, ad::PendingPathGrants::Entry& entry,
                                   ad::PathGrantDecision decision) {
  // From here on the checked copy replaces the submitted decision, so the path that is stored and
  // sent is the normalised one.
  auto checked = validate_path_grant_approval(entry.request, std::move(decision));
  if (!checked) co_return fail(checked.error());
  if (auto* always = std::get_if<ad::AllowAlwaysPathGrant>(&*checked)) {
    if (!entry.request.agent_id)
      co_return fail(ErrorKind::Other, "Cannot persist path grant: pending entry has no agent_id");
    if (!entry.workspace_id)
      co_return fail(ErrorKind::Other, "Cannot persist path grant: pending entry has no workspace_id");
    // Borrows entry and always by reference, which holds because the coroutine waits for the
    // blocking call to end. always points into checked, so the move into the reply has to come
    // after the save.
    auto persist = [&] {
      return persist_path_grant_always(state, *entry.workspace_id, *entry.request.agent_id, always->path,
                                       always->access, entry.request.reason);
    };
    if (auto saved = co_await rt::blocking(persist); !saved) co_return fail(saved.error());
  }
  (void)entry.reply.send(std::move(*checked));
  co_return Status{};
}

rt::Task<Status> submit_path_grant_decision_body(AppState& state, std::string request_id,
                                                 ad::PathGrantDecision decision) {
  auto services = assistant::decisions::decision_services(state);
  auto& table = *state.pending_path_grants;
  std::optional<ad::PendingPathGrants::Taken> taken;
  {
    // Looking up and removing happen under one lock, so a second answer to the same request finds
    // nothing and gets the error below.
    auto lock = co_await table.mutex.lock();
    taken = table.take_locked(request_id);
  }
  if (!taken) co_return fail(ErrorKind::Other, ad::no_pending_path_grant_error(request_id));
  auto answered = co_await answer_path_grant(state, taken->entry, std::move(decision));
  // Out of the table either way: every page is told it is decided, the one that answered
  // and any other showing its card, then the count as it is now (other requests came and
  // went while the decision was stored).
  auto lock = co_await table.mutex.lock();
  ad::emit_path_grant_resolved(services.events, request_id);
  ad::emit_path_grant_attention(services.events,
                                {taken->entry.workspace_id, table.count_locked(taken->entry.workspace_id)});
  // The outcome is returned only after the events, so a failed save reaches the caller and the
  // pages still drop the card.
  co_return answered;
}

}  // namespace

Result<ad::PathGrantDecision> validate_path_grant_approval(const ad::PathGrantRequest& request,
                                                           ad::PathGrantDecision decision) {
  if (std::holds_alternative<ad::DenyPathGrant>(decision)) return decision;
  auto check = [&](std::string& path, FilesystemPathAccess access) -> Status {
    // Judged and kept in normal form: "/granted/../elsewhere" must not pass as inside.
    fs::path normal = workspace::normalize_path_lexically(fs::path(path));
    if (!normal.is_absolute() || !at::path_lies_inside(normal, fs::path(request.requested_path)))
      return fail(
          ErrorKind::Other,
          fmt::format(
              "Approval path `{}` is not the requested path `{}` or a descendant of it; the modal may only narrow, not "
              "widen",
              path, request.requested_path));
    // Equal access passes, and a read_write request may be answered with read_only.
    if (request.requested_access == FilesystemPathAccess::ReadOnly && access == FilesystemPathAccess::ReadWrite)
      return fail(ErrorKind::Other,
                  "Approval may not upgrade access from read_only to read_write; the modal may only downgrade");
    // Written back only after both checks, so the messages above quote the path as submitted. For
    // a request on /srv/data, the answer /srv/data/logs/../img is kept as /srv/data/img.
    path = normal.string();
    return {};
  };
  // The visitor takes the alternative by reference, so check rewrites the path inside decision
  // itself and the return below hands out the changed value.
  Status ok = std::visit(
      [&](auto& d) -> Status {
        if constexpr (std::is_same_v<std::decay_t<decltype(d)>, ad::DenyPathGrant>) return {};
        else return check(d.path, d.access);
      },
      decision);
  if (!ok) return fail(ok.error());
  return decision;
}

Status persist_path_grant_always(AppState& state, std::string_view workspace_id, std::string_view agent_id,
                                 const std::string& path, FilesystemPathAccess access, const std::string& reason) {
  auto change = [&](config::WorkspaceConfig& cfg) -> Status {
    auto agent = std::find_if(cfg.agents.begin(), cfg.agents.end(), [&](const auto& a) { return a.id == agent_id; });
    if (agent == cfg.agents.end())
      return fail(ErrorKind::NotFound,
                  fmt::format("Cannot persist path grant: workspace agent not found for id `{}`", agent_id));
    auto& grants = agent->execution.filesystem.extra_paths;
    // Paths are compared as plain strings, so the caller has to pass the normal form; another
    // spelling of the same folder would become a second grant.
    auto same = std::find_if(grants.begin(), grants.end(), [&](const auto& g) { return g.path == path; });
    // Nothing changes for a repeated grant: the earlier reason, its time and updated_at all stay.
    if (same != grants.end() && same->access == access) return {};
    config::ApprovalGrant origin{reason, now_ms()};
    // The new access replaces the old one in either direction, so a later read_only answer also
    // lowers an existing read_write grant.
    if (same != grants.end()) {
      same->access = access;
      same->origin = origin;
    } else {
      grants.push_back({path, access, origin});
    }
    agent->updated_at = now_ms();
    return {};
  };
  auto saved = workspace::update_workspace_config_by_id(*state.workspace_registry, workspace_id, change);
  if (!saved) return fail(saved.error());
  return {};
}

rt::Task<CommandOutcome> submit_path_grant_decision(CommandCall& c) {
  return async_command<&submit_path_grant_decision_body, Req<std::string, "requestId">,
                       Req<ad::PathGrantDecision, "decision">>(c);
}

}  // namespace vexa::commands
