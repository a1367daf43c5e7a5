#pragma once
// git's configuration files read as git reads them (sections, subsections, quoting, escapes,
// continued lines), for what they send git to: the files and folders it runs or reads as
// configuration. Never git itself, which would run what the files name.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::assistant::tools {

struct GitConfigEntry {
  std::string section;               // in lower case
  std::string subsection;            // as written ("" without one)
  std::string key;                   // in lower case
  std::optional<std::string> value;  // none for a key alone (which reads as true)
  bool operator==(const GitConfigEntry&) const = default;
};

// The entries of `text` in order, up to the first line git would refuse: git stops there
// too, so nothing after it takes effect.
std::vector<GitConfigEntry> parse_git_config(std::string_view text);

// A path value as git expands it: "~/" from `home`, "~user/" from that user's home folder,
// a relative path from `base`; ".." kept as written (the system resolves it after the links
// on the way, as git's open does). None for what names no file of ours ("%(prefix)/", an
// unknown user, an empty value, "~/" without a home folder).
std::optional<std::filesystem::path> git_config_path(std::string_view value, const std::filesystem::path& base,
                                                     const std::optional<std::filesystem::path>& home);

// What an entry names for git, with the folder its relative path is taken from.
enum class GitConfigTarget {
  None,
  Include,  // include.path, includeIf.<condition>.path: read as configuration, from the file's folder
  // A file or folder git runs or reads as it is: hooksPath, excludesFile, attributesFile,
  // init.templateDir; from the work tree.
  Path,
  // A command line git runs, with the shell when it needs one, in the work tree: a value
  // beginning with "!", core.fsmonitor when not a boolean, a pager.<command>, and every key
  // whose name says it holds a program (…cmd, …command, …program, …helper, …driver,
  // …editor, …pager, …proxy, …askpass, …textconv, …hook, …pack, …external, …browser,
  // …httpd, …filter, a filter's clean, smudge and process, a tool's path).
  Program,
  Command,  // any other value with a word that reads as a path: a program git may run, from the work tree
};
GitConfigTarget git_config_target(const GitConfigEntry& e);
// The paths an entry of that kind names, as written: the whole value; for any other command
// each word that begins with "/", "./", "../" or "~" (a shell alias's "!" and quotes aside);
// none for a program, whose command line is read by the one shell parse as a hook's text is
// (shields.cpp).
std::vector<std::string> git_config_target_texts(const GitConfigEntry& e, GitConfigTarget kind);

// A plain file's text up to `max_bytes`; none for anything else. Never waits on a FIFO put
// in its place meanwhile; follows links unless `follow` is false.
std::optional<std::string> read_plain_file(const std::filesystem::path& p, std::size_t max_bytes, bool follow = true);

// The user's own configuration files, which git reads for every repository: the global ones
// ($GIT_CONFIG_GLOBAL, else ~/.gitconfig and $XDG_CONFIG_HOME/git/config) and the system's
// ($GIT_CONFIG_SYSTEM, else /etc/gitconfig, unless $GIT_CONFIG_NOSYSTEM), absolute only.
std::vector<std::filesystem::path> user_git_config_files(const std::optional<std::filesystem::path>& home);

// A configuration file of the user's name and e-mail for commits, as the user's global files
// (and what they include) set them; empty when they set neither.
std::string user_git_identity_config(const std::optional<std::filesystem::path>& home);

}  // namespace vexa::assistant::tools
