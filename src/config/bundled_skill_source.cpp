/*
 * Recognises the application's own skill source among the configured ones and keeps its entry in
 * order. `ensure_bundled_skill_source` adds the entry if none matches; otherwise it repairs the
 * first match in place and erases later matches. It changes only the configuration in memory and
 * reports whether it did, leaving the saving to its caller.
 */
#include "config/bundled_skill_source.hpp"

#include "config/paths.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "vexa/build_info.hpp"

namespace vexa::config {

std::string bundled_skills_canonical_uri() {
  std::string uri(build_info::skills_repo_url);
  uri.append(".git");
  return uri;
}

std::filesystem::path bundled_skills_clone_dir() { return skill_sources_cache_dir() / "vexa-skills"; }

bool is_bundled_skill_source_url(const SkillSourceConfig& source, const std::filesystem::path& bundled_dir) {
  if (const auto* local = std::get_if<LocalSkillSource>(&source.source)) return same_path(local->path, bundled_dir);
  const auto& git = std::get<GitSkillSource>(source.source);
  std::string uri = git.uri;
  auto b = uri.find_first_not_of(" \t\r\n\f\v");
  auto e = uri.find_last_not_of(" \t\r\n\f\v");
  // Whitespace goes first so that the slash loop sees the real end: " <repo>.git// " becomes
  // "<repo>.git", which matches. An address of blanks alone becomes empty.
  uri = b == std::string::npos ? std::string() : uri.substr(b, e - b + 1);
  while (!uri.empty() && uri.back() == '/') uri.pop_back();
  for (const std::string& known :
       {std::string(build_info::skills_repo_url), std::string(build_info::skills_legacy_repo_url)})
    if (uri == known || uri == known + ".git") return true;
  return false;
}

// The first match keeps its id, so skill ids of the form "<source id>:<slug>" stay valid, and its
// `enabled` flag is left as the user set it.
bool ensure_bundled_skill_source(AppConfig& cfg) {
  const std::filesystem::path clone_dir = bundled_skills_clone_dir();
  const std::filesystem::path bundled_dir = bundled_skills_dir();
  const std::string canonical = bundled_skills_canonical_uri();
  auto& sources = cfg.skill_sources;
  auto first = sources.end();
  for (auto it = sources.begin(); it != sources.end(); ++it)
    if (is_bundled_skill_source_url(*it, bundled_dir)) {
      first = it;
      break;
    }
  if (first == sources.end()) {
    SkillSourceConfig s;
    s.id = new_uuid();
    s.name = kBundledSkillSourceName;
    s.enabled = true;
    s.source = GitSkillSource{canonical, std::nullopt, clone_dir.string()};
    s.created_at = now_rfc3339();
    s.updated_at = s.created_at;
    sources.push_back(std::move(s));
    return true;
  }
  bool changed = false;
  if (first->name != kBundledSkillSourceName) {
    first->name = kBundledSkillSourceName;
    changed = true;
  }
  if (std::holds_alternative<LocalSkillSource>(first->source)) {
    first->source = GitSkillSource{canonical, std::nullopt, clone_dir.string()};
    changed = true;
  } else {
    auto& git = std::get<GitSkillSource>(first->source);
    if (git.uri != canonical) {
      git.uri = canonical;
      changed = true;
    }
    // The entry follows no pinned reference, so a stored one is cleared. An existing `local_path`
    // below is kept, even if it differs from the usual clone folder.
    if (git.reference) {
      git.reference.reset();
      changed = true;
    }
    if (!git.local_path) {
      git.local_path = clone_dir.string();
      changed = true;
    }
  }
  // The position is taken before erasing, which invalidates `first`. Only later entries are
  // dropped, so it stays right: with matches at 1 and 3, `index` is 1 and the entry at `k` = 3
  // goes.
  std::size_t index = static_cast<std::size_t>(first - sources.begin());
  std::size_t before = sources.size();
  std::size_t k = 0;
  std::erase_if(sources, [&](const SkillSourceConfig& s) {
    bool drop = k > index && is_bundled_skill_source_url(s, bundled_dir);
    ++k;
    return drop;
  });
  if (sources.size() != before) changed = true;
  // The time moves only on a real change, so a configuration already in order is not rewritten at
  // each start.
  if (changed) sources[index].updated_at = now_rfc3339();
  return changed;
}

std::optional<SkillSourceConfig> find_bundled_skill_source(const std::vector<SkillSourceConfig>& sources) {
  const auto dir = bundled_skills_dir();
  for (const auto& s : sources)
    if (is_bundled_skill_source_url(s, dir)) return s;
  return std::nullopt;
}

}  // namespace vexa::config
