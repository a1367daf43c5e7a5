#pragma once
// What the user's review shows of a change: `git status` and `git diff`, as the user's git
// sees them. A change at a path is hidden from review when
//   - git ignores the path (its own decision, asked in the innermost repository that holds
//     it, with a trailing "/" for a folder; tracked files are never ignored);
//   - the index marks it skip-worktree or assume-unchanged (git does not look at it);
//   - it lies in a repository that the review above does not list: a nested repository the
//     outer one ignores, a submodule whose settings ignore its changes;
//   - its attributes fold its content out of `git diff`: `ident`, a `filter`, `-diff` or a
//     diff driver with a program, line endings that git normalises away;
//   - it is a hidden entry (a name beginning with ".") in a folder above a repository that
//     lies in no work tree (a `.cargo/` or `.npmrc` beside the user's clones).
// A file in an untracked folder that `git status` lists is shown: staging shows it.
//
// Git decides, through its own code: a kept-running `git check-ignore` and `git check-attr`
// per repository, restarted when a rule file they may have read changes (they keep what
// they read), `git ls-files` for the index's marks, `git config` for the settings. Nothing
// here runs a filter, a textconv or any other program the settings name.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa::assistant::tools {

// The places a check looks at: the writable roots and the work trees found in them, all
// where they really are.
struct ReviewScope {
  std::vector<std::filesystem::path> roots;
  std::vector<std::filesystem::path> work_trees;
  // What another view shows (the agent's memory folder, VEXA's own): never hidden.
  std::vector<std::filesystem::path> exempt;
  // The roots the user granted besides the workspace: a change at one of them that is itself
  // hidden (a single file, an ignored folder) is the user's decision, asked on its card.
  std::vector<std::filesystem::path> granted;
  bool operator==(const ReviewScope&) const = default;
};

// The scope of these roots, or none when no root lies in a work tree or holds one: review is
// then VEXA's own list of files, and nothing here applies.
std::optional<ReviewScope> review_scope(std::span<const std::filesystem::path> roots,
                                        std::span<const std::filesystem::path> work_trees,
                                        std::vector<std::filesystem::path> exempt,
                                        std::vector<std::filesystem::path> granted);

// Why review would not show a change of the entry at `path` (where it really is; `folder`
// for a folder): the reason as the user reads it, or none. `content` is the file's new text
// when known: line endings git normalises away fold only a text that has them. Where git
// cannot tell, the answer is a reason too (closed).
std::optional<std::string> hidden_from_review(const ReviewScope& scope, const std::filesystem::path& path, bool folder,
                                              std::optional<std::string_view> content = std::nullopt);

// The same for many entries at once, each answered in its place.
struct ReviewEntry {
  std::filesystem::path path;
  bool folder = false;
  std::optional<std::string_view> content = std::nullopt;
};
std::vector<std::optional<std::string>> hidden_from_review(const ReviewScope& scope,
                                                           std::span<const ReviewEntry> entries);

// The same, but a change at a root the user granted for it (`granted`) counts as shown.
std::optional<std::string> hidden_without_grant(const ReviewScope& scope, const std::filesystem::path& path,
                                                bool folder, std::optional<std::string_view> content = std::nullopt);

// Why writing `content` to the file at `path` (where it really is) would change what review
// shows without the user seeing it, or none: the file is hidden from review, or it is a rule
// file whose text would hide something. A root the user granted for it (`granted`) counts
// as shown.
std::optional<std::string> unreviewed_write(const ReviewScope& scope, const std::filesystem::path& path,
                                            std::optional<std::string_view> content);

// The same for a change whose text is not known (a program's own write): the entry hidden
// from review, or one of git's rule files in a work tree, whose text cannot be judged then.
std::optional<std::string> unreviewed_change(const ReviewScope& scope, const std::filesystem::path& path, bool folder);

// git's rule files in a work tree: `.gitignore` and `.gitattributes` (the ones in a git
// folder are git's own, and held with it).
bool is_rule_file_name(std::string_view name);

// What the rule file at `path` (where it really is) would hide of what lies there now, with
// `content` in its place (none: removed): the first few paths made hidden, with why, or none
// when it hides nothing that review shows now (itself included). Decided by git over a copy
// of the work tree's rule files in a folder of its own, the real files untouched. Where git
// cannot tell, or too much lies below to look at, the answer says so (closed).
std::optional<std::string> rule_file_would_hide(const ReviewScope& scope, const std::filesystem::path& path,
                                                std::optional<std::string_view> content);

// What the rule files changed since (`before`: each file's earlier text, none for one that
// was not there) hide now that review showed before, of what lies in their folders and was
// there before (`made`: the entries made since, none of which counts). Per rule file, the
// first few such paths with why; a rule file hiding nothing is not listed.
struct RuleFileChange {
  std::filesystem::path path;
  std::optional<std::string> before;
};
struct RuleFileHides {
  std::filesystem::path path;
  // The first few paths it hides, with why; `count` of them in all. When git could not
  // tell, `failed` says why (and nothing is listed).
  std::vector<std::pair<std::filesystem::path, std::string>> hidden;
  std::size_t count = 0;
  std::string failed;
};
std::vector<RuleFileHides> rule_files_hide(const ReviewScope& scope, std::span<const RuleFileChange> changes,
                                           std::span<const std::filesystem::path> made);

}  // namespace vexa::assistant::tools
