#pragma once
// The application's own skill source: a git repository of skills cloned into the app
// home's cache. Every configuration holds exactly one entry for it.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/app_config.hpp"

namespace vexa::config {

inline constexpr const char* kBundledSkillSourceName = "VEXA Skills";

// The canonical repository address (ends in ".git").
std::string bundled_skills_canonical_uri();
// app home / cache / skill-sources / vexa-skills
std::filesystem::path bundled_skills_clone_dir();

// Whether `source` is the bundled source: a local source at `bundled_dir`, or a git source
// at one of the two recognised addresses (with or without ".git", trailing "/" ignored).
bool is_bundled_skill_source_url(const SkillSourceConfig& source, const std::filesystem::path& bundled_dir);

// Adds or repairs the bundled entry and drops duplicates; true when anything changed.
bool ensure_bundled_skill_source(AppConfig& cfg);

std::optional<SkillSourceConfig> find_bundled_skill_source(const std::vector<SkillSourceConfig>& sources);

}  // namespace vexa::config
