#include "assistant/tools/shell/command_splitter.hpp"

#include <algorithm>
#include <array>
#include <filesystem>

#include "assistant/tools/shell/prefix_detector.hpp"
#include "assistant/tools/shell/shell_judge.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::tools {
namespace {

constexpr std::array<std::string_view, 36> kOpaqueCommandWords = {
    ".",     "sh",    "if",    "fi",    "do",    "in",     "zsh",    "ksh",    "env",     "for",      "bash",    "dash",
    "fish",  "eval",  "time",  "nice",  "exec",  "then",   "elif",   "else",   "done",    "case",     "esac",    "xargs",
    "watch", "nohup", "while", "until", "break", "source", "select", "return", "timeout", "taskset", "function", "continue",
};

// Folders an earlier `cd` may have left the shell in, past which git's start is unknown.
constexpr std::size_t kMaxStartDirs = 16;

bool matches_prefix_text(std::string_view segment, std::string_view prefix) {
  if (segment == prefix) return true;
  return segment.size() > prefix.size() && segment.starts_with(prefix) && segment[prefix.size()] == ' ';
}

// A stored prefix the text or its match form equals or begins with followed by a space.
std::optional<std::string> match_text_or_form(std::string_view text, const std::optional<std::string>& form,
                                              const std::vector<std::string>& prefixes) {
  for (const auto& stored : prefixes) {
    auto prefix = trim_white_space(stored);
    if (prefix.empty()) continue;
    if (matches_prefix_text(text, prefix) || (form && matches_prefix_text(*form, prefix))) return stored;
  }
  return std::nullopt;
}

// Blocking is looser than allowing: the text as written and its match form, and the words
// as bash passes them (the written form where a word expands), one space apart, with their
// match form: "git  push", "g\it push" and '"git" push' are all "git push".
std::optional<std::string> blocking_prefix(const ShellSegment& segment, const std::vector<std::string>& prefixes) {
  if (prefixes.empty()) return std::nullopt;
  if (segment.kind == ShellSegmentKind::Compound || segment.kind == ShellSegmentKind::Unparsed)
    return match_command_prefix(segment.text, prefixes);
  std::vector<std::string> written, passed;
  for (const auto* list : {&segment.assignments, &segment.words})
    for (const auto& w : *list) {
      written.push_back(w.text);
      passed.push_back(w.literal() ? w.value : w.text);
    }
  if (auto hit = match_text_or_form(segment.text, command_match_form(written, segment.assignments.size()), prefixes))
    return hit;
  std::string folded;
  for (const auto& w : passed) folded += (folded.empty() ? "" : " ") + w;
  return match_text_or_form(folded, command_match_form(passed, segment.assignments.size()), prefixes);
}

std::string join_dir(const std::string& base, const std::string& dir) {
  if (dir.starts_with('/') || base.empty()) return dir;
  return (std::filesystem::path(base) / dir).string();
}

}  // namespace

std::vector<ShellSegment> final_command_segments(std::string_view command) {
  return parse_shell_command(command).segments;
}

std::optional<std::string> match_command_prefix(std::string_view segment, const std::vector<std::string>& prefixes) {
  std::optional<std::optional<std::string>> form;
  for (const auto& stored : prefixes) {
    auto prefix = trim_white_space(stored);
    if (prefix.empty()) continue;
    if (matches_prefix_text(segment, prefix)) return stored;
    if (!form) form = command_match_form(segment);
    if (*form && matches_prefix_text(**form, prefix)) return stored;
  }
  return std::nullopt;
}

bool is_opaque_segment(const ShellSegment& segment) {
  if (segment.kind != ShellSegmentKind::Simple || !segment.redirections.empty()) return true;
  auto runs = [](const ShellWord& w) { return (w.expansions & kShellRunning) != 0; };
  if (std::any_of(segment.words.begin(), segment.words.end(), runs) ||
      std::any_of(segment.assignments.begin(), segment.assignments.end(), runs))
    return true;
  if (segment.words.empty()) return false;
  const ShellWord& command = segment.words.front();
  std::string_view word = command.literal() ? std::string_view(command.value) : std::string_view(command.text);
  return std::find(kOpaqueCommandWords.begin(), kOpaqueCommandWords.end(), word) != kOpaqueCommandWords.end();
}

decisions::CommandSegment to_command_segment(const ShellSegment& segment) {
  return {segment.text, is_opaque_segment(segment) ? decisions::SegmentKind::Opaque : decisions::SegmentKind::Simple,
          detect_command_prefix(segment)};
}

