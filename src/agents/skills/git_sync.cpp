/*
 * Keeps a git clone per skill source under a cache root, running git as a child process. A sync
 * refreshes the clone when its folder holds a .git entry; otherwise it clones into a sibling
 * folder and renames that into place. Sync and removal of a source act only on paths that pass
 * inside_cache_root. The coroutines run the blocking sync on a worker and report its begin and end
 * to the shared SkillSyncStates. The clean-up of partial clones must come before any sync, since
 * it cannot tell a clone in progress from an abandoned one.
 */
#include "agents/skills/git_sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include "config/bundled_skill_source.hpp"
#include "config/config_manager.hpp"
#include "config/paths.hpp"
#include "platform/process.hpp"
#include "util/fs.hpp"
#include "util/tree.hpp"
#include "util/path_confinement.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vexa::agents {
namespace fs = std::filesystem;

namespace {

fs::path cache_root_of(const GitSyncOptions& o) {
  return o.cache_root.empty() ? config::skill_sources_cache_dir() : o.cache_root;
}

// sync_git_skill_source spells this mark out again when it names a partial clone; change both
// together, or the clean-up stops finding them.
constexpr std::string_view kPartialMark = ".partial-";

// ".<name>.partial-<uuid>": a clone made beside its place and not yet moved there.
bool is_partial_clone_name(std::string_view name) {
  if (!name.starts_with('.')) return false;
  std::size_t mark = name.rfind(kPartialMark);
  // The last mark counts, as a source's own name may contain one. Some name must stand between the
  // dot and the mark, and a UUID must follow, so other hidden folders are left alone.
  return mark != std::string_view::npos && mark > 1 && parse_uuid(name.substr(mark + kPartialMark.size()));
}

std::string trimmed_output(const std::string& bytes) { return std::string(trim_white_space(sanitize_utf8(bytes))); }

Status run_git(const std::optional<fs::path>& cwd, std::vector<std::string> args, const GitSyncOptions& o) {
  platform::Command cmd;
  cmd.argv.push_back("git");
  for (auto& a : args) cmd.argv.push_back(std::move(a));
  cmd.cwd = cwd;
  // With terminal prompts off, an askpass program that prints nothing and no stdin, a repository
  // that wants a password fails instead of waiting for one.
  cmd.env = {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_ASKPASS", "true"}};
  cmd.stdin_mode = platform::Stdio::null;
  cmd.on_host = true;
  platform::RunOptions ro;
  ro.timeout = o.limit;
  ro.kill_grace = std::chrono::milliseconds(500);
  auto out = platform::run_to_completion(std::move(cmd), ro);
  if (!out) return fail("Failed to execute git: " + out.error());
  if (out->end != platform::RunOutput::End::exited)
    return fail(ErrorKind::Other, "git timed out after " + std::to_string(o.limit.count()) + " seconds");
  if (out->status.success()) return {};
  // git explains most failures on stderr; stdout and then the exit status are fallbacks, so the
  // error text is not blank.
  if (auto e = trimmed_output(out->stderr_bytes); !e.empty()) return fail(ErrorKind::Other, e);
  if (auto e = trimmed_output(out->stdout_bytes); !e.empty()) return fail(ErrorKind::Other, e);
  return fail(ErrorKind::Other, "git exited with status " + platform::exit_status_text(out->status));
}

// A blank reference counts as none, so the sync stays on the clone's current branch.
std::optional<std::string> trimmed_reference(const config::GitSkillSource& git) {
  if (!git.reference) return std::nullopt;
  auto r = trim_white_space(*git.reference);
  if (r.empty()) return std::nullopt;
  return std::string(r);
}

// --force discards local changes to tracked files, which could otherwise stop the switch.
Status checkout(const fs::path& dir, const std::string& reference, const GitSyncOptions& o) {
  // "--" ends the revision: nothing after the reference is read as a path or option.
  return run_git(dir, {"checkout", "--force", reference, "--"}, o);
}

}  // namespace

// Compares whole components without touching the disk. With root /c/skills, /c/skills/a passes,
// while /c/skills, /c/skills2/a and /c/skills/../a do not.
bool inside_cache_root(const fs::path& path, const fs::path& root) {
  auto pi = path.begin();
  for (const auto& rc : root) {
    if (rc.empty()) continue;
    while (pi != path.end() && pi->empty()) ++pi;
    if (pi == path.end() || *pi != rc) return false;
    ++pi;
  }
  bool any = false;
  for (; pi != path.end(); ++pi) {
    if (pi->empty() || *pi == ".") continue;
    if (*pi == "..") return false;
    any = true;
  }
  // The root itself is refused; otherwise removing one source could delete the whole cache.
  return any;
}

Result<config::SkillSourceConfig> sync_git_skill_source(config::SkillSourceConfig source, const GitSyncOptions& o) {
  auto* git = std::get_if<config::GitSkillSource>(&source.source);
  if (!git) return source;
  const fs::path root = cache_root_of(o);
  // The chosen path goes back to the caller in the returned source, and remove_skill_source_cache
  // does nothing for a source without it.
  if (!git->local_path) git->local_path = (root / source.id).string();
  const fs::path dir = *git->local_path;
  if (!inside_cache_root(dir, root))
    return fail(ErrorKind::Other, "Git skill source cache path is outside the VEXA data directory.");
  // A URL or reference that begins with "-" would reach git as an option.
  if (trim_white_space(git->uri).starts_with("-"))
    return fail(ErrorKind::Other, "Git skill source URI must not start with \"-\".");
  auto reference = trimmed_reference(*git);
  if (reference && reference->starts_with("-"))
    return fail(ErrorKind::Other, "Git skill source reference must not start with \"-\".");

  std::error_code ec;
  if (fs::exists(dir / ".git", ec) || fs::is_symlink(dir / ".git", ec)) {
    // Fetched first, so that a reference new on the remote can be checked out.
    if (auto s = run_git(dir, {"fetch", "--all", "--tags", "--prune"}, o); !s) return fail(s.error());
    if (reference) {
      if (auto s = checkout(dir, *reference, o); !s) return fail(s.error());
      (void)run_git(dir, {"pull", "--ff-only"}, o);  // a tag or commit has nothing to pull
    } else if (auto s = run_git(dir, {"pull", "--ff-only"}, o); !s) {
      return fail(s.error());
    }
    return source;
  }

  bool existed_empty = false;
  if (fs::exists(dir, ec)) {
    std::error_code lec;
    fs::directory_iterator it(dir, lec);
    // A path that cannot be listed, such as a plain file, is refused like a filled folder.
    if (lec || it != fs::directory_iterator())
      return fail(ErrorKind::Other, "Git skill source cache path already exists and is not empty: " + dir.string());
    existed_empty = true;
  }
  if (fs::create_directories(dir.parent_path(), ec); ec)
    return fail(ErrorKind::Other, "Failed to create skill source cache: " + ec.message());
  // Cloned and checked out beside the target, then moved into place: an interrupted or
  // failed clone never leaves a half-filled folder under the source's name.
  const fs::path partial = dir.parent_path() / ("." + dir.filename().string() + ".partial-" + new_uuid());
  auto discard = [&] {
    if (auto st = remove_tree(partial); !st)
      log::warn("vexa_lib::agents::skills", "Failed to remove a partial skill source clone: {}", st.error());
  };
  if (auto s = run_git(std::nullopt, {"clone", "--", git->uri, partial.string()}, o); !s) {
    discard();
    return fail(s.error());
  }
  if (reference)
    if (auto s = checkout(partial, *reference, o); !s) {
      discard();
      return fail(s.error());
    }
  // remove takes a directory only when it is empty: one filled since the check stays, and the
  // rename then fails instead of replacing it.
  if (existed_empty) fs::remove(dir, ec);
  if (fs::rename(partial, dir, ec); ec) {
    discard();
    return fail(ErrorKind::Other, "Failed to create skill source cache: " + ec.message());
  }
  return source;
}

Status remove_skill_source_cache(const config::SkillSourceConfig& source, const GitSyncOptions& o) {
  const auto* git = std::get_if<config::GitSkillSource>(&source.source);
  if (!git || !git->local_path) return {};
  const fs::path dir = *git->local_path;
  // A path outside the cache counts as success and is left untouched.
  if (!inside_cache_root(dir, cache_root_of(o))) return {};
  std::error_code ec;
  if (!fs::exists(dir, ec)) return {};
  if (auto st = remove_tree(dir); !st) return fail("Failed to remove skill source cache: " + st.error());
  return {};
}

std::size_t remove_partial_skill_clones(const fs::path& cache_root) {
  const fs::path root = cache_root.empty() ? config::skill_sources_cache_dir() : cache_root;
  // A root that is missing or is itself a symlink ends the clean-up here. The deletions below go
  // through this descriptor, so they stay in the folder that was opened even if the path changes
  // meanwhile.
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return 0;
  std::vector<std::string> names;
  for (const auto& e : path_confinement::list_open_dir(dir).value_or(std::vector<path_confinement::DirEntry>{}))
    if (is_partial_clone_name(e.name)) names.push_back(e.name);
  std::size_t removed = 0;
  for (const auto& name : names) {
    if (int err = remove_tree_at(dir, name.c_str()); err != 0) {
      log::warn("vexa_lib::agents::skills", "Failed to remove a partial skill source clone: {} path={}",
                os_error_text(err), (root / name).string());
      continue;
    }
    ++removed;
    log::info("vexa_lib::agents::skills", "Removed a partial skill source clone path={}", (root / name).string());
  }
  ::close(dir);
  return removed;
}

rt::Task<Result<config::SkillSourceConfig>> sync_skill_source_in_background(config::SkillSourceConfig source,
                                                                            bool remove_on_failure,
                                                                            GitSyncOptions options) {
  // Copied before the source is moved away. It carries the caller's local_path, so a source passed
  // in without one has nothing removed on failure.
  config::SkillSourceConfig kept = source;
  Result<config::SkillSourceConfig> result = fail(ErrorKind::Other, "");
  if (options.states) options.states->began(kept.id);
  try {
    result = co_await rt::blocking([&] { return sync_git_skill_source(std::move(source), options); });
  } catch (const std::exception& e) {
    // An exception becomes an ordinary failure so that ended is still reached; otherwise the
    // source would go on showing as syncing.
    result = fail(ErrorKind::Other, std::string("Git skill source task failed: ") + e.what());
  }
  // Removal comes before ended, so the folder is normally gone by the time the failure is
  // published; explain_missing_clones reports it only then.
  if (!result && remove_on_failure) (void)remove_skill_source_cache(kept, options);
  if (options.states) options.states->ended(kept.id, result ? Status{} : Status(fail(result.error())));
  co_return result;
}

rt::Task<void> sync_bundled_skill_source(config::ConfigManager& config, CancellationToken shutdown,
                                         std::shared_ptr<SkillSyncStates> states) {
  auto bundled = config::find_bundled_skill_source(config.list_skill_source_configs());
  if (!bundled || !bundled->enabled || !std::holds_alternative<config::GitSkillSource>(bundled->source)) co_return;
  GitSyncOptions options;
  options.states = std::move(states);
  // Passing false keeps an existing clone when the refresh fails, for instance offline.
  auto synced = co_await sync_skill_source_in_background(*bundled, false, std::move(options));
  // Once shutdown has begun the result is dropped and the configuration is not written.
  if (shutdown.is_cancelled()) co_return;
  if (!synced) {
    log::warn("vexa_lib", "Failed to sync default skill source: {}", synced.error());
    co_return;
  }
  synced->updated_at = now_rfc3339();
  if (auto s = config.replace_skill_source_config(*synced); !s)
    log::warn("vexa_lib", "Failed to sync default skill source: Failed to update default skill source: {}",
              s.error().text);
}

}  // namespace vexa::agents
