#include "assistant/tools/requests/path_grant_request.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "assistant/tools/files/shields.hpp"
#include "assistant/tools/requests/decision_exchange.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vexa::assistant::tools {
namespace fs = std::filesystem;
using config::FilesystemPathAccess;
using records::RunNoticeKind;

namespace {

std::string_view access_text(FilesystemPathAccess a) {
  return a == FilesystemPathAccess::ReadWrite ? "read_write" : "read_only";
}

// Members in ascending key order, as the tool's result objects are.
nlohmann::json grant_result(FilesystemPathAccess access, std::string path, std::string_view scope,
                            bool with_note = false) {
  nlohmann::json out = nlohmann::json::object();
  out["access"] = access_text(access);
  out["granted"] = true;
  if (with_note) out["note"] = kOnceGrantNote;
  out["path"] = std::move(path);
  out["scope"] = scope;
  return out;
}

// Why a write at `path` would not show in the user's review (review.hpp): then the grants
// that reach it do not cover it, and only one of its own, asked for here, does.
std::optional<std::string> unreviewed_at(std::span<const GrantRoot> roots, const fs::path& path) {
  auto real = path_confinement::real_location(path);
  if (!real) return std::nullopt;  // the access check answers for it
  auto scope = review_scope_of(roots, shields_on_the_way(*real, roots).work_trees);
  if (!scope) return std::nullopt;
  struct stat st{};
  const bool folder = ::lstat(real->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (auto hidden = hidden_without_grant(*scope, *real, folder)) return hidden;
  if (!is_rule_file_name(real->filename().native()) ||
      std::any_of(scope->granted.begin(), scope->granted.end(),
                  [&](const fs::path& g) { return path_confinement::paths_coincide(g, *real); }))
    return std::nullopt;
  return std::string("it is one of git's rule files, whose text decides what git status and git diff show");
}

}  // namespace

Result<fs::path> resolve_grant_request_path(std::string_view raw) {
  std::string_view text = trim_white_space(raw);
  if (text.empty()) return fail(ErrorKind::Other, "fs_request_grant requires a non-empty path");
  fs::path path;
  if (text == "~" || text.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (!home) return fail(ErrorKind::Other, "Cannot expand ~ in path: HOME is unset");
    path = fs::path(home);
    if (text.size() > 2) path /= std::string(text.substr(2));
  } else {
    path = fs::path(std::string(text));
  }
  if (!path.is_absolute())
    return fail(ErrorKind::Other,
                fmt::format("fs_request_grant requires an absolute or ~-prefixed path; got `{}`", raw));
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (!ec) return canonical;
  return normalize_path_lexically(path);
}

bool find_covering_grant(std::span<const GrantRoot> roots, const fs::path& path, FilesystemPathAccess access) {
  if (roots.empty()) return false;
  // The shields the file tools keep: a path inside one is covered only by a root at or
  // inside it, so asking for it under a broader grant puts the request to the user. The
  // path is asked for where it really is: so is each root.
  const auto barrier = read_barrier(roots.front().path, policy_home_folder());
  for (const auto& root : roots) {
    auto reaches = [&](const fs::path& r) { return path_lies_inside(path, r) && !barred(r, path, barrier); };
    const auto real = real_root_path(root);
    if (!reaches(root.path) && (real.empty() || !reaches(real))) continue;
    if (root.access == FilesystemPathAccess::ReadWrite || access == FilesystemPathAccess::ReadOnly) return true;
  }
  return false;
}

void add_once_grant(const ToolContext& context, std::string path, FilesystemPathAccess access) {
  if (!context.shared) return;
  auto& list = context.shared->approved_grants;
  for (const auto& g : list.copy())
    if (g.path == path && g.access == access) return;
  list.push(config::FilesystemPathGrant{std::move(path), access, config::ApprovalGrant{"", now_ms()}});
}

boost::asio::awaitable<ToolResult> request_path_grant(const decisions::DecisionServices& services,
                                                      const ToolContext& context, FsRequestGrantParams params) {
  auto resolved = resolve_grant_request_path(params.path);
  if (!resolved) co_return std::unexpected(resolved.error());
  std::string requested = normalize_path_text(*resolved);
  auto roots = collect_grant_roots(context);
  if (!roots) co_return std::unexpected(roots.error());
  // A path review would not show is covered only by a grant of its own.
  auto hidden = params.access == FilesystemPathAccess::ReadWrite ? unreviewed_at(*roots, *resolved) : std::nullopt;
  if (!hidden && find_covering_grant(*roots, *resolved, params.access))
    co_return grant_result(params.access, std::move(requested), "already-granted");

  decisions::PathGrantRequest request{new_uuid(), context.workspace_id, context.automation_id, std::nullopt,
                                      requested,  params.access,        params.reason,         std::move(hidden)};
  auto reply = co_await exchange_path_grant_request(services, context, std::move(request));
  if (std::holds_alternative<decisions::Superseded>(reply))
    co_return fail(ErrorKind::Other, std::string(kPathGrantSuperseded));

  const auto& decision = std::get<decisions::PathGrantDecision>(reply);
  if (std::holds_alternative<decisions::DenyPathGrant>(decision)) {
    std::string message = fmt::format("User denied path grant for `{}`", requested);
    record_run_notice(context, RunNoticeKind::PathGrantDenied, message);
    co_return fail(ErrorKind::Refused, std::move(message));
  }
  const bool always = std::holds_alternative<decisions::AllowAlwaysPathGrant>(decision);
  std::string path = always ? std::get<decisions::AllowAlwaysPathGrant>(decision).path
                            : std::get<decisions::AllowOncePathGrant>(decision).path;
  FilesystemPathAccess access = always ? std::get<decisions::AllowAlwaysPathGrant>(decision).access
                                       : std::get<decisions::AllowOncePathGrant>(decision).access;
  // An "always" grant reaches the run's roots only in later runs: the rest of this one
  // uses it as a once-grant.
  add_once_grant(context, path, access);
  record_run_notice(
      context, RunNoticeKind::PathGranted,
      always ? fmt::format("User granted `{}` ({}) and persisted to agent settings", path, access_text(access))
             : fmt::format("User granted `{}` ({}) for this run", path, access_text(access)));
  co_return grant_result(access, normalize_path_text(fs::path(path)), always ? "always" : "once", !always);
}

}  // namespace vexa::assistant::tools
