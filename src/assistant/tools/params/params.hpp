#pragma once
// The arguments a model sends to the built-in tools, read after the schema check. Five
// of them refuse members they do not know; their input schemas are fixed documents.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/capabilities.hpp"
#include "json/codec.hpp"

namespace vexa::assistant::tools {

struct HistoryQueryParams {
  std::string sql;
  std::optional<std::uint64_t> max_rows;
};

struct AssignWorkspaceTaskParams {
  std::string workspace_agent_id;
  std::string title;
  std::string instructions;
};

struct GetWorkspaceTaskResultParams {
  std::string task_id;
};

struct ListWorkspaceAgentsParams {
  bool include_disabled = false;
};

struct FsListParams {
  std::string path = ".";
  bool recursive = false;
  std::optional<std::uint64_t> limit;
};

struct FsReadParams {
  std::string path;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
};

struct FsWriteParams {
  std::string path;
  std::string content;
  bool create_parents = false;
};

struct BashExecParams {
  std::string command;
  std::optional<std::string> cwd;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint64_t> max_output_chars;
};

struct FsRequestGrantParams {
  std::string path;
  config::FilesystemPathAccess access = config::FilesystemPathAccess::ReadOnly;
  std::string reason;
};

struct WebSearchParams {
  std::string query;
  std::optional<std::uint64_t> max_results;
};

struct WebFetchParams {
  std::string url;
  std::optional<std::uint64_t> max_content_chars;
  std::optional<std::uint64_t> timeout_ms;
};

struct FsGlobParams {
  std::string pattern;
  std::optional<std::uint64_t> limit;
};

struct AskUserOption {
  std::string label;
  std::optional<std::string> description;
};

struct AskUserParams {
  std::string question;
  std::optional<std::vector<AskUserOption>> options;  // an empty list is not none
  std::optional<bool> multi_select;
  std::optional<std::string> context;
};

// Input schemas of `ask_user`, `workspace_assignTask`, `workspace_listAgents` and
// `workspace_getTaskResult`: compact JSON, members of every object in ascending byte
// order, no "$schema" and no "title".
extern const std::string_view kAskUserParamsSchema;
extern const std::string_view kAssignWorkspaceTaskParamsSchema;
extern const std::string_view kListWorkspaceAgentsParamsSchema;
extern const std::string_view kGetWorkspaceTaskResultParamsSchema;

// The same documents as values (parsed anew on each call; they are small).
nlohmann::json ask_user_params_schema();
nlohmann::json assign_workspace_task_params_schema();
nlohmann::json list_workspace_agents_params_schema();
nlohmann::json get_workspace_task_result_params_schema();

}  // namespace vexa::assistant::tools

