/*
 * Pairs each parameter struct with a `describe` specialization that ties JSON names to its
 * members, for example "maxRows" to `max_rows`. Argument reading goes through the codec and these
 * tables, so a new member needs an entry in its table as well as a field. `req` marks a member
 * that must be present, `opt` one that may be missing and then stays empty, and `def` one with a
 * fallback value. Defaults named only in a description are not filled in here: the field stays
 * empty and the tool body has to choose.
 */
#pragma once
// The arguments a model sends to the built-in tools, read after the schema check. Their
// input schemas are written from these tables (json/schema.hpp); five of them also refuse
// members they do not know when read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/capabilities.hpp"
#include "json/codec.hpp"

namespace vexa::assistant::tools {

// An empty `max_rows` means the model named no limit, which is different from asking for the
// default of 100.
struct HistoryQueryParams {
  std::string sql;
  std::optional<std::uint64_t> max_rows;
};

// The agent is named by id alone, so two agents with the same display name cannot be confused.
struct AssignWorkspaceTaskParams {
  std::string workspace_agent_id;
  std::string title;
  std::string instructions;
};

struct GetWorkspaceTaskResultParams {
  std::string task_id;
};

// Disabled agents are left out unless the model asks for them.
struct ListWorkspaceAgentsParams {
  bool include_disabled = false;
};

// The initializer of `path` covers a record built in code; the table below sets the same value for
// one read from JSON.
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

// `path` and `content` are both required, yet an empty `content` is still a present one, so an
// empty file can be asked for.
struct FsWriteParams {
  std::string path;
  std::string content;
  bool create_parents = false;
};

// Each optional member keeps "not given" apart from a given value: an absent `cwd` is not the same
// as an empty one.
struct BashExecParams {
  std::string command;
  std::optional<std::string> cwd;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint64_t> max_output_chars;
};

// The initializer starts `access` at the narrower level for a record built in code; a model has to
// name the level itself, because the table requires it.
struct FsRequestGrantParams {
  std::string path;
  config::FilesystemPathAccess access = config::FilesystemPathAccess::ReadOnly;
  std::string reason;
};

struct WebSearchParams {
  std::string query;
  std::optional<std::uint64_t> max_results;
};

// Both limits are separate: one bounds the returned text in characters, the other the waiting time
// in milliseconds.
struct WebFetchParams {
  std::string url;
  std::optional<std::uint64_t> max_content_chars;
  std::optional<std::uint64_t> timeout_ms;
};

struct FsGlobParams {
  std::string pattern;
  std::optional<std::uint64_t> limit;
};

// Only the label is needed; a missing description stays distinct from an empty one.
struct AskUserOption {
  std::string label;
  std::optional<std::string> description;
};

// `multi_select` has three states, so a question that never mentioned it can be told from one that
// set it to false.
struct AskUserParams {
  std::string question;
  std::optional<std::vector<AskUserOption>> options;  // an empty list is not none
  std::optional<bool> multi_select;
  std::optional<std::string> context;
};

}  // namespace vexa::assistant::tools

