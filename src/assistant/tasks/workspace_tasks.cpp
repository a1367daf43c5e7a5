/*
 * Lets an agent delegate work inside its workspace through three tool handlers: list the agents,
 * assign a task, read a task back. An assignment is checked against a roster built from the
 * workspace config, stored as a task row, given a session, a first message and a queued run, and
 * then passed to a detached run_workspace_task. The assigning call does not wait for that run: the
 * outcome lands on the task row, which the result handler reads later. The task row must exist
 * before a session is linked to it, and the run must be stored before it is spawned.
 */
#include "assistant/tasks/workspace_tasks.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "assistant/repository/async.hpp"
#include "assistant/repository/sessions.hpp"
#include "assistant/repository/workspace_tasks.hpp"
#include "assistant/services/app_services.hpp"
#include "assistant/tasks/workspace_task_executor.hpp"
#include "assistant/tools/params/params.hpp"
#include "assistant/tools/router.hpp"
#include "config/provider_connection.hpp"
#include "config/templates.hpp"
#include "config/workspace_file.hpp"
#include "db/transaction.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/stable_sort.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vexa::assistant::tasks {
namespace {

namespace repo = assistant::repository;
namespace ar = assistant::records;
// The delegation tools' log target (a fixed name, see util/log.hpp).
constexpr std::string_view kTasksLog = "vexa_lib::tools::workspace_tasks";

// The tool's name goes into the error, so a bad call reads like "Invalid workspace_assignTask
// params: ..." to the agent that made it.
template <class Params>
Result<Params> read_task_params(std::string_view tool, const nlohmann::json& arguments) {
  auto params = json::from_json<Params>(arguments);
  if (!params) return fail(ErrorKind::Other, fmt::format("Invalid {} params: {}", tool, params.error()));
  return params;
}

// The workspace set on the context wins over the agent's own; with neither, the handlers answer
// kNoWorkspace.
std::optional<std::string> context_workspace_id(const tools::ToolContext& context) {
  if (context.workspace_id) return context.workspace_id;
  return context.agent_workspace_id;
}
constexpr std::string_view kNoWorkspace = "Workspace task tools require a workspace context.";

// Gives text like "a1 (Ann), b2 (Bob, disabled)". The result is empty when no entry passes the
// filter, which format_assignment_disabled relies on to pick its wording.
std::string join_entries(const std::vector<WorkspaceAgentRosterEntry>& roster, bool enabled_only, bool mark_disabled) {
  std::string out;
  for (const auto& e : roster) {
    if (enabled_only && !e.enabled) continue;
    if (!out.empty()) out += ", ";
    out += e.id + " (" + e.name + (mark_disabled && !e.enabled ? ", disabled" : "") + ")";
  }
  return out;
}

// The connection the assignee runs on, as in its own conversation.
Result<config::ProviderConnection> choose_connection(AppServices& app, const WorkspaceAgentRosterEntry& assignee) {
  // The chosen connection is returned by value, so the caller's copy does not depend on this local
  // list.
  auto connections = app.config->snapshot().provider_connections;
  if (const auto* c = config::agent_provider_connection(connections, assignee.provider_connection_ids)) return *c;
  return fail(ErrorKind::Other, "Agent '" + assignee.name + "' has no active provider connection.");
}

// Mixes two sources: tools, execution settings and identity come from the assignee, while the
// space, the room and the list of workspace agents come from the calling context. `workspace_id`
// and `automation_id` must both be set, since build_session_skills_block finds the agent's
// description through them.
ar::SessionContext build_task_session_context(const tools::ToolContext& context, const std::string& workspace_id,
                                              const WorkspaceAgentRosterEntry& assignee) {
  ar::SessionContext s;
  s.tool_scopes = config::agent_tool_groups(assignee.execution);
  // The caller's servers replace the assignee's instead of being merged with them: a caller with
  // [x] and an assignee with [y, z] give [x], and a caller with none gives [y, z].
  s.mcp_server_ids = context.mcp_server_ids.empty() ? assignee.mcp_server_ids : context.mcp_server_ids;
  s.execution = assignee.execution;
  s.workspace_agents = context.workspace_agents;
  s.space_id = context.space_id;
  s.room_id = context.room_id;
  s.workspace_id = workspace_id;
  s.automation_id = assignee.id;
  s.agent_workspace_id = workspace_id;
  s.automation_name = assignee.name;
  return s;
}

// Reads the row as it stands now, so a task still queued or running is answered too. `ok` says
// that the read worked, not that the task succeeded; errors of the fetch or the parse are passed
// on.
boost::asio::awaitable<ToolResult> task_result(db::WorkspaceDb db, std::string workspace_id, std::string task_id) {
  auto row = co_await repo::fetch_workspace_task(db, std::move(workspace_id), std::move(task_id));
  if (!row) co_return std::unexpected(row.error());
  auto task = repo::parse_task_result_json(std::move(*row));
  if (!task) co_return std::unexpected(task.error());
  co_return nlohmann::json{{"ok", true}, {"task", ar::serialize_workspace_task(*task)}};
}

// Whether the calling session is itself a delegated task's session.
boost::asio::awaitable<Result<bool>> is_task_session(db::WorkspaceDb db, std::string session_id) {
  co_return co_await db.run([&](db::Connection& c) -> Result<bool> {
    auto st = c.prepare("SELECT EXISTS(SELECT 1 FROM workspace_tasks WHERE session_id = ?1)");
    if (!st) return fail(st.error());
    st->bind(1, session_id);
    auto more = st->step();
    if (!more) return fail(more.error());
    // SELECT EXISTS yields exactly one row, 0 or 1, so after the error check the row can be read
    // without testing whether there is one.
    return st->row().int64(0) != 0;
  });
}

struct CreatedSession {
  std::string session_id;
  std::string run_id;
};

// Session, its link to the task, the first message and the queued run.
boost::asio::awaitable<Result<CreatedSession>> create_task_session(db::WorkspaceDb db, std::string task_id,
                                                                   ar::SessionContext context, std::string title,
                                                                   std::string message,
                                                                   config::ProviderConnection connection) {
  // The session and its link are written in one transaction, so a session is not committed without
  // the task it belongs to; is_task_session depends on that link to recognise delegated sessions.
  // The message and the run follow as separate writes, so a failure there leaves the linked
  // session in place and the caller ends the task as failed.
  auto session = co_await db.run([&](db::Connection& c) -> Result<ar::AssistantSession> {
    auto tx = db::Transaction::begin(c);
    if (!tx) return fail("Failed to start session+task link transaction: " + tx.error());
    auto s = repo::insert_assistant_session(c, ar::SessionKind::BackgroundJob, title, std::move(context));
    if (!s) return fail(s.error());
    if (auto linked = repo::link_task_session(c, task_id, s->id); !linked) return fail(linked.error());
    if (auto done = tx->commit(); !done) return fail("Failed to commit session+task link transaction: " + done.error());
    return s;
  });
  if (!session) co_return fail(session.error());
  // The message is stored before the run row, so a queued run does not exist without the
  // instructions it is to work from.
  std::vector<ar::ContentPart> parts{ar::TextPart{std::move(message)}};
  auto stored =
      co_await repo::insert_assistant_message(db, session->id, ar::MessageRole::User, std::move(parts), std::nullopt);
  if (!stored) co_return fail(stored.error());
  repo::NewRun new_run{.session_id = session->id,
                       .status = ar::RunStatus::Queued,
                       .trigger = ar::RunTrigger::WorkspaceTask,
                       .connection_id = connection.id,
                       .protocol_id = connection.protocol_id,
                       .model_id = connection.model_id};
  auto run = co_await repo::insert_assistant_run(db, std::move(new_run));
  if (!run) co_return fail(run.error());
  co_await task_run_step(TaskRunStep::RowStored, run->id);
  if (auto touched = co_await repo::touch_assistant_session(db, session->id); !touched) co_return fail(touched.error());
  co_return CreatedSession{session->id, run->id};
}

// Ends the task with `error`, stamped completed, and announces it.
boost::asio::awaitable<Status> end_task(const ToolHost& host, std::string workspace_id, std::string task_id,
                                        ar::WorkspaceTaskStatus status, std::string error) {
  // No session or run id is set here, because a task can end before it has either. The
  // announcement is tried even when the status write failed, and its own result is dropped; the
  // caller gets the result of the write.
  repo::WorkspaceTaskStatusUpdate update{.status = status, .error = std::move(error), .completed = true};
  auto updated = co_await repo::update_workspace_task_status(host.db, task_id, std::move(update));
  (void)co_await repo::emit_task_attention(host.app.events, host.db, workspace_id, task_id);
  co_return updated;
}

// Everything up to the insert only validates, so a rejected call leaves no row behind. After the
// insert each failure has to go through end_task.
boost::asio::awaitable<ToolResult> assign_workspace_task(const ToolHost& host, const tools::ToolContext& context,
                                                         tools::AssignWorkspaceTaskParams params) {
  auto workspace_id = context_workspace_id(context);
  if (!workspace_id) co_return fail(ErrorKind::Other, std::string(kNoWorkspace));
  // Trimming comes before the check, so a title of blanks only is refused like an empty one; the
  // instructions are treated the same way.
  std::string title(trim_white_space(params.title));
  if (title.empty()) co_return fail(ErrorKind::Other, std::string("Task title is required."));
  std::string instructions(trim_white_space(params.instructions));
  if (instructions.empty()) co_return fail(ErrorKind::Other, std::string("Task instructions are required."));

  // Keeps delegation one level deep: a session that is itself working on a task cannot assign
  // another. A context without a session id has nothing to look up and skips the check.
  if (!context.session_id.empty()) {
    auto nested = co_await is_task_session(host.db, context.session_id);
    if (!nested) co_return std::unexpected(nested.error());
    if (*nested) co_return fail(ErrorKind::Other, std::string(kNestedDelegation));
  }

  auto roster = list_workspace_agent_summaries(*host.app.workspace_registry, *workspace_id);
  if (!roster) co_return std::unexpected(roster.error());
  // Only the exact id matches. A display name is not accepted, and the error then lists the known
  // ids so the caller can try again.
  auto it = std::find_if(roster->begin(), roster->end(),
                         [&](const WorkspaceAgentRosterEntry& e) { return e.id == params.workspace_agent_id; });
  if (it == roster->end())
    co_return fail(ErrorKind::Other, format_assignment_not_found(params.workspace_agent_id, *roster));
  if (!it->enabled) co_return fail(ErrorKind::Other, format_assignment_disabled(params.workspace_agent_id, *roster));
  WorkspaceAgentRosterEntry assignee = *it;

  // Stays empty when the calling context names no agent or names one that is not in this roster;
  // the task is then stored without a creator.
  std::optional<std::string> creator;
  if (context.automation_id)
    for (const auto& e : *roster)
      if (e.id == *context.automation_id || e.agent_definition_id == *context.automation_id) {
        creator = e.id;
        break;
      }

  // The id is made here, not taken from the insert, because the session link, the first message
  // and each status update below all need it.
  std::string task_id = new_uuid();
  repo::NewWorkspaceTask row{task_id, creator, assignee.id, assignee.agent_definition_id, title, instructions};
  if (auto inserted = co_await repo::insert_workspace_task(host.db, std::move(row)); !inserted)
    co_return std::unexpected(inserted.error());

  // From here the task exists: a failure ends it as blocked or failed, never left queued.
  auto connection = choose_connection(host.app, assignee);
  // A missing connection is not a tool error: the task is stored as blocked and returned as a
  // normal result carrying the reason. The call fails only if that status cannot be written or the
  // row cannot be read back.
  if (!connection) {
    if (auto ended =
            co_await end_task(host, *workspace_id, task_id, ar::WorkspaceTaskStatus::Blocked, connection.error().text);
        !ended)
      co_return std::unexpected(ended.error());
    co_return co_await task_result(host.db, *workspace_id, task_id);
  }

  auto created =
      co_await create_task_session(host.db, task_id, build_task_session_context(context, *workspace_id, assignee),
                                   "Task: " + title, task_session_message(task_id, title, instructions), *connection);
  // A failed status write is folded into `created`, so that failure and one from creating the
  // session share the single exit below, and nothing is spawned.
  if (created) {
    repo::WorkspaceTaskStatusUpdate queued{.status = ar::WorkspaceTaskStatus::Queued, .run_id = created->run_id};
    if (auto updated = co_await repo::update_workspace_task_status(host.db, task_id, std::move(queued)); !updated)
      created = fail(updated.error());
  }
  // The first error is the one returned; the result of ending the task is dropped so that it
  // cannot hide the cause.
  if (!created) {
    log::error(kTasksLog, "Failed to start workspace task task_id={} workspace_id={} error={}", task_id, *workspace_id,
               created.error());
    (void)co_await end_task(host, *workspace_id, task_id, ar::WorkspaceTaskStatus::Failed, created.error().text);
    co_return std::unexpected(created.error());
  }

  co_await task_run_step(TaskRunStep::TaskQueued, created->run_id);
  // The fields are filled by position and are all strings, so a swapped pair would still compile;
  // keep the order of the struct: workspace, task, session, run, connection.
  WorkspaceTaskRun run{*workspace_id, task_id, created->session_id, created->run_id, connection->id};
  // The run goes on after this call returns. It holds `app` by reference, so the services must
  // outlive it, while the database handle and the ids are passed by value.
  rt::spawn_detached(host.app.runtime->executor(), run_workspace_task(host.app, host.db, std::move(run)),
                     "workspace task");
  co_return co_await task_result(host.db, *workspace_id, task_id);
}

}  // namespace