namespace vexa::json {

template <>
inline constexpr auto describe<assistant::tools::HistoryQueryParams> = record<assistant::tools::HistoryQueryParams>(
    "HistoryQueryParams", req("sql", &assistant::tools::HistoryQueryParams::sql),
    opt("maxRows", &assistant::tools::HistoryQueryParams::max_rows).usize());

template <>
inline constexpr auto describe<assistant::tools::AssignWorkspaceTaskParams> =
    closed_record<assistant::tools::AssignWorkspaceTaskParams>(
        "AssignWorkspaceTaskParams",
        req("workspaceAgentId", &assistant::tools::AssignWorkspaceTaskParams::workspace_agent_id),
        req("title", &assistant::tools::AssignWorkspaceTaskParams::title),
        req("instructions", &assistant::tools::AssignWorkspaceTaskParams::instructions));

template <>
inline constexpr auto describe<assistant::tools::GetWorkspaceTaskResultParams> =
    closed_record<assistant::tools::GetWorkspaceTaskResultParams>(
        "GetWorkspaceTaskResultParams", req("taskId", &assistant::tools::GetWorkspaceTaskResultParams::task_id));

template <>
inline constexpr auto describe<assistant::tools::ListWorkspaceAgentsParams> =
    closed_record<assistant::tools::ListWorkspaceAgentsParams>(
        "ListWorkspaceAgentsParams",
        def("includeDisabled", &assistant::tools::ListWorkspaceAgentsParams::include_disabled));

template <>
inline constexpr auto describe<assistant::tools::FsListParams> = record<assistant::tools::FsListParams>(
    "FsListParams",
    def(
        "path", &assistant::tools::FsListParams::path, +[](std::string& v) { v = "."; }),
    def("recursive", &assistant::tools::FsListParams::recursive),
    opt("limit", &assistant::tools::FsListParams::limit).usize());

template <>
inline constexpr auto describe<assistant::tools::FsReadParams> =
    record<assistant::tools::FsReadParams>("FsReadParams", req("path", &assistant::tools::FsReadParams::path),
                                           opt("offset", &assistant::tools::FsReadParams::offset).usize(),
                                           opt("limit", &assistant::tools::FsReadParams::limit).usize());

template <>
inline constexpr auto describe<assistant::tools::FsWriteParams> =
    record<assistant::tools::FsWriteParams>("FsWriteParams", req("path", &assistant::tools::FsWriteParams::path),
                                            req("content", &assistant::tools::FsWriteParams::content),
                                            def("createParents", &assistant::tools::FsWriteParams::create_parents));

template <>
inline constexpr auto describe<assistant::tools::BashExecParams> = record<assistant::tools::BashExecParams>(
    "BashExecParams", req("command", &assistant::tools::BashExecParams::command),
    opt("cwd", &assistant::tools::BashExecParams::cwd), opt("timeoutMs", &assistant::tools::BashExecParams::timeout_ms),
    opt("maxOutputChars", &assistant::tools::BashExecParams::max_output_chars).usize());

template <>
inline constexpr auto describe<assistant::tools::FsRequestGrantParams> = record<assistant::tools::FsRequestGrantParams>(
    "FsRequestGrantParams", req("path", &assistant::tools::FsRequestGrantParams::path),
    req("access", &assistant::tools::FsRequestGrantParams::access),
    req("reason", &assistant::tools::FsRequestGrantParams::reason));

template <>
inline constexpr auto describe<assistant::tools::WebSearchParams> = record<assistant::tools::WebSearchParams>(
    "WebSearchParams", req("query", &assistant::tools::WebSearchParams::query),
    opt("maxResults", &assistant::tools::WebSearchParams::max_results).usize());

template <>
inline constexpr auto describe<assistant::tools::WebFetchParams> = record<assistant::tools::WebFetchParams>(
    "WebFetchParams", req("url", &assistant::tools::WebFetchParams::url),
    opt("maxContentChars", &assistant::tools::WebFetchParams::max_content_chars).usize(),
    opt("timeoutMs", &assistant::tools::WebFetchParams::timeout_ms));

template <>
inline constexpr auto describe<assistant::tools::FsGlobParams> =
    record<assistant::tools::FsGlobParams>("FsGlobParams", req("pattern", &assistant::tools::FsGlobParams::pattern),
                                           opt("limit", &assistant::tools::FsGlobParams::limit).usize());

template <>
inline constexpr auto describe<assistant::tools::AskUserOption> = closed_record<assistant::tools::AskUserOption>(
    "AskUserOption", req("label", &assistant::tools::AskUserOption::label),
    opt("description", &assistant::tools::AskUserOption::description));

template <>
inline constexpr auto describe<assistant::tools::AskUserParams> = closed_record<assistant::tools::AskUserParams>(
    "AskUserParams", req("question", &assistant::tools::AskUserParams::question),
    opt("options", &assistant::tools::AskUserParams::options),
    opt("multiSelect", &assistant::tools::AskUserParams::multi_select),
    opt("context", &assistant::tools::AskUserParams::context));

}  // namespace vexa::json
