#include "assistant/tools/shell/command_splitter.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <span>

#include "assistant/tools/shell/prefix_detector.hpp"
#include "assistant/tools/shell/shell_judge.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::tools {
namespace {

constexpr std::array<std::string_view, 36> kOpaqueCommandWords = {
    ".",     "sh",    "if",     "fi",     "do",     "in",      "zsh",     "ksh",      "env",
    "for",   "bash",  "dash",   "fish",   "eval",   "time",    "nice",    "exec",     "then",
    "elif",  "else",  "done",   "case",   "esac",   "xargs",   "watch",   "nohup",    "while",
    "until", "break", "source", "select", "return", "timeout", "taskset", "function", "continue",
};

// Folders an earlier `cd` may have left the shell in, past which git's start is unknown.
constexpr std::size_t kMaxStartDirs = 16;

bool matches_prefix_text(std::string_view segment, std::string_view prefix) {
  if (segment == prefix) return true;
  return segment.size() > prefix.size() && segment.starts_with(prefix) && segment[prefix.size()] == ' ';
}

// Up to the first space: a text that equals a prefix or begins with it and a space has the
// prefix's first word as its own.
std::string_view first_word(std::string_view text) { return text.substr(0, text.find(' ')); }

// A stored prefix as the blocking test reads it, trimmed once for all the segments.
struct BlockingPrefix {
  const std::string* stored;
  std::string_view text;
};

std::vector<BlockingPrefix> read_blocking_prefixes(const std::vector<std::string>& stored) {
  std::vector<BlockingPrefix> out;
  for (const auto& p : stored)
    if (auto text = trim_white_space(p); !text.empty()) out.push_back({&p, text});
  return out;
}

// The first prefix the text or its match form (made only when needed) equals or begins
// with followed by a space.
template <typename Form>
std::optional<std::string> match_text_or_form(std::string_view text, Form&& make_form,
                                              std::span<const BlockingPrefix> prefixes) {
  std::optional<std::optional<std::string>> form;
  for (const auto& prefix : prefixes) {
    if (matches_prefix_text(text, prefix.text)) return *prefix.stored;
    if (!form) form = make_form();
    if (*form && matches_prefix_text(**form, prefix.text)) return *prefix.stored;
  }
  return std::nullopt;
}

// Blocking is looser than allowing: the text as written and its match form, and the words
// as bash passes them (the written form where a word expands), one space apart, with their
// match form: "git  push", "g\it push" and '"git" push' are all "git push".
std::optional<std::string> blocking_prefix(const ShellSegment& segment, std::span<const BlockingPrefix> prefixes) {
  if (prefixes.empty()) return std::nullopt;
  if (segment.kind == ShellSegmentKind::Compound || segment.kind == ShellSegmentKind::Unparsed)
    return match_text_or_form(segment.text, [&] { return command_match_form(segment.text); }, prefixes);
  auto passed_word = [](const ShellWord& w) -> const std::string& { return w.literal() ? w.value : w.text; };
  // Each text tested below (the segment's, a match form, the folded words) begins with the
  // first word of the segment's text or of one of its words, as written or as passed: a
  // prefix whose first word is none of these matches nothing here.
  std::vector<bool> begins;
  auto note = [&](std::string_view text) {
    std::string_view word = first_word(text);
    for (std::size_t k = 0; k < prefixes.size(); ++k)
      if (prefixes[k].text[0] == text[0] && first_word(prefixes[k].text) == word) {
        if (begins.empty()) begins.resize(prefixes.size());
        begins[k] = true;
      }
  };
  if (!segment.text.empty()) note(segment.text);
  for (const auto* list : {&segment.assignments, &segment.words})
    for (const auto& w : *list) {
      if (!w.text.empty()) note(w.text);
      if (w.literal() && !w.value.empty() && w.value != w.text) note(w.value);
    }
  if (begins.empty()) return std::nullopt;
  std::vector<BlockingPrefix> near;
  for (std::size_t k = 0; k < prefixes.size(); ++k)
    if (begins[k]) near.push_back(prefixes[k]);
  std::vector<std::string_view> written, passed;
  for (const auto* list : {&segment.assignments, &segment.words})
    for (const auto& w : *list) {
      written.push_back(w.text);
      passed.push_back(passed_word(w));
    }
  const std::size_t assignments = segment.assignments.size();
  if (auto hit = match_text_or_form(segment.text, [&] { return command_match_form(written, assignments); }, near))
    return hit;
  std::string folded;
  for (auto w : passed) {
    if (!folded.empty()) folded += ' ';
    folded += w;
  }
  return match_text_or_form(folded, [&] { return command_match_form(passed, assignments); }, near);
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
  return match_text_or_form(segment, [&] { return command_match_form(segment); }, read_blocking_prefixes(prefixes));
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
  const auto blocked_prefixes = read_blocking_prefixes(shell.blocked_command_prefixes);
  const auto denied = read_blocking_prefixes(denied_prefixes);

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
    auto blocked = blocking_prefix(segment, blocked_prefixes);
    if (!blocked) blocked = blocking_prefix(segment, denied);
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
  // Both lists are in command order already.
  CommandNeedsApproval ask;
  ask.segments.reserve(pending.size() + pinned.size());
  auto p = pending.begin(), g = pinned.begin();
  while (p != pending.end() || g != pinned.end()) {
    bool git_next = p == pending.end() || (g != pinned.end() && g->first < p->first);
    ask.segments.push_back(std::move(git_next ? (g++)->second : (p++)->second));
  }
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

// Git itself, with nothing the environment would load into it (`LD_PRELOAD=… git`).
bool is_git(const ShellSegment& s) {
  return s.kind == ShellSegmentKind::Simple && s.assignments.empty() && !s.words.empty() && s.words[0].literal() &&
         s.words[0].value == "git";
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
                               std::holds_alternative<CommandAllowed>(check_segments(
                                   defaults_only(shell, default_prefixes), segments, {}, denied_prefixes));
  judged.every_segment_is_git = !segments.empty() && std::all_of(segments.begin(), segments.end(), is_git);
  return judged;
}

}  // namespace vexa::assistant::tools
