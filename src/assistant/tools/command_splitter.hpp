#pragma once
// Cuts a shell command line into segments and judges each against the agent's shell
// rules and the prefixes the user approved or denied earlier in the run.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "assistant/tools/permission_records.hpp"
#include "config/capabilities.hpp"

namespace vexa::assistant::tools {

// The prefix of the blocked verdict for a command that yields no segment at all.
inline constexpr std::string_view kEmptyCommandPrefix = "<empty>";

struct RawSegment {
  std::string text;  // trimmed
  bool opaque = false;
};

struct CommandAllowed {};
struct CommandBlocked {
  std::string segment;  // empty, with prefix "<empty>", for a command without segments
  std::string prefix;   // as stored in its list
};
struct CommandNeedsApproval {
  std::vector<CommandSegment> segments;  // never empty, in command order
};
using ShellCommandCheck = std::variant<CommandAllowed, CommandBlocked, CommandNeedsApproval>;

// Lexing, heredocs, the balance fallback and the command-word scan; compound
// commands are not merged yet.
std::vector<RawSegment> lex_command_segments(std::string_view command);
// The segments that are judged one by one: lexed, with compound commands merged.
std::vector<RawSegment> final_command_segments(std::string_view command);

// The first prefix that the segment (or its match form) equals or begins with followed
// by a space; returned exactly as stored.
std::optional<std::string> match_command_prefix(std::string_view segment, const std::vector<std::string>& prefixes);

// `approved_prefixes` allow like the agent's own prefixes; `approved_segments` (what the
// user allowed once in this run) allow only a segment of exactly that text.
ShellCommandCheck split_command_segments(const config::ShellCapabilityConfig& shell, std::string_view command,
                                         const std::vector<std::string>& approved_prefixes,
                                         const std::vector<std::string>& denied_prefixes,
                                         const std::vector<std::string>& approved_segments = {});

}  // namespace vexa::assistant::tools
