#pragma once
// Git skill sources: a clone per source in the app home's skill-sources cache, cloned the
// first time (into a temporary folder renamed into place once complete), refreshed later
// (fetch, check-out of the reference, fast-forward pull), and removed with the source.
// git never prompts and each git command is stopped, with its whole process group, at
// the time limit.
#include <chrono>
#include <filesystem>
#include <memory>

#include "agents/skills/sync_states.hpp"
#include "config/skill_source.hpp"
#include "util/cancel.hpp"
#include "util/result.hpp"
#include "util/task.hpp"

namespace vexa::config {
class ConfigManager;
}

namespace vexa::agents {

struct GitSyncOptions {
  std::filesystem::path cache_root;  // empty: the app home's skill-sources cache
  std::chrono::seconds limit{120};   // per git command
  // Told when a background sync begins and how it ended (none: nobody is told).
  std::shared_ptr<SkillSyncStates> states;
};

// Lexically inside `root`, at least one component below it, no ".." after it.
bool inside_cache_root(const std::filesystem::path& path, const std::filesystem::path& root);

// Blocking. A local source comes back unchanged; a git source with `local_path` set.
Result<config::SkillSourceConfig> sync_git_skill_source(config::SkillSourceConfig source,
                                                        const GitSyncOptions& options = {});
Status remove_skill_source_cache(const config::SkillSourceConfig& source, const GitSyncOptions& options = {});
// Removes the partial clones that interrupted syncs left in the cache (empty root: the app
// home's); start-up only, before any sync. Answers how many went.
std::size_t remove_partial_skill_clones(const std::filesystem::path& cache_root = {});

// The sync on a blocking worker; when it fails and `remove_on_failure` is set, the clone
// of the source as passed in is removed.
rt::Task<Result<config::SkillSourceConfig>> sync_skill_source_in_background(config::SkillSourceConfig source,
                                                                            bool remove_on_failure,
                                                                            GitSyncOptions options);
inline rt::Task<Result<config::SkillSourceConfig>> sync_skill_source_in_background(config::SkillSourceConfig source,
                                                                                   bool remove_on_failure) {
  return sync_skill_source_in_background(std::move(source), remove_on_failure, GitSyncOptions{});
}

// The start-up sync of the application's own skill source, when it is an enabled git
// source; the synced source is stored. Failures are logged and kept in `states`.
rt::Task<void> sync_bundled_skill_source(config::ConfigManager& config, CancellationToken shutdown,
                                         std::shared_ptr<SkillSyncStates> states);

}  // namespace vexa::agents
