#pragma once
// Skills: folders holding a SKILL.md, found in the configured skill sources, and the
// "## Selected Skills" block that brings an agent's chosen skills into its prompt.
// Nothing is cached: every call reads the sources again.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/agent.hpp"
#include "config/app_config.hpp"
#include "config/skill_source.hpp"
#include "config/workspace_config.hpp"

namespace vexa::config {

struct SkillScan {
  std::vector<SkillRecord> skills;                 // sorted by lower-cased name, then id
  std::vector<SkillSourceSyncResult> diagnostics;  // one per source, in order
};

SkillScan scan_skill_sources(const AppConfig& cfg);
std::vector<SkillRecord> list_skills(const AppConfig& cfg);

// The value of `key` in the file's front matter (between two "---" lines), unquoted.
std::optional<std::string> read_front_matter_value(std::string_view text, std::string_view key);

// The id of the skill a reference names against the configured sources (source id, a
// colon, the slug), or none.
std::optional<std::string> resolve_skill_ref_id(const AppConfig& cfg, const SkillRef& ref);

// Skill ids (source id, a colon, the slug) as the references an agent stores.
std::vector<SkillRef> resolve_skill_refs(const AppConfig& cfg, const std::vector<std::string>& ids);

// `base` followed by the block of the skills with these ids (in this order), or `base`
// alone when none is found.
std::string render_selected_skills_block(const AppConfig& cfg, std::string base, const std::vector<std::string>& ids);

// The agent's description with its selected skills' block; none when the workspace or
// the agent is unknown.
std::optional<std::string> agent_instructions_with_skills(const AppConfig& cfg, const WorkspaceConfig& workspace,
                                                          std::string_view agent_id);

}  // namespace vexa::config
