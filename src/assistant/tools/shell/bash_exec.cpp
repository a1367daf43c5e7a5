#include "assistant/tools/shell/bash_exec.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "assistant/repository/async.hpp"
#include "assistant/sandbox/posix_shell.hpp"
#include "assistant/sandbox/runner.hpp"
#include "assistant/tools/call/blocking_call.hpp"
#include "assistant/tools/files/fs_policy.hpp"
#include "assistant/tools/requests/decision_exchange.hpp"
#include "assistant/tools/shell/command_splitter.hpp"
#include "assistant/tools/shell/git_programs.hpp"
#include "assistant/tools/shell/git_read_only.hpp"
#include "assistant/tools/shell/written_files.hpp"
#include "config/templates.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vexa::assistant::tools {
namespace {

using records::RunNoticeKind;

void add_trimmed(SharedRunList<std::string>& list, std::string_view text) {
  auto t = trim_white_space(text);
  if (!t.empty()) list.push_unique(std::string(t));
}

bool is_denial(const decisions::SegmentDecision& d) {
  return std::holds_alternative<decisions::DenyOnceSegment>(d) ||
         std::holds_alternative<decisions::DenyAlwaysSegment>(d);
}

// None when the command may run; else the error the call ends with.
rt::Task<std::optional<std::string>> request_segment_approval(const decisions::DecisionServices& services,
                                                              const ToolContext& context, const std::string& command,
                                                              std::vector<decisions::CommandSegment> segments) {
  decisions::PermissionRequest request{new_uuid(), context.workspace_id, context.automation_id, std::nullopt, command,
                                       segments};
  auto reply = co_await exchange_permission_request(services, context, std::move(request));
  if (std::holds_alternative<decisions::Superseded>(reply)) co_return std::string(kPermissionSuperseded);

  const auto& decisions = std::get<std::vector<decisions::SegmentDecision>>(reply);
  if (context.shared) {
    auto& lists = *context.shared;
    for (std::size_t i = 0; i < std::min(decisions.size(), segments.size()); ++i) {
      const auto& d = decisions[i];
      // Allowed once is spent by this run of the command: nothing is kept for later.
      if (auto* a = std::get_if<decisions::AllowAlwaysSegment>(&d)) add_trimmed(lists.allowed_prefixes, a->prefix);
      else if (auto* b = std::get_if<decisions::DenyAlwaysSegment>(&d)) add_trimmed(lists.denied_prefixes, b->prefix);
    }
  }
  if (std::any_of(decisions.begin(), decisions.end(), is_denial)) {
    record_run_notice(context, RunNoticeKind::CommandDenied, std::string(decisions::kSegmentsDeniedError));
    co_return std::string(decisions::kSegmentsDeniedError);
  }
  co_return std::nullopt;
}

// The git segments of a command allowed without a decision, when a repository one of
// them starts in holds what the fixed environment cannot neutralise: all of them need
// the user's decision after all (an approved command runs without the fixed settings).
rt::Task<std::vector<decisions::CommandSegment>> git_needing_decision(std::vector<ReadOnlyGit> git,
                                                                      std::filesystem::path cwd) {
  std::vector<decisions::CommandSegment> segments;
  std::vector<std::vector<std::string>> starts;
  for (auto& g : git) {
    segments.push_back(std::move(g.segment));
    starts.push_back(std::move(g.start_dirs));
  }
  auto body = [starts = std::move(starts), cwd = std::move(cwd)]() -> Result<nlohmann::json> {
    for (const auto& dirs : starts)
      for (const auto& dir : dirs)
        if (read_only_git_hazard((cwd / dir).lexically_normal())) return true;
    return false;
  };
  auto found = co_await run_blocking_tool(std::move(body));
  // A failed inspection asks too.
  if (found && !found->get<bool>()) co_return std::vector<decisions::CommandSegment>{};
  co_return segments;
}

// The files the segments to approve name that an agent wrote or changed in this session,
// added to them for the card and noted in `shown`. When the session's runs cannot be read,
// every such file the agent may write counts as written.
rt::Task<void> show_written_files(const std::optional<db::WorkspaceDb>& db, const ToolContext& context,
                                  const std::string& command, const std::filesystem::path& cwd,
                                  std::vector<decisions::CommandSegment>& segments, std::vector<ShownFile>& shown) {
  std::vector<WorkWindow> windows;
  const std::int64_t now = now_ms();
  auto runs = db ? co_await repository::list_assistant_runs(*db, context.session_id)
                 : Result<std::vector<records::AssistantRun>>(fail(ErrorKind::Other, "no database"));
  if (runs)
    for (const auto& r : *runs) windows.push_back({r.started_at, r.completed_at.value_or(now)});
  else windows.push_back({0, now});
  auto find = [&] {
    auto roots = collect_grant_roots(context);
    if (!roots) return;
    const auto folders = command_folders(command, cwd);
    for (auto& segment : segments) add_written_files(segment, folders, *roots, windows, shown);
  };
  if (rt::Runtime::current()) co_await rt::blocking(find);
  else find();
}

nlohmann::json shell_result(const sandbox::ShellRunResult& r) {
  nlohmann::json out = nlohmann::json::object();
  out["cwd"] = normalize_path_text(r.working_dir);
  out["exitCode"] = r.exit_code;
  out["stderr"] = r.stderr_text;
  out["stdout"] = r.stdout_text;
  out["success"] = r.success;
  return out;
}

}  // namespace

