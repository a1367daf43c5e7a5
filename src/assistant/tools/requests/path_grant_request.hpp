#pragma once
// `fs_request_grant`: an agent asks the user for a path beyond its grants. A path it can
// already reach is answered at once; otherwise the request waits for the user's decision,
// and an approval becomes a grant for the rest of the run (and, "always", in the agent's
// configuration, written by the decision command).
#include <filesystem>
#include <span>
#include <string_view>

#include "assistant/decisions/decision_services.hpp"
#include "assistant/tools/call/context.hpp"
#include "assistant/tools/files/fs_policy.hpp"
#include "assistant/tools/params/params.hpp"

namespace vexa::assistant::tools {

inline constexpr std::string_view kPathGrantSuperseded =
    "Path-grant request was superseded by a newer request for the same path before a decision was made";
inline constexpr std::string_view kOnceGrantNote =
    "Valid for the current turn only \u2014 NOT retained for later turns. If you need this path again in a future "
    "turn, request it again, or ask the user to grant it always.";

// Trimmed, "~" and "~/..." expanded from HOME, absolute, then its canonical form (links
// followed) when it exists, else its lexically normal form.
Result<std::filesystem::path> resolve_grant_request_path(std::string_view raw);

// Whether one root reaches `path` with `access` (the shielded folder left out).
bool find_covering_grant(std::span<const GrantRoot> roots, const std::filesystem::path& path,
                         config::FilesystemPathAccess access);

// Adds the grant to the run's once-grants unless the same path and access are there.
void add_once_grant(const ToolContext& context, std::string path, config::FilesystemPathAccess access);

boost::asio::awaitable<ToolResult> request_path_grant(const decisions::DecisionServices& services,
                                                      const ToolContext& context, FsRequestGrantParams params);

}  // namespace vexa::assistant::tools
