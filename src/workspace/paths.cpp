/*
 * Two chains of helpers that hand failures back as results. The first runs from a requested id
 * through the registry to the configuration file and then to a scope: `resolve_workspace` joins
 * these steps, and the functions that return only a root are thin layers over it. The second takes
 * a root and a relative path and touches no registry. Within it, `resolve_workspace_target_path`
 * and `resolve_workspace_file` test the path as text first and by real location second, then
 * return the textual form, while `resolve_in_workspace_root` returns the canonical form and needs
 * the path to exist.
 */
#include "workspace/paths.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "util/fs.hpp"
#include "util/utf8.hpp"
#include "util/workspace_state.hpp"
#include "workspace_index/leftovers.hpp"
#include "workspace_index/registry.hpp"

namespace vexa::workspace {
namespace fs = std::filesystem;

bool is_protected_name(std::string_view name) {
  return std::find(PROTECTED_WORKSPACE_NAMES.begin(), PROTECTED_WORKSPACE_NAMES.end(), name) !=
         PROTECTED_WORKSPACE_NAMES.end();
}

Result<std::string> resolve_workspace_id(const SharedWorkspaceRegistry& registry,
                                         const std::optional<std::string>& requested) {
  if (requested) {
    std::string_view id = trim_white_space(*requested);
    // Returned unchecked, so an unknown id fails only when `load_workspace_config_by_id` looks it
    // up.
    if (!id.empty() && id != "default") return std::string(id);
    // A workspace whose id really is "default" wins over the fallback; otherwise "default" drops
    // through to the first workspace, as a blank id does.
    if (id == "default" && find_workspace_entry(registry, id)) return std::string(id);
  }
  std::shared_lock lock(registry.lock);
  // `front()` on an empty order would be undefined, so this test has to come first, under the same
  // lock.
  if (registry.registry.order.empty()) return fail(ErrorKind::Other, "No workspace is available.");
  return registry.registry.order.front();
}

Result<LoadedWorkspaceConfig> load_workspace_config_by_id(const SharedWorkspaceRegistry& registry,
                                                          std::string_view id) {
  auto root = find_workspace_entry(registry, id);
  if (!root) {
    // A workspace listed as broken says why it cannot be used.
    if (auto broken = find_unopened_workspace(registry, id)) return fail(ErrorKind::NotFound, broken->detail);
    return fail(ErrorKind::NotFound, "Workspace not found: " + std::string(id));
  }
  auto cfg = load_workspace_at(*root, id);
  if (!cfg) return fail(as_error(std::move(cfg.error())));
  return LoadedWorkspaceConfig{std::move(*root), std::move(*cfg)};
}

// Reads `cfg` by reference and copies what it needs, so the caller may move the configuration away
// afterwards, but not before.
WorkspaceScope workspace_scope(std::string id, fs::path root, const config::WorkspaceConfig& cfg) {
  WorkspaceScope s;
  s.workspace_id = std::move(id);
  s.title = cfg.title;
  s.root_path = std::move(root);
  s.tool_scopes = {"fs", "web"};
  // `default_agent_id` may name no agent in the list; the scope then takes the workspace-level
  // fallback below and `agent_name` stays unset.
  auto agent = std::find_if(cfg.agents.begin(), cfg.agents.end(),
                            [&](const config::WorkspaceAgent& a) { return a.id == cfg.default_agent_id; });
  if (agent != cfg.agents.end()) {
    s.provider_connection_ids = agent->provider_connection_ids;
    // Each reference goes to exactly one of the two lists, in the agent's order: a, b (disabled),
    // c gives selected a, c and disabled b.
    for (const auto& ref : agent->selected_mcp_servers)
      (ref.disabled ? s.disabled_mcp_server_ids : s.selected_mcp_server_ids).push_back(ref.id);
    s.execution = agent->execution;
    s.agent_name = agent->name;
  } else {
    if (cfg.preferred_provider_connection_id)
      s.provider_connection_ids.push_back(*cfg.preferred_provider_connection_id);
    // Unlike a new agent's defaults, a workspace without a default agent has the web.
    s.execution = config::ExecutionCapabilityConfig{};
    s.execution.web.enabled = true;
  }
  return s;
}

Result<ResolvedWorkspace> resolve_workspace(const SharedWorkspaceRegistry& registry,
                                            const std::optional<std::string>& requested) {
  auto id = resolve_workspace_id(registry, requested);
  if (!id) return fail(id.error());
  auto loaded = load_workspace_config_by_id(registry, *id);
  if (!loaded) return fail(loaded.error());
  // The scope must be built before the next line moves `loaded->config` out, or it would be filled
  // from a moved-from configuration.
  WorkspaceScope scope = workspace_scope(std::move(*id), std::move(loaded->root), loaded->config);
  return ResolvedWorkspace{std::move(scope), std::move(loaded->config)};
}

Result<WorkspaceScope> resolve_workspace_root(const SharedWorkspaceRegistry& registry,
                                              const std::optional<std::string>& requested) {
  auto r = resolve_workspace(registry, requested);
  if (!r) return fail(r.error());
  return std::move(r->scope);
}

Result<config::WorkspaceConfig> update_workspace_config_by_id(
    SharedWorkspaceRegistry& registry, std::string_view id,
    const std::function<Status(config::WorkspaceConfig&)>& change) {
  auto saved = edit_registered_workspace(registry, id, change);
  if (!saved) return fail(as_error(std::move(saved.error())));
  return std::move(*saved);
}

Result<fs::path> prepare_workspace_root(const SharedWorkspaceRegistry& registry,
                                        const std::optional<std::string>& requested) {
  auto scope = resolve_workspace_root(registry, requested);
  if (!scope) return fail(scope.error());
  if (!scope->root_path) return fail(ErrorKind::Other, std::string(kNoFilesystemRoot));
  if (auto st = ensure_agent_memory_dirs(*scope->root_path); !st) return fail(st.error());
  return std::move(*scope->root_path);
}

fs::path agent_memory_dir(const fs::path& root) { return workspace_state_dir(root) / "memory"; }

Status ensure_agent_memory_dirs(const fs::path& root) {
  if (auto st = ensure_workspace_memory_dirs(root); !st)
    return fail("Failed to prepare agent workspace " + root.string() + ": " + st.error());
  return {};
}

namespace {
std::string outside_text(const fs::path& p) { return "Path " + p.string() + " is outside the workspace root"; }

// Joining with an absolute `rel` replaces the root, so "/etc" is tested as "/etc" and refused.
// With root "/w", "a/../b" becomes "/w/b" and passes, while "../x" becomes "/x" and fails. The
// root is normalized too, so that both sides compare in the same form.
Result<fs::path> lexically_inside(const fs::path& root, std::string_view rel) {
  fs::path normalized = normalize_path_lexically(root / fs::path(rel));
  if (!path_lies_inside(normalized, normalize_path_lexically(root)))
    return fail(ErrorKind::Other, outside_text(normalized));
  return normalized;
}
}  // namespace

// Only the verdict of `confine` is used; the location it resolved is dropped. Every fault other
// than an unavailable root is reported as a path outside the workspace.
Status confine_to_real_root(const fs::path& root, const fs::path& normalized) {
  auto real = path_confinement::confine(root, normalized);
  if (real) return {};
  if (real.error().fault == path_confinement::Fault::RootUnavailable)
    return fail(ErrorKind::Other, "Workspace root not accessible: " + real.error().text());
  return fail(ErrorKind::Other, outside_text(normalized));
}

Result<fs::path> resolve_workspace_target_path(const fs::path& root, std::string_view rel) {
  auto normalized = lexically_inside(root, rel);
  if (!normalized) return normalized;
  if (auto st = confine_to_real_root(root, *normalized); !st) return fail(st.error());
  return normalized;
}

Result<fs::path> resolve_workspace_file(const fs::path& root, std::string_view rel) {
  auto normalized = resolve_workspace_target_path(root, rel);
  if (!normalized) return normalized;
  struct stat st;
  // `stat` follows links, so a link to a regular file counts as a file. Any failure here, a denied
  // lookup included, reads as not found.
  if (::stat(normalized->c_str(), &st) != 0)
    return fail(ErrorKind::NotFound, "File not found: " + normalized->string());
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::Other, "Not a file: " + normalized->string());
  return normalized;
}