// Both `id` and `agent_definition_id` are the config's agent id, so looking up either finds the
// same entry. Disabled agents are kept, since the not-found and disabled errors need them; servers
// switched off for an agent are left out.
std::vector<WorkspaceAgentRosterEntry> workspace_roster(const config::WorkspaceConfig& cfg) {
  std::vector<WorkspaceAgentRosterEntry> out;
  for (const auto& a : cfg.agents) {
    WorkspaceAgentRosterEntry e;
    e.id = a.id;
    e.workspace_id = cfg.id;
    e.agent_definition_id = a.id;
    e.role = a.id == cfg.default_agent_id ? "manager" : "member";
    e.enabled = a.enabled;
    e.name = a.name;
    e.description = a.description;
    for (const auto& ref : a.selected_mcp_servers)
      if (!ref.disabled) e.mcp_server_ids.push_back(ref.id);
    e.provider_connection_ids = a.provider_connection_ids;
    e.execution = a.execution;
    out.push_back(std::move(e));
  }
  // The default agent comes first and the others follow by id: with default "m", the agents c, m,
  // a become m, a, c. When exactly one of the two is the default, `am` is false for it, so `!am`
  // puts it ahead.
  vexa::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
    bool am = a.id != cfg.default_agent_id, bm = b.id != cfg.default_agent_id;
    if (am != bm) return !am;
    return a.id < b.id;
  });
  return out;
}

