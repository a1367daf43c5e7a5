#include "assistant/tools/files/fs_policy.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "assistant/tools/files/git_config.hpp"
#include "assistant/tools/files/shields.hpp"
#include "config/paths.hpp"
#include "platform/process.hpp"
#include "util/fs.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/workspace_state.hpp"

extern char** environ;

namespace vexa::assistant::tools {
namespace fs = std::filesystem;
using config::FilesystemPathAccess;

namespace {

using path_confinement::path_components;
using path_confinement::real_location;

bool same_root_path(const fs::path& a, const fs::path& b) {
  return path_lies_inside(a, b) && path_components(a).size() == path_components(b).size();
}

std::string outside_text(const fs::path& p) {
  return "Path " + p.string() + " is outside the agent's allowed filesystem grants";
}
std::string not_writable_text(const fs::path& p) { return "Path " + p.string() + " is not writable for this agent"; }

std::unexpected<AccessRefusal> denied(std::string text) {
  return std::unexpected(AccessRefusal{std::move(text), true});
}
std::unexpected<AccessRefusal> unchecked(std::string text) { return std::unexpected(AccessRefusal{std::move(text)}); }

// Indices of the roots that cover `p`: it lies inside them, and no shielded entry between
// keeps them out.
std::vector<std::size_t> covering_roots(const fs::path& p, std::span<const fs::path> roots,
                                        const ReadBarrier& barrier) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < roots.size(); ++i)
    if (path_lies_inside(p, roots[i]) && !barred(roots[i], p, barrier)) out.push_back(i);
  return out;
}

// The covering roots with the most components, which decide a write; those of them that
// grant read_write.
std::vector<std::size_t> write_authorising(std::span<const std::size_t> covering, std::span<const fs::path> paths,
                                           std::span<const GrantRoot> roots) {
  std::size_t deepest = 0;
  for (auto i : covering) deepest = std::max(deepest, path_components(paths[i]).size());
  std::vector<std::size_t> out;
  for (auto i : covering)
    if (path_components(paths[i]).size() == deepest && roots[i].access == FilesystemPathAccess::ReadWrite)
      out.push_back(i);
  return out;
}

// The roots where they really are (an empty path for a root whose location cannot be told),
// and what keeps them out, each as given and where it really is.
struct RealRoots {
  std::vector<fs::path> paths;
  ReadBarrier barrier;
};

RealRoots real_roots_of(std::span<const GrantRoot> roots, ReadBarrier barrier) {
  RealRoots out;
  for (const auto& r : roots) out.paths.push_back(real_root_path(r));
  out.barrier = std::move(barrier);
  return out;
}

// Indices of `among` whose real root holds `real_p`.
std::vector<std::size_t> real_covering(const fs::path& real_p, const RealRoots& real,
                                       std::span<const std::size_t> among) {
  std::vector<std::size_t> out;
  for (auto i : among)
    if (!real.paths[i].empty() && path_lies_inside(real_p, real.paths[i]) &&
        !barred(real.paths[i], real_p, real.barrier))
      out.push_back(i);
  return out;
}

std::vector<std::size_t> all_indices(std::size_t n) {
  std::vector<std::size_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = i;
  return out;
}

// The first protected name among the components of `p` below `root`; below the workspace
// folder, the agents' memory folder `.vexa/memory` is theirs to write.
Shield shield_below(const fs::path& p, const fs::path& root, bool workspace) {
  auto names = path_components(p);
  std::size_t i = path_components(root).size();
  if (workspace && names.size() > i + 2 && ascii_iequal(names[i], ".vexa") && ascii_iequal(names[i + 1], "memory"))
    i += 2;
  for (; i < names.size(); ++i)
    if (auto s = shield_of_name(names[i]); s != Shield::None) return s;
  return Shield::None;
}

