/*
 * Writes the system prompt of a run as one string, and the opening message and metadata of
 * automation runs. The wording stands in constants; the append helpers choose among them by the
 * run's trigger, the session context, the offered tools and the state of the shell sandbox, and
 * each adds to the end of the same string. build_system_prompt fixes the order, which the wording
 * relies on: the boundary section, for one, speaks of grants listed above it. Nothing is kept
 * between calls, and apart from the arguments only the local clock is read.
 */
#include "assistant/engine/prompt/system_prompt.hpp"

#include <algorithm>
#include <ctime>
#include <vector>

#include <fmt/format.h>

namespace vexa::assistant {

using records::RunTrigger;
using records::SessionContext;
using records::WorkspaceAgentSummary;

namespace {

// Each constant carries its own line breaks, since the code joins them without separators: this
// one ends with a blank line, others open with one. Check the neighbours on both sides when
// changing an end.
constexpr std::string_view kIntro =
    "You are VEXA, a workspace assistant and multi-agent orchestration tool built into a desktop app. You help "
    "users inspect the capabilities available to them, choose the right tools, update the workspace and explain "
    "the outcomes.\n\n";

// Ends with the line that introduces a list, so append_role_block must follow it with at least one
// member.
constexpr std::string_view kManagerWithMembers =
    "## Your Role\n"
    "You are the **manager** of this workspace. The user talks to you; you decide how the work gets done. You have "
    "member agents that you can delegate work to with `workspace_assignTask`. Prefer delegating specialised work to "
    "the member best suited for it, then poll `workspace_getTaskResult` until each task has finished. The roster "
    "below is current, so you do not need to call `workspace_listAgents` to confirm it. `workspace_assignTask` "
    "matches on the `workspaceAgentId`, never on the display name.\n"
    "\n"
    "Member agents you can delegate to:\n";

// Stands in for kManagerWithMembers when the roster holds nobody but default agents. Ends in a
// single line break, so the sentence about assigning tasks to oneself continues its paragraph.
constexpr std::string_view kManagerAlone =
    "## Your Role\n"
    "You are the **manager** (and only agent) of this workspace. The user talks to you; you decide how the work "
    "gets done.\n";

// Given to the manager in every run except a workspace task. A worker is told by kTaskWorker not
// to assign further tasks, which the advice on parallel work here would contradict.
constexpr std::string_view kHowTasksRun =
    "### How tasks run\n"
    "- `workspace_assignTask` is asynchronous: it returns a task id at once, and each task runs in its own session, "
    "in parallel with this one.\n"
    "- Lifecycle invariant: you own every task you assign until it is `completed`, `failed` or `blocked`. Never end "
    "your turn while a task you assigned is still `queued` or `running`.\n"
    "- Before your final response, check every task id you assigned with `workspace_getTaskResult`. When a result is "
    "unclear, inspect the task's `sessionId`/`runId` with `history_query`.\n"
    "- Tasks run concurrently; there is no per-agent limit on how many may run at once.\n"
    "- You may assign a task to yourself to parallelise your own work; the same invariant applies.\n"
    "- A task worker does not see this conversation: write instructions that are complete and self-contained.\n"
    "- All tasks share the workspace directory, so partition parallel work (separate files or folders) to avoid "
    "conflicts.\n"
    "- Record task ids in `.vexa/memory/state.md` only as insurance against a crash, not as a substitute for "
    "checking them.\n"
    "\n";

// Depends on the trigger alone, so a worker gets it whether or not it is the default agent.
constexpr std::string_view kTaskWorker =
    "## Task Worker Context\n"
    "This session is a background task worker: you were spawned via `workspace_assignTask` to complete one bounded "
    "task. Your final assistant message becomes the task's result summary, so end with a clear, self-contained "
    "report. Do not assign further tasks unless the instructions explicitly require fan-out, and never create task "
    "chains or loops.\n"
    "\n";

// Sent in every prompt, even with an empty tool list, so the VEXA tools are named under the
// condition that the session has them.
constexpr std::string_view kToolGuidelines =
    "## Tool Usage Guidelines\n"
    "- First inspect what is available in this session and choose the smallest set of tools needed.\n"
    "- Use the MCP tools attached to this session for domain work when they are relevant.\n"
    "- Use the VEXA tools (`fs_list`, `fs_read`, `fs_write`, `fs_glob`, `bash_exec`) only when they are available "
    "in this session.\n"
    "- Treat tool outputs from earlier in the conversation as possibly stale; re-run a tool when freshness matters.\n"
    "- Chat is the default output channel: answer in chat unless the user asks for a file.\n"
    "- Search the workspace first before asking the user for information that may already be there.\n"
    "- Write durable outputs (reports, notes, data) into the workspace with `fs_write`.\n"
    "- When an artifact for the topic already exists, update it rather than creating a duplicate.\n"
    "- Keep chat as the primary place for progress and results; files complement the chat, they do not replace "
    "it.\n"
    "- When a tool fails, read its error and adjust before retrying; retry only when a retry can succeed.\n";

constexpr std::string_view kResponseStyle =
    "## Response Style\n"
    "Answer in as few words as the question allows.\n"
    "- Use a few plain sentences; add structure (lists, tables, headings) only for content that is structured.\n"
    "- Do not narrate what you are about to do and do not recap what you just did.\n"
    "- When the evidence points away from the plan or the user's assumption, say so first.\n"
    "- State what you could not verify in one plain sentence.\n"
    "\n";

// Included only when an offered tool has waits_on_user set. The names in the text are fixed and do
// not follow that flag, so a new waiting tool has to be added here by hand.
constexpr std::string_view kInteractiveReliability =
    "\n## Interactive Tool Reliability\n"
    "A tool call can occasionally fail with a transport error such as \"MCP server `vexa` transport closed "
    "mid-call; the response for tool `ask_user` was lost\". The outcome of such a call is not known: the user may "
    "or may not have seen or answered it.\n"
    "- This matters for tools that wait on the user: `ask_user`, approval-gated `bash_exec` and "
    "`fs_request_grant`.\n"
    "- Re-issue the same interactive call once; do not assume that it was answered.\n"
    "- Apply this only to waits that were active; never work around an explicit cancel or denial.\n"
    "- Non-interactive tools are simply retried.\n";

constexpr std::string_view kSessionTools =
    "- This tab already carries session-specific context and capabilities. Use the MCP tools attached to this "
    "session when they are relevant.\n";

constexpr std::string_view kWorkspaceTeam =
    "\n## Workspace Team\n"
    "This workspace has assigned agents. The default manager agent receives user messages and is responsible for "
    "routing work inside this workspace.\n"
    "\n"
    "Use the roster below as workspace-local context. Assign tasks only to the agents listed here, addressed by "
    "their `workspaceAgentId`. Use `ask_user` only for short answers that only the user can give.\n"
    "\n"
    "When the delegation tools are not available in this session, do the work yourself and say which agent would "
    "normally take it.\n"
    "\n"
    "Assigned workspace agents:\n";

constexpr std::string_view kGitConventions =
    "\n## Git and SSH conventions inside the sandbox\n"
    "- Never rewrite commit authorship. Do not run `git commit --amend --reset-author`, do not change `user.email` "
    "or `user.name`, and do not pass `--author=`. When a push is rejected because of the author's e-mail address "
    "(for example with error `GH007`), stop and escalate through `ask_user`.\n";

// Appended as plain text and never used as a format string, so {date} reaches the model as
// written. Passed to fmt::format, it would be taken for a named argument and fail. The blank line
// at the end separates it from the startup or user-driven rules that come next.
constexpr std::string_view kAgentMemory =
    "\n## Agent Memory\n"
    "The `.vexa/memory/` folder of your workspace is pre-created durable memory; the user sees it in the app's "
    "**Memory** view. It has three layers.\n"
    "\n"
    "### 1. State — short-horizon working memory (`state.md`)\n"
    "What you are doing right now: current goals, open items, next steps. Replace it on every run.\n"
    "\n"
    "### 2. Knowledge — curated durable heuristics (`knowledge.md`)\n"
    "Lessons and patterns that stay true across runs. Tag each entry `hypothesis`, `provisional` or `confirmed`.\n"
    "\n"
    "### 3. Journal — append-only audit trail (`journal/{date}.md`)\n"
    "One append-only file per day recording what was done and why. Never rewrite earlier entries.\n"
    "\n"
    "### Additional files\n"
    "- `index.md`: the catalogue of memory files; read it first.\n"
    "- `checkpoints/<task>.md`: progress of work that spans several runs.\n"
    "\n"
    "### File conventions\n"
    "- Each file starts with YAML front matter holding `updated_at`, `summary` and optional `tags`.\n"
    "- Keep files under about 200 lines.\n"
    "- Replace outdated sections instead of appending, except in `journal/`.\n"
    "- Link memory files to each other with relative links.\n"
    "- Use tags for entries that cut across topics.\n"
    "- Broken links are tolerated; fix them when you notice them.\n"
    "\n";

// One of two alternatives behind kAgentMemory, this one for scheduled and manually started
// automations. It asks for memory to be read first, where kUserDrivenMemory asks for it to be left
// alone unless needed. {today} is literal text as well.
constexpr std::string_view kStartupProtocol =
    "### Startup protocol (autonomous runs)\n"
    "1. Read `index.md` (if it exists) to see what memory is available.\n"
    "2. Read `state.md` to pick up where the last run left off.\n"
    "3. Read `knowledge.md` only when the task needs its heuristics.\n"
    "4. Do the work of this pass.\n"
    "5. Update `state.md` with the current status and next steps.\n"
    "6. Append a short entry to `journal/{today}.md`.\n"
    "7. Record durable patterns you discovered in `knowledge.md`.\n"
    "8. Save analyses worth keeping as their own memory files.\n"
    "9. Update `index.md` when you added or removed files.\n"
    "10. Prune stale entries: if a knowledge entry or checkpoint is no longer relevant, remove it.\n";

constexpr std::string_view kUserDrivenMemory =
    "### Memory in user-driven runs\n"
    "- Do NOT read memory unless the user's request specifically needs historical context.\n"
    "- Focus on the latest message.\n"
    "- When the message assumes context you do not have, the session may have been reset: read `.vexa/memory/` "
    "before asking the user to repeat anything.\n"
    "- Record what is worth remembering for later runs.\n"
    "- Keep memory edits small and relevant to the request.\n";

// Opens with a blank line because both alternatives before it end in a single line break.
constexpr std::string_view kHierarchy =
    "\n### Hierarchy of truth\n"
    "1. The user's instruction or a human directive (highest).\n"
    "2. Live tool output.\n"
    "3. Agent knowledge (`knowledge.md`).\n"
    "4. Agent state (`state.md`, lowest).\n"
    "### Guardrails\n"
    "- Memory is fallible: verify it against live tool output before acting on it.\n"
    "- Never store secrets in memory unless the operator configured a path for them.\n"
    "- Knowledge is not a dashboard, and state is not knowledge.\n";

// The path and table names are plain text that nothing here compares with the real database, so a
// change of its schema must be repeated by hand.
constexpr std::string_view kHistoryDatabase =
    "\n## Conversation History Database (read-only)\n"
    "The complete conversation record of this workspace lives in a SQLite database at `.vexa/data.sqlite`: every "
    "message, tool call and run, also those that compaction removed from your context.\n"
    "- Prefer the `history_query` tool: it runs one read-only query on this workspace's database and needs no "
    "approval.\n"
    "- Discover the schema first (`sqlite_master`, `PRAGMA table_info`); the key tables are `assistant_messages`, "
    "`assistant_tool_calls`, `assistant_runs` and `workspace_tasks`.\n"
    "- Keep queries narrow: name specific columns, filter, and use `LIMIT`/`OFFSET`.\n"
    "- Another workspace's database can only be read through the shell, and only opened read-only (`mode=ro`).\n"
    "- Your own in-flight run is in the database too.\n";

// Returns a view into the argument, so the underlying string must outlive the result. Text of
// blanks only gives an empty view. The characters are compared directly, without std::isspace,
// which depends on the locale and must not be given a negative char.
std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

std::string_view shell_mode_name(config::ShellMode m) {
  switch (m) {
    case config::ShellMode::Off: return "off";
    case config::ShellMode::Restricted: return "restricted";
    case config::ShellMode::Full: return "full";
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets a
  // compiler warn when a new mode is added without a name.
  return "off";
}

// Short status for the capabilities list. boundary_shell_sentence words the same three states for
// the boundary section, so a new state needs a text in both.
std::string_view sandbox_text(ShellSandbox s) {
  switch (s) {
    case ShellSandbox::NoShellTool: return "none — no shell tool is available in this session";
    case ShellSandbox::OsSandbox: return "OS sandbox (bubblewrap) — commands fail closed when it cannot start";
    case ShellSandbox::Unavailable:
      return "unavailable — bubblewrap cannot run on this machine, so shell commands are refused";
  }
  return "";
}

std::string_view boundary_shell_sentence(ShellSandbox s) {
  switch (s) {
    case ShellSandbox::NoShellTool:
      return "No shell tool is available in this session, so files are reached only through the `fs_*` tools.";
    case ShellSandbox::Unavailable:
      return "`bash_exec` refuses every command here because its OS sandbox cannot run, so files are reached only "
             "through the `fs_*` tools.";
    case ShellSandbox::OsSandbox:
      return "`bash_exec` runs inside an OS sandbox limited to these locations and fails closed when the sandbox "
             "is unavailable.";
  }
  return "";
}

// Must come after the list of path grants, which its first sentence calls "listed above". The
// arguments in braces after fs_request_grant are literal, since the text is appended and not
// formatted.
void append_filesystem_boundary(std::string& out, ShellSandbox shell) {
  out += "\n## Filesystem boundary\n";
  out +=
      "The path grants listed above are the ONLY locations you are authorized to read, write, or operate "
      "against. The `fs_*` tools enforce this boundary. ";
  out += boundary_shell_sentence(shell);
  out += "\n";
  out +=
      "- Do not `cd` into, redirect to, or pass paths outside the granted locations.\n"
      "- Do not run commands that read, write or otherwise touch paths outside them.\n"
      "- When the work needs another location, request it first with `fs_request_grant({path, access, reason})`: "
      "ask for the narrowest path that works and for `read_only` unless writes are needed. The user can approve "
      "once, approve always, narrow the path, or deny.\n"
      "- After a denial, do not retry the same path.\n"
      "- Do not use any other means to extend your reach (links, copies, other tools).\n"
      "- Write to your workspace by default.\n"
      "- Other workspaces of this application are isolated. To reach one, ask the user for its workspace id and "
      "request a grant for the folder of that name beside your own workspace.\n";
}

// Gives a result only when the session itself runs as the default agent: with a1 as default and a2
// as member, a session of a2 gets null and so no role block. The pointer leads into
// ctx.workspace_agents and holds only as long as that list is unchanged.
const WorkspaceAgentSummary* find_manager(const SessionContext& ctx) {
  if (!ctx.automation_id) return nullptr;
  for (const auto& a : ctx.workspace_agents)
    if (a.is_default && a.id == *ctx.automation_id) return &a;
  return nullptr;
}

bool any_waits_on_user(std::span<const tools::ToolDefinition> tools) {
  for (const auto& t : tools)
    if (t.waits_on_user) return true;
  return false;
}

// Written only for the manager's own session; its members are the agents not marked default. Must
// end with a blank line, since the next section may open with a heading at once.
void append_role_block(std::string& out, const SessionContext& ctx, const WorkspaceAgentSummary& manager,
                       RunTrigger trigger) {
  std::vector<const WorkspaceAgentSummary*> members;
  for (const auto& a : ctx.workspace_agents)
    if (!a.is_default) members.push_back(&a);
  // Leaves out the agent's own id and the task rules for a worker, so that the prompt does not
  // invite it to assign tasks to itself.
  const bool task = trigger == RunTrigger::WorkspaceTask;
  if (!members.empty()) {
    out += kManagerWithMembers;
    for (const auto* m : members) {
      std::string_view desc = m->description ? std::string_view(*m->description) : std::string_view();
      // Trimming serves only the test for emptiness. A description of two spaces shows as "(no
      // description)", while one with text is printed with its outer spaces.
      std::string shown = trim(desc).empty() ? std::string("(no description)") : std::string(desc);
      out += fmt::format("- **{}** ({}) — `workspaceAgentId`: `{}` — {}\n", m->display_name, m->role, m->id, shown);
    }
    if (!task)
      out += fmt::format("\nYour own `workspaceAgentId` is `{}` — use it to assign a task to yourself.\n", manager.id);
  } else {
    out += kManagerAlone;
    if (!task)
      out += fmt::format(
          "There are no member agents to delegate to, but the task tools still work: you can assign a task to "
          "yourself with `workspace_assignTask` to run another instance of yourself in the background while you "
          "continue. Your own `workspaceAgentId` is `{}` — pass it verbatim; `workspace_assignTask` matches on the "
          "id, never on a display name.\n",
          manager.id);
  }
  out += "\n";
  if (!task) out += kHowTasksRun;
}

// One paragraph per trigger, with no default so that compiler warnings can point out a new
// trigger; without a case it would leave a heading with no text.
void append_run_mode(std::string& out, RunTrigger trigger) {
  out += "\n## Run Mode\n";
  switch (trigger) {
    case RunTrigger::UserMessage:
    case RunTrigger::Retry:
      out +=
          "This is a user-driven run. Prioritize the user's latest message and use prior context only as "
          "support.\n";
      break;
    case RunTrigger::Scheduled:
    case RunTrigger::ManualAutomation:
      out +=
          "This is an autonomous automation pass. You should inspect the current state, decide what needs to be "
          "refreshed, and communicate the result clearly.\n";
      break;
    case RunTrigger::InterAgentCall:
      out += "This is a synchronous inter-agent call. The caller is waiting for your response.\n";
      break;
    case RunTrigger::WorkspaceTask:
      out +=
          "This is a workspace-local task assigned by the manager agent. Complete the bounded task and report "
          "the outcome clearly. When you are blocked by a missing capability, context, permission or a runtime "
          "failure, start your final message with \"BLOCKED:\" and say what is missing. When a decision only the "
          "user can make is needed, start it with \"NEEDS_USER_INPUT:\" and state the question.\n";
      break;
  }
}

// Unlike the role block, this roster goes to any agent of the workspace and includes the default
// one, so a manager sees its members twice.
void append_team(std::string& out, const SessionContext& ctx) {
  if (ctx.workspace_agents.empty()) return;
  out += kWorkspaceTeam;
  std::string lines;
  for (const auto& a : ctx.workspace_agents) {
    std::string_view label = a.is_default ? std::string_view("manager") : std::string_view(a.role);
    if (a.description && !a.description->empty())
      lines += fmt::format("- {} ({}) — `workspaceAgentId`: `{}` — {}\n", a.display_name, label, a.id, *a.description);
    else lines += fmt::format("- {} ({}) — `workspaceAgentId`: `{}`\n", a.display_name, label, a.id);
  }
  // The early return guarantees at least one line, so the string cannot be empty here; pop_back on
  // an empty string is undefined. The sections that can follow begin with a line break of their
  // own.
  lines.pop_back();
  out += lines;
}

// Precondition: ctx.agent_workspace_id is set, as it is dereferenced without a test;
// build_system_prompt checks it. The order is fixed by the wording: workspace and grants first,
// then the shell, then the boundary that refers back to them.
void append_local_execution(std::string& out, const SessionContext& ctx, RunTrigger trigger, ShellSandbox shell) {
  const auto& ex = ctx.execution;
  out += "\n## Local Execution Capabilities\n";
  out += fmt::format(
      "- Your workspace (id `{}`) is your read_write home and your default shell working directory (run `pwd` for "
      "its path). Do your work there. Files in the workspace are shown to the user as **artifacts** in the VEXA "
      "app and are user-facing, and the workspace is shared with the other agents of the same workspace.\n",
      *ctx.agent_workspace_id);
  if (ex.filesystem.extra_paths.empty()) {
    out += "- Additional path grants: none\n";
  } else {
    out += "- Additional path grants:\n";
    for (const auto& g : ex.filesystem.extra_paths)
      out += fmt::format("  - `{}` ({})\n", g.path,
                         g.access == config::FilesystemPathAccess::ReadOnly ? "read_only" : "read_write");
  }
  // Two separate facts: the mode comes from the session's settings, the sandbox state from the
  // caller. Full mode can therefore stand beside an unavailable sandbox, and the next line then
  // says that commands are refused.
  out += fmt::format("- Shell mode: {}\n", shell_mode_name(ex.shell.mode));
  out += fmt::format("- Shell sandbox: {}\n", sandbox_text(shell));
  if (!ex.shell.blocked_command_prefixes.empty())
    out += fmt::format("- Blocked command prefixes: {}\n", join(ex.shell.blocked_command_prefixes, ", "));
  if (ex.shell.mode == config::ShellMode::Restricted) {
    std::vector<std::string> allowed;
    for (const auto& p : ex.shell.allowed_command_prefixes) {
      std::string t(trim(p));
      // Keeps the first of equal entries and their order: the prefixes "git ", "git", "" and "ls"
      // give "git, ls".
      if (t.empty() || std::find(allowed.begin(), allowed.end(), t) != allowed.end()) continue;
      allowed.push_back(std::move(t));
    }
    out += fmt::format("- Allowed command prefixes: {}\n", allowed.empty() ? std::string("none") : join(allowed, ", "));
  } else {
    out += "- Allowed command prefixes: any command not blocked\n";
  }
  if (ex.web.enabled) out += "- Web access: enabled (`web_search` and `web_fetch` available)\n";
  append_filesystem_boundary(out, shell);
  out += kGitConventions;
  out += kAgentMemory;
  // The same two triggers that append_run_mode calls autonomous. Every other trigger, a workspace
  // task or an inter-agent call included, gets the user-driven rules.
  if (trigger == RunTrigger::Scheduled || trigger == RunTrigger::ManualAutomation) out += kStartupProtocol;
  else out += kUserDrivenMemory;
  out += kHierarchy;
  out += kHistoryDatabase;
}

}  // namespace

std::string local_now_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // Fills the local struct, where std::localtime would share one static buffer between threads.
  localtime_r(&t, &tm);
  // Seconds east of UTC, so zones west of it give a negative number.
  long offset = tm.tm_gmtoff;
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken first so that the division and remainder below work on a positive number: an
  // offset of -12600 gives '-', 3 hours and 30 minutes, printed as -03:30.
  if (offset < 0) offset = -offset;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} {}{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, sign, offset / 3600, (offset % 3600) / 60);
}

