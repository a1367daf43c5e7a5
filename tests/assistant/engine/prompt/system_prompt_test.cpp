/*
 * Checks which blocks the system prompt contains for a given session context, run trigger, tool
 * list and shell state, and the opening text of scheduled runs. The tests build a context, render
 * it through prompt() and look for literal pieces of wording, so rewording a block means updating
 * its literals here. Many checks come in pairs, one input that brings a block in and one that
 * keeps it out.
 */
#include <gtest/gtest.h>

#include <regex>

#include "assistant/engine/prompt/system_prompt.hpp"
#include "assistant/tools/catalogue.hpp"

namespace vexa::assistant {
namespace system_prompt_test {
namespace {

using records::RunTrigger;
using records::SessionContext;
using records::WorkspaceAgentSummary;

bool has(const std::string& text, std::string_view piece) { return text.find(piece) != std::string::npos; }

// automation_id matches the first roster entry, the only one whose flag is true, and this makes
// the session the manager's. Writer's description is three spaces on purpose, to show how blank
// text is treated.
SessionContext manager_context(bool with_member) {
  SessionContext c;
  c.workspace_id = "ws";
  c.automation_id = "mgr";
  c.workspace_agents.push_back({"mgr", "def-m", "Boss", "manager", true, "Runs things"});
  if (with_member) c.workspace_agents.push_back({"w1", "def-w", "Writer", "member", false, "   "});
  return c;
}

// The defaults add nothing optional: no tools, no skills and no shell tool. A test therefore names
// only what it varies.
std::string prompt(const SessionContext& c, RunTrigger t, std::vector<tools::ToolDefinition> tools = {},
                   std::optional<std::string> skills = std::nullopt, ShellSandbox shell = ShellSandbox::NoShellTool) {
  return build_system_prompt({c, std::move(skills), tools, t, shell});
}

TEST(SystemPrompt, AlwaysPresentBlocksInOrder) {
  // An untouched context shows the blocks that depend on no setting.
  SessionContext c;
  auto p = prompt(c, RunTrigger::UserMessage);
  EXPECT_TRUE(
      p.starts_with("You are VEXA, a workspace assistant and multi-agent orchestration tool built into a "
                    "desktop app."));
  // The time changes from run to run, so only its form is checked: date, time to the second and an
  // offset such as +02:00, in backticks and followed by a blank line.
  EXPECT_TRUE(std::regex_search(
      p,
      std::regex("Current local date and time: `\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d [+-]\\d\\d:\\d\\d`\\.\n\n")));
  auto guidelines = p.find("## Tool Usage Guidelines\n- First inspect what is available");
  auto style = p.find("## Response Style\nAnswer in as few words as the question allows.");
  auto mode = p.find("\n## Run Mode\nThis is a user-driven run.");
  // These must come before the order checks. npos is the largest size_t, so a missing style block
  // would still satisfy guidelines < style.
  ASSERT_NE(guidelines, std::string::npos);
  ASSERT_NE(style, std::string::npos);
  ASSERT_NE(mode, std::string::npos);
  EXPECT_LT(guidelines, style);
  EXPECT_LT(style, mode);
  // Without tools, an agent workspace or a roster, the prompt ends with the run mode.
  EXPECT_TRUE(p.ends_with("use prior context only as support.\n"));
  for (auto absent : {"You have the following tools", "## Interactive Tool Reliability", "## Your Role",
                      "## Local Execution Capabilities", "## Agent Memory", "## Workspace Team"})
    EXPECT_FALSE(has(p, absent)) << absent;
}

TEST(SystemPrompt, ManagerRoleByTrigger) {
  // The manager's full view: the role block lists the other member with its id, and the manager
  // learns its own id for assigning tasks to itself.
  auto with = prompt(manager_context(true), RunTrigger::UserMessage);
  EXPECT_TRUE(has(with, "You are the **manager** of this workspace."));
  // In the role block a description of nothing but spaces counts as missing.
  EXPECT_TRUE(has(with, "- **Writer** (member) — `workspaceAgentId`: `w1` — (no description)\n"));
  EXPECT_TRUE(has(with, "\nYour own `workspaceAgentId` is `mgr` — use it to assign a task to yourself.\n"));
  EXPECT_TRUE(has(with, "### How tasks run\n"));
  // The roster line keeps the blank description as it is and ends the team block.
  EXPECT_TRUE(
      with.ends_with("Assigned workspace agents:\n- Boss (manager) — `workspaceAgentId`: `mgr` — Runs things\n"
                     "- Writer (member) — `workspaceAgentId`: `w1` —    "));

  // Same context, other trigger: the role heading stays, but the advice on assigning tasks gives
  // way to the task worker block.
  auto task = prompt(manager_context(true), RunTrigger::WorkspaceTask);
  EXPECT_TRUE(has(task, "## Your Role"));
  EXPECT_FALSE(has(task, "Your own `workspaceAgentId`"));
  EXPECT_FALSE(has(task, "### How tasks run"));
  EXPECT_TRUE(has(task, "## Task Worker Context\nThis session is a background task worker"));
  EXPECT_TRUE(has(task, "This is a workspace-local task assigned by the manager agent."));

  // With nobody else in the roster the role sentence changes to "and only agent", and the line
  // about the own id is worded differently as well.
  auto alone = prompt(manager_context(false), RunTrigger::Scheduled);
  EXPECT_TRUE(has(alone, "You are the **manager** (and only agent) of this workspace."));
  EXPECT_TRUE(has(alone, "Your own `workspaceAgentId` is `mgr` — pass it verbatim;"));
  EXPECT_TRUE(has(alone, "This is an autonomous automation pass."));

  // A roster entry that is not the default agent gets no role block, but a task worker
  // block for a task run.
  auto member = manager_context(true);
  // The session now belongs to Writer, whose flag is false.
  member.automation_id = "w1";
  EXPECT_FALSE(has(prompt(member, RunTrigger::UserMessage), "## Your Role"));
  EXPECT_TRUE(has(prompt(member, RunTrigger::WorkspaceTask), "## Task Worker Context"));
}

TEST(SystemPrompt, ToolsAndReliability) {
  // One plain tool is listed but does not bring in the reliability block; adding ask_user below
  // does.
  std::vector<tools::ToolDefinition> plain{{"fs_read", "Read a file", {}}};
  auto p = prompt(SessionContext{}, RunTrigger::UserMessage, plain);
  EXPECT_TRUE(has(p, "You have the following tools available:\n- `fs_read`: Read a file\n\n"));
  EXPECT_FALSE(has(p, "## Interactive Tool Reliability"));
  // Taken from the real catalogue, so the test uses the definition the product offers. The
  // lookup's result is dereferenced directly, so the name must exist there.
  plain.push_back(tools::find_builtin_tool("ask_user")->definition());
  EXPECT_TRUE(
      has(prompt(SessionContext{}, RunTrigger::UserMessage, plain),
          "\n## Interactive Tool Reliability\nA tool call can occasionally fail with a transport error such as"));

  SessionContext mcp;
  // A server id alone is enough for this guideline; no tool list is passed.
  mcp.mcp_server_ids = {"srv"};
  EXPECT_TRUE(has(prompt(mcp, RunTrigger::UserMessage), "- This tab already carries session-specific context"));
  EXPECT_TRUE(has(prompt(SessionContext{}, RunTrigger::InterAgentCall),
                  "\n## Inter-Agent Call\nYou have been called by another agent."));
}

TEST(SystemPrompt, AutomationContextCarriesTheSkills) {
  // The skills text is printed inside the automation block, so it depends on the automation having
  // a name.
  SessionContext c;
  c.automation_name = "Nightly";
  auto p = prompt(c, RunTrigger::Scheduled, {}, "Be brief.");
  EXPECT_TRUE(has(p, "\n## Automation Context\nThis session belongs to the automation `Nightly`.\n"));
  EXPECT_TRUE(has(p, "\nAgent instructions:\nBe brief.\n"));
  // An empty skills string leaves out the "Agent instructions" heading as well.
  EXPECT_FALSE(has(prompt(c, RunTrigger::Scheduled, {}, ""), "Agent instructions"));
  // Without a name the skills are dropped from the prompt altogether, even though they were
  // passed.
  SessionContext no_name;
  EXPECT_FALSE(has(prompt(no_name, RunTrigger::Scheduled, {}, "Be brief."), "Be brief."));
}

TEST(SystemPrompt, LocalExecutionWithDefaultCapabilities) {
  SessionContext c;
  // Setting this id is what brings in the local execution, filesystem, memory and history blocks.
  // The execution settings stay untouched, so the lines below show their defaults.
  c.agent_workspace_id = "ws-9";
  auto p = prompt(c, RunTrigger::UserMessage);
  EXPECT_TRUE(has(p, "\n## Local Execution Capabilities\n- Your workspace (id `ws-9`) is your read_write home"));
  // Only the start of the sandbox line is matched here; its wording depends on the shell state and
  // is checked further down.
  EXPECT_TRUE(has(p, "- Additional path grants: none\n- Shell mode: off\n- Shell sandbox: "));
  // The blocked list comes from the default settings, and an empty allowed list reads as "any
  // command not blocked".
  EXPECT_TRUE(has(p,
                  "- Blocked command prefixes: rm, sudo, chmod, chown, dd, mkfs, mount, umount, shutdown, "
                  "reboot\n- Allowed command prefixes: any command not blocked\n"));
  // Web access gets no line at all while it is disabled, unlike the shell, which is reported as
  // off.
  EXPECT_FALSE(has(p, "- Web access"));
  EXPECT_TRUE(has(p, "\n## Filesystem boundary\nThe path grants listed above are the ONLY locations"));
  EXPECT_TRUE(has(p, "### Memory in user-driven runs\n- Do NOT read memory unless"));
  EXPECT_TRUE(has(p, "\n## Conversation History Database (read-only)\n"));
  // No shell tool exists here: the prompt says so instead of promising a sandbox.
  EXPECT_TRUE(has(p, "- Shell sandbox: none — no shell tool is available in this session\n"));
  EXPECT_FALSE(has(p, "runs inside an OS sandbox"));
  // Same context, other reason: here a sandbox is wanted but the machine cannot run it, and the
  // prompt says that commands are refused.
  EXPECT_TRUE(has(prompt(c, RunTrigger::UserMessage, {}, std::nullopt, ShellSandbox::Unavailable),
                  "- Shell sandbox: unavailable — bubblewrap cannot run on this machine, so shell commands are "
                  "refused\n"));

  // An automation run gets the startup steps for memory, where a user-driven run was told to leave
  // memory unread by default.
  EXPECT_TRUE(
      has(prompt(c, RunTrigger::ManualAutomation), "### Startup protocol (autonomous runs)\n1. Read `index.md`"));
}

TEST(SystemPrompt, GrantsAndPrefixes) {
  SessionContext c;
  c.agent_workspace_id = "ws";
  c.execution.filesystem.extra_paths.push_back({"/data", config::FilesystemPathAccess::ReadWrite, std::nullopt});
  c.execution.shell.mode = config::ShellMode::Restricted;
  // Entries are trimmed, blanks dropped and duplicates merged: " git ", "git" and "" come out as
  // the single word "git".
  c.execution.shell.allowed_command_prefixes = {" git ", "git", ""};
  // With nothing blocked the whole line is left out, not printed with an empty list.
  c.execution.shell.blocked_command_prefixes = {};
  c.execution.web.enabled = true;
  auto p = prompt(c, RunTrigger::UserMessage);
  EXPECT_TRUE(has(p, "- Additional path grants:\n  - `/data` (read_write)\n"));
  EXPECT_TRUE(has(p, "- Allowed command prefixes: git\n"));
  EXPECT_FALSE(has(p, "- Blocked command prefixes"));
  EXPECT_TRUE(has(p, "- Web access: enabled (`web_search` and `web_fetch` available)\n"));
  // A list with only a blank entry is not the same as an empty one: in restricted mode it reads as
  // "none".
  c.execution.shell.allowed_command_prefixes = {" "};
  EXPECT_TRUE(has(prompt(c, RunTrigger::UserMessage), "- Allowed command prefixes: none\n"));
  // Full mode disregards the allowed list. The same blank entry that gave "none" now gives "any
  // command not blocked".
  c.execution.shell.mode = config::ShellMode::Full;
  EXPECT_TRUE(has(prompt(c, RunTrigger::UserMessage), "- Allowed command prefixes: any command not blocked\n"));
}

TEST(SystemPrompt, ScheduledRunPrompt) {
  // The automation name is the only field this test sets.
  records::AssistantSession s;
  s.context.automation_name = "Digest";
  auto sched = build_scheduled_run_prompt(s, RunTrigger::Scheduled);
  ASSERT_TRUE(sched);
  EXPECT_TRUE(sched->starts_with("--- New scheduled run at "));
  EXPECT_TRUE(has(*sched, "Run the next scheduled pass for Digest now."));
  // Without a name the word "automation" fills the gap, which explains the doubled word in the
  // expected text.
  s.context.automation_name.reset();
  auto manual = build_scheduled_run_prompt(s, RunTrigger::ManualAutomation);
  ASSERT_TRUE(manual);
  EXPECT_TRUE(has(*manual, "Run the automation automation now and report the current findings."));
  // These triggers give no value at all, so callers must test the optional before using it.
  for (auto t : {RunTrigger::UserMessage, RunTrigger::Retry, RunTrigger::InterAgentCall, RunTrigger::WorkspaceTask})
    EXPECT_FALSE(build_scheduled_run_prompt(s, t));
}

}  // namespace
}  // namespace system_prompt_test
}  // namespace vexa::assistant