// Below the workspace folder (index 0) and below the most specific of the covering roots,
// all in one form (`paths` lexical or real). Roots above those do not count: the default
// workspaces live inside the app's own `.vexa` folder.
Shield shield_in(const fs::path& p, std::span<const fs::path> paths, std::span<const std::size_t> covering) {
  if (!paths.empty() && !paths[0].empty() && path_lies_inside(p, paths[0]))
    if (auto s = shield_below(p, paths[0], true); s != Shield::None) return s;
  std::size_t deepest = 0;
  for (auto i : covering) deepest = std::max(deepest, path_components(paths[i]).size());
  for (auto i : covering)
    if (path_components(paths[i]).size() == deepest)
      if (auto s = shield_below(p, paths[i], i == 0); s != Shield::None) return s;
  return Shield::None;
}

std::optional<std::string> shield_text(const fs::path& p, Shield s) {
  switch (s) {
    case Shield::VexaData:
      return not_writable_text(p) +
             ": the .vexa folder holds VEXA's own settings and data (only .vexa/memory may be written)";
    case Shield::GitData:
      return not_writable_text(p) + ": it is git repository data (a .git folder or file), which decides what git runs";
    case Shield::AgentSettings:
      return not_writable_text(p) +
             ": it holds project settings that CLI agents read and act on (hooks, MCP servers, commands)";
    case Shield::None: break;
  }
  return std::nullopt;
}

// Whether `real_p`, a real location, lies in a repository folder found on the way from
// `real_root` (the root itself included): git's own, whatever its entries are named.
bool repository_data(const fs::path& real_p, const fs::path& real_root) {
  auto names = path_components(real_p);
  std::size_t i = path_components(real_root).size();
  if (i == 0 || i > names.size()) return false;
  fs::path dir;
  for (std::size_t k = 0; k < i; ++k) dir /= names[k];
  for (; i < names.size(); ++i) {
    if (is_repository_folder(dir)) return true;
    dir /= names[i];
  }
  return false;
}

// Whether `real_p`, a real location, lies where the roots allow the access; `among` are the
// roots that may allow it. Answers the index of a root holding it.
Access<std::size_t> check_real_location(const fs::path& p, const fs::path& real_p, std::span<const GrantRoot> roots,
                                        const RealRoots& real, std::span<const std::size_t> among, bool need_write) {
  auto holding = real_covering(real_p, real, among);
  if (holding.empty()) return denied(link_escape_text(p));
  if (!need_write) return holding.front();
  auto covering = real_covering(real_p, real, all_indices(roots.size()));
  auto writable = write_authorising(covering, real.paths, roots);
  if (writable.empty()) return denied(not_writable_text(p));
  if (auto refused = shield_text(p, shield_in(real_p, real.paths, covering))) return denied(std::move(*refused));
  // From the broadest root that holds it: every folder on the way within the grants.
  std::size_t broadest = covering.front();
  for (auto i : covering)
    if (path_components(real.paths[i]).size() < path_components(real.paths[broadest]).size()) broadest = i;
  if (repository_data(real_p, real.paths[broadest])) return denied(*shield_text(p, Shield::GitData));
  for (auto i : holding)
    if (std::find(writable.begin(), writable.end(), i) != writable.end()) return i;
  return holding.front();
}

std::vector<std::pair<std::string, std::string>> process_environment() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

bool passes_sandbox_filter(const std::string& name, bool session_bus) {
  if (name == "PATH" || name == "LANG" || name == "TERM" || name == "TZ" || name.starts_with("LC_")) return true;
  // The bus address is not the host's: it names the filter's socket (set below).
  return session_bus && name == "XDG_RUNTIME_DIR";
}

std::optional<std::string> env_value(std::span<const std::pair<std::string, std::string>> env, std::string_view name) {
  std::optional<std::string> out;
  for (const auto& [n, v] : env)
    if (n == name) out = v;  // the last one wins, as for getenv over a list with repeats
  return out;
}

// A D-Bus address value: bytes outside the always-safe set percent-encoded.
std::string dbus_address_value(std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum || c == '-' || c == '_' || c == '/' || c == '.' || c == '\\' || c == '*') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string unix_path_address(const fs::path& socket) { return "unix:path=" + dbus_address_value(socket.native()); }

// At most this many folders of programs are shown from the hidden entries.
constexpr std::size_t kProgramFoldersShown = 64;