namespace {

ShellCommandCheck check_segments(const config::ShellCapabilityConfig& shell, const std::vector<ShellSegment>& segments,
                                 const std::vector<std::string>& approved_prefixes,
                                 const std::vector<std::string>& denied_prefixes) {
  if (segments.empty()) return CommandBlocked{"", std::string(kEmptyCommandPrefix)};

  std::vector<std::string> stored = approved_prefixes;
  stored.insert(stored.end(), shell.allowed_command_prefixes.begin(), shell.allowed_command_prefixes.end());
  const auto prefixes = read_allowing_prefixes(stored);

  // Segments that need a decision and git pinned to the fixed settings, by position.
  std::vector<std::pair<std::size_t, decisions::CommandSegment>> pending, pinned;
  CommandAllowed allowed;
  // Git allowed as the user's: the fixed settings would break it.
  bool users_git = false;
  // Where the shell may be when a segment starts, relative to the working folder.
  std::vector<std::string> folders = {""};
  bool folder_known = true;
  for (std::size_t at = 0; at < segments.size(); ++at) {
    const auto& segment = segments[at];
    auto blocked = blocking_prefix(segment, shell.blocked_command_prefixes);
    if (!blocked) blocked = blocking_prefix(segment, denied_prefixes);
    if (blocked) return CommandBlocked{segment.text, std::move(*blocked)};

    if (shell.mode != config::ShellMode::Restricted) continue;
    if (is_plain_condition(segment)) continue;
    auto judged = judge_read_only(segment, prefixes);
    if (!judged.runs || judged.git == GitUse::Unclear || (judged.git == GitUse::Pinned && !folder_known)) {
      pending.emplace_back(at, to_command_segment(segment));
      continue;
    }
    if (judged.git == GitUse::Users) users_git = true;
    if (judged.git == GitUse::Pinned) {
      ReadOnlyGit git{to_command_segment(segment), {}};
      for (const auto& folder : folders) {
        std::string start = folder;
        for (const auto& dir : judged.git_dirs) start = join_dir(start, dir);
        git.start_dirs.push_back(start.empty() ? "." : start);
      }
      pinned.emplace_back(at, git.segment);
      allowed.git.push_back(std::move(git));
    }
    if (judged.changes_folder) folder_known = false;
    if (judged.cd_to) {
      // The `cd` may fail and leave the shell where it was.
      std::size_t n = folders.size();
      for (std::size_t k = 0; k < n; ++k) folders.push_back(join_dir(folders[k], *judged.cd_to));
      std::sort(folders.begin(), folders.end());
      folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
      if (folders.size() > kMaxStartDirs) folder_known = false;
    }
  }
  if (pending.empty() && !(users_git && !pinned.empty())) return allowed;
  // What the user approves runs without the fixed settings, and so would the git pinned
  // to them: the card shows that git too.
  pending.insert(pending.end(), pinned.begin(), pinned.end());
  std::sort(pending.begin(), pending.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  CommandNeedsApproval ask;
  for (auto& [at, segment] : pending) ask.segments.push_back(std::move(segment));
  return ask;
}

// The rules with only the default prefixes among the agent's allowing ones, and none
// that the user approved.
config::ShellCapabilityConfig defaults_only(const config::ShellCapabilityConfig& shell,
                                            const std::vector<std::string>& defaults) {
  auto own = shell;
  own.allowed_command_prefixes.clear();
  for (const auto& p : shell.allowed_command_prefixes)
    if (std::find(defaults.begin(), defaults.end(), p) != defaults.end()) own.allowed_command_prefixes.push_back(p);
  return own;
}

bool is_git(const ShellSegment& s) {
  return s.kind == ShellSegmentKind::Simple && !s.words.empty() && s.words[0].literal() && s.words[0].value == "git";
}

}  // namespace

ShellCommandCheck split_command_segments(const config::ShellCapabilityConfig& shell, std::string_view command,
                                         const std::vector<std::string>& approved_prefixes,
                                         const std::vector<std::string>& denied_prefixes) {
  return check_segments(shell, final_command_segments(command), approved_prefixes, denied_prefixes);
}

ShellCommandJudgement judge_shell_command(const config::ShellCapabilityConfig& shell, std::string_view command,
                                          const std::vector<std::string>& approved_prefixes,
                                          const std::vector<std::string>& denied_prefixes,
                                          const std::vector<std::string>& default_prefixes) {
  const auto segments = final_command_segments(command);
  ShellCommandJudgement judged{check_segments(shell, segments, approved_prefixes, denied_prefixes)};
  judged.allowed_by_defaults = shell.mode == config::ShellMode::Restricted &&
                               std::holds_alternative<CommandAllowed>(judged.check) &&
                               std::holds_alternative<CommandAllowed>(check_segments(defaults_only(shell, default_prefixes), segments, {}, denied_prefixes));
  judged.every_segment_is_git = !segments.empty() && std::all_of(segments.begin(), segments.end(), is_git);
  return judged;
}

}  // namespace vexa::assistant::tools
