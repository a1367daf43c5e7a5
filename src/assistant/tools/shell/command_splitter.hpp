#pragma once
// Cuts a shell command line into segments (by the one parse) and judges each against the
// agent's shell rules and the prefixes the user approved or denied earlier in the run.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "assistant/decisions/permission_records.hpp"
#include "assistant/tools/syntax/shell_parse.hpp"
#include "config/capabilities.hpp"

namespace vexa::assistant::tools {

// The prefix of the blocked verdict for a command that yields no segment at all.
inline constexpr std::string_view kEmptyCommandPrefix = "<empty>";

// Git that a command allowed without a decision runs to read a repository: where it
// starts, each a path relative to the command's working folder (or absolute). More than
// one when an earlier `cd` may or may not have succeeded.
struct ReadOnlyGit {
  decisions::CommandSegment segment;
  std::vector<std::string> start_dirs;
};

struct CommandAllowed {
  std::vector<ReadOnlyGit> git;  // empty in "full" mode
};
struct CommandBlocked {
  std::string segment;  // empty, with prefix "<empty>", for a command without segments
  std::string prefix;   // as stored in its list
};
struct CommandNeedsApproval {
  // Never empty, in command order, each with its own text: what runs is what is shown.
  std::vector<decisions::CommandSegment> segments;
};
using ShellCommandCheck = std::variant<CommandAllowed, CommandBlocked, CommandNeedsApproval>;

// The segments that are judged one by one.
std::vector<ShellSegment> final_command_segments(std::string_view command);

// The first prefix that the segment (or its match form) equals or begins with followed
// by a space; returned exactly as stored.
std::optional<std::string> match_command_prefix(std::string_view segment, const std::vector<std::string>& prefixes);

// Whether a segment is kept whole: it cannot be judged by its leading words.
bool is_opaque_segment(const ShellSegment& segment);
// The segment as a decision request shows it.
decisions::CommandSegment to_command_segment(const ShellSegment& segment);

// `approved_prefixes` are the run's ("allow always" decisions of this run); they allow
// like the agent's own prefixes.
ShellCommandCheck split_command_segments(const config::ShellCapabilityConfig& shell, std::string_view command,
                                         const std::vector<std::string>& approved_prefixes,
                                         const std::vector<std::string>& denied_prefixes);

// The whole judgement of one command, from its one parse: the check, and what the run
// needs to know besides about the same segments.
struct ShellCommandJudgement {
  ShellCommandCheck check;
  // Restricted mode: the default prefixes (those of the agent's that are among
  // `default_prefixes`) and the judgement alone allow it: no prefix the user approved is
  // needed.
  bool allowed_by_defaults = false;
  // git itself in every segment.
  bool every_segment_is_git = false;
};
ShellCommandJudgement judge_shell_command(const config::ShellCapabilityConfig& shell, std::string_view command,
                                          const std::vector<std::string>& approved_prefixes,
                                          const std::vector<std::string>& denied_prefixes,
                                          const std::vector<std::string>& default_prefixes);

}  // namespace vexa::assistant::tools