std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string thousands(std::size_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// "/a/b", "/a/b and /c", "/a/b, /c and 12 more folders": the first few of them.
std::string folders_text(std::span<const fs::path> folders, std::size_t count) {
  constexpr std::size_t kNamed = 3;
  std::string out;
  const std::size_t named = std::min({folders.size(), kNamed, count});
  for (std::size_t i = 0; i < named; ++i) {
    if (i > 0) out += i + 1 == named && count == named ? " and " : ", ";
    out += normalize_path_text(folders[i]);
  }
  if (count > named) out += fmt::format(" and {} more folder{}", count - named, count - named == 1 ? "" : "s");
  return out;
}

bool inside_private_files(const fs::path& p) {
  const fs::path dir = config::private_files_dir();
  if (path_lies_inside(p, dir)) return true;
  auto real = real_location(dir);
  return real && path_lies_inside(p, *real);
}

}  // namespace

std::string path_to_slash_text(const fs::path& p) {
  std::string text = sanitize_utf8(p.native());
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::string normalize_path_text(const fs::path& p) {
  std::string text = sanitize_utf8(p.native());
  if (text.starts_with("\\\\?\\")) text.erase(0, 4);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

const std::optional<fs::path>& policy_home_folder() {
  static const std::optional<fs::path> home = config::home_dir();
  return home;
}

std::optional<fs::path> shielded_parent_folder(const fs::path& workspace_root, const std::optional<fs::path>& home) {
  if (!home) return std::nullopt;
  auto parts = path_components(workspace_root);
  if (parts.empty() || !workspace_root.has_relative_path()) return std::nullopt;
  fs::path parent;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent /= parts[i];
  if (parent.empty()) return std::nullopt;
  if (!path_lies_inside(parent, *home) || same_root_path(parent, *home)) return std::nullopt;
  return parent;
}

bool is_root_shielded(const fs::path& root, const fs::path& path, const std::optional<fs::path>& shielded) {
  return shielded && barred_by(root, path, *shielded);
}

Result<fs::path> ensure_agent_workspace_dirs(const ToolContext& context) {
  if (!context.agent_workspace_root) return fail(ErrorKind::Other, std::string(kNoAgentWorkspace));
  const fs::path& folder = *context.agent_workspace_root;
  if (auto st = ensure_workspace_memory_dirs(folder); !st)
    return fail("Failed to create agent workspace " + folder.string() + ": " + st.error());
  return folder;
}

Result<std::vector<GrantRoot>> collect_grant_roots(const ToolContext& context) {
  auto folder = ensure_agent_workspace_dirs(context);
  if (!folder) return fail(folder.error());
  std::vector<GrantRoot> roots{{*folder, FilesystemPathAccess::ReadWrite}};

  std::vector<config::FilesystemPathGrant> grants = context.execution.filesystem.extra_paths;
  if (context.shared) {
    auto once = context.shared->approved_grants.copy();
    grants.insert(grants.end(), once.begin(), once.end());
  }
  std::optional<fs::path> cwd;
  for (const auto& grant : grants) {
    fs::path path(grant.path);
    if (!path.is_absolute()) {
      if (!cwd) {
        std::error_code ec;
        cwd = fs::current_path(ec);
        if (ec) return fail(ErrorKind::Other, "Failed to resolve current directory: " + os_error_text(ec));
      }
      path = *cwd / path;
    }
    GrantRoot root{normalize_path_lexically(path), grant.access};
    bool repeated = std::any_of(roots.begin(), roots.end(), [&](const GrantRoot& r) {
      return r.access == root.access && same_root_path(r.path, root.path);
    });
    if (!repeated) roots.push_back(std::move(root));
  }
  for (auto& r : roots) r.real = real_location(r.path).value_or(fs::path());
  return roots;
}

WriteShields shields_on_the_way(const fs::path& real_p, std::span<const GrantRoot> roots) {
  std::vector<fs::path> writable, along;
  for (const auto& r : roots)
    if (auto real = real_root_path(r); r.access == FilesystemPathAccess::ReadWrite && !real.empty())
      writable.push_back(std::move(real));
  for (const auto& w : writable) {
    if (!path_lies_inside(real_p, w)) continue;
    for (fs::path at = real_p.parent_path(); path_lies_inside(at, w); at = at.parent_path()) {
      along.push_back(at);
      if (!at.has_relative_path()) break;
    }
  }
  std::vector<fs::path> skip;
  if (!roots.empty())
    for (auto& s : read_shield_paths(roots.front().path, policy_home_folder())) {
      if (auto real = real_location(s)) skip.push_back(std::move(*real));
      skip.push_back(std::move(s));
    }
  return find_write_shields(writable, false, skip, along);
}

std::optional<ReviewScope> review_scope_of(std::span<const GrantRoot> roots, std::span<const fs::path> work_trees) {
  std::vector<fs::path> writable, granted, exempt;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    auto real = real_root_path(roots[i]);
    if (roots[i].access != FilesystemPathAccess::ReadWrite || real.empty()) continue;
    writable.push_back(real);
    if (i > 0) granted.push_back(std::move(real));
  }
  if (!roots.empty())
    if (auto real = real_root_path(roots.front()); !real.empty())
      exempt.push_back(workspace_state_dir(real) / "memory");
  return review_scope(writable, work_trees, std::move(exempt), std::move(granted));
}

fs::path real_root_path(const GrantRoot& root) {
  if (!root.real.empty()) return root.real;
  return real_location(root.path).value_or(fs::path());
}

Access<AuthorizedPath> authorize_path(std::string_view text, std::span<const GrantRoot> roots, bool need_write,
                                      const std::optional<fs::path>& home) {
  fs::path requested{std::string(text)};
  if (!requested.is_absolute()) {
    if (roots.empty()) return unchecked(std::string(kNoGrantsConfigured));
    requested = roots.front().path / requested;
  }
  fs::path p = normalize_path_lexically(requested);
  if (roots.empty()) return denied(outside_text(p));

  auto barrier = read_barrier(roots.front().path, home);
  std::vector<fs::path> paths;
  for (const auto& r : roots) paths.push_back(r.path);
  auto covering = covering_roots(p, paths, barrier);
  if (covering.empty()) return denied(outside_text(p));
  std::vector<std::size_t> authorising = covering;
  if (need_write) {
    authorising = write_authorising(covering, paths, roots);
    if (authorising.empty()) return denied(not_writable_text(p));
  }
  // The lexical decision stands; the real location must then lie below the real location
  // of a root that allowed it, and, for a write, where the real roots allow writing.
  auto real_p = real_location(p);
  if (!real_p) return denied(link_escape_text(p));
  // VEXA's own private files stay out of every grant, however broad.
  if (inside_private_files(p) || inside_private_files(*real_p)) return denied(outside_text(p));
  auto real = real_roots_of(roots, std::move(barrier));
  auto root = check_real_location(p, *real_p, roots, real, authorising, need_write);
  if (!root) return std::unexpected(std::move(root.error()));
  if (need_write)
    if (auto refused = shield_text(p, shield_in(p, paths, covering))) return denied(std::move(*refused));
  return AuthorizedPath{p, roots[*root].path};
}

Access<AuthorizedPath> authorize_path(std::string_view text, std::span<const GrantRoot> roots, bool need_write) {
  return authorize_path(text, roots, need_write, policy_home_folder());
}

Result<fs::path> authorize_path_access(std::string_view text, std::span<const GrantRoot> roots, bool need_write,
                                       const std::optional<fs::path>& home) {
  auto a = authorize_path(text, roots, need_write, home);
  if (!a) return fail(ErrorKind::Refused, std::move(a.error().text));
  return std::move(a->path);
}

Result<fs::path> authorize_path_access(std::string_view text, std::span<const GrantRoot> roots, bool need_write) {
  return authorize_path_access(text, roots, need_write, policy_home_folder());
}

bool roots_reach(const fs::path& p, const fs::path& real_p, std::span<const GrantRoot> roots,
                 const ReadBarrier& barrier) {
  auto by_path = [&](const GrantRoot& r) { return path_lies_inside(p, r.path) && !barred(r.path, p, barrier); };
  auto by_real = [&](const GrantRoot& r) {
    auto real = real_root_path(r);
    return !real.empty() && path_lies_inside(real_p, real) && !barred(real, real_p, barrier);
  };
  return std::any_of(roots.begin(), roots.end(), by_path) && std::any_of(roots.begin(), roots.end(), by_real);
}

std::string link_escape_text(const fs::path& p) {
  return "Path " + p.string() + " leads through a symbolic link outside the agent's allowed filesystem grants";
}

Access<void> check_opened_location(const fs::path& real, const fs::path& p, std::span<const GrantRoot> roots,
                                   bool need_write) {
  if (roots.empty()) return denied(outside_text(p));
  auto rr = real_roots_of(roots, read_barrier(roots.front().path, policy_home_folder()));
  auto held = check_real_location(p, real, roots, rr, all_indices(roots.size()), need_write);
  if (!held) return std::unexpected(std::move(held.error()));
  return {};
}

Status check_flatpak_reachable(const fs::path& p, bool in_flatpak, const std::optional<fs::path>& home) {
  if (!in_flatpak || !home || path_lies_inside(p, *home)) return {};
  return fail(
      ErrorKind::Other,
      "`" + p.string() +
          "` is granted but unreachable by fs_* tools in the Flatpak build, which can only see your home "
          "directory. Use bash_exec for this path \u2014 it runs on the host and can reach every granted path.");
}

Status check_flatpak_reachable(const fs::path& p) {
  return check_flatpak_reachable(p, platform::in_flatpak_sandbox(), policy_home_folder());
}

Access<AuthorizedPath> resolve_readable(std::string_view text, std::span<const GrantRoot> roots) {
  auto a = authorize_path(text, roots, false);
  if (!a) return a;
  if (auto st = check_flatpak_reachable(a->path); !st) return unchecked(st.error().text);
  if (!path_exists(a->path)) return unchecked("Path does not exist: " + a->path.string());
  return a;
}

Result<fs::path> resolve_readable_path(std::string_view text, std::span<const GrantRoot> roots) {
  auto a = resolve_readable(text, roots);
  if (!a) return fail(ErrorKind::Refused, std::move(a.error().text));
  return std::move(a->path);
}

Result<fs::path> resolve_shell_working_dir(const ToolContext& context, const std::optional<std::string>& requested) {
  auto folder = ensure_agent_workspace_dirs(context);
  if (!folder) return folder;
  if (!requested || *requested == ".") return folder;
  auto roots = collect_grant_roots(context);
  if (!roots) return fail(roots.error());
  if (auto writable = authorize_path_access(*requested, *roots, true)) return writable;
  return authorize_path_access(*requested, *roots, false);
}

std::optional<std::string> host_session_bus_address(std::span<const std::pair<std::string, std::string>> process_env) {
  if (auto address = env_value(process_env, "DBUS_SESSION_BUS_ADDRESS"); address && !address->empty()) return address;
  if (auto runtime = env_value(process_env, "XDG_RUNTIME_DIR"); runtime && !runtime->empty())
    return unix_path_address(fs::path(*runtime) / "bus");
  return std::nullopt;
}

std::map<std::string, std::string> build_sandbox_environment(
    std::span<const std::pair<std::string, std::string>> process_env, const std::string& home, bool session_bus) {
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : process_env)
    if (passes_sandbox_filter(name, session_bus)) env[name] = value;
  if (!env.contains("PATH")) env["PATH"] = std::string(kDefaultSandboxPath);
  env["HOME"] = home;
  if (session_bus && host_session_bus_address(process_env)) {
    auto runtime = env.find("XDG_RUNTIME_DIR");
    fs::path dir = runtime != env.end() && !runtime->second.empty()
                       ? fs::path(runtime->second)
                       : fs::path("/run/user") / std::to_string(::getuid());
    env["DBUS_SESSION_BUS_ADDRESS"] = unix_path_address(dir / "bus");
  }
  return env;
}

