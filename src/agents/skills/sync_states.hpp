#pragma once
// What the last sync of each git skill source did, for the sources' views: under way, or
// failed with git's text, until a later sync of the source succeeds. In memory only:
// every start syncs the application's own source anew.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/app_config.hpp"
#include "util/result.hpp"

namespace vexa::agents {

struct SkillSyncState {
  bool syncing = false;
  std::optional<std::string> failure;  // the failed sync's error text
};

class SkillSyncStates {
 public:
  std::optional<SkillSyncState> of(const std::string& source_id) const;
  void began(const std::string& source_id);
  void ended(const std::string& source_id, const Status& result);

 private:
  mutable std::mutex lock_;
  std::unordered_map<std::string, SkillSyncState> by_id_;
};

// The cause in a git failure text, as the end of one sentence: its first "fatal:" or
// "error:" line without that word (and without git's "unable to access '<url>': "), else
// its first line; ending in a full stop.
std::string git_failure_cause(std::string_view text);

// A git source whose clone folder is missing says why, from its last sync: the download
// under way, or the download's failure. Other sources' diagnostics stay as scanned.
void explain_missing_clones(const config::AppConfig& cfg, std::vector<config::SkillSourceSyncResult>& diagnostics,
                            const SkillSyncStates& states);

}  // namespace vexa::agents