// Loads the config on each call and keeps no roster between calls. An unknown workspace gives
// NotFound, and a config that cannot be loaded gives Other with the loader's text.
Result<std::vector<WorkspaceAgentRosterEntry>> list_workspace_agent_summaries(const SharedWorkspaceRegistry& registry,
                                                                              std::string_view workspace_id) {
  auto root = find_workspace_entry(registry, workspace_id);
  if (!root) return fail(ErrorKind::NotFound, "Workspace not found: " + std::string(workspace_id));
  auto cfg = config::load_workspace_config(*root);
  if (!cfg) return fail(ErrorKind::Other, cfg.error().text());
  return workspace_roster(*cfg);
}

// Entries keep the roster's order, default agent first. `description` is always present, as null
// when there is no text, and `id` is the value an assignment has to name.
nlohmann::json workspace_agent_to_json(const std::vector<WorkspaceAgentRosterEntry>& roster, bool include_disabled) {
  auto out = nlohmann::json::array();
  for (const auto& e : roster) {
    if (!e.enabled && !include_disabled) continue;
    auto summary = summarize_agent_description(e.description);
    out.push_back({{"id", e.id},
                   {"workspaceId", e.workspace_id},
                   {"agentDefinitionId", e.agent_definition_id},
                   {"displayName", e.name},
                   {"role", e.role},
                   {"enabled", e.enabled},
                   {"description", summary ? nlohmann::json(*summary) : nlohmann::json(nullptr)},
                   {"providerConnectionIds", e.provider_connection_ids}});
  }
  return out;
}

