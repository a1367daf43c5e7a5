#pragma once
// The summary a CLI agent wrote, read from its JSON-lines output, and the one-shot
// summariser run that produces it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/providers/cli.hpp"
#include "util/error.hpp"

namespace vexa::assistant::providers {

// The summary in an agent's whole output: its reply text (Claude Code's final result when
// it streamed none), or the failure it reported, of the kind its words say.
Result<std::string> parse_cli_summary_stream(CliKind kind, std::string_view output);

// What is run for a summary: the arguments after the program, the environment, the text
// on standard input.
struct CliSummaryRun {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string prompt;
};
CliSummaryRun build_cli_summary_run(CliKind kind, const ProviderConnection& connection,
                                    const ProviderChatRequest& request,
                                    const std::optional<std::string>& workspace_dir);

}  // namespace vexa::assistant::providers