// Optional sections are tested here or return early in their helper, so an absent value leaves no
// empty heading. Role and tools come first, and the long text on local execution is last.
std::string build_system_prompt(const SystemPromptInput& in) {
  const auto& ctx = in.context;
  std::string out;
  out.reserve(16 * 1024);
  out += kIntro;
  // The time includes seconds, so equal inputs give different text from one second to the next.
  out += fmt::format("Current local date and time: `{}`.\n\n", local_now_text());
  if (const auto* manager = find_manager(ctx)) append_role_block(out, ctx, *manager, in.trigger);
  if (in.trigger == RunTrigger::WorkspaceTask) out += kTaskWorker;
  if (!in.tools.empty()) {
    out += "You have the following tools available:\n";
    for (const auto& t : in.tools) out += fmt::format("- `{}`: {}\n", t.name, t.description);
    out += "\n";
  }
  out += kToolGuidelines;
  out += kResponseStyle;
  if (any_waits_on_user(in.tools)) out += kInteractiveReliability;
  if (ctx.space_id || !ctx.mcp_server_ids.empty()) out += kSessionTools;
  append_run_mode(out, in.trigger);
  append_team(out, ctx);
  // in.skills_block is used only inside this branch: without an automation name it does not reach
  // the prompt.
  if (ctx.automation_name) {
    out += "\n## Automation Context\n";
    out += fmt::format("This session belongs to the automation `{}`.\n", *ctx.automation_name);
    out +=
        "Your assistant text is visible to the user in chat. Treat chat as the primary way to communicate "
        "progress and outcomes.\n"
        "Save durable outputs as files in the workspace (via `fs_write`) so they surface as artifacts.\n"
        "For routine scheduled passes, a concise chat update is often sufficient.\n"
        "Prefer updating existing visuals over recreating duplicate panels when the topic is unchanged.\n";
    // An empty block counts like a missing one, so the heading never stands alone.
    if (in.skills_block && !in.skills_block->empty()) {
      out += "\nAgent instructions:\n";
      out += *in.skills_block;
      out += "\n";
    }
  }
  if (in.trigger == RunTrigger::InterAgentCall) {
    out +=
        "\n## Inter-Agent Call\n"
        "You have been called by another agent. The latest user message includes the request parameters, the "
        "required JSON output schema, and a trace ID.\n"
        "Return exactly one JSON object that matches the output schema.\n"
        "Do not wrap the response in markdown fences.\n"
        "Do not ask follow-up questions because you will not receive answers.\n";
  }
  // This test is what allows append_local_execution to dereference the id. Without an agent
  // workspace the prompt also lacks the git, memory and history database sections, which that
  // helper adds.
  if (ctx.agent_workspace_id) append_local_execution(out, ctx, in.trigger, in.shell);
  return out;
}

