/*
 * Keeps list summaries tied to the pool and write generation they were read at. A read copies the
 * reader under the lock and runs its queries without it; the caller then takes the lock to keep
 * the result. Lookups return it only while pool, generation and default agent still match.
 */
#include "workspace_index/summary.hpp"

#include <mutex>
#include <shared_mutex>

#include "db/workspace_db.hpp"
#include "workspace_index/registry.hpp"

namespace vexa {

std::optional<WorkspaceSummary> kept_workspace_summary(const SharedWorkspaceRegistry& registry, std::string_view id,
                                                       const db::WorkspaceDb& db, std::string_view default_agent_id) {
  std::shared_lock lock(registry.lock);
  auto it = registry.registry.summaries.find(id);
  if (it == registry.registry.summaries.end()) return std::nullopt;
  const KeptSummary& kept = it->second;
  // An expired pool gives null and so never equals the live one; a summary read at generation 7 is
  // passed over once the pool reports 8.
  if (kept.pool.lock().get() != &db.pool() || kept.generation != db.pool().write_generation() ||
      kept.default_agent_id != default_agent_id)
    return std::nullopt;
  return kept.summary;
}

Result<KeptSummary> read_workspace_summary(const SharedWorkspaceRegistry& registry, std::string_view id,
                                           const db::WorkspaceDb& db, db::Connection& c, std::string default_agent_id) {
  WorkspaceSummaryReader reader;
  {
    std::shared_lock lock(registry.lock);
    reader = registry.read_summary;
  }
  if (!reader) return fail(ErrorKind::Other, "no reader of workspace summaries");
  // Taken before the queries: a write given back meanwhile makes this read stale.
  KeptSummary read{db.weak_pool(), db.pool().write_generation(), std::move(default_agent_id), {}};
  auto summary = reader(c, id, read.default_agent_id);
  if (!summary) return fail(std::move(summary.error()));
  read.summary = std::move(*summary);
  return read;
}

void keep_workspace_summary(WorkspaceRegistry& r, const std::string& id, KeptSummary read) {
  auto pool = read.pool.lock();
  // `is_cached_pool` refuses null, so `pool` is not dereferenced when it has expired.
  if (!is_cached_pool(r, id, pool.get()) || read.generation != pool->write_generation()) return;
  r.summaries.insert_or_assign(id, std::move(read));
}

}  // namespace vexa
