#pragma once
// The thirteen built-in tools: name, the instruction text a model reads, and the input
// schema. Each builder makes a fresh definition; nothing is cached.
#include <vector>

#include "assistant/tools/params/definition.hpp"

namespace vexa::assistant::tools {

ToolDefinition build_list_workspace_agents_tool();
ToolDefinition build_assign_workspace_task_tool();
ToolDefinition build_get_workspace_task_result_tool();
ToolDefinition build_ask_user_tool();
ToolDefinition build_fs_list_tool();
ToolDefinition build_fs_glob_tool();
ToolDefinition build_fs_read_tool();
ToolDefinition build_fs_write_tool();
ToolDefinition build_fs_request_grant_tool();
ToolDefinition build_bash_exec_tool();
ToolDefinition build_web_search_tool();
ToolDefinition build_web_fetch_tool();
ToolDefinition build_history_query_tool();

// All thirteen in catalogue order: the four manager tools, the five fs tools, bash_exec,
// web_search, web_fetch, history_query.
std::vector<ToolDefinition> build_all_builtin_tool_definitions();

}  // namespace vexa::assistant::tools
