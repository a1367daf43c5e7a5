/*
 * Supplies ready-made starting values: agent templates embedded in the program, and fresh
 * workspace, agent and skill source records. Templates are parsed, sorted and then given full
 * skill ids from the configured bundled source. A new workspace gets one agent, built from the
 * default capabilities with two of them loosened. It has no provider connection until
 * `assign_default_provider_connection` is called on it, which finds that agent through the
 * workspace's default agent id.
 */
#include "config/templates.hpp"

#include <algorithm>
#include <cstdlib>

#include "config/bundled_skill_source.hpp"
#include "config/paths.hpp"
#include "json/codec.hpp"
#include "util/embedded.hpp"
#include "util/stable_sort.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vexa::config {

// Copies the template and turns each slug into a skill id: `review` becomes `s1:review` when the
// bundled source has id `s1`. It does not check that the skill exists or that the source is
// enabled.
Result<AgentTemplateView> resolve_bundled_skill_ref(const BundledAgentTemplate& t, const AppConfig& cfg) {
  AgentTemplateView v;
  v.id = t.id;
  v.name = t.name;
  v.description = t.description;
  v.default_execution = t.default_execution;
  const auto dir = bundled_skills_dir();
  for (const auto& slug : t.default_skill_slugs) {
    // Looked up inside the loop, so a template without skills succeeds even when no bundled source
    // is configured.
    const SkillSourceConfig* source = nullptr;
    for (const auto& s : cfg.skill_sources)
      if (is_bundled_skill_source_url(s, dir)) {
        source = &s;
        break;
      }
    if (!source)
      return fail(ErrorKind::Other, "Bundled skill source is not registered; cannot resolve '" + slug + "'.");
    v.default_skill_ids.push_back(source->id + ":" + slug);
  }
  return v;
}

// All or nothing: one template that is not UTF-8, does not parse or cannot be resolved fails the
// whole list. Embedded files whose names do not end in `.json` are passed over.
Result<std::vector<AgentTemplateView>> list_agent_templates(const AppConfig& cfg) {
  std::vector<BundledAgentTemplate> templates;
  for (const auto& f : vexa_bundled_templates()) {
    std::string_view name = f.name;
    if (!name.ends_with(".json")) continue;
    if (!is_valid_utf8(f.bytes())) return fail(ErrorKind::Other, "Bundled template is not UTF-8: " + std::string(name));
    auto t = json::from_text<BundledAgentTemplate>(f.bytes());
    if (!t) return fail("Failed to parse bundled template " + std::string(name) + ": " + t.error());
    templates.push_back(std::move(*t));
  }
  // Makes the order depend on the ids and not on how the files were embedded.
  vexa::stable_sort(templates.begin(), templates.end(),
                    [](const BundledAgentTemplate& a, const BundledAgentTemplate& b) { return a.id < b.id; });
  std::vector<AgentTemplateView> views;
  for (const auto& t : templates) {
    auto v = resolve_bundled_skill_ref(t, cfg);
    if (!v) return fail(v.error());
    views.push_back(std::move(*v));
  }
  return views;
}

// The cautious base that other agents start from: shell and web off, sandbox network and session
// bus open, and the home folder readable but not writable. When HOME is unset or empty, no path is
// granted.
ExecutionCapabilityConfig default_execution_capabilities() {
  ExecutionCapabilityConfig c;
  c.sandbox.network = SandboxNetworkMode::Enabled;
  c.sandbox.session_bus = SessionBusPolicy::Allow;
  // The operating system's home of this user, not a Flatpak host's.
  if (const char* h = std::getenv("HOME"); h && *h) {
    FilesystemPathGrant g;
    g.path = h;
    g.access = FilesystemPathAccess::ReadOnly;
    c.filesystem.extra_paths.push_back(std::move(g));
  }
  // The prefix lists are filled in although the shell is off, so a caller only has to change the
  // mode, as `manager_agent_template` does.
  c.shell.mode = ShellMode::Off;
  // The git entries name single subcommands; there is deliberately no bare `git` here, which would
  // cover those that change the repository too.
  c.shell.allowed_command_prefixes = {"pwd",
                                      "cd",
                                      "ls",
                                      "rg",
                                      "grep",
                                      "head",
                                      "tail",
                                      "wc",
                                      "file",
                                      "stat",
                                      "du",
                                      "df",
                                      "date",
                                      "whoami",
                                      "uname",
                                      "which",
                                      "git status",
                                      "git diff",
                                      "git log",
                                      "git show",
                                      "git rev-parse",
                                      "git ls-files",
                                      "git grep",
                                      "git blame",
                                      "git branch --show-current",
                                      "git remote -v"};
  c.shell.blocked_command_prefixes = default_blocked_command_prefixes();
  c.web.enabled = false;
  return c;
}

// Differs from the default capabilities in two ways: the shell is restricted instead of off, and
// web access is on. `at` serves as both creation and update time.
WorkspaceAgent manager_agent_template(std::string agent_id, std::int64_t at) {
  WorkspaceAgent a;
  a.id = std::move(agent_id);
  a.name = "Main";
  a.description = "";
  a.enabled = true;
  a.execution = default_execution_capabilities();
  a.execution.shell.mode = ShellMode::Restricted;
  a.execution.web.enabled = true;
  a.created_at = at;
  a.updated_at = at;
  return a;
}

WorkspaceConfig new_workspace_config(std::string workspace_id, std::string title, std::int64_t at,
                                     std::string agent_id) {
  WorkspaceConfig c;
  c.version = 1;
  c.id = std::move(workspace_id);
  c.title = std::move(title);
  c.created_at = at;
  c.updated_at = at;
  c.last_run_completed_at = 0;
  c.last_opened_at = 0;
  c.starred_at = 0;
  // Copied here because `agent_id` is moved into the agent below. The two must stay equal, since
  // the default agent is found by this id.
  c.default_agent_id = agent_id;
  c.schedule = WorkspaceSchedule{};
  c.agents.push_back(manager_agent_template(std::move(agent_id), at));
  return c;
}

// Without a default connection the workspace is left untouched, its update time included.
// Otherwise the agent's list is replaced, not extended, and agents other than the default one keep
// theirs.
void assign_default_provider_connection(WorkspaceConfig& cfg, const std::vector<ProviderConnection>& connections,
                                        std::int64_t at) {
  const ProviderConnection* it = default_provider_connection(connections);
  if (!it) return;
  cfg.preferred_provider_connection_id = it->id;
  for (auto& a : cfg.agents)
    if (a.id == cfg.default_agent_id) {
      a.provider_connection_ids = {it->id};
      a.updated_at = at;
      break;
    }
  cfg.updated_at = at;
}

SkillSourceConfig new_skill_source_config(std::string name, SkillSourceKind source) {
  SkillSourceConfig s;
  s.id = new_uuid();
  s.name = std::move(name);
  s.enabled = true;
  s.source = std::move(source);
  s.created_at = now_rfc3339();
  // Copied instead of reading the clock again, so a new source has exactly equal times.
  s.updated_at = s.created_at;
  return s;
}

// The first three groups are given whatever the capabilities are. The plain defaults yield just
// those, while the agent from `manager_agent_template` also gets `bash` and `web`.
std::vector<std::string> agent_tool_groups(const ExecutionCapabilityConfig& execution) {
  std::vector<std::string> g = {"dashboard", "tabs", "fs"};
  if (execution.shell.mode != ShellMode::Off) g.emplace_back("bash");
  if (execution.web.enabled) g.emplace_back("web");
  return g;
}

}  // namespace vexa::config