namespace vexa::json {

// The range 1 to 1000 and the default of 100 in the text repeat `kHistoryRowLimitCap` and
// `kHistoryDefaultRowLimit` from the history tool. Change them together, or the model is told a
// limit the tool does not use.
template <>
inline constexpr auto describe<assistant::tools::HistoryQueryParams> = record<assistant::tools::HistoryQueryParams>(
    "HistoryQueryParams",
    req("sql", &assistant::tools::HistoryQueryParams::sql)
        .described("A single read-only SQL statement (SELECT/WITH/EXPLAIN/PRAGMA/VALUES) against this "
                   "workspace's data.sqlite."),
    opt("maxRows", &assistant::tools::HistoryQueryParams::max_rows)
        .usize()
        .at_least(1)
        .at_most(1000)
        .described("Maximum rows to return (default 100, max 1000). Page larger result sets with LIMIT/OFFSET."));

// A closed record: a misspelled or extra member is refused instead of being silently ignored. The
// description text also stands in the literal schema in `params.cpp`.
template <>
inline constexpr auto describe<assistant::tools::AssignWorkspaceTaskParams> =
    closed_record<assistant::tools::AssignWorkspaceTaskParams>(
        "AssignWorkspaceTaskParams",
        req("workspaceAgentId", &assistant::tools::AssignWorkspaceTaskParams::workspace_agent_id)
            .described("The target agent's workspace agent id, exactly as shown in the roster.\n"
                       "A display name is rejected."),
        req("title", &assistant::tools::AssignWorkspaceTaskParams::title),
        req("instructions", &assistant::tools::AssignWorkspaceTaskParams::instructions));

template <>
inline constexpr auto describe<assistant::tools::GetWorkspaceTaskResultParams> =
    closed_record<assistant::tools::GetWorkspaceTaskResultParams>(
        "GetWorkspaceTaskResultParams", req("taskId", &assistant::tools::GetWorkspaceTaskResultParams::task_id));

// `def` rather than `opt` fits the plain bool, which has no empty state; leaving the member out
// gives false.
template <>
inline constexpr auto describe<assistant::tools::ListWorkspaceAgentsParams> =
    closed_record<assistant::tools::ListWorkspaceAgentsParams>(
        "ListWorkspaceAgentsParams",
        def("includeDisabled", &assistant::tools::ListWorkspaceAgentsParams::include_disabled));

// The unary plus turns the captureless lambda into a plain function pointer. It sets the fallback
// ".", which must stay equal to the struct's initializer. The bool needs no such setter, as its
// fallback is false.
template <>
inline constexpr auto describe<assistant::tools::FsListParams> = record<assistant::tools::FsListParams>(
    "FsListParams",
    def(
        "path", &assistant::tools::FsListParams::path, +[](std::string& v) { v = "."; }),
    def("recursive", &assistant::tools::FsListParams::recursive),
    opt("limit", &assistant::tools::FsListParams::limit).usize().at_least(1));

// An `offset` of 0 is allowed, while a `limit` of 0 is below the minimum; leaving `limit` out is
// the way to ask for no particular size.
template <>
inline constexpr auto describe<assistant::tools::FsReadParams> =
    record<assistant::tools::FsReadParams>("FsReadParams", req("path", &assistant::tools::FsReadParams::path),
                                           opt("offset", &assistant::tools::FsReadParams::offset).usize().at_least(0),
                                           opt("limit", &assistant::tools::FsReadParams::limit).usize().at_least(1));

template <>
inline constexpr auto describe<assistant::tools::FsWriteParams> =
    record<assistant::tools::FsWriteParams>("FsWriteParams", req("path", &assistant::tools::FsWriteParams::path),
                                            req("content", &assistant::tools::FsWriteParams::content),
                                            def("createParents", &assistant::tools::FsWriteParams::create_parents));

// The timeout may run from 1 ms to 1800000 ms, which is 30 minutes; the 300000 in the text is 5
// minutes. `maxOutputChars` has a lower bound only.
template <>
inline constexpr auto describe<assistant::tools::BashExecParams> = record<assistant::tools::BashExecParams>(
    "BashExecParams", req("command", &assistant::tools::BashExecParams::command),
    opt("cwd", &assistant::tools::BashExecParams::cwd),
    opt("timeoutMs", &assistant::tools::BashExecParams::timeout_ms)
        .at_least(1)
        .at_most(1800000)
        .described("Command timeout in milliseconds (default 300000, max 1800000)"),
    opt("maxOutputChars", &assistant::tools::BashExecParams::max_output_chars).usize().at_least(1));

// All three are required, so a request without a reason is refused before the user is asked. The
// descriptions are the model's only guidance here on the form of the path and the choice of level.
template <>
inline constexpr auto describe<assistant::tools::FsRequestGrantParams> = record<assistant::tools::FsRequestGrantParams>(
    "FsRequestGrantParams",
    req("path", &assistant::tools::FsRequestGrantParams::path).described("Absolute path or ~-prefixed path"),
    req("access", &assistant::tools::FsRequestGrantParams::access)
        .described("Requested access level. Prefer read_only unless writes are genuinely needed."),
    req("reason", &assistant::tools::FsRequestGrantParams::reason)
        .described("Brief explanation shown to the user in the approval modal. Be specific about why you need "
                   "this path for the current task."));

// At most 20 results may be asked for: 20 is within the range, 21 is not.
template <>
inline constexpr auto describe<assistant::tools::WebSearchParams> = record<assistant::tools::WebSearchParams>(
    "WebSearchParams", req("query", &assistant::tools::WebSearchParams::query).described("The search query"),
    opt("maxResults", &assistant::tools::WebSearchParams::max_results)
        .usize()
        .at_least(1)
        .at_most(20)
        .described("Maximum number of results to return (default 10)"));

// Neither number has an upper bound in this table, only a minimum of 1; the defaults of 20000
// characters and 15000 ms are told to the model in the text.
template <>
inline constexpr auto describe<assistant::tools::WebFetchParams> = record<assistant::tools::WebFetchParams>(
    "WebFetchParams", req("url", &assistant::tools::WebFetchParams::url).described("The URL to fetch"),
    opt("maxContentChars", &assistant::tools::WebFetchParams::max_content_chars)
        .usize()
        .at_least(1)
        .described("Maximum characters of content to return (default 20000)"),
    opt("timeoutMs", &assistant::tools::WebFetchParams::timeout_ms)
        .at_least(1)
        .described("Request timeout in milliseconds (default 15000)"));

template <>
inline constexpr auto describe<assistant::tools::FsGlobParams> =
    record<assistant::tools::FsGlobParams>("FsGlobParams", req("pattern", &assistant::tools::FsGlobParams::pattern),
                                           opt("limit", &assistant::tools::FsGlobParams::limit).usize().at_least(1));

// Stands before the table of `AskUserParams`, which holds a list of this type: a specialization
// has to be declared before its first use. It is closed too, so an unknown member inside one
// option is refused.
template <>
inline constexpr auto describe<assistant::tools::AskUserOption> = closed_record<assistant::tools::AskUserOption>(
    "AskUserOption", req("label", &assistant::tools::AskUserOption::label),
    opt("description", &assistant::tools::AskUserOption::description));

// The wording, line breaks included, is repeated in the literal `kAskUserParamsSchema`, so an edit
// here needs the same edit there. Only the question is required: `{"question":"Go on?"}` reads
// with the other three members empty.
template <>
inline constexpr auto describe<assistant::tools::AskUserParams> = closed_record<assistant::tools::AskUserParams>(
    "AskUserParams",
    req("question", &assistant::tools::AskUserParams::question)
        .described("The question to surface to the user. Rendered as the prompt of\n"
                   "the inline answer block in the chat."),
    opt("options", &assistant::tools::AskUserParams::options)
        .described("Optional list of structured choices. When present the user picks\n"
                   "one (or chooses \"Other\" to free-text). When absent the answer is\n"
                   "a plain textarea."),
    opt("multiSelect", &assistant::tools::AskUserParams::multi_select)
        .described("When true (and `options` is present), the user may select MULTIPLE\n"
                   "options instead of exactly one. The result then carries every\n"
                   "selected label joined in `answer` plus `selectedOptionIndexes`.\n"
                   "Ignored for questions without options. Defaults to false."),
    opt("context", &assistant::tools::AskUserParams::context)
        .described("Optional extra context to display alongside the question (e.g.\n"
                   "what the agent has tried, what tradeoffs to weigh)."));

}  // namespace vexa::json
