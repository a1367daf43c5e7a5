/*
 * Plain data structs carry the workspace commands' input and output, and one `describe`
 * specialization per struct ties each JSON key to a member pointer. The structs hold no logic: a
 * command fills one, and a serialize function hands it to the codec, which works from the
 * descriptors in vexa::json at the end. A member added to a struct stays out of the JSON until its
 * descriptor names it too. Presence is part of the contract: plain members are declared with req
 * or def, optional ones with opt, and in the results opt is joined by skip_none().
 */
#pragma once
// The workspace commands' requests and the records they answer with (lists, the
// snapshot, directory entries, artifacts, files, agents, delegated tasks), and the
// payload of "workspace://task-attention".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/decisions/ask_user_question.hpp"
#include "assistant/records/message.hpp"
#include "assistant/records/run.hpp"
#include "assistant/records/session.hpp"
#include "assistant/records/workspace_task.hpp"
#include "config/capabilities.hpp"
#include "config/workspace_config.hpp"
#include "json/codec.hpp"

namespace vexa::workspace {

// ------------------------------------------------------------------ requests

struct WorkspaceReadFileRequest {
  std::string workspace_id;
  std::string path;
};
// Holds the same two members as the read request but is its own type, so a request to delete
// cannot be passed by mistake where a read is expected.
struct WorkspaceDeletePathRequest {
  std::string workspace_id;
  std::string path;
};
// No member says which action is wanted, so that has to come from the command that receives the
// request.
struct WorkspaceTaskActionRequest {
  std::string workspace_id;
  std::string task_id;
};
struct WorkspaceSearchArtifactsRequest {
  std::string workspace_id;
  std::string query;
};
// All three members are plain strings, so the compiler will not notice two of them swapped in an
// aggregate initializer; keep the declared order or name the members.
struct WorkspaceDownloadRequest {
  std::string workspace_id;
  std::string path;
  std::string destination;
};
struct WorkspaceWriteFileRequest {
  std::string workspace_id;
  std::string path;
  // A JSON string is Unicode text, so this member suits text only; binary data travels as base64,
  // as in the image request below.
  std::string content;
};
// There is a single workspace id, so a move stays within one workspace; only the copy request can
// name two.
struct WorkspaceMovePathRequest {
  std::string workspace_id;
  std::string path;
  std::string dest_dir_path;
};
// The path stands between the two workspace ids, also in the array form.
struct WorkspaceCopyPathRequest {
  std::string source_workspace_id;
  std::string path;
  std::string dest_workspace_id;
};
struct WorkspaceListDirRequest {
  std::string workspace_id;
  std::optional<std::string> path;  // none: the command chooses
};
struct WorkspaceForkRequest {
  std::string workspace_id;
  // For both optionals, unset and an empty string are different values, so test has_value() rather
  // than empty() to learn whether the caller gave one.
  std::optional<std::string> title;
  std::optional<std::string> prompt;
};
struct WorkspaceStoreImageRequest {
  std::string workspace_id;
  std::string data_base64;  // neither decoded nor checked here
  std::string media_type;
  std::optional<std::string> filename;
};
struct WorkspaceUpdateMcpRequest {
  std::string workspace_id;
  std::vector<std::string> mcp_server_ids;
  // Starts as an empty list, and the descriptor marks it def where the list above is req, so a
  // caller may leave this one out.
  std::vector<std::string> disabled_mcp_server_ids;
};
// The `options` of workspace_get_snapshot; none means true for both.
struct WorkspaceSnapshotOptions {
  // Each option has three states: unset, true and false. Read them with value_or(true); testing
  // the optional itself would take an explicit false for a yes, because an optional that holds
  // false still converts to true.
  std::optional<bool> include_session_payload;
  std::optional<bool> include_files;
};

// ------------------------------------------------------------------ results

// The delegated task records live with the task store (assistant/records/workspace_task.hpp).
using assistant::records::kWorkspaceTaskAttentionEvent;
using assistant::records::serialize_workspace_task;
using assistant::records::serialize_workspace_task_event;
using assistant::records::WorkspaceTask;
using assistant::records::WorkspaceTaskEvent;
using assistant::records::WorkspaceTaskStatus;
using assistant::records::WorkspaceTaskView;

// The three ids at the top share one type and stand side by side, so a positional initializer must
// keep this order: the record's own id, the workspace, then the agent definition.
struct WorkspaceAgentAssignment {
  std::string id;
  std::string workspace_id;
  std::string agent_definition_id;
  std::string display_name;
  std::string role;
  // Both flags start false, so a record that is only partly filled shows as disabled and not the
  // default.
  bool enabled = false;
  bool is_default = false;
  // These two may be missing, unlike display_name and role, which are written even when empty.
  std::optional<std::string> agent_name;
  std::optional<std::string> agent_description;
  std::vector<std::string> provider_connection_ids;
  std::vector<std::string> skill_ids;
  std::vector<std::string> selected_mcp_server_ids;
  config::ExecutionCapabilityConfig execution;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

// Doubles as WorkspaceFileEntry in scan.hpp, so a change here also reaches the folder walks and
// their sort. The builder there puts the same base-relative text in `path` and `relative_path` and
// leaves `preview` unset.
struct WorkspaceArtifact {
  std::string path;
  std::string relative_path;
  std::string name;
  std::string viewer;
  // In entries built by the scan this is the byte size from lstat; unset means unknown, which
  // differs from a file of 0 bytes.
  std::optional<std::uint64_t> size;
  // Unix milliseconds when it comes from the scan. sort_workspace_artifacts puts entries without a
  // time after those that have one.
  std::optional<std::int64_t> updated_at;
  std::optional<std::string> preview;
};

// Lists and plain values are required keys, so an empty list still appears as an array. Every
// optional member is declared with skip_none(), so a reader must expect its key to be missing
// rather than null.
struct WorkspaceSnapshot {
  std::string workspace_id;
  std::string kind;
  std::string title;
  std::optional<std::string> agent_id;
  std::vector<WorkspaceAgentAssignment> assigned_agents;
  std::vector<WorkspaceTaskView> tasks;  // the 50 most recently updated, newest first
  std::optional<std::string> default_workspace_agent_id;
  std::optional<std::string> root_path;
  // Ids and names travel as two separate lists. The type does not force equal lengths, so pairing
  // them by index relies on the code that fills both.
  std::vector<std::string> provider_connection_ids;
  std::vector<std::string> provider_connection_names;
  std::vector<std::string> selected_mcp_server_ids;
  std::vector<std::string> disabled_mcp_server_ids;
  // Without a session this key is left out, while messages, runs and toolCalls remain as arrays,
  // empty if nothing was put in them.
  std::optional<assistant::records::AssistantSession> session;
  // The serializer sizes its buffer from this list, 4096 bytes plus 256 for each message: 100
  // messages reserve 29,696 bytes. It is only a starting size, so longer messages need no change
  // there.
  std::vector<assistant::records::AssistantMessage> messages;
  std::vector<assistant::records::AssistantRun> runs;
  std::vector<assistant::records::AssistantToolCall> tool_calls;
  std::vector<WorkspaceArtifact> memories;
  std::vector<WorkspaceArtifact> artifacts;
  // This and the next two members match the count, capped and latest_modified_at of
  // ArtifactSummary in type and meaning. The count is kept apart from the `artifacts` list, so do
  // not take one as the size of the other.
  std::int64_t artifact_count = 0;
  // When true, the counting walk reached its limit, so artifact_count may be lower than the real
  // number of files.
  bool artifact_count_capped = false;
  std::int64_t artifact_latest_modified_at = 0;
  std::vector<std::string> queued_message_ids;  // oldest first
  // The session's question waiting for an answer, so a page that loads it shows the card.
  std::optional<assistant::decisions::PendingAskUserQuestion> pending_ask_user;
  // Optional here but a plain bool in the list item: a snapshot can leave the state open, and then
  // the key is missing, which is not the same as false.
  std::optional<bool> enabled;
  bool schedule_enabled = false;
  bool schedule_paused = false;
  std::optional<config::ScheduleKind> schedule_kind;
  // A delay and not a point in time, so it is accurate only at the moment it was computed. It is
  // unsigned and cannot express an overdue run; clamp to 0 before storing a difference, or a
  // negative one wraps to a huge number.
  std::optional<std::uint64_t> next_run_in_seconds;
};

// A workspace folder whose configuration file cannot be read, or holds another workspace's:
// listed, never touched.
struct WorkspaceBroken {
  std::string path;   // the configuration file
  std::string error;  // what reading it answered, or what it holds instead
  std::string kind;   // "unreadable" or "otherWorkspace"
};

// One row of the workspace list, holding figures and flags instead of the messages and tasks
// themselves. The row also stands for folders that could not be loaded, through `broken`.
struct WorkspaceListItem {
  std::string id;
  std::string kind;
  std::string title;
  std::optional<std::string> agent_id;
  bool enabled = false;
  // The counters are required keys, so a zero is written out as 0 and a reader need not handle a
  // missing one.
  std::int64_t message_count = 0;
  std::int64_t running_task_count = 0;
  std::int64_t blocked_task_count = 0;
  std::int64_t failed_task_count = 0;
  std::int64_t attention_task_count = 0;
  // The five latest_attention_task members are separate optionals, not one nested record. Each is
  // left out on its own, so set or clear them together or the row will describe a task only in
  // part.
  std::optional<std::string> latest_attention_task_id;
  std::optional<std::string> latest_attention_task_title;
  // Held as text rather than as WorkspaceTaskStatus, so the code that fills it has to do the
  // conversion.
  std::optional<std::string> latest_attention_task_status;
  std::optional<std::string> latest_attention_task_summary;
  std::optional<std::int64_t> latest_attention_task_updated_at;
  bool schedule_enabled = false;
  bool schedule_paused = false;
  std::optional<config::ScheduleKind> schedule_kind;
  std::optional<std::uint64_t> next_run_in_seconds;
  bool unread = false;
  bool starred = false;
  std::int64_t updated_at = 0;
  // When set, the members above still have to be written, so whatever was not filled shows its
  // default, such as false or 0. A reader should look at this member before relying on them.
  std::optional<WorkspaceBroken> broken;
};

// One child of a listed folder, either a file or a directory. The optional members let both share
// a type: what does not apply is left unset and vanishes from the JSON.
struct WorkspaceDirEntry {
  std::string path;
  // Sorting upper-cases a copy of this name, so the spelling shown to the user is untouched.
  std::string name;
  // sort_dir_entries compares this text exactly, so a directory marked with another spelling would
  // be sorted among the files.
  std::string kind;  // "directory" marks a directory
  std::optional<std::string> viewer;
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> updated_at;
  // Unset means no count was given, while 0 is a real count, that of an empty folder.
  std::optional<std::int64_t> child_count;
};

// The answer for a file shown as text. A missing `truncated` key means `content` is the whole
// file, so code that writes the text back must check it first, or it would cut a long file down to
// its start.
struct FileTextContent {
  std::string path;
  std::string viewer;
  std::string content;
  // Set (true) when the file is longer than the read cap and only its start is given.
  std::optional<bool> truncated;
};

// The answer for a file sent as encoded bytes. Base64 turns every 3 bytes into 4 characters, so a
// file of 300 bytes takes 400 characters here.
struct FileBase64Content {
  std::string path;
  std::string mime;
  std::string base64;
};

// The session is nested under its own key instead of being merged with the provider id, so the
// session record keeps the same form as elsewhere.
struct SessionWithProvider {
  assistant::records::AssistantSession session;
  std::optional<std::string> provider_connection_id;
};

// Close to WorkspaceAgentAssignment but not interchangeable with it: name and description are
// plain strings here, and the skills are written under selectedSkillIds instead of skillIds. A
// change to one type usually needs a look at the other.
struct WorkspaceAgentView {
  std::string id;
  std::string workspace_id;
  std::string name;
  std::string description;
  std::vector<std::string> selected_skill_ids;
  std::vector<std::string> selected_mcp_server_ids;
  std::vector<std::string> provider_connection_ids;
  config::ExecutionCapabilityConfig execution;
  bool enabled = false;
  bool is_default = false;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

// Whole answers of the commands, written in one pass into one writer.
std::string serialize_workspace_snapshot(const WorkspaceSnapshot& s);
// This and the three functions below go through json::to_compact; only the snapshot writer above
// reserves its buffer by hand, since its size grows with the messages.
std::string serialize_file_text_content(const FileTextContent& c);
std::string serialize_file_base64_content(const FileBase64Content& c);
std::string serialize_session_with_provider(const SessionWithProvider& s);
std::string serialize_workspace_agent_view_value(const WorkspaceAgentView& v);

}  // namespace vexa::workspace

namespace vexa::json {

namespace cw = vexa::workspace;

// The specializations sit in vexa::json because C++ wants them in a namespace enclosing the
// primary template. They belong in this header, beside the structs: a specialization must be
// declared before the first use that would instantiate the template, in each source file that uses
// it. `inline` lets many source files include the definition.
template <>
inline constexpr auto describe<cw::WorkspaceReadFileRequest> = record<cw::WorkspaceReadFileRequest>(
    "WorkspaceReadFileRequest", req("workspaceId", &cw::WorkspaceReadFileRequest::workspace_id),
    req("path", &cw::WorkspaceReadFileRequest::path));
template <>
inline constexpr auto describe<cw::WorkspaceDeletePathRequest> = record<cw::WorkspaceDeletePathRequest>(
    "WorkspaceDeletePathRequest", req("workspaceId", &cw::WorkspaceDeletePathRequest::workspace_id),
    req("path", &cw::WorkspaceDeletePathRequest::path));
// The keys are the names callers see, the members are internal. Renaming `task_id` needs an edit
// only at the member pointer, while changing "taskId" breaks every caller that sends it.
template <>
inline constexpr auto describe<cw::WorkspaceTaskActionRequest> = record<cw::WorkspaceTaskActionRequest>(
    "WorkspaceTaskActionRequest", req("workspaceId", &cw::WorkspaceTaskActionRequest::workspace_id),
    req("taskId", &cw::WorkspaceTaskActionRequest::task_id));
template <>
inline constexpr auto describe<cw::WorkspaceSearchArtifactsRequest> = record<cw::WorkspaceSearchArtifactsRequest>(
    "WorkspaceSearchArtifactsRequest", req("workspaceId", &cw::WorkspaceSearchArtifactsRequest::workspace_id),
    req("query", &cw::WorkspaceSearchArtifactsRequest::query));
template <>
inline constexpr auto describe<cw::WorkspaceDownloadRequest> = record<cw::WorkspaceDownloadRequest>(
    "WorkspaceDownloadRequest", req("workspaceId", &cw::WorkspaceDownloadRequest::workspace_id),
    req("path", &cw::WorkspaceDownloadRequest::path), req("destination", &cw::WorkspaceDownloadRequest::destination));
template <>
inline constexpr auto describe<cw::WorkspaceWriteFileRequest> = record<cw::WorkspaceWriteFileRequest>(
    "WorkspaceWriteFileRequest", req("workspaceId", &cw::WorkspaceWriteFileRequest::workspace_id),
    req("path", &cw::WorkspaceWriteFileRequest::path), req("content", &cw::WorkspaceWriteFileRequest::content));
template <>
inline constexpr auto describe<cw::WorkspaceMovePathRequest> = record<cw::WorkspaceMovePathRequest>(
    "WorkspaceMovePathRequest", req("workspaceId", &cw::WorkspaceMovePathRequest::workspace_id),
    req("path", &cw::WorkspaceMovePathRequest::path), req("destDirPath", &cw::WorkspaceMovePathRequest::dest_dir_path));
// The order of the fields is part of the format, as a request may also be an array read by
// position: ["a", "notes.md", "b"] means notes.md from workspace a to workspace b. Sorting the two
// ids together here would change what such a request means.
template <>
inline constexpr auto describe<cw::WorkspaceCopyPathRequest> = record<cw::WorkspaceCopyPathRequest>(
    "WorkspaceCopyPathRequest", req("sourceWorkspaceId", &cw::WorkspaceCopyPathRequest::source_workspace_id),
    req("path", &cw::WorkspaceCopyPathRequest::path),
    req("destWorkspaceId", &cw::WorkspaceCopyPathRequest::dest_workspace_id));
// Only the path may be left out; the command then sees an unset optional and not an empty string.
template <>
inline constexpr auto describe<cw::WorkspaceListDirRequest> = record<cw::WorkspaceListDirRequest>(
    "WorkspaceListDirRequest", req("workspaceId", &cw::WorkspaceListDirRequest::workspace_id),
    opt("path", &cw::WorkspaceListDirRequest::path));
template <>
inline constexpr auto describe<cw::WorkspaceForkRequest> = record<cw::WorkspaceForkRequest>(
    "WorkspaceForkRequest", req("workspaceId", &cw::WorkspaceForkRequest::workspace_id),
    opt("title", &cw::WorkspaceForkRequest::title), opt("prompt", &cw::WorkspaceForkRequest::prompt));
template <>
inline constexpr auto describe<cw::WorkspaceStoreImageRequest> = record<cw::WorkspaceStoreImageRequest>(
    "WorkspaceStoreImageRequest", req("workspaceId", &cw::WorkspaceStoreImageRequest::workspace_id),
    req("dataBase64", &cw::WorkspaceStoreImageRequest::data_base64),
    req("mediaType", &cw::WorkspaceStoreImageRequest::media_type),
    opt("filename", &cw::WorkspaceStoreImageRequest::filename));
// The enabled list is req and the disabled one def, so a request with only the first is complete
// and leaves the second empty.
template <>
inline constexpr auto describe<cw::WorkspaceUpdateMcpRequest> = record<cw::WorkspaceUpdateMcpRequest>(
    "WorkspaceUpdateMcpRequest", req("workspaceId", &cw::WorkspaceUpdateMcpRequest::workspace_id),
    req("mcpServerIds", &cw::WorkspaceUpdateMcpRequest::mcp_server_ids),
    def("disabledMcpServerIds", &cw::WorkspaceUpdateMcpRequest::disabled_mcp_server_ids));
// With both keys absent the two members stay unset, which the command has to read as true.
template <>
inline constexpr auto describe<cw::WorkspaceSnapshotOptions> = record<cw::WorkspaceSnapshotOptions>(
    "WorkspaceSnapshotOptions", opt("includeSessionPayload", &cw::WorkspaceSnapshotOptions::include_session_payload),
    opt("includeFiles", &cw::WorkspaceSnapshotOptions::include_files));

// `execution` is a nested record whose own fields are described with its type in the config
// headers, not here.
template <>
inline constexpr auto describe<cw::WorkspaceAgentAssignment> = record<cw::WorkspaceAgentAssignment>(
    "WorkspaceAgentAssignment", req("id", &cw::WorkspaceAgentAssignment::id),
    req("workspaceId", &cw::WorkspaceAgentAssignment::workspace_id),
    req("agentDefinitionId", &cw::WorkspaceAgentAssignment::agent_definition_id),
    req("displayName", &cw::WorkspaceAgentAssignment::display_name), req("role", &cw::WorkspaceAgentAssignment::role),
    req("enabled", &cw::WorkspaceAgentAssignment::enabled), req("isDefault", &cw::WorkspaceAgentAssignment::is_default),
    opt("agentName", &cw::WorkspaceAgentAssignment::agent_name).skip_none(),
    opt("agentDescription", &cw::WorkspaceAgentAssignment::agent_description).skip_none(),
    req("providerConnectionIds", &cw::WorkspaceAgentAssignment::provider_connection_ids),
    req("skillIds", &cw::WorkspaceAgentAssignment::skill_ids),
    req("selectedMcpServerIds", &cw::WorkspaceAgentAssignment::selected_mcp_server_ids),
    req("execution", &cw::WorkspaceAgentAssignment::execution),
    req("createdAt", &cw::WorkspaceAgentAssignment::created_at),
    req("updatedAt", &cw::WorkspaceAgentAssignment::updated_at));

template <>
inline constexpr auto describe<cw::WorkspaceArtifact> = record<cw::WorkspaceArtifact>(
    "WorkspaceArtifact", req("path", &cw::WorkspaceArtifact::path),
    req("relativePath", &cw::WorkspaceArtifact::relative_path), req("name", &cw::WorkspaceArtifact::name),
    req("viewer", &cw::WorkspaceArtifact::viewer), opt("size", &cw::WorkspaceArtifact::size).skip_none(),
    opt("updatedAt", &cw::WorkspaceArtifact::updated_at).skip_none(),
    opt("preview", &cw::WorkspaceArtifact::preview).skip_none());

// Keys marked with skip_none() disappear when unset, so `enabled` has three outcomes in the JSON:
// true, false or no key. Turning one of these into req would change the form of the answer for
// readers that test for the key.
template <>
inline constexpr auto describe<cw::WorkspaceSnapshot> = record<cw::WorkspaceSnapshot>(
    "WorkspaceSnapshot", req("workspaceId", &cw::WorkspaceSnapshot::workspace_id),
    req("kind", &cw::WorkspaceSnapshot::kind), req("title", &cw::WorkspaceSnapshot::title),
    opt("agentId", &cw::WorkspaceSnapshot::agent_id).skip_none(),
    req("assignedAgents", &cw::WorkspaceSnapshot::assigned_agents), req("tasks", &cw::WorkspaceSnapshot::tasks),
    opt("defaultWorkspaceAgentId", &cw::WorkspaceSnapshot::default_workspace_agent_id).skip_none(),
    opt("rootPath", &cw::WorkspaceSnapshot::root_path).skip_none(),
    req("providerConnectionIds", &cw::WorkspaceSnapshot::provider_connection_ids),
    req("providerConnectionNames", &cw::WorkspaceSnapshot::provider_connection_names),
    req("selectedMcpServerIds", &cw::WorkspaceSnapshot::selected_mcp_server_ids),
    req("disabledMcpServerIds", &cw::WorkspaceSnapshot::disabled_mcp_server_ids),
    opt("session", &cw::WorkspaceSnapshot::session).skip_none(), req("messages", &cw::WorkspaceSnapshot::messages),
    req("runs", &cw::WorkspaceSnapshot::runs), req("toolCalls", &cw::WorkspaceSnapshot::tool_calls),
    req("memories", &cw::WorkspaceSnapshot::memories), req("artifacts", &cw::WorkspaceSnapshot::artifacts),
    req("artifactCount", &cw::WorkspaceSnapshot::artifact_count),
    req("artifactCountCapped", &cw::WorkspaceSnapshot::artifact_count_capped),
    req("artifactLatestModifiedAt", &cw::WorkspaceSnapshot::artifact_latest_modified_at),
    req("queuedMessageIds", &cw::WorkspaceSnapshot::queued_message_ids),
    opt("pendingAskUser", &cw::WorkspaceSnapshot::pending_ask_user).skip_none(),
    opt("enabled", &cw::WorkspaceSnapshot::enabled).skip_none(),
    req("scheduleEnabled", &cw::WorkspaceSnapshot::schedule_enabled),
    req("schedulePaused", &cw::WorkspaceSnapshot::schedule_paused),
    opt("scheduleKind", &cw::WorkspaceSnapshot::schedule_kind).skip_none(),
    opt("nextRunInSeconds", &cw::WorkspaceSnapshot::next_run_in_seconds).skip_none());

// Stands ahead of the list item's descriptor because that record nests this one, so the
// specialization is declared before it can be needed.
template <>
inline constexpr auto describe<cw::WorkspaceBroken> =
    record<cw::WorkspaceBroken>("WorkspaceBroken", req("path", &cw::WorkspaceBroken::path),
                                req("error", &cw::WorkspaceBroken::error), req("kind", &cw::WorkspaceBroken::kind));

// `broken` is left out for a normal row, so the presence of the key alone tells a reader that the
// folder could not be loaded.
template <>
inline constexpr auto describe<cw::WorkspaceListItem> = record<cw::WorkspaceListItem>(
    "WorkspaceListItem", req("id", &cw::WorkspaceListItem::id), req("kind", &cw::WorkspaceListItem::kind),
    req("title", &cw::WorkspaceListItem::title), opt("agentId", &cw::WorkspaceListItem::agent_id).skip_none(),
    req("enabled", &cw::WorkspaceListItem::enabled), req("messageCount", &cw::WorkspaceListItem::message_count),
    req("runningTaskCount", &cw::WorkspaceListItem::running_task_count),
    req("blockedTaskCount", &cw::WorkspaceListItem::blocked_task_count),
    req("failedTaskCount", &cw::WorkspaceListItem::failed_task_count),
    req("attentionTaskCount", &cw::WorkspaceListItem::attention_task_count),
    opt("latestAttentionTaskId", &cw::WorkspaceListItem::latest_attention_task_id).skip_none(),
    opt("latestAttentionTaskTitle", &cw::WorkspaceListItem::latest_attention_task_title).skip_none(),
    opt("latestAttentionTaskStatus", &cw::WorkspaceListItem::latest_attention_task_status).skip_none(),
    opt("latestAttentionTaskSummary", &cw::WorkspaceListItem::latest_attention_task_summary).skip_none(),
    opt("latestAttentionTaskUpdatedAt", &cw::WorkspaceListItem::latest_attention_task_updated_at).skip_none(),
    req("scheduleEnabled", &cw::WorkspaceListItem::schedule_enabled),
    req("schedulePaused", &cw::WorkspaceListItem::schedule_paused),
    opt("scheduleKind", &cw::WorkspaceListItem::schedule_kind).skip_none(),
    opt("nextRunInSeconds", &cw::WorkspaceListItem::next_run_in_seconds).skip_none(),
    req("unread", &cw::WorkspaceListItem::unread), req("starred", &cw::WorkspaceListItem::starred),
    req("updatedAt", &cw::WorkspaceListItem::updated_at), opt("broken", &cw::WorkspaceListItem::broken).skip_none());

// `kind` is required because it is what tells a directory from a file; the missing optional keys
// are not a dependable sign.
template <>
inline constexpr auto describe<cw::WorkspaceDirEntry> = record<cw::WorkspaceDirEntry>(
    "WorkspaceDirEntry", req("path", &cw::WorkspaceDirEntry::path), req("name", &cw::WorkspaceDirEntry::name),
    req("kind", &cw::WorkspaceDirEntry::kind), opt("viewer", &cw::WorkspaceDirEntry::viewer).skip_none(),
    opt("size", &cw::WorkspaceDirEntry::size).skip_none(),
    opt("updatedAt", &cw::WorkspaceDirEntry::updated_at).skip_none(),
    opt("childCount", &cw::WorkspaceDirEntry::child_count).skip_none());

// `truncated` comes last and is skipped when unset, so the answer for a complete file has just the
// three required keys.
template <>
inline constexpr auto describe<cw::FileTextContent> = record<cw::FileTextContent>(
    "FileTextContent", req("path", &cw::FileTextContent::path), req("viewer", &cw::FileTextContent::viewer),
    req("content", &cw::FileTextContent::content), opt("truncated", &cw::FileTextContent::truncated).skip_none());
template <>
inline constexpr auto describe<cw::FileBase64Content> = record<cw::FileBase64Content>(
    "FileBase64Content", req("path", &cw::FileBase64Content::path), req("mime", &cw::FileBase64Content::mime),
    req("base64", &cw::FileBase64Content::base64));
template <>
inline constexpr auto describe<cw::SessionWithProvider> = record<cw::SessionWithProvider>(
    "SessionWithProvider", req("session", &cw::SessionWithProvider::session),
    opt("providerConnectionId", &cw::SessionWithProvider::provider_connection_id).skip_none());

// All keys are required here, so a reader can count on the full set, with empty strings and empty
// lists where nothing was filled in.
template <>
inline constexpr auto describe<cw::WorkspaceAgentView> = record<cw::WorkspaceAgentView>(
    "WorkspaceAgentView", req("id", &cw::WorkspaceAgentView::id),
    req("workspaceId", &cw::WorkspaceAgentView::workspace_id), req("name", &cw::WorkspaceAgentView::name),
    req("description", &cw::WorkspaceAgentView::description),
    req("selectedSkillIds", &cw::WorkspaceAgentView::selected_skill_ids),
    req("selectedMcpServerIds", &cw::WorkspaceAgentView::selected_mcp_server_ids),
    req("providerConnectionIds", &cw::WorkspaceAgentView::provider_connection_ids),
    req("execution", &cw::WorkspaceAgentView::execution), req("enabled", &cw::WorkspaceAgentView::enabled),
    req("isDefault", &cw::WorkspaceAgentView::is_default), req("createdAt", &cw::WorkspaceAgentView::created_at),
    req("updatedAt", &cw::WorkspaceAgentView::updated_at));

}  // namespace vexa::json