// Takes the first line that is not blank, trimmed: "\n\nPlans work\nMore" gives "Plans work". A
// description that is missing or all blank gives none.
std::optional<std::string> summarize_agent_description(const std::optional<std::string>& description) {
  if (!description) return std::nullopt;
  std::string_view rest = *description;
  while (true) {
    auto nl = rest.find('\n');
    std::string_view line = trim_white_space(rest.substr(0, nl));
    if (!line.empty()) {
      if (utf8_length(line) <= 240) return std::string(line);
      // The byte length of the first 240 characters.
      std::size_t bytes = 0, chars = 0;
      // Steps by the length that each lead byte announces, so the cut never splits a character of
      // valid UTF-8: for 300 two-byte characters it stops at 240 characters and 480 bytes. The
      // clamp below covers a last sequence whose lead byte promises more bytes than the line has.
      while (bytes < line.size() && chars < 240) {
        unsigned char b = static_cast<unsigned char>(line[bytes]);
        bytes += b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        ++chars;
      }
      return std::string(line.substr(0, std::min(bytes, line.size()))) + "...";
    }
    // Must come before the prefix is removed: npos + 1 wraps to 0, which would remove nothing and
    // loop forever on the last blank line.
    if (nl == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(nl + 1);
  }
}

// Lists disabled agents too, marked as such, so the caller can tell a wrong id from one that
// exists but cannot be used.
std::string format_assignment_not_found(std::string_view id, const std::vector<WorkspaceAgentRosterEntry>& roster) {
  std::string head = "Workspace agent assignment not found in this workspace: " + std::string(id);
  if (roster.empty()) return head + ". This workspace has no assigned agents.";
  return head + ". `workspaceAgentId` must be one of the workspace agent ids, not a display name. Known ids: " +
         join_entries(roster, false, true);
}

// Offers only enabled agents as alternatives, so no mark is needed in the list; when there are
// none, the text points to the settings instead.
std::string format_assignment_disabled(std::string_view id, const std::vector<WorkspaceAgentRosterEntry>& roster) {
  std::string head = "Workspace agent assignment is disabled: " + std::string(id);
  std::string enabled = join_entries(roster, true, false);
  if (enabled.empty())
    return head + ". No other workspace agent is enabled — enable one in the workspace's agent settings.";
  return head + ". Enable it in the workspace's agent settings, or assign to one of: " + enabled;
}

// This becomes the first user message of the task's session. run_workspace_task later hands the
// agent's last non-blank reply text to task_status_from_reply, so what is said here about how a
// reply should start can bear on the stored status.
std::string task_session_message(std::string_view task_id, std::string_view title, std::string_view instructions) {
  return fmt::format(
      "You have been assigned a workspace-local task by the manager.\n\nTask ID: {}\nTask title: {}\n\n"
      "Instructions:\n{}\n\nWork only with the current workspace context and available tools. Return a concise "
      "result summary. If blocked by missing capability, context, permission, or runtime failure, start your "
      "response with `BLOCKED:` and describe the blocker. If you need a human decision, call the `ask_user` tool "
      "directly — do not surface the question via your text response.",
      task_id, trim_white_space(title), trim_white_space(instructions));
}

boost::asio::awaitable<ToolResult> list_workspace_agents_tool(const ToolHost& host, const tools::ToolContext& context,
                                                              nlohmann::json arguments) {
  auto params = read_task_params<tools::ListWorkspaceAgentsParams>("workspace_listAgents", arguments);
  if (!params) co_return std::unexpected(params.error());
  auto workspace_id = context_workspace_id(context);
  if (!workspace_id) co_return fail(ErrorKind::Other, std::string(kNoWorkspace));
  auto roster = list_workspace_agent_summaries(*host.app.workspace_registry, *workspace_id);
  if (!roster) co_return std::unexpected(roster.error());
  co_return nlohmann::json{{"agents", workspace_agent_to_json(*roster, params->include_disabled)},
                           {"ok", true},
                           {"workspaceId", *workspace_id}};
}

boost::asio::awaitable<ToolResult> assign_workspace_task_tool(const ToolHost& host, const tools::ToolContext& context,
                                                              nlohmann::json arguments) {
  auto params = read_task_params<tools::AssignWorkspaceTaskParams>("workspace_assignTask", arguments);
  if (!params) co_return std::unexpected(params.error());
  co_return co_await assign_workspace_task(host, context, std::move(*params));
}

// Answers at once with the task's present state and does not wait for it to finish, so a caller
// that wants the outcome may have to ask again. The lookup takes the workspace id along with the
// task id.
boost::asio::awaitable<ToolResult> get_workspace_task_result_tool(const ToolHost& host,
                                                                  const tools::ToolContext& context,
                                                                  nlohmann::json arguments) {
  auto params = read_task_params<tools::GetWorkspaceTaskResultParams>("workspace_getTaskResult", arguments);
  if (!params) co_return std::unexpected(params.error());
  auto workspace_id = context_workspace_id(context);
  if (!workspace_id) co_return fail(ErrorKind::Other, std::string(kNoWorkspace));
  co_return co_await task_result(host.db, *workspace_id, params->task_id);
}

}  // namespace vexa::assistant::tasks
