/*
 * Manages the list of skill sources in the application configuration and builds the views of the
 * skills found in them. A git source is synced to a cache folder before its entry is saved, while
 * a local source is stored as a path. Deleting works from the outside in: references in the
 * workspaces go first, then the configuration entry, then the cache folder. Refreshes record their
 * sync states in an object shared with the catalog, which uses it to explain clones that are
 * missing.
 */
#include "commands/skills.hpp"

#include <mutex>
#include <shared_mutex>

#include "agents/skills/git_sync.hpp"
#include "app/app_state.hpp"
#include "app/command_args.hpp"
#include "config/bundled_skill_source.hpp"
#include "config/paths.hpp"
#include "config/skills.hpp"
#include "config/templates.hpp"
#include "config/workspace_file.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace vexa::commands {
namespace {

constexpr std::string_view kSkillsLog = "vexa_lib::commands::skills";

// Makes an absent field and a blank one look the same, so callers need a single empty() test for
// both.
std::string trimmed_or_empty(const std::optional<std::string>& s) {
  return s ? std::string(trim_white_space(*s)) : std::string();
}

// The mark is worked out anew for each view by comparing the source with the bundled skills
// folder; other sources get no label.
config::SkillSourceView mark_bundled_skill_source(const config::SkillSourceConfig& s) {
  bool bundled = config::is_bundled_skill_source_url(s, config::bundled_skills_dir());
  return config::skill_source_view(s, bundled ? std::optional<std::string>("bundled") : std::nullopt);
}

// Hands back a copy, so a change to it reaches the configuration only when it is saved explicitly.
std::optional<config::SkillSourceConfig> find_source(AppState& s, const std::string& id) {
  for (auto& src : s.config->list_skill_source_configs())
    if (src.id == id) return src;
  return std::nullopt;
}

// Nothing is stored until the request has passed its checks and, for git, the first sync has
// succeeded. A refused request therefore leaves no entry in the configuration.
rt::Task<Result<config::SkillSourceConfig>> add_body(AppState& s, config::AddSkillSourceRequest request) {
  std::string name = trimmed_or_empty(request.name);
  if (name.empty()) co_return fail(ErrorKind::Other, "Skill source name is required.");
  // A missing kind means local, but a kind that is present and blank becomes an empty string and
  // is refused below. Case and outer spaces do not matter: " Git " is read as git.
  std::string kind = ascii_lower(request.kind ? trimmed_or_empty(request.kind) : "local");
  config::SkillSourceConfig source;
  if (kind == "git") {
    std::string uri = trimmed_or_empty(request.uri);
    if (uri.empty()) co_return fail(ErrorKind::Other, "Git skill source URI is required.");
    std::string reference = trimmed_or_empty(request.reference);
    config::GitSkillSource git{uri, reference.empty() ? std::nullopt : std::optional<std::string>(reference),
                               std::nullopt};
    source = config::new_skill_source_config(name, git);
    // The clone's folder is named after the source's id, which exists only once
    // new_skill_source_config has run. That is why the path is filled in afterwards, and it must
    // be set before the sync.
    std::get<config::GitSkillSource>(source.source).local_path =
        (config::skill_sources_cache_dir() / source.id).string();
    auto synced = co_await agents::sync_skill_source_in_background(source, true);
    if (!synced) co_return fail(synced.error());
    // The synced copy replaces the local one, so whatever the sync filled in is saved too.
    source = std::move(*synced);
  } else if (kind == "local") {
    std::string path = trimmed_or_empty(request.path);
    if (path.empty()) co_return fail(ErrorKind::Other, "Skill source path is required.");
    source = config::new_skill_source_config(name, config::LocalSkillSource{path});
  } else {
    co_return fail(ErrorKind::Other, "Unsupported skill source kind '" + kind + "'. Expected 'local' or 'git'.");
  }
  source.updated_at = now_rfc3339();
  if (auto saved = s.config->add_skill_source_config(source); !saved) co_return fail(saved.error());
  co_return source;
}

rt::Task<Result<config::SkillSourceConfig>> refresh_body(AppState& s, std::string id) {
  auto source = find_source(s, id);
  if (!source) co_return fail(ErrorKind::NotFound, "Skill source not found: " + id);
  // A local source has nothing to fetch; refreshing it just renews its time stamp.
  if (std::holds_alternative<config::GitSkillSource>(source->source)) {
    agents::GitSyncOptions options;
    // The same states are read by skills_catalog_body, so the outcome of this sync can show up in
    // the catalog's diagnostics.
    options.states = s.skill_syncs;
    auto synced = co_await agents::sync_skill_source_in_background(*source, false, std::move(options));
    if (!synced) co_return fail(synced.error());
    source = std::move(*synced);
  }
  source->updated_at = now_rfc3339();
  // A source deleted meanwhile is not added back. The page says what failed.
  if (auto saved = s.config->replace_skill_source_config(*source); !saved && !saved.error().is(ErrorKind::NotFound))
    co_return fail(std::move(saved.error()));
  co_return *source;
}

Result<config::SkillSourceConfig> skill_source_set_enabled_body(AppState& s,
                                                                config::SetSkillSourceEnabledRequest request) {
  return s.config->set_skill_source_enabled(request.id, request.enabled);
}

// Takes the skills of the source out of every workspace agent's selection.
Status remove_skill_source_refs(AppState& s, const std::string& source_id) {
  // The colon keeps ids with a common beginning apart: the prefix "abc:" matches "abc:review" but
  // not "abcd:review".
  const std::string prefix = source_id + ":";
  // One snapshot serves all the workspaces. It is taken while the source is still configured,
  // since the delete command removes the entry after this function has returned.
  const config::AppConfig cfg = s.config->snapshot();
  std::vector<WorkspaceEntry> entries;
  {
    // The registry lock covers just the copying of the list; the workspace files are edited after
    // it is released.
    std::shared_lock lock(s.workspace_registry->lock);
    entries = collect_indexed_workspaces(s.workspace_registry->registry);
  }
  for (const auto& e : entries) {
    bool changed = false;
    // Loaded, changed and saved (changed or not) under the workspace configuration lock.
    auto saved = edit_registered_workspace(*s.workspace_registry, e.id, [&](config::WorkspaceConfig& ws) -> Status {
      std::int64_t now = now_ms();
      for (auto& agent : ws.agents) {
        std::vector<std::string> ids;
        // References that resolve to no id are left out of ids. That takes effect only for an
        // agent that also uses this source, because the test below leaves other agents' selections
        // as they are.
        for (const auto& ref : agent.selected_skills)
          if (auto id = config::resolve_skill_ref_id(cfg, ref)) ids.push_back(std::move(*id));
        if (std::none_of(ids.begin(), ids.end(), [&](const std::string& id) { return id.starts_with(prefix); }))
          continue;
        std::erase_if(ids, [&](const std::string& id) { return id.starts_with(prefix); });
        // The ids that remain are turned back into references against the same snapshot, so the
        // agent keeps its skills from other sources.
        agent.selected_skills = config::resolve_skill_refs(cfg, ids);
        agent.updated_at = now;
        changed = true;
      }
      if (changed) ws.updated_at = now;
      return {};
    });
    // A workspace away from its place has no configuration to change here.
    if (!saved && saved.error().passed_over()) {
      log::warn(kSkillsLog, "Not changing a workspace that is not at its place workspace_id={} error={}", e.id,
                saved.error().text);
    } else if (!saved) {
      // Stops at the first real failure. Workspaces already handled stay changed, and a second
      // attempt finds no matching references left in them.
      return fail(as_error(std::move(saved.error())));
    }
  }
  return {};
}

// The references are removed before the source itself: if that fails, the source is still listed
// and the deletion can be repeated. An unknown id also goes through this step, which clears
// leftover references, before it is reported as not found.
rt::Task<Status> skill_source_delete_body(AppState& s, std::string id) {
  auto source = find_source(s, id);
  if (source && config::is_bundled_skill_source_url(*source, config::bundled_skills_dir()))
    co_return fail(ErrorKind::Other, "The default VEXA skills source is app-managed and cannot be deleted.");
  auto refs = co_await rt::blocking([&] { return remove_skill_source_refs(s, id); });
  if (!refs) co_return refs;
  auto removed = s.config->remove_skill_source_config(id);
  if (!removed) co_return fail(removed.error());
  if (!*removed) co_return fail(ErrorKind::NotFound, "Skill source not found: " + id);
  // Comes last and its result is dropped: the source is already out of the configuration, so a
  // cache folder that cannot be removed does not turn the deletion into a failure.
  if (source) (void)co_await rt::blocking([&] { return agents::remove_skill_source_cache(*source); });
  co_return Status{};
}

std::vector<config::SkillSourceView> sources_body(AppState& s) {
  std::vector<config::SkillSourceView> out;
  for (const auto& src : s.config->list_skill_source_configs()) out.push_back(mark_bundled_skill_source(src));
  return out;
}

config::SkillsCatalog skills_catalog_body(AppState& s) {
  // Sources, skills and diagnostics all come from this one snapshot, so they agree even if the
  // configuration changes during the scan.
  config::AppConfig cfg = s.config->snapshot();
  auto scan = config::scan_skill_sources(cfg);
  config::SkillsCatalog out;
  for (const auto& src : cfg.skill_sources) out.sources.push_back(mark_bundled_skill_source(src));
  out.skills = std::move(scan.skills);
  out.diagnostics = std::move(scan.diagnostics);
  if (s.skill_syncs) agents::explain_missing_clones(cfg, out.diagnostics, *s.skill_syncs);
  return out;
}

std::vector<config::SkillRecord> skills_list_body(AppState& s) { return config::list_skills(s.config->snapshot()); }

}  // namespace

rt::Task<CommandOutcome> skill_source_add(CommandCall& c) {
  return async_command<&add_body, Req<config::AddSkillSourceRequest, "request">>(c);
}
rt::Task<CommandOutcome> skill_source_refresh(CommandCall& c) {
  return async_command<&refresh_body, Req<std::string, "id">>(c);
}
CommandOutcome skill_source_set_enabled(CommandCall& c) {
  return sync_command<&skill_source_set_enabled_body, Req<config::SetSkillSourceEnabledRequest, "request">>(c);
}
rt::Task<CommandOutcome> skill_source_delete(CommandCall& c) {
  return async_command<&skill_source_delete_body, Req<std::string, "id">>(c);
}
CommandOutcome skill_sources_list(CommandCall& c) { return sync_command<&sources_body>(c); }
CommandOutcome skills_catalog(CommandCall& c) { return sync_command<&skills_catalog_body>(c); }
CommandOutcome skills_list(CommandCall& c) { return sync_command<&skills_list_body>(c); }

}  // namespace vexa::commands
