/*
 * Holds the table of built-in tools and the adapters that carry them out. A row ties the name and
 * description the model reads to a schema function, an offer condition, a flag for waiting on the
 * user and an adapter; the adapters share one signature, so a caller can run any row the same way.
 * The file, grant, shell and web adapters decode the JSON arguments into a parameter record first
 * and return an error before the body starts if that fails. File and history work then goes to the
 * blocking pool, while the other bodies are awaited in place.
 */
#include "assistant/tools/catalogue.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "assistant/services/app_services.hpp"
#include "assistant/tools/call/blocking_call.hpp"
#include "assistant/tools/files/fs_tools.hpp"
#include "assistant/tools/history/history_query.hpp"
#include "assistant/tools/params/params.hpp"
#include "assistant/tools/requests/ask_user.hpp"
#include "assistant/tools/requests/path_grant_request.hpp"
#include "assistant/tools/shell/bash_exec.hpp"
#include "assistant/tools/web/web_fetch.hpp"
#include "assistant/tools/web/web_search.hpp"
#include "json/codec.hpp"
#include "json/schema.hpp"

namespace vexa::assistant::tools {

namespace {

// The instruction texts the models read; changing a byte changes what the agents do.
constexpr std::string_view kListWorkspaceAgentsDescription =
    R"txt(List agents assigned to this workspace. Use this before delegating work so tasks are assigned only to workspace-local agents.)txt";

// The text names workspace_getTaskResult, so renaming that row of the table without changing this
// text would send the model to a tool that find_builtin_tool cannot find.
constexpr std::string_view kAssignWorkspaceTaskDescription =
    R"txt(Assign a bounded task to an agent assigned to this workspace — including yourself, to run work in parallel. The task runs asynchronously in its own session; multiple tasks may run at once, even for the same agent. Returns immediately with a task ID to poll via workspace_getTaskResult. The assigning manager remains responsible for polling every task it spawned to a terminal status before sending a final response. The worker does not see this conversation, so instructions must be self-contained.)txt";

// The same holds here for history_query, and for the sessionId and runId keys the model is told to
// look for in the result.
constexpr std::string_view kGetWorkspaceTaskResultDescription =
    R"txt(Read the current status and result of a workspace-local task by task ID. The response includes sessionId/runId when available; use them with history_query to inspect a running subagent's transcript and tool calls when progress is unclear.)txt";

// The pieces join into one string at compile time. The blank lines between paragraphs are ordinary
// literals because a raw literal would keep the backslash and the n as two characters.
constexpr std::string_view kAskUserDescription =
    R"txt(Ask the human a SHORT question and BLOCK until they answer. The question is rendered inline in the chat with an interactive answer control (radio buttons when `options` are provided, with an automatic "Other" free-text fallback; a plain textarea otherwise). Do NOT add an "Other" entry to `options` yourself — the FE always appends one. Returns `{answer: string, selectedOptionIndex?: number}`.)txt"
    "\n\n"
    R"txt(Use it only when you are blocked on something only the user can tell you AND the context needed to answer fits inside the question: a preference between ready-made choices, a missing fact, permission to proceed, a disambiguation. The test — could they answer correctly in a few seconds, reading nothing but your question? If so it belongs here, and it must be this tool rather than plain assistant text, so the run pauses, the question is unmistakable, and the answer returns as the tool_result.)txt"
    "\n\n"
    R"txt(Do NOT use it to ask for a judgement. If answering well means weighing tradeoffs, reading an analysis, or looking at code — or if any option needs more than one line to state fairly — then you are not asking a question, you are presenting an analysis: write it as your reply and end your turn. `ask_user` retrieves what the user already knows; it cannot retrieve a decision they have not made yet. Ending your turn to await a considered reply is a complete outcome, not an abandoned task.)txt"
    "\n\n"
    R"txt(Never pair a long analysis with an `ask_user` in the same turn — if you wrote the analysis, the analysis IS the question. Keep `context` to one line on what is at stake; a modal is a poor place to read.)txt";

constexpr std::string_view kFsListDescription =
    R"txt(List files and directories under the agent workspace or another allowed filesystem path. Supports optional recursive traversal with a hard result limit.)txt";

constexpr std::string_view kFsGlobDescription =
    R"txt(Find files or directories matching a glob pattern within the agent workspace or another allowed filesystem path.)txt";

constexpr std::string_view kFsReadDescription =
    R"txt(Read a text file from the agent workspace or from an additional allowed filesystem path.)txt";

constexpr std::string_view kFsWriteDescription =
    R"txt(Write a text file to the agent workspace or to an additional writable filesystem path. Creates parent directories when requested.)txt";

constexpr std::string_view kFsRequestGrantDescription =
    R"txt(Request the user's approval to extend this agent's filesystem grants. Use BEFORE attempting work that needs paths outside your current grants (e.g. `~/.ssh` for `git push`, `~/.config/gh` for the `gh` CLI). Request the narrowest path that satisfies the task. The user can approve (once or always), narrow the path, downgrade the access, or deny. If granted `once`, the access lasts the rest of this run. If granted `always`, the grant persists to agent settings. If the path is already covered by existing grants, the tool returns immediately without prompting.)txt";

// The limits are in milliseconds: 1800000 is 30 x 60 x 1000 and 300000 is 5 x 60 x 1000. This text
// only informs the model, so it has to be kept in step with the limits the executor applies.
constexpr std::string_view kBashExecDescription =
    R"txt(Run a shell command through VEXA's guarded executor inside this automation's allowed working directory. On Linux this runs inside the local execution sandbox; if the sandbox is unavailable, the command fails closed. For long-running work (CI tails, builds, large test suites), pass an explicit timeoutMs up to 1800000 (30 min); the default is 300000 (5 min).)txt";

constexpr std::string_view kWebSearchDescription =
    R"txt(Search the web using DuckDuckGo and return a list of results with titles, URLs, and snippets.)txt";

constexpr std::string_view kWebFetchDescription =
    R"txt(Fetch a web page and return its content as markdown. Useful for reading documentation, articles, or any web content.)txt";

// Table and column names are spelled out here, so a change to the database schema has to be
// carried into this text, or the model will write queries that fail.
constexpr std::string_view kHistoryQueryDescription =
    R"txt(Run a single READ-ONLY SQL query against THIS workspace's conversation history database (`.vexa/data.sqlite`) and nothing else. This is your always-available recovery path: use it to recall verbatim past work when memory files don't have it — the exact command that was run, the full text of an old error, what the user or a sibling agent said earlier, or detail compacted out of your context. It is read-only and cannot reach any other file, so it never needs approval. Discover the schema first (e.g. `SELECT name FROM sqlite_master WHERE type='table'`, `PRAGMA table_info(<table>)`); key tables are `assistant_messages` (content in `content_json`), `assistant_tool_calls`, `assistant_runs`, `workspace_tasks`. Keep queries narrow: SELECT specific columns, filter, and page with LIMIT/OFFSET — single rows can be very large. Only SELECT/WITH/EXPLAIN/PRAGMA/VALUES are accepted; writes, multiple statements, and ATTACH are rejected.)txt";

// Decodes the arguments into the tool's own record. The tool name serves only the error text: a
// bad fs_read call yields "Invalid fs_read params: " and the decoder's message. The failure is
// returned as a value, so it reaches the model as a tool error it can correct.
template <class Params>
Result<Params> read_params(std::string_view tool, const nlohmann::json& arguments) {
  auto params = vexa::json::from_json<Params>(arguments);
  if (!params) return fail(ErrorKind::Other, fmt::format("Invalid {} params: {}", tool, params.error()));
  return params;
}

// A filesystem body, on the blocking pool with its own copies of the call's context.
template <class Params, Result<nlohmann::json> (*body)(const ToolContext&, const Params&)>
boost::asio::awaitable<ToolResult> on_pool(const ToolHost&, const ToolContext& context, std::string name,
                                           nlohmann::json arguments) {
  // Decoding comes before the post to the pool, so a call with bad parameters never takes up a
  // pool thread.
  auto params = read_params<Params>(name, arguments);
  if (!params) co_return std::unexpected(params.error());
  // Context and parameters are captured by value because the job can still be running after a
  // cancelled call has dropped this coroutine. The job is a std::function, so the parameter record
  // must be copyable. The copied context still points to the run's shared lists, so the body sees
  // what other calls add. The body itself is a template argument and needs no capture.
  std::function<Result<nlohmann::json>()> job = [context, params = std::move(*params)] {
    return body(context, params);
  };
  co_return co_await run_blocking_tool(std::move(job));
}

// A body that may ask the user, with the run's decision services.
template <class Params,
          boost::asio::awaitable<ToolResult> (*body)(const decisions::DecisionServices&, const ToolContext&, Params)>
boost::asio::awaitable<ToolResult> deciding(const ToolHost& host, const ToolContext& context, std::string name,
                                            nlohmann::json arguments) {
  auto params = read_params<Params>(name, arguments);
  if (!params) co_return std::unexpected(params.error());
  // Unlike on_pool, this passes the context by reference: the body is awaited in place, and this
  // coroutine stays suspended until it ends or both are dropped together.
  co_return co_await body(host.decisions, context, std::move(*params));
}

// bash_exec, with the run's decision services and the session's database.
boost::asio::awaitable<ToolResult> catalogue_bash_exec(const ToolHost& host, const ToolContext& context,
                                                       std::string name, nlohmann::json arguments) {
  auto params = read_params<BashExecParams>(name, arguments);
  if (!params) co_return std::unexpected(params.error());
  // The extra database argument is why this tool has an adapter of its own instead of using
  // deciding.
  co_return co_await run_bash_exec(host.decisions, context, std::move(*params), host.db);
}

// The body gets neither host nor context, so a web tool that comes to need session data must move
// to another adapter.
template <class Params, boost::asio::awaitable<ToolResult> (*body)(Params)>
boost::asio::awaitable<ToolResult> on_web(const ToolHost&, const ToolContext&, std::string name,
                                          nlohmann::json arguments) {
  auto params = read_params<Params>(name, arguments);
  if (!params) co_return std::unexpected(params.error());
  co_return co_await body(std::move(*params));
}

// A function given as a template argument must have exactly the type on_web asks for. These two
// wrappers have it, so the signatures of web_fetch and web_search may differ from it as long as
// the calls here compile.
boost::asio::awaitable<ToolResult> fetch(WebFetchParams params) { return web_fetch(std::move(params)); }
boost::asio::awaitable<ToolResult> search(WebSearchParams params) { return web_search(std::move(params)); }

// These two read their own parameters.
boost::asio::awaitable<ToolResult> ask_user(const ToolHost& host, const ToolContext& context, std::string,
                                            nlohmann::json arguments) {
  // The whole host is passed, not just its decision services, so the deciding adapter would not
  // fit even if the parameters were decoded here.
  co_return co_await run_ask_user(host, context, std::move(arguments));
}

boost::asio::awaitable<ToolResult> history_query(const ToolHost&, const ToolContext& context, std::string,
                                                 nlohmann::json arguments) {
  // The job owns the arguments and the folder, since it may outlive the call; the rest of the
  // context is not needed and not copied. The folder is optional and is handed over even when
  // unset, leaving that case to run_history_query.
  std::function<Result<nlohmann::json>()> job = [arguments = std::move(arguments),
                                                 folder = context.agent_workspace_root] {
    return run_history_query(arguments, folder);
  };
  co_return co_await run_blocking_tool(std::move(job));
}

// Returned to the model as the error of a delegation tool whose function was not supplied.
constexpr std::string_view kNoDelegation = "Task delegation is not available in this application.";

// The workspace task tools start runs, so they live above the tools: start-up hands them in.
template <WorkspaceTaskTool WorkspaceTaskTools::* tool>
boost::asio::awaitable<ToolResult> delegated(const ToolHost& host, const ToolContext& context, std::string,
                                             nlohmann::json arguments) {
  // The template argument is a pointer to a member, so each of the three delegation rows gets its
  // own instantiation that picks one function. The table is fixed at compile time, which is why
  // the function is looked up in the application at call time. The reference is used without a
  // copy, so the application's tool set must stay in place while the call runs.
  const WorkspaceTaskTool& run = host.app.workspace_task_tools.*tool;
  // Without this test an application that sets no delegation functions would call an empty one;
  // the model gets an ordinary tool error instead.
  if (!run) co_return fail(ErrorKind::Other, std::string(kNoDelegation));
  co_return co_await run(host, context, std::move(arguments));
}

// Names for the waiting column of the table, which becomes waits_on_user. A tool marked kWaits can
// put a request to the user and stay open until it is settled; bash_exec counts among them because
// it receives the decision services.
constexpr bool kWaits = true;
constexpr bool kAnswers = false;

// The schemas are written from the parameter records; the manager tools and ask_user say
// their optional members may also be null.
constexpr auto kOrNull = vexa::json::Optionals::OmittedOrNull;

// Fields are positional: name, description, schema function, offer, waiting flag, adapter. The
// schema and the adapter of a row must use the same parameter record, as fs_read does with
// FsReadParams; otherwise the model is shown one shape and its calls are decoded as another. Names
// must be unique, since a lookup stops at the first match.
constexpr BuiltinTool kBuiltinTools[] = {
    {"workspace_listAgents", kListWorkspaceAgentsDescription,
     vexa::json::input_schema<ListWorkspaceAgentsParams, kOrNull>, Offer::DefaultAgent, kAnswers,
     delegated<&WorkspaceTaskTools::list_agents>},
    {"workspace_assignTask", kAssignWorkspaceTaskDescription,
     vexa::json::input_schema<AssignWorkspaceTaskParams, kOrNull>, Offer::DefaultAgent, kAnswers,
     delegated<&WorkspaceTaskTools::assign_task>},
    {"workspace_getTaskResult", kGetWorkspaceTaskResultDescription,
     vexa::json::input_schema<GetWorkspaceTaskResultParams, kOrNull>, Offer::DefaultAgent, kAnswers,
     delegated<&WorkspaceTaskTools::get_task_result>},
    {"ask_user", kAskUserDescription, vexa::json::input_schema<AskUserParams, kOrNull>, Offer::DefaultAgent, kWaits,
     ask_user},
    {"fs_list", kFsListDescription, vexa::json::input_schema<FsListParams>, Offer::AgentWorkspace, kAnswers,
     on_pool<FsListParams, run_fs_list>},
    {"fs_glob", kFsGlobDescription, vexa::json::input_schema<FsGlobParams>, Offer::AgentWorkspace, kAnswers,
     on_pool<FsGlobParams, run_fs_glob>},
    {"fs_read", kFsReadDescription, vexa::json::input_schema<FsReadParams>, Offer::AgentWorkspace, kAnswers,
     on_pool<FsReadParams, run_fs_read>},
    {"fs_write", kFsWriteDescription, vexa::json::input_schema<FsWriteParams>, Offer::AgentWorkspace, kAnswers,
     on_pool<FsWriteParams, run_fs_write>},
    {"fs_request_grant", kFsRequestGrantDescription, vexa::json::input_schema<FsRequestGrantParams>,
     Offer::AgentWorkspace, kWaits, deciding<FsRequestGrantParams, request_path_grant>},
    {"bash_exec", kBashExecDescription, vexa::json::input_schema<BashExecParams>, Offer::Shell, kWaits,
     catalogue_bash_exec},
    {"web_search", kWebSearchDescription, vexa::json::input_schema<WebSearchParams>, Offer::Web, kAnswers,
     on_web<WebSearchParams, search>},
    {"web_fetch", kWebFetchDescription, vexa::json::input_schema<WebFetchParams>, Offer::Web, kAnswers,
     on_web<WebFetchParams, fetch>},
    {"history_query", kHistoryQueryDescription, vexa::json::input_schema<HistoryQueryParams>, Offer::AgentWorkspace,
     kAnswers, history_query},
};

}  // namespace

// Copies the row's string views into owned strings and builds the schema anew on each call. The
// offer condition is not carried over, so code that chooses tools for a session has to test it on
// the row itself.
ToolDefinition BuiltinTool::definition() const {
  return ToolDefinition{std::string(name), std::string(description), input_schema(), waits_on_user};
}

// The span refers to a constant with static storage, so it stays valid for the life of the
// program.
std::span<const BuiltinTool> builtin_tools() { return kBuiltinTools; }

// Returns null for a name outside the table, such as that of an MCP tool, so the result must be
// tested before use. A found row is part of the static table and must not be freed.
const BuiltinTool* find_builtin_tool(std::string_view name) {
  // The match is exact and case-sensitive: bash_exec is found, Bash_Exec is not. A linear scan is
  // enough for 13 rows.
  auto row = std::find_if(std::begin(kBuiltinTools), std::end(kBuiltinTools),
                          [&](const BuiltinTool& tool) { return tool.name == name; });
  return row == std::end(kBuiltinTools) ? nullptr : &*row;
}

// Includes every row whatever its offer condition, in table order, so the result is the full
// catalogue and not the set one session may use.
std::vector<ToolDefinition> build_all_builtin_tool_definitions() {
  std::vector<ToolDefinition> all;
  all.reserve(std::size(kBuiltinTools));
  for (const auto& tool : kBuiltinTools) all.push_back(tool.definition());
  return all;
}

}  // namespace vexa::assistant::tools
