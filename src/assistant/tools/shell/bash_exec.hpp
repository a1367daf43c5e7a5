#pragma once
// `bash_exec`: a shell command judged segment by segment against the agent's rules,
// the segments they neither allow nor block put to the user, and the approved command run
// inside the sandbox.
#include "assistant/decisions/decision_services.hpp"
#include "assistant/tools/call/context.hpp"
#include "assistant/tools/params/params.hpp"

namespace vexa::assistant::tools {

inline constexpr std::string_view kShellDisabled = "Shell access is disabled for this agent";
inline constexpr std::string_view kShellEmpty = "Shell command cannot be empty";
inline constexpr std::string_view kPermissionSuperseded =
    "Permission request was superseded by a newer request for the same command before a decision was made";
inline constexpr std::uint64_t kShellDefaultTimeoutMs = 300000;
inline constexpr std::uint64_t kShellDefaultOutputChars = 20000;
inline constexpr std::uint64_t kShellMaxOutputChars = 200000;

// Result: {cwd, exitCode, stderr, stdout, success}, or the error the model sees. The card
// of the segments to approve shows the files they name that an agent wrote or changed in
// this session (its runs read from `db`, the session's workspace database; without it
// every such file counts), and the command runs only while each is still as shown.
boost::asio::awaitable<ToolResult> run_bash_exec(const decisions::DecisionServices& services,
                                                 const ToolContext& context, BashExecParams params,
                                                 std::optional<db::WorkspaceDb> db = std::nullopt);

}  // namespace vexa::assistant::tools
