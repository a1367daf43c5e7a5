#pragma once
// The summary a CLI agent wrote, read from its JSON-lines output, and the one-shot
// summariser run that produces it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/providers/cli.hpp"
#include "util/result.hpp"

namespace vexa::assistant::providers {

Result<std::vector<nlohmann::json>> split_cli_output_lines(std::string_view output);
Result<std::string> parse_codex_summary_stream(std::string_view output);
Result<std::string> parse_claude_summary_stream(std::string_view output);
Result<std::string> parse_opencode_summary_stream(std::string_view output);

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
