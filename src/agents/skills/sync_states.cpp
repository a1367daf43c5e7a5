/*
 * Records under a lock how each source's last sync stands, and turns git's failure text into a
 * sentence for the user. began and ended bracket a sync; explain_missing_clones then rewrites the
 * diagnostics of enabled git sources whose clone folder is absent. No entry means that no sync was
 * recorded or that the last one succeeded.
 */
#include "agents/skills/sync_states.hpp"

#include <algorithm>
#include <filesystem>

#include "util/utf8.hpp"

namespace vexa::agents {

std::optional<SkillSyncState> SkillSyncStates::of(const std::string& source_id) const {
  std::lock_guard guard(lock_);
  auto it = by_id_.find(source_id);
  if (it == by_id_.end()) return std::nullopt;
  // A copy, so the caller can read it after the lock is released.
  return it->second;
}

void SkillSyncStates::began(const std::string& source_id) {
  std::lock_guard guard(lock_);
  // An earlier failure text stays in the entry until ended, so readers must check syncing first.
  by_id_[source_id].syncing = true;
}

void SkillSyncStates::ended(const std::string& source_id, const Status& result) {
  std::lock_guard guard(lock_);
  if (result) {
    by_id_.erase(source_id);
    return;
  }
  by_id_[source_id] = SkillSyncState{false, result.error().text};
}

// "Cloning into 'x'..." followed by "fatal: repository not found" gives "repository not found.";
// without a marked line the first non-blank one is used.
std::string git_failure_cause(std::string_view text) {
  std::string_view first;
  std::string_view cause;
  while (!text.empty() && cause.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = trim_white_space(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty()) continue;
    if (first.empty()) first = line;
    for (std::string_view word : {"fatal:", "error:"})
      if (line.starts_with(word)) cause = trim_white_space(line.substr(word.size()));
  }
  if (cause.empty()) cause = first;
  // "unable to access 'https://host/repo.git/': Could not resolve host: host"
  constexpr std::string_view kAccess = "unable to access '";
  if (cause.starts_with(kAccess))
    if (std::size_t close = cause.find("': ", kAccess.size()); close != std::string_view::npos)
      cause = cause.substr(close + 3);
  std::string out(cause);
  if (out.empty()) out = "git failed";
  if (out.back() != '.' && out.back() != '!' && out.back() != '?') out += '.';
  return out;
}

void explain_missing_clones(const config::AppConfig& cfg, std::vector<config::SkillSourceSyncResult>& diagnostics,
                            const SkillSyncStates& states) {
  for (auto& d : diagnostics) {
    auto source = std::find_if(cfg.skill_sources.begin(), cfg.skill_sources.end(),
                               [&](const auto& s) { return s.id == d.source_id; });
    if (source == cfg.skill_sources.end() || !source->enabled) continue;
    const auto* git = std::get_if<config::GitSkillSource>(&source->source);
    if (!git || !git->local_path) continue;
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present, and so does a
    // path whose status cannot be read.
    if (std::filesystem::symlink_status(*git->local_path, ec).type() != std::filesystem::file_type::not_found) continue;
    auto state = states.of(source->id);
    if (!state) continue;
    if (state->syncing) {
      // A download under way is not shown as an error.
      d.ok = true;
      d.message = "Downloading the skills…";
    } else if (state->failure) {
      d.ok = false;
      d.message = "The skills could not be downloaded: " + git_failure_cause(*state->failure);
    }
  }
}

}  // namespace vexa::agents
