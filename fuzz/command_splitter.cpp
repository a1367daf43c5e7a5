// The shell command splitter over arbitrary command lines: it must end, and every
// verdict it gives must be one of its three forms with sane contents.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "assistant/tools/command_splitter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexa::assistant::tools;
  std::string_view command(reinterpret_cast<const char*>(data), size);
  (void)lex_command_segments(command);
  auto segments = final_command_segments(command);
  for (const auto& s : segments)
    if (s.text.size() > command.size() + 64) std::abort();  // a segment cannot outgrow its command

  vexa::config::ShellCapabilityConfig shell;
  shell.mode = vexa::config::ShellMode::Restricted;
  shell.allowed_command_prefixes = {"ls", "git status", "echo"};
  auto verdict = split_command_segments(shell, command, {"cat"}, {"rm -rf"}, {});
  if (auto* ask = std::get_if<CommandNeedsApproval>(&verdict); ask && ask->segments.empty()) std::abort();
  return 0;
}
