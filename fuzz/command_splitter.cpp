// The shell parse and judgement over arbitrary command lines: they must end, and every
// verdict must be one of its three forms with sane contents; read as a script, a word that
// nothing expands is made of its literal parts. The same bytes read as a git
// configuration exercise that reader too.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "assistant/tools/shell/command_splitter.hpp"
#include "assistant/tools/shell/git_read_only.hpp"
#include "assistant/tools/shell/prefix_detector.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexa::assistant::tools;
  std::string_view command(reinterpret_cast<const char*>(data), size);
  auto parse = parse_shell_command(command);
  for (const auto& s : parse.segments) {
    if (s.text.size() > command.size()) std::abort();  // a segment cannot outgrow its command
    if (!parse.complete && s.kind != ShellSegmentKind::Unparsed) std::abort();
    (void)detect_command_prefix(s);
  }
  (void)parse_shell_words(command);
  // Every word of it as a script: a word that nothing expands is its parts.
  for (const auto& w : parse_shell_script(command, 64).words) {
    std::string joined;
    for (const auto& p : w.parts) joined += p.kind == ShellWordPart::Kind::Literal ? p.text : "";
    if (w.literal() && joined != w.value) std::abort();
  }
  (void)command_match_form(command);

  vexa::config::ShellCapabilityConfig shell;
  shell.mode = vexa::config::ShellMode::Restricted;
  shell.allowed_command_prefixes = {"ls", "git status", "echo", "git remote -v", "cd", "rg"};
  auto verdict = split_command_segments(shell, command, {"cat"}, {"rm -rf"});
  if (auto* ask = std::get_if<CommandNeedsApproval>(&verdict); ask && ask->segments.empty()) std::abort();
  // Allowed means every segment parsed as a plain command.
  if (std::holds_alternative<CommandAllowed>(verdict) && !parse.complete) std::abort();

  (void)git_config_hazard(command);
  return 0;
}