// Only the two automation triggers get a text; for the others the result is empty, and the caller
// must test it before use. The first line of the text marks where this run starts, so that the
// model can tell earlier tool output in the same session from its own.
std::optional<std::string> build_scheduled_run_prompt(const records::AssistantSession& session, RunTrigger trigger) {
  std::string name = session.context.automation_name.value_or("automation");
  if (trigger == RunTrigger::Scheduled)
    return fmt::format(
        "--- New scheduled run at {} ---\nTool outputs above this marker are from previous runs.\nEvaluate whether "
        "they are still fresh enough for the current pass and re-run tools when needed.\n\nRun the next scheduled "
        "pass for {} now. Inspect the current state, update the workspace as needed, and end with a concise status "
        "update.",
        local_now_text(), name);
  if (trigger == RunTrigger::ManualAutomation)
    return fmt::format(
        "--- Manual run at {} ---\nTool outputs above this marker are from previous runs.\nEvaluate whether they are "
        "still fresh enough and re-run tools when needed.\n\nRun the automation {} now and report the current "
        "findings.",
        local_now_text(), name);
  return std::nullopt;
}

// Tells scheduled from everything else, so it is meaningful only for the two triggers that
// build_scheduled_run_prompt answers: a user message would be labelled manual_automation too. The
// nested braces make a JSON object with one key, not an array.
nlohmann::json run_opening_metadata(RunTrigger trigger) {
  return {{"runTrigger", trigger == RunTrigger::Scheduled ? "scheduled" : "manual_automation"}};
}

}  // namespace vexa::assistant