boost::asio::awaitable<ToolResult> run_bash_exec(const decisions::DecisionServices& services,
                                                 const ToolContext& context, BashExecParams params,
                                                 std::optional<db::WorkspaceDb> db) {
  const auto& shell = context.execution.shell;
  if (shell.mode == config::ShellMode::Off) co_return fail(ErrorKind::Other, std::string(kShellDisabled));
  auto cwd = resolve_shell_working_dir(context, params.cwd);
  if (!cwd) co_return std::unexpected(cwd.error());
  auto agent_root = ensure_agent_workspace_dirs(context);
  if (!agent_root) co_return std::unexpected(agent_root.error());

  std::vector<std::string> approved, denied;
  if (context.shared) {
    approved = context.shared->allowed_prefixes.copy();
    denied = context.shared->denied_prefixes.copy();
  }
  static const std::vector<std::string> defaults =
      config::default_execution_capabilities().shell.allowed_command_prefixes;
  auto judged = judge_shell_command(shell, params.command, approved, denied, defaults);
  auto& check = judged.check;
  if (auto* blocked = std::get_if<CommandBlocked>(&check)) {
    if (blocked->segment.empty()) co_return fail(ErrorKind::Other, std::string(kShellEmpty));
    co_return fail(ErrorKind::Refused, fmt::format("Command `{}` is blocked for this agent (matched prefix `{}`)",
                                                   blocked->segment, blocked->prefix));
  }
  // Git that runs without a decision gets fixed settings in place of the repository's.
  bool read_only_git = false;
  if (auto* allowed = std::get_if<CommandAllowed>(&check); allowed && !allowed->git.empty()) {
    auto ask = co_await git_needing_decision(std::move(allowed->git), *cwd);
    if (ask.empty()) read_only_git = true;
    else check = CommandNeedsApproval{std::move(ask)};
  }
  // What restricted mode lets run on its own authority runs where it changes and reaches
  // nothing: a judgement that let too much through can at worst read what the grants show.
  // A segment that only a prefix the user approved ("allow always") lets through runs as
  // the user decided, writable.
  const bool undecided = std::holds_alternative<CommandAllowed>(check) && judged.allowed_by_defaults;
  const bool approved_now = std::holds_alternative<CommandNeedsApproval>(check);
  // What runs is what the card shows: the files the agent wrote that the segments name.
  std::vector<ShownFile> shown;
  if (auto* ask = std::get_if<CommandNeedsApproval>(&check)) {
    co_await show_written_files(db, context, params.command, *cwd, ask->segments, shown);
    auto refused = co_await request_segment_approval(services, context, params.command, std::move(ask->segments));
    if (refused) co_return fail(ErrorKind::Refused, std::move(*refused));
  }

  const std::uint64_t timeout =
      std::min(params.timeout_ms.value_or(kShellDefaultTimeoutMs), sandbox::kMaxShellTimeoutMs);
  const std::uint64_t limit =
      std::min(params.max_output_chars.value_or(kShellDefaultOutputChars), kShellMaxOutputChars);

  auto argv = sandbox::find_posix_shell(params.command);
  if (!argv) {
    record_run_notice(context, RunNoticeKind::SandboxUnavailable, argv.error().text);
    co_return std::unexpected(argv.error());
  }
  // Read-only without the user's decision; else writable with the shields held, and only
  // git the user approved for this call (git's own processes, not what they start) may
  // change its repository's settings. Finding git and the shields runs git and walks the
  // writable roots: off the I/O threads.
  const bool git_owns = approved_now && judged.every_segment_is_git;
  auto collect = [&] {
    SandboxForm form{.read_only = undecided};
    if (git_owns) form.git_programs = git_programs();
    return collect_shell_grant_paths(context, *agent_root, std::move(form));
  };
  Result<SandboxSpec> spec = fail(ErrorKind::Other, "");
  if (rt::Runtime::current()) spec = co_await rt::blocking(collect);
  else spec = collect();
  if (!spec) co_return std::unexpected(spec.error());
  if (read_only_git) add_read_only_git_environment(spec->environment);

  // Without the sandbox nothing runs: the agent's reach would be the whole account.
  auto bwrap = co_await sandbox::sandbox_availability();
  if (!bwrap) {
    std::string error = sandbox::sandbox_unavailable_error(bwrap.error().text);
    record_run_notice(context, RunNoticeKind::SandboxUnavailable, error);
    co_return fail(ErrorKind::Other, std::move(error));
  }
  if (auto changed = changed_since_shown(shown))
    co_return fail(ErrorKind::Refused,
                   fmt::format("{} changed after the card showed it to the user, so the command was not run: ask "
                               "again to show what it holds now",
                               changed->string()));
  auto ran = co_await sandbox::run_sandboxed_command(std::move(*argv), std::move(*cwd), std::move(*spec), timeout,
                                                     static_cast<std::size_t>(limit), std::move(bwrap));
  if (!ran) {
    const auto kind = ran.error().kind;
    co_return fail(kind,
                   sandbox::format_shell_timeout_error(std::move(ran.error()), timeout, params.timeout_ms.has_value()));
  }
  co_return shell_result(*ran);
}

}  // namespace vexa::assistant::tools