ProgramsOnPath programs_on_path(std::string_view path_value, const fs::path& home, std::span<const fs::path> real_roots,
                                const ReadBarrier& barrier) {
  ProgramsOnPath out;
  // Kept out by the rule alone: a root at or above the home folder shows it but for the
  // rule, no root shows it otherwise, and no other shield holds it.
  auto hidden_by_rule = [&](const fs::path& p) {
    bool above = false;
    for (const auto& r : real_roots) {
      if (r.empty() || !path_lies_inside(p, r)) continue;
      if (!barred(r, p, barrier)) return false;
      above = above || hidden_home_entry(r, p, home).has_value() || home_rule_entry(r, p, barrier).has_value();
    }
    return above && std::none_of(barrier.shields.begin(), barrier.shields.end(),
                                 [&](const fs::path& s) { return path_lies_inside(p, s); });
  };
  auto is_dir = [](const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  // A folder of programs with the code beside it, as an installation lays them out.
  auto show = [&](const fs::path& folder) {
    if (out.shown.size() >= kProgramFoldersShown ||
        std::find(out.shown.begin(), out.shown.end(), folder) != out.shown.end())
      return;
    out.shown.push_back(folder);
    for (const char* code : {"lib", "lib64", "libexec"})
      if (fs::path beside = folder.parent_path() / code; is_dir(beside) && hidden_by_rule(beside))
        out.shown.push_back(std::move(beside));
  };
  while (!path_value.empty()) {
    auto colon = path_value.find(':');
    fs::path entry{std::string(path_value.substr(0, colon))};
    path_value = colon == std::string_view::npos ? std::string_view() : path_value.substr(colon + 1);
    if (!entry.is_absolute()) continue;
    entry = normalize_path_lexically(entry);
    auto real = real_location(entry);
    if (!real || !is_dir(*real) || !hidden_by_rule(*real)) continue;
    show(*real);
    if (*real != entry) out.spellings.push_back(entry);
    auto listed = path_confinement::list_dir(*real, *real);
    if (!listed) continue;
    for (const auto& e : *listed) {
      if (e.kind != path_confinement::EntryKind::Link) continue;
      auto program = real_location(*real / e.name);
      struct stat st{};
      if (!program || ::stat(program->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) continue;
      if (!hidden_by_rule(*program)) continue;
      // An installation's own folder of programs, with its code; anything else, the program alone.
      if (program->parent_path().filename() == "bin") show(program->parent_path());
      else if (out.shown.size() < kProgramFoldersShown &&
               std::find(out.shown.begin(), out.shown.end(), *program) == out.shown.end())
        out.shown.push_back(*program);
    }
  }
  return out;
}

Result<SandboxSpec> collect_shell_grant_paths(const ToolContext& context, const fs::path& sandbox_dir,
                                              SandboxForm form) {
  auto roots = collect_grant_roots(context);
  if (!roots) return fail(roots.error());
  SandboxSpec spec;
  spec.sandbox_dir = sandbox_dir;
  // Every root where it really is, told once: the mounts, the shields and the guard's
  // folders all go by it.
  if (!sandbox_dir.empty())
    spec.sandbox_real = same_root_path(roots->front().path, sandbox_dir) && !roots->front().real.empty()
                            ? roots->front().real
                            : real_location(sandbox_dir).value_or(sandbox_dir);
  // What the policy keeps from every root, and what the agent may not rewrite in its own
  // workspace, the sandbox keeps too.
  const auto& home = policy_home_folder();
  const fs::path workspace = roots->front().path;
  for (auto& shield : read_shields(workspace, home))
    (shield.folder ? spec.hidden_dirs : spec.hidden_files).push_back(std::move(shield.path));
  spec.hidden_dirs.push_back(config::private_files_dir());
  const fs::path state = workspace_state_dir(real_root_path(roots->front()));
  spec.fixed_access = {{state, FilesystemPathAccess::ReadOnly}, {state / "memory", FilesystemPathAccess::ReadWrite}};
  const std::vector<GrantRoot> all_roots = *roots;
  for (auto& r : *roots)
    if (!same_root_path(r.path, sandbox_dir)) spec.extra_roots.push_back(std::move(r));
  const char* home_value = std::getenv("HOME");
  spec.network_allowed = context.execution.sandbox.network == config::SandboxNetworkMode::Enabled;
  spec.session_bus_allowed = context.execution.sandbox.session_bus == config::SessionBusPolicy::Allow;
  const auto process_env = process_environment();
  spec.environment = build_sandbox_environment(process_env, home_value ? std::string(home_value) : sandbox_dir.string(),
                                               spec.session_bus_allowed);
  if (spec.session_bus_allowed) spec.host_session_bus = host_session_bus_address(process_env);

  std::vector<fs::path> shown;  // every root where it really is
  if (!spec.sandbox_real.empty()) shown.push_back(spec.sandbox_real);
  for (const auto& r : spec.extra_roots)
    if (auto real = real_root_path(r); !real.empty()) shown.push_back(std::move(real));
  // The host's listening sockets where the sandbox shows them.
  for (const auto& socket : host_socket_paths()) {
    struct stat st{};
    auto real = real_location(socket);
    if (!real || ::lstat(real->c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    if (std::any_of(shown.begin(), shown.end(), [&](const fs::path& r) { return path_lies_inside(*real, r); }))
      spec.covered_sockets.push_back(*real);
  }
  // The hidden folders where they really are, which the walks below do not enter.
  std::vector<fs::path> skip = spec.hidden_dirs;
  for (const auto& h : spec.hidden_dirs)
    if (auto real = real_location(h); real && *real != h) skip.push_back(std::move(*real));

  // A root at or above the home folder shows none of its hidden entries; the programs on
  // PATH among them still run.
  auto real_home = home ? real_location(*home) : std::nullopt;
  if (real_home &&
      std::any_of(shown.begin(), shown.end(), [&](const fs::path& r) { return path_lies_inside(*real_home, r); })) {
    std::vector<fs::path> inside;
    for (const auto& r : shown)
      if (path_lies_inside(r, *real_home) && !same_root_path(r, *real_home)) inside.push_back(r);
    auto hidden = find_hidden_home_entries(*real_home, inside, skip);
    // Where the hidden links lead is hidden as they are, unless a root of its own shows it: a
    // mount there covers the link's name too.
    const auto barrier = read_barrier(workspace, home);
    if (barrier.link_targets)
      for (const auto& t : barrier.link_targets->get())
        if (std::none_of(inside.begin(), inside.end(), [&](const fs::path& r) { return path_lies_inside(t, r); })) {
          std::error_code ec;
          (fs::is_directory(t, ec) ? hidden.folders : hidden.files).push_back(t);
        }
    spec.hidden_dirs.insert(spec.hidden_dirs.end(), hidden.folders.begin(), hidden.folders.end());
    spec.hidden_files.insert(spec.hidden_files.end(), hidden.files.begin(), hidden.files.end());
    spec.hidden_dirs.insert(spec.hidden_dirs.end(), hidden.past_bounds.begin(), hidden.past_bounds.end());
    spec.unsearched = hidden.past_bounds;
    skip.insert(skip.end(), hidden.folders.begin(), hidden.folders.end());
    skip.insert(skip.end(), hidden.past_bounds.begin(), hidden.past_bounds.end());
    if (hidden.past_bounds_count > 0)
      spec.notices.push_back(fmt::format(
          "Note: shown empty to this command, past the sandbox's search of the home folder for hidden entries ({} "
          "levels, {} folders): {}. A grant of the folder itself shows it whole.",
          kShieldWalkDepth, thousands(kShieldWalkFolders), folders_text(hidden.past_bounds, hidden.past_bounds_count)));
    // The user's git settings are hidden with the rest; their name for commits is not.
    spec.git_identity = user_git_identity_config(home);
    auto path_value = spec.environment.find("PATH");
    if (path_value != spec.environment.end()) {
      auto programs = programs_on_path(path_value->second, *real_home, shown, barrier);
      spec.programs = std::move(programs.shown);
      spec.spellings = std::move(programs.spellings);
      // The files a login shell reads first of (bash's, then the POSIX shells' own).
      for (const char* name : {".bash_profile", ".bash_login", ".profile"}) {
        struct stat st{};
        const fs::path file = *real_home / name;
        if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) spec.login_files.push_back(file);
      }
      if (!spec.login_files.empty())
        spec.login_profile = "PATH=" + shell_quoted(path_value->second) + "\nexport PATH\n";
    }
  }

  if (form.read_only) {
    seal_read_only(spec);
    return spec;
  }
  // Writable roots keep what fs_write refuses: the repositories' control files and what
  // their settings name and the CLI agents' settings, whatever exists there now; the guard
  // keeps them from being made.
  std::vector<fs::path> writable;
  if (!spec.sandbox_real.empty()) writable.push_back(spec.sandbox_real);
  for (const auto& r : spec.extra_roots)
    if (auto real = real_root_path(r); r.access == FilesystemPathAccess::ReadWrite && !real.empty())
      writable.push_back(std::move(real));
  auto found = find_write_shields(writable, false, skip);
  spec.review = review_scope_of(all_roots, found.work_trees);
  // What cannot be held read-only is not left writable either: the command does not run.
  if (!found.unplaceable.empty())
    return fail(ErrorKind::Other, fmt::format("The command was not run: {}, so the sandbox cannot hold it read-only",
                                              found.unplaceable.front()));
  if (found.past_bounds_count > 0)
    spec.notices.push_back(fmt::format(
        "Note: read-only for this command, past the sandbox's search for repositories and agent settings ({} levels, "
        "{} folders, {} repositories): {}. Retry with a command that writes in a smaller tree.",
        kShieldWalkDepth, thousands(kShieldWalkFolders), kShieldWalkRepositories,
        folders_text(found.past_bounds, found.past_bounds_count)));
  if (!found.run_by_hooks.empty())
    spec.notices.push_back(fmt::format(
        "Note: read-only for this command: {} (the repositories' hooks and drivers run {}).",
        folders_text(found.run_by_hooks, found.run_by_hooks.size()), found.run_by_hooks.size() == 1 ? "it" : "them"));
  SandboxSpec::Guard guard;
  // Git the user approved may change its repositories as the user's, if it is git indeed:
  // a program a writable root holds could be anything by now.
  for (const auto& program : form.git_programs) {
    const fs::path real = real_location(program).value_or(program);
    if (std::none_of(writable.begin(), writable.end(),
                     [&](const fs::path& w) { return path_lies_inside(real, real_location(w).value_or(w)); }))
      guard.git_programs.push_back(program);
  }
  // Then the repositories' own entries are held by the guard, which tells git's own
  // processes from what they start; no mount could.
  for (auto& entry : found.read_only) {
    const bool git_entry =
        entry.filename() == ".git" || std::any_of(found.repositories.begin(), found.repositories.end(),
                                                  [&](const fs::path& r) { return path_lies_inside(entry, r); });
    (git_entry && !guard.git_programs.empty() ? guard.shields : spec.shields).push_back(std::move(entry));
  }
  spec.shields.insert(spec.shields.end(), found.past_bounds.begin(), found.past_bounds.end());
  // No repository folder is moved aside for one made anew: the guard keeps every folder
  // holding a shielded entry where it is.
  guard.roots = writable;
  guard.names.emplace_back(".vexa");
  for (auto n : kAgentSettingsFolders) guard.names.emplace_back(n);
  for (auto n : kAgentSettingsFiles) guard.names.emplace_back(n);
  guard.held = std::move(found.held);
  guard.repositories = std::move(found.repositories);
  // Nor does a root become a repository, or one of them lose its `.git` for another.
  guard.work_trees = writable;
  guard.work_trees.insert(guard.work_trees.end(), found.work_trees.begin(), found.work_trees.end());
  spec.guard = std::move(guard);
  return spec;
}

void seal_read_only(SandboxSpec& spec) {
  spec.read_only = true;
  spec.shields.clear();
  spec.guard.reset();
  spec.network_allowed = false;
  spec.session_bus_allowed = false;
  spec.host_session_bus.reset();
  spec.environment.erase("DBUS_SESSION_BUS_ADDRESS");
  spec.environment.erase("XDG_RUNTIME_DIR");
}

void record_run_notice(const ToolContext& context, records::RunNoticeKind kind, std::string message) {
  if (!context.shared) return;
  context.shared->notices.push(records::RunNotice{kind, std::move(message), now_ms()});
}

}  // namespace vexa::assistant::tools
