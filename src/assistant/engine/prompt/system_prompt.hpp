#pragma once
// The system message of every model turn, built once per run from the session's context,
// the agent's skills, the offered tools and the trigger; and the opening user message of
// automation runs.
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "assistant/records/run.hpp"
#include "assistant/records/session.hpp"
#include "assistant/tools/call/tool_router.hpp"
#include "assistant/tools/params/definition.hpp"

namespace vexa::assistant {

struct SystemPromptInput {
  const records::SessionContext& context;
  std::optional<std::string> skills_block;
  std::span<const tools::ToolDefinition> tools;
  records::RunTrigger trigger = records::RunTrigger::UserMessage;
  ShellSandbox shell = ShellSandbox::NoShellTool;
};

// The whole prompt text (the single text part of the system message).
std::string build_system_prompt(const SystemPromptInput& input);

// The opening user message of a scheduled or manual automation run; none otherwise.
std::optional<std::string> build_scheduled_run_prompt(const records::AssistantSession& session,
                                                      records::RunTrigger trigger);

// The provider metadata stored with that opening message, {"runTrigger": "scheduled"} or
// "manual_automation": the page tells a run's start by it, not by the message's words.
nlohmann::json run_opening_metadata(records::RunTrigger trigger);

// "%Y-%m-%d %H:%M:%S %:z" in the host's local time zone.
std::string local_now_text();

}  // namespace vexa::assistant
