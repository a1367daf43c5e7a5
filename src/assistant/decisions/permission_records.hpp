#pragma once
// What a waiting shell-permission or path-grant request shows the UI, and the texts of
// the decision commands. The decisions themselves are read in decisions.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/capabilities.hpp"
#include "json/codec.hpp"

namespace vexa::assistant::decisions {

inline constexpr std::string_view kPathGrantRequestEvent = "path-grants://request";
inline constexpr std::string_view kPathGrantAttentionEvent = "path-grants://attention";
inline constexpr std::string_view kPathGrantResolvedEvent = "path-grants://resolved";
inline constexpr std::string_view kPermissionRequestEvent = "permissions://request";
inline constexpr std::string_view kPermissionAttentionEvent = "permissions://attention";
inline constexpr std::string_view kPermissionResolvedEvent = "permissions://resolved";

struct PathGrantRequest {
  std::string request_id;
  std::optional<std::string> workspace_id;  // null when unknown, never left out
  std::optional<std::string> agent_id;
  std::optional<std::string> agent_name;
  std::string requested_path;
  config::FilesystemPathAccess requested_access = config::FilesystemPathAccess::ReadOnly;
  std::string reason;
  // Why a write there would not show in the user's review (git status, git diff), which is
  // why the agent needs a grant of its own for it; none when it would.
  std::optional<std::string> hidden_from_review;
};

// "simple": read by the splitter as a plain command; "opaque": kept whole.
enum class SegmentKind { Simple, Opaque };

// A file a segment names that an agent wrote or changed in this session: what runs is what
// the card shows. Its text as it is, or none when it is too long to show or no text. A
// segment naming none is sent without the member.
struct WrittenFile {
  std::string path;
  std::optional<std::string> text;
  std::uint64_t bytes = 0;
};

struct CommandSegment {
  std::string text;
  SegmentKind kind = SegmentKind::Simple;
  std::string suggested_prefix;  // may be empty, never null
  std::vector<WrittenFile> written_files;
};

struct PermissionRequest {
  std::string request_id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> agent_name;
  std::string command;
  std::vector<CommandSegment> segments;  // those waiting for a decision, in command order
};

struct PendingRequestCount {
  std::optional<std::string> workspace_id;
  std::uint32_t pending_count = 0;
};

// The payload of the two "resolved" events.
struct RequestResolved {
  std::string request_id;
};

std::string no_pending_path_grant_error(std::string_view request_id);
std::string no_pending_approval_error(std::string_view request_id);
inline constexpr std::string_view kSegmentsDeniedError = "User denied one or more command segments";

}  // namespace vexa::assistant::decisions

namespace vexa::json {

namespace at = vexa::assistant::decisions;

template <>
inline constexpr auto describe<at::PathGrantRequest> = record<at::PathGrantRequest>(
    "PathGrantRequest", req("requestId", &at::PathGrantRequest::request_id),
    opt("workspaceId", &at::PathGrantRequest::workspace_id), opt("agentId", &at::PathGrantRequest::agent_id),
    opt("agentName", &at::PathGrantRequest::agent_name), req("requestedPath", &at::PathGrantRequest::requested_path),
    req("requestedAccess", &at::PathGrantRequest::requested_access), req("reason", &at::PathGrantRequest::reason),
    opt("hiddenFromReview", &at::PathGrantRequest::hidden_from_review));

template <>
inline constexpr auto describe<at::SegmentKind> = enumeration<at::SegmentKind>("SegmentKind", {"simple", "opaque"});

template <>
inline constexpr auto describe<at::WrittenFile> =
    record<at::WrittenFile>("WrittenFile", req("path", &at::WrittenFile::path), opt("text", &at::WrittenFile::text),
                            req("bytes", &at::WrittenFile::bytes));

template <>
inline constexpr auto describe<at::CommandSegment> = record<at::CommandSegment>(
    "CommandSegment", req("text", &at::CommandSegment::text), req("kind", &at::CommandSegment::kind),
    req("suggestedPrefix", &at::CommandSegment::suggested_prefix),
    def("writtenFiles", &at::CommandSegment::written_files).skip_empty());

template <>
inline constexpr auto describe<at::PermissionRequest> = record<at::PermissionRequest>(
    "PermissionRequest", req("requestId", &at::PermissionRequest::request_id),
    opt("workspaceId", &at::PermissionRequest::workspace_id), opt("agentId", &at::PermissionRequest::agent_id),
    opt("agentName", &at::PermissionRequest::agent_name), req("command", &at::PermissionRequest::command),
    req("segments", &at::PermissionRequest::segments));

template <>
inline constexpr auto describe<at::PendingRequestCount> =
    record<at::PendingRequestCount>("PendingRequestCount", opt("workspaceId", &at::PendingRequestCount::workspace_id),
                                    req("pendingCount", &at::PendingRequestCount::pending_count));

template <>
inline constexpr auto describe<at::RequestResolved> =
    record<at::RequestResolved>("RequestResolved", req("requestId", &at::RequestResolved::request_id));

}  // namespace vexa::json