bool is_protected_workspace_name(std::string_view rel) {
  fs::path p{std::string(rel)};
  auto it = p.begin();
  // An empty path has no components and counts as protected. Only the first component matters:
  // "build/x" is protected, "src/build" is not.
  if (it == p.end()) return true;
  const std::string& first = it->native();
  if (first.empty() || first == "." || first == ".." || first == "/") return true;
  // The protected names are plain ASCII, so a name that is not valid UTF-8 cannot equal one of
  // them.
  if (!is_valid_utf8(first)) return false;
  return is_protected_name(first);
}

// Both sides are canonical before they are compared, so links and ".." are already resolved.
// Trimming serves only the blank test; a non-blank `rel` is used with its spaces.
Result<fs::path> resolve_in_workspace_root(const fs::path& root, const std::optional<std::string>& rel) {
  std::error_code ec;
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return fail(ErrorKind::Other, "Workspace root not accessible: " + os_error_text(ec));
  if (!rel || trim_white_space(*rel).empty()) return real_root;
  // The system call would stop at the NUL and look up a shorter path than the one given.
  if (rel->find('\0') != std::string::npos)
    return fail(ErrorKind::NotFound, "Path not found: " + os_error_text(EINVAL));
  fs::path real = fs::canonical(real_root / fs::path(*rel), ec);
  if (ec) return fail(ErrorKind::NotFound, "Path not found: " + os_error_text(ec));
  if (!path_lies_inside(real, real_root)) return fail(ErrorKind::Other, "Path escapes the workspace root.");
  return real;
}

Result<fs::path> workspace_root_or_error(const SharedWorkspaceRegistry& registry,
                                         const std::optional<std::string>& requested) {
  auto scope = resolve_workspace_root(registry, requested);
  if (!scope) return fail(scope.error());
  if (!scope->root_path) return fail(ErrorKind::Other, "This workspace has no filesystem root.");
  return std::move(*scope->root_path);
}

Result<std::string> relative_slash_path(const fs::path& path, const fs::path& root) {
  if (!path_lies_inside(path, root))
    return fail(ErrorKind::Other, "Path " + path.string() + " is outside the workspace root");
  auto a = path.begin();
  // Steps past the root's components, skipping the empty one a trailing slash leaves: root "/w/"
  // and path "/w/a/b" give "a/b". The check above keeps `a` from running past the end. A path
  // equal to the root gives an empty string.
  for (auto b = root.begin(); b != root.end(); ++b)
    if (!b->empty()) ++a;
  std::string out;
  for (; a != path.end(); ++a) {
    if (a->empty()) continue;
    if (!out.empty()) out += '/';
    out += a->native();
  }
  if (!is_valid_utf8(out)) return fail(ErrorKind::Other, "Path " + path.string() + " is not valid UTF-8");
  return out;
}

}  // namespace vexa::workspace
