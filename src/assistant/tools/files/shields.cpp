#include "assistant/tools/files/shields.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "assistant/tools/files/folder_walk.hpp"
#include "assistant/tools/files/git_config.hpp"
#include "assistant/tools/files/review.hpp"
#include "assistant/tools/syntax/shell_parse.hpp"
#include "config/paths.hpp"
#include "util/fs.hpp"
#include "util/path_confinement.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::tools {
namespace fs = std::filesystem;
using path_confinement::path_components;
using path_confinement::path_lies_inside;

namespace {

enum class EntryType { missing, folder, file, link, other };
EntryType kind_at(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return EntryType::missing;
  if (S_ISDIR(st.st_mode)) return EntryType::folder;
  if (S_ISREG(st.st_mode)) return EntryType::file;
  if (S_ISLNK(st.st_mode)) return EntryType::link;
  return EntryType::other;
}

bool is_folder(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Where a `.git` file points ("gitdir: <path>"), taken from `base` when relative; none
// when it cannot be read. A pointer is one short line in a plain file.
std::optional<fs::path> pointed_folder(const fs::path& file, std::string_view prefix, const fs::path& base) {
  auto text = read_plain_file(file, 4096, false);
  if (!text) return std::nullopt;
  std::string_view t = *text;
  if (!t.starts_with(prefix)) return std::nullopt;
  t.remove_prefix(prefix.size());
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
  if (t.empty() || t.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path target{std::string(t)};
  return path_confinement::normalize_path_lexically(target.is_absolute() ? target : base / target);
}

// At most this many folders are held read-only whole past the bounds: beyond, they give
// way to the folders holding them, so a sandbox never takes thousands of mounts.
constexpr std::size_t kPastBoundsMounts = 128;
// A repository's configuration, with the files it includes, is read up to this many files
// and git's own depth of includes; a config file up to this size.
constexpr std::size_t kConfigFilesPerRepository = 64;
constexpr int kIncludeDepth = 10;
constexpr std::size_t kConfigFileBytes = 1 << 20;
// A hooks folder is read up to this many entries; the texts a repository's hooks and drivers
// run, up to this many in all, this many words each, followed this many files deep.
constexpr std::size_t kHooksPerFolder = 64;
constexpr std::size_t kScriptsPerRepository = 256;
constexpr std::size_t kWordsPerScript = 4096;
constexpr int kScriptDepth = 8;

// A word of a hook's text as the paths it can stand for: what follows it is held as the hooks'
// own code is. `after_value` when it is what follows a value the text does not tell ("$dir/x",
// "$(dirname "$0")/h"): a path below a folder the text runs in, not a name of its own.
struct ScriptWord {
  std::string text;
  bool after_value = false;
};

// A value a word can take, with where its first glob character is.
struct WordValue {
  std::string text;
  std::size_t glob = std::string::npos;
};
constexpr std::size_t kValuesPerWord = 16;
constexpr int kAlternativeDepth = 4;

// What a text assigned to its variables, by name.
using Assigned = std::map<std::string, std::vector<WordValue>, std::less<>>;

// What a word (its parts from the one parse) can be: every value the text tells, each
// parameter standing for the words it may stand for (`${V:-word}` and its kin) or what the
// text assigned it, and `open` when a part may be anything besides (a parameter's own value,
// what a command prints).
struct WordValues {
  std::vector<WordValue> values;
  bool open = false;
};

std::vector<WordValue> script_values(std::string_view text, const Assigned& assigned, int depth);

WordValues values_of(std::span<const ShellWordPart> parts, const Assigned& assigned, int depth) {
  WordValues out;
  out.values.push_back({});
  for (const auto& p : parts) {
    std::vector<WordValue> options;
    switch (p.kind) {
      case ShellWordPart::Kind::Literal: {
        WordValue v{p.text};
        if (!p.quoted) v.glob = p.text.find_first_of("*?[");
        options.push_back(std::move(v));
        break;
      }
      case ShellWordPart::Kind::Parameter:
        out.open = true;
        if (p.alternative && depth < kAlternativeDepth) options = script_values(*p.alternative, assigned, depth + 1);
        if (auto it = assigned.find(p.text); it != assigned.end())
          options.insert(options.end(), it->second.begin(), it->second.end());
        break;
      case ShellWordPart::Kind::Output:
      case ShellWordPart::Kind::Other: out.open = true; break;
    }
    std::vector<WordValue> next;
    for (const auto& v : out.values)
      for (const auto& o : options) {
        if (next.size() >= kValuesPerWord) break;
        WordValue joined{v.text + o.text, v.glob};
        if (joined.glob == std::string::npos && o.glob != std::string::npos) joined.glob = v.text.size() + o.glob;
        next.push_back(std::move(joined));
      }
    out.values = std::move(next);
  }
  return out;
}

// The values every word of `text` can take (an alternative word, which bash splits and
// expands as a word).
std::vector<WordValue> script_values(std::string_view text, const Assigned& assigned, int depth) {
  std::vector<WordValue> out;
  for (const auto& w : parse_shell_script(text, kValuesPerWord).words)
    for (auto& v : values_of(w.parts, assigned, depth).values)
      if (out.size() < kValuesPerWord) out.push_back(std::move(v));
  return out;
}

// The parts of `word` after its first `skip` characters (all of them literal).
std::vector<ShellWordPart> parts_after(const ShellWord& word, std::size_t skip) {
  std::vector<ShellWordPart> rest;
  for (const auto& p : word.parts) {
    if (skip == 0) {
      rest.push_back(p);
      continue;
    }
    if (p.kind != ShellWordPart::Kind::Literal) return {};
    if (p.text.size() <= skip) {
      skip -= p.text.size();
      continue;
    }
    ShellWordPart cut = p;
    cut.text.erase(0, skip);
    skip = 0;
    rest.push_back(std::move(cut));
  }
  return rest;
}

// The name of a program a value runs, as its last name.
std::string_view program_name(std::string_view v) {
  const auto slash = v.find_last_of('/');
  return slash == std::string_view::npos ? v : v.substr(slash + 1);
}

// The words of a hook's text (a hook, a command line of git's settings, a file one of them
// names) as the shell reads it (parse_shell_script): each word as the values it can take,
// none of them an option but an option's value ("--config=.pre-commit-config.yaml"), a
// variable's value as the text assigns it ("PYTHON=${PYTHON:-.venv/bin/python}"), a list of
// folders split at its colons ("PATH=node_modules/.bin:$PATH"); of a glob, the folder it
// lists ("scripts/pre-commit-*.sh" lists `scripts`, whose names not yet made can match; a
// glob of the folder the text runs in matches the project's own files, which `git status`
// shows, and is left); where a value the text does not tell stands in a word, the path
// before it and what follows it below a folder ("$(dirname "$0")/_/h.sh"); and what
// `python -m mod` imports from the folder it runs in (`mod.py`, `mod/`, and `__pycache__`,
// whose compiled files Python takes for them). None when it holds more words than are read.
std::optional<std::vector<ScriptWord>> hook_text_words(std::string_view text) {
  const auto script = parse_shell_script(text, kWordsPerScript + 1);
  if (script.words.size() > kWordsPerScript) return std::nullopt;
  Assigned assigned;
  std::vector<ScriptWord> out;
  std::vector<std::string> programs;  // what the word before may run
  auto emit = [&](const WordValue& v) {
    if (v.glob != std::string::npos) {
      const auto slash = std::string_view(v.text).substr(0, v.glob).find_last_of('/');
      if (slash != std::string::npos && slash > 0) out.push_back({v.text.substr(0, slash)});
      return;
    }
    if (v.text.empty()) return;
    out.push_back({v.text});
    // A list of folders (PATH) names each of them.
    if (v.text.find(':') != std::string::npos)
      for (std::size_t from = 0; from <= v.text.size();) {
        const auto colon = std::min(v.text.find(':', from), v.text.size());
        if (colon > from) out.push_back({v.text.substr(from, colon - from)});
        from = colon + 1;
      }
  };
  auto module = [&](std::string name) {
    if (name.empty() || name.find_first_of("/*?[") != std::string::npos) return;
    std::replace(name.begin(), name.end(), '.', '/');
    out.push_back({name + ".py"});
    out.push_back({name});
    out.push_back({name.substr(0, name.find('/'))});
    out.push_back({"__pycache__"});
  };
  auto runs_python = [&] {
    return std::any_of(programs.begin(), programs.end(),
                       [](const std::string& p) { return program_name(p).starts_with("python"); });
  };
  for (std::size_t k = 0; k < script.words.size(); ++k) {
    const ShellWord& word = script.words[k];
    std::span<const ShellWordPart> parts = word.parts;
    std::vector<ShellWordPart> value_parts;
    const bool first_literal = !parts.empty() && parts[0].kind == ShellWordPart::Kind::Literal && !parts[0].quoted;
    std::string assigned_to;
    if (first_literal && parts[0].text.starts_with('-')) {
      // An option: only its value names anything ("-m mod" and "-mmod" for python aside).
      const std::string& head = parts[0].text;
      if (head == "-m" && runs_python() && k + 1 < script.words.size() && script.words[k + 1].literal()) {
        module(script.words[k + 1].value);
        ++k;
        continue;
      }
      if (head.starts_with("-m") && head.size() > 2 && !head.starts_with("--") && runs_python() && word.literal()) {
        module(head.substr(2));
        continue;
      }
      const auto eq = head.find('=');
      if (eq == std::string::npos) continue;
      value_parts = parts_after(word, eq + 1);
      parts = value_parts;
    } else if (first_literal && is_shell_assignment(word.text)) {
      // NAME=value, NAME+=value, NAME[…]=value: the value's, and the name's from now on.
      const auto eq = parts[0].text.find('=');
      const auto name_end = parts[0].text.find_first_of("+[=");
      assigned_to = parts[0].text.substr(0, name_end);
      value_parts = parts_after(word, eq + 1);
      parts = value_parts;
    }
    auto read = values_of(parts, assigned, 0);
    for (const auto& v : read.values) emit(v);
    if (read.open) {
      // Where a part may be anything: the path before it, and what follows one below it.
      bool before = true;
      std::string prefix;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto& p = parts[i];
        if (p.kind != ShellWordPart::Kind::Literal) {
          if (before && !prefix.empty()) emit({prefix, prefix.find_first_of("*?[")});
          before = false;
          continue;
        }
        if (before) {
          prefix += p.text;
          continue;
        }
        // A literal run after a value, through the literal parts that follow.
        std::string run = p.text;
        while (i + 1 < parts.size() && parts[i + 1].kind == ShellWordPart::Kind::Literal) run += parts[++i].text;
        if (run.size() > 1 && run.starts_with('/')) {
          const std::string below = run.substr(1);
          if (below.find_first_of("*?[") == std::string::npos) out.push_back({below, true});
          else emit({below, below.find_first_of("*?[")});
        }
      }
    }
    programs.clear();
    for (const auto& v : read.values) programs.push_back(v.text);
    if (!assigned_to.empty()) {
      auto& into = assigned[assigned_to];
      for (auto& v : read.values)
        if (into.size() < kValuesPerWord) into.push_back(std::move(v));
    }
  }
  return out;
}

// What make reads of a makefile for its include lines: the variables the file sets (each
// definition's text, "+=" adding to it) and the texts after `include`, `-include` and
// `sinclude`, lines joined where a backslash ends them and comments left out.
struct MakefileText {
  std::map<std::string, std::vector<std::string>, std::less<>> variables;
  std::vector<std::string> includes;
};
constexpr int kMakeDepth = 8;

MakefileText read_makefile(std::string_view text) {
  MakefileText out;
  std::string line;
  auto take = [&](std::string l) {
    // A comment starts at an unescaped "#".
    for (std::size_t i = 0; i < l.size(); ++i) {
      if (l[i] == '\\') {
        ++i;
        continue;
      }
      if (l[i] == '#') {
        l.resize(i);
        break;
      }
    }
    std::string_view s = l;
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    for (std::string_view d : {"include", "-include", "sinclude"})
      if (s.starts_with(d) && s.size() > d.size() && (s[d.size()] == ' ' || s[d.size()] == '\t')) {
        out.includes.emplace_back(s.substr(d.size()));
        return;
      }
    for (std::string_view word : {"override ", "export ", "private "})
      if (s.starts_with(word)) s.remove_prefix(word.size());
    const auto name_end = s.find_first_of(" \t:=?+!");
    if (name_end == 0 || name_end == std::string_view::npos) return;
    const std::string name(s.substr(0, name_end));
    std::string_view rest = s.substr(name_end);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    for (std::string_view op : {":::=", "::=", ":=", "?=", "+=", "="})
      if (rest.starts_with(op)) {
        rest.remove_prefix(op.size());
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        out.variables[name].emplace_back(rest);
        return;
      }
  };
  for (std::string_view rest = text; !rest.empty();) {
    const auto eol = rest.find('\n');
    std::string_view l = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (!l.empty() && l.back() == '\\') {
      line.append(l.substr(0, l.size() - 1));
      line += ' ';
      continue;
    }
    line.append(l);
    take(std::exchange(line, {}));
  }
  if (!line.empty()) take(std::move(line));
  return out;
}

std::vector<std::string> make_words(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

// `word` with `from` replaced by `to` as make's `$(var:from=to)` and patsubst do: a pattern
// with "%" matches any stem, else `from` ends the word.
std::string make_substituted(const std::string& word, std::string_view from, std::string_view to) {
  const auto pct = from.find('%');
  if (pct == std::string_view::npos) {
    if (!word.ends_with(from)) return word;
    return word.substr(0, word.size() - from.size()) + std::string(to);
  }
  const std::string_view head = from.substr(0, pct), tail = from.substr(pct + 1);
  if (word.size() < head.size() + tail.size() || !word.starts_with(head) || !word.ends_with(tail)) return word;
  const std::string stem = word.substr(head.size(), word.size() - head.size() - tail.size());
  std::string out(to);
  if (auto at = out.find('%'); at != std::string::npos) out.replace(at, 1, stem);
  return out;
}

// The text make makes of `text` as far as the makefile tells it: its variables, their
// substitution references and `$(wildcard …)`, whose patterns are the names they can stand
// for; none where it refers to what only make knows when it runs (another function, an
// automatic variable, a variable the file does not set).
std::optional<std::string> make_expanded(std::string_view text, const MakefileText& file, int depth) {
  if (depth > kMakeDepth) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$') {
      out += text[i];
      continue;
    }
    if (i + 1 >= text.size()) return std::nullopt;
    const char open = text[i + 1];
    if (open == '$') {
      out += '$';
      ++i;
      continue;
    }
    std::string_view inside;
    if (open == '(' || open == '{') {
      const char close = open == '(' ? ')' : '}';
      int level = 0;
      std::size_t k = i + 1;
      for (; k < text.size(); ++k) {
        if (text[k] == open) ++level;
        else if (text[k] == close && --level == 0) break;
      }
      if (k >= text.size()) return std::nullopt;
      inside = text.substr(i + 2, k - i - 2);
      i = k;
    } else {
      inside = text.substr(i + 1, 1);
      ++i;
    }
    const auto blank = inside.find_first_of(" \t");
    if (blank != std::string_view::npos) {
      if (inside.substr(0, blank) != "wildcard") return std::nullopt;
      auto patterns = make_expanded(inside.substr(blank + 1), file, depth + 1);
      if (!patterns) return std::nullopt;
      out += *patterns;
      continue;
    }
    // A variable, or a substitution reference to one ("$(objs:.o=.d)").
    std::string_view name = inside, from, to;
    if (auto colon = inside.find(':'); colon != std::string_view::npos) {
      const auto eq = inside.find('=', colon);
      if (eq == std::string_view::npos) return std::nullopt;
      name = inside.substr(0, colon);
      from = inside.substr(colon + 1, eq - colon - 1);
      to = inside.substr(eq + 1);
    }
    auto it = file.variables.find(name);
    if (it == file.variables.end()) return std::nullopt;
    std::string value;
    for (const auto& definition : it->second) {
      auto expanded = make_expanded(definition, file, depth + 1);
      if (!expanded) return std::nullopt;
      value += *expanded + " ";
    }
    if (!from.empty() || !to.empty())
      for (const auto& w : make_words(value)) out += make_substituted(w, from, to) + " ";
    else out += value;
  }
  return out;
}

std::size_t depth_of(const fs::path& p) { return path_components(p).size(); }

// Folders past the bounds, each inside one of `floors`: none inside another, and no more
// than kPastBoundsMounts, the deepest giving way to their parents (never above a floor).
std::vector<fs::path> merged_past_bounds(std::vector<fs::path> folders, std::span<const fs::path> floors) {
  auto tidy = [&] {
    // In the order of their names, what lies inside a folder follows it.
    std::sort(folders.begin(), folders.end());
    std::vector<fs::path> kept;
    for (auto& f : folders)
      if (kept.empty() || !path_lies_inside(f, kept.back())) kept.push_back(std::move(f));
    folders = std::move(kept);
  };
  tidy();
  auto at_floor = [&](const fs::path& f) {
    return std::any_of(floors.begin(), floors.end(),
                       [&](const fs::path& r) { return path_confinement::paths_coincide(f, r); });
  };
  while (folders.size() > kPastBoundsMounts) {
    std::size_t deepest = 0;
    for (const auto& f : folders)
      if (!at_floor(f)) deepest = std::max(deepest, depth_of(f));
    if (deepest == 0) break;
    for (auto& f : folders)
      if (depth_of(f) == deepest && !at_floor(f)) f = f.parent_path();
    tidy();
  }
  return folders;
}

// What the walk of the folders found for the repositories' rules, in the order found. The
// repositories' own files (settings, pointers, what they name) are read anew from it each
// time: only the listings of the folders are taken from an earlier walk.
struct Found {
  enum class What { Repository, DotGit, Hold, Past };
  What what;
  fs::path path;  // the folder holding `.git` for DotGit
  path_confinement::EntryKind kind = path_confinement::EntryKind::Other;
};

// A folder whose listing makes it a repository folder as git finds one (is_repository_folder
// by the listing; a link among its entries is followed, and then the listing alone does not
// tell).
bool listed_repository(const std::vector<FolderEntry>& entries, int fd, WalkRecord& record) {
  auto entry = [&](std::string_view n) -> const FolderEntry* {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == n; });
    return it == entries.end() ? nullptr : &*it;
  };
  auto folder = [&](const char* n) {
    const FolderEntry* e = entry(n);
    if (!e || e->kind != path_confinement::EntryKind::Link) return e && e->kind == path_confinement::EntryKind::Folder;
    record.unsure();
    struct stat st{};
    return ::fstatat(fd, n, &st, 0) == 0 && S_ISDIR(st.st_mode);
  };
  if (!entry("HEAD")) return false;
  return entry("commondir") || (folder("objects") && folder("refs"));
}

// The folders of `roots` breadth first, bounded, never into a folder of `skip`: what they
// hold of repositories and agent settings.
std::vector<Found> find_in_folders(std::span<const fs::path> roots, bool git_owns, const std::set<std::string>& skip,
                                   WalkRecord& record, const WalkRecord* earlier) {
  std::vector<Found> found;
  std::size_t visited = 0;
  auto visit = [&](const fs::path& folder, const std::vector<FolderEntry>& entries, int fd) {
    std::vector<std::string> into;
    if (!git_owns && listed_repository(entries, fd, record)) {
      found.push_back({Found::What::Repository, folder});
      return into;
    }
    for (auto& e : entries) {
      if (e.name == ".git") {
        if (!git_owns) found.push_back({Found::What::DotGit, folder, e.kind});
        continue;
      }
      if (shield_of_name(e.name) == Shield::AgentSettings) {
        // A CLI agent reads what a link names: that is held instead.
        found.push_back({Found::What::Hold, folder / e.name});
        continue;
      }
      if (e.kind != path_confinement::EntryKind::Folder || skip.contains((folder / e.name).native())) continue;
      into.push_back(e.name);
    }
    return into;
  };
  auto past = [&](const fs::path& p) { found.push_back({Found::What::Past, p}); };
  for (const auto& root : roots) walk_folders(root, visited, record, visit, past, earlier);
  return found;
}

std::string walk_key(std::span<const fs::path> roots, const std::set<std::string>& skip, bool flag) {
  std::string key(1, flag ? '1' : '0');
  for (const auto& r : roots) key += r.native() + '\0';
  key += '\0';
  for (const auto& s : skip) key += s + '\0';
  return key;
}

WalkCache<std::vector<Found>>& found_walks() {
  static WalkCache<std::vector<Found>> walks;
  return walks;
}

// What the folders of `roots` hold, as an earlier walk found it while nothing it listed has
// changed since, else walked now.
std::shared_ptr<const std::vector<Found>> folder_findings(std::span<const fs::path> roots, bool git_owns,
                                                          std::span<const fs::path> skip) {
  std::set<std::string> skipped;
  for (const auto& s : skip) skipped.insert(path_confinement::normalize_path_lexically(s).native());
  std::string key = walk_key(roots, skipped, git_owns);
  if (auto earlier = found_walks().find(key)) return {earlier, &earlier->value};
  // Else walked, with the listings of the folders that stand as the last walk found them.
  const auto last = found_walks().latest(key);
  WalkRecord record;
  auto found = std::make_shared<const std::vector<Found>>(
      find_in_folders(roots, git_owns, skipped, record, last ? &last->record : nullptr));
  found_walks().keep(std::move(key), std::move(record), *found);
  return found;
}

class ShieldWalk {
 public:
  ShieldWalk(std::span<const fs::path> writable, bool git_owns)
      : writable_(writable.begin(), writable.end()),
        git_owns_(git_owns),
        home_(config::home_dir()),
        user_configs_(git_owns ? std::vector<fs::path>{} : user_git_config_files(home_)) {}

  // What the folders hold, in the order found, against the files as they are now.
  void take_in(const std::vector<Found>& found) {
    for (const auto& f : found) {
      switch (f.what) {
        // The walk went through no link: what it found is where it really is.
        case Found::What::Repository: repository(f.path, std::nullopt, 0, true); break;
        case Found::What::DotGit:
          out_.work_trees.push_back(f.path);
          dot_git(f.path / ".git", f.path, f.kind, true);
          submodules(f.path);
          break;
        case Found::What::Hold: hold(f.path); break;
        case Found::What::Past: past(f.path); break;
      }
    }
  }

  // One folder, whatever the bounds: the repository it is or holds.
  void look_at(const fs::path& folder) {
    if (git_owns_) return;
    if (is_repository_folder(folder)) repository(folder, std::nullopt);
    const fs::path dot = folder / ".git";
    switch (kind_at(dot)) {
      case EntryType::folder: dot_git(dot, folder, path_confinement::EntryKind::Folder); break;
      case EntryType::file: dot_git(dot, folder, path_confinement::EntryKind::File); break;
      case EntryType::link: dot_git(dot, folder, path_confinement::EntryKind::Link); break;
      case EntryType::missing:
      case EntryType::other: return;
    }
    out_.work_trees.push_back(folder);
    submodules(folder);
  }

  WriteShields take() {
    auto tidy = [](std::vector<fs::path>& v) {
      std::sort(v.begin(), v.end());
      v.erase(std::unique(v.begin(), v.end()), v.end());
    };
    tidy(out_.read_only);
    tidy(out_.held);
    // What a folder held whole holds is held with it: one entry for the guard. Sorted by
    // their names, the entries inside one follow it, so of those held read-only the first
    // of each run stays; then the only one a name can lie in is the last before it.
    std::vector<fs::path> folders_held;
    for (auto& p : out_.read_only)
      if (folders_held.empty() || !path_lies_inside(p, folders_held.back())) folders_held.push_back(std::move(p));
    out_.read_only = std::move(folders_held);
    std::erase_if(out_.held, [&](const fs::path& p) {
      auto it = std::upper_bound(out_.read_only.begin(), out_.read_only.end(), p);
      return it != out_.read_only.begin() && path_lies_inside(p, *std::prev(it)) &&
             !path_confinement::paths_coincide(p, *std::prev(it));
    });
    tidy(out_.work_trees);
    tidy(out_.past_bounds);
    tidy(out_.run_by_hooks);
    out_.past_bounds_count = out_.past_bounds.size();
    out_.past_bounds = merged_past_bounds(std::move(out_.past_bounds), writable_);
    return std::move(out_);
  }

 private:
  bool writable(const fs::path& p) const {
    return std::any_of(writable_.begin(), writable_.end(), [&](const fs::path& r) { return path_lies_inside(p, r); });
  }
  void past(const fs::path& folder) {
    if (writable(folder)) out_.past_bounds.push_back(folder);
  }

  // An entry that is there, held where it really is.
  void hold(const fs::path& p) {
    switch (kind_at(p)) {
      case EntryType::missing: hold_missing(p); break;
      case EntryType::folder:
      case EntryType::file:
        if (writable(p)) out_.read_only.push_back(p);
        break;
      case EntryType::link:
        // The link itself cannot be mounted over (the guard keeps it from being replaced);
        // where it leads is held.
        if (auto real = path_confinement::real_location(p)) hold_real(*real);
        else if (writable(p)) out_.unplaceable.push_back(p.string() + " is a link that cannot be followed");
        break;
      case EntryType::other:
        if (writable(p)) out_.unplaceable.push_back(p.string() + " is neither a file nor a folder");
        break;
    }
  }
  // The same for a real location (links followed already).
  void hold_real(const fs::path& p) {
    if (kind_at(p) == EntryType::link) {
      if (writable(p)) out_.unplaceable.push_back(p.string() + " is a link that cannot be followed");
      return;
    }
    hold(p);
  }
  // What is not there is not made: the first missing folder on its way, in a folder that is.
  void hold_missing(const fs::path& p) {
    fs::path entry = p;
    while (entry.has_relative_path() && entry.parent_path() != entry &&
           kind_at(entry.parent_path()) == EntryType::missing)
      entry = entry.parent_path();
    if (writable(entry) && entry.has_relative_path()) out_.held.push_back(entry);
  }

  void dot_git(const fs::path& p, const fs::path& folder, path_confinement::EntryKind kind, bool real = false) {
    switch (kind) {
      case path_confinement::EntryKind::Folder: repository(p, folder, 0, real); break;
      case path_confinement::EntryKind::File:
        hold(p);
        if (auto dir = pointed_folder(p, "gitdir: ", folder)) repository(*dir, folder);
        break;
      case path_confinement::EntryKind::Link:
        // The link itself cannot be mounted over; the guard keeps it from being replaced.
        if (auto real = path_confinement::real_location(p)) repository(*real, folder);
        break;
      case path_confinement::EntryKind::Other: break;
    }
  }

  // The folders a `.gitmodules` at the top of `work_tree` sends git into: their `.git` is
  // the submodule's, at any depth; where none is yet, none is made. The file is settings
  // git reads: held too, so what it names stays what it names.
  void submodules(const fs::path& work_tree) {
    const fs::path file = work_tree / ".gitmodules";
    if (kind_at(file) == EntryType::missing) return;
    hold(file);
    auto text = small_file(file);
    if (!text) return;
    for (const auto& e : parse_git_config(*text)) {
      if (e.section != "submodule" || e.key != "path" || !e.value || e.value->empty()) continue;
      fs::path at = path_confinement::normalize_path_lexically(work_tree / *e.value);
      if (path_confinement::paths_coincide(at, work_tree) || !path_lies_inside(at, work_tree)) continue;
      switch (kind_at(at)) {
        case EntryType::folder:
          out_.work_trees.push_back(at);
          look_at(at);
          break;
        case EntryType::missing: hold_missing(at); break;
        case EntryType::file:
        case EntryType::link:
        case EntryType::other: hold(at); break;
      }
    }
  }

  // `real`: `given` is where the repository really is (no link on its way).
  void repository(const fs::path& given, std::optional<fs::path> work_tree, int depth = 0, bool real_already = false) {
    auto real = real_already ? std::optional<fs::path>(given) : path_confinement::real_location(given);
    if (!real || !is_folder(*real)) return;
    const fs::path& dir = *real;
    auto [at, first] = seen_.try_emplace(dir.native());
    if (first && (depth > 4 || out_.repositories.size() >= kShieldWalkRepositories)) {
      // Counted out: held whole, with the work tree it serves.
      at->second.counted_out = true;
      past(dir);
      if (work_tree) past(*work_tree);
      return;
    }
    if (first) {
      // Git's own, whole: its settings, hooks, refs, logs, objects, state, whatever it names.
      out_.repositories.push_back(dir);
      hold(dir);
      scripts_read_ = 0;
      texts_read_.clear();
    } else if (at->second.counted_out) {
      if (work_tree) past(*work_tree);
      return;
    }
    // Its settings name files by where git runs: each work tree it serves is a base.
    std::vector<fs::path> bases;
    if (work_tree) bases.push_back(*work_tree);
    if (dir.filename() == ".git") bases.push_back(dir.parent_path());
    if (auto back = pointed_folder(dir / "gitdir", "", dir)) bases.push_back(back->parent_path());
    if (bases.empty()) bases.push_back(dir);
    std::erase_if(bases, [&](const fs::path& b) { return !at->second.bases.insert(b.native()).second; });
    if (!bases.empty()) settings(dir, bases);
    if (!first) return;
    if (auto common = pointed_folder(dir / "commondir", "", dir)) repository(*common, work_tree, depth + 1);
    // Linked worktrees keep their own pointer to the common folder and their own settings;
    // submodules are repositories of their own, under the name of the submodule (which may
    // hold slashes): a folder there with a HEAD or a config is one.
    inner(dir / "worktrees", depth + 1, 1);
    inner(dir / "modules", depth + 1, 4);
  }

  void inner(const fs::path& holder, int depth, int levels) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(holder, ec)) {
      if (kind_at(e.path()) != EntryType::folder) continue;
      if (is_repository_folder(e.path()) || kind_at(e.path() / "HEAD") != EntryType::missing ||
          kind_at(e.path() / "config") != EntryType::missing)
        repository(e.path(), std::nullopt, depth);
      else if (levels > 1) inner(e.path(), depth, levels - 1);
    }
  }

  // What the repository's configuration (its own, the user's, and what they include) names
  // for git to run or read, from `bases`.
  void settings(const fs::path& dir, const std::vector<fs::path>& bases) {
    std::vector<fs::path> files = {dir / "config", dir / "config.worktree"};
    // A core.worktree moves the work tree elsewhere: from there too.
    std::vector<fs::path> from = bases;
    if (const auto& config = settings_file(dir / "config"); config.entries)
      for (const auto& e : *config.entries)
        if (e.section == "core" && e.subsection.empty() && e.key == "worktree" && e.value)
          if (auto w = git_config_path(*e.value, dir, home_))
            if (auto real = path_confinement::real_location(*w)) from.push_back(std::move(*real));
    files.insert(files.end(), user_configs_.begin(), user_configs_.end());
    std::size_t read = 0;
    hook_folders_ = {dir / "hooks"};
    beside_hooks_.clear();
    for (const auto& f : files)
      if (!configuration(f, from, 0, read)) {
        // Not read to its end: what it names cannot be known, so its work trees are held whole.
        for (const auto& b : from) past(b);
        return;
      }
    for (const auto& folder : std::exchange(hook_folders_, {}))
      if (!hooks(folder, from)) {
        for (const auto& b : from) past(b);
        return;
      }
    if (!scripts_whole_) {
      scripts_whole_ = true;
      for (const auto& b : from) past(b);
    }
  }

 public:
  // What the user's own settings name, for every repository, whether or not the roots hold
  // one: what is named by a path of its own (absolute, or from the home folder).
  void user_settings() {
    std::size_t read = 0;
    scripts_read_ = 0;
    texts_read_.clear();
    scripts_whole_ = true;
    hook_folders_.clear();
    beside_hooks_.clear();
    bool whole = true;
    for (const auto& f : user_configs_) whole = whole && configuration(f, {}, 0, read);
    for (const auto& folder : std::exchange(hook_folders_, {})) whole = whole && hooks(folder, {});
    if (!whole || !scripts_whole_)
      for (const auto& w : writable_) past(w);
  }

 private:
  // What the hooks in `folder` run from the writable roots, as their text names it.
  // False when they could not be read whole.
  bool hooks(const fs::path& folder, const std::vector<fs::path>& bases) {
    // Listed where it leads, as git finds it.
    std::optional<std::vector<path_confinement::DirEntry>> entries;
    if (path_confinement::UniqueFd listed(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); listed)
      if (auto got = path_confinement::list_open_dir(listed)) entries = std::move(*got);
    if (!entries) return kind_at(folder) == EntryType::missing || !writable(folder);
    if (entries->size() > kHooksPerFolder) return false;
    for (const auto& e : *entries) {
      // git runs a hook by its event's name alone, never a sample.
      if (e.name.ends_with(".sample") || e.kind == path_confinement::EntryKind::Folder) continue;
      const fs::path hook = folder / e.name;
      // Only a file runs; one too large to read cannot be known.
      struct stat st{};
      if (::stat(hook.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      auto text = small_file(hook);
      if (!text) return false;
      code_named_by(*text, bases, folder, 0);
      for (const auto& beside : beside_hooks_)
        if (path_confinement::paths_coincide(beside, folder.parent_path()) ||
            path_confinement::paths_coincide(
                beside, path_confinement::real_location(folder.parent_path()).value_or(fs::path())))
          if (auto script = small_file(beside / e.name)) code_named_by(*script, bases, beside, 1);
    }
    return true;
  }

  // What a script's text runs, as its program finds it: every word of it is a path from each
  // work tree in `bases` and from the script's own folder `here` (with a slash or without,
  // there or not, a file or a folder), and one of the work trees' installations when it lies
  // in one; the files it names are read in turn. A hook manager's word holds what the manager
  // reads (kHookManagers), a package runner's the installation it finds programs in
  // (kPackageRunners). A text too long to read whole holds its work trees whole.
  void code_named_by(std::string_view text, const std::vector<fs::path>& bases, const fs::path& here, int depth) {
    if (++scripts_read_ > kScriptsPerRepository) {
      scripts_whole_ = false;
      return;
    }
    const auto read = hook_text_words(text);
    if (!read) {
      scripts_whole_ = false;
      return;
    }
    const auto& words = *read;
    std::set<std::string> seen;
    std::vector<fs::path> texts;  // the files named, read after this one
    auto name = [&](const fs::path& p) {
      if (hold_installation(p)) return;
      // What no command can change (outside the writable roots) is read no further.
      auto real = hold_named(p);
      if (real && writable(*real) && kind_at(*real) == EntryType::file) {
        out_.run_by_hooks.push_back(*real);
        texts.push_back(*real);
      }
    };
    for (std::size_t k = 0; k < words.size(); ++k) {
      const std::string& w = words[k].text;
      if (!seen.insert(w).second && !words[k].after_value) continue;
      for (const auto& m : kHookManagers) {
        if (w != m.program) continue;
        for (const auto& b : bases) {
          for (auto read : m.reads) name(b / std::string(read));
          for (auto stem : m.stems)
            for (auto ext : m.extensions) name(b / (std::string(stem) + std::string(ext)));
        }
      }
      if (w == "make" || w == "gmake")
        for (const auto& b : bases) make_includes(b, name);
      for (const auto& r : kPackageRunners) {
        if (w != r.program) continue;
        const std::string next = k + 1 < words.size() ? words[k + 1].text : std::string();
        if (!r.then.empty() && std::find(r.then.begin(), r.then.end(), next) == r.then.end()) continue;
        for (const auto& b : bases) runner_installation(b / std::string(r.installation));
      }
      std::vector<fs::path> from = bases;
      if (!here.empty()) from.push_back(here);
      // The folder a text runs in, or one above it, is not what it runs ("git add ."); nor
      // is a root, where a text with no work tree of its own may run.
      auto runs_in = [&](const fs::path& p) {
        const fs::path at = path_confinement::real_location(p).value_or(p);
        auto below = [&](const fs::path& b) { return path_lies_inside(b, at); };
        return std::any_of(from.begin(), from.end(), below) || std::any_of(writable_.begin(), writable_.end(), below);
      };
      if (w.starts_with('/') || w.starts_with('~')) {
        // A path of its own: the same from every folder, and named whatever folder the text
        // runs in (the user's own settings have none).
        if (auto p = git_config_path(w, "/", home_); p && !runs_in(*p)) name(*p);
        continue;
      }
      for (const auto& b : from) {
        auto p = git_config_path(w, b, home_);
        if (!p || runs_in(*p)) continue;
        name(*p);
      }
    }
    std::erase_if(texts, [&](const fs::path& t) { return !texts_read_.insert(t.native()).second; });
    if (texts.empty()) return;
    if (depth + 1 >= kScriptDepth) {
      // What the next texts name cannot be known: held whole instead.
      scripts_whole_ = false;
      return;
    }
    for (const auto& t : texts)
      if (auto more = small_file(t)) code_named_by(*more, bases, t.parent_path(), depth + 1);
  }

  // What make reads beside the work tree's makefile: the files its include lines name
  // (`-include local.mk`, often git-ignored and so out of review), as make expands them from
  // the makefile's own variables and `$(wildcard …)`, held as the hooks' own code is, there
  // or not (of a pattern, the folder it lists, as of a hook's glob). A line whose names rest
  // on what only make knows when it runs cannot be read: the work trees are then held
  // whole. The makefile itself is the project's code.
  template <class Name>
  void make_includes(const fs::path& work_tree, const Name& name) {
    for (const char* makefile : {"GNUmakefile", "makefile", "Makefile"}) {
      auto text = small_file(work_tree / makefile);
      if (!text) continue;
      const auto file = read_makefile(*text);
      for (const auto& line : file.includes) {
        const auto expanded = make_expanded(line, file, 0);
        if (!expanded) {
          scripts_whole_ = false;
          continue;
        }
        for (const auto& w : make_words(*expanded)) {
          std::string named = w;
          if (const auto glob = w.find_first_of("*?["); glob != std::string::npos) {
            const auto slash = std::string_view(w).substr(0, glob).find_last_of('/');
            if (slash == std::string::npos || slash == 0) continue;  // the project's own files
            named = w.substr(0, slash);
          }
          if (auto p = git_config_path(named, work_tree, home_)) name(*p);
        }
      }
      break;  // make reads the first of them it finds
    }
  }

  // The installation a package runner finds a program's bare name in, held whole, there or
  // not, and said to the command; one the user's review does not show is the rule's
  // (review.hpp), which keeps the agent's own writes out and lists an approved command's.
  void runner_installation(const fs::path& p) {
    if (!writable(p) || out_of_review(p)) return;
    if (auto real = hold_named(p); real && kind_at(*real) == EntryType::folder) out_.run_by_hooks.push_back(*real);
    else out_.run_by_hooks.push_back(p);
  }

  // `p` held as the system resolves it, one name at a time and never by its text: every link
  // on the way held as a name (neither replaced nor removed) and followed as it is now, every
  // folder that a ".." leaves held as a name (what it is decides where ".." leads: a link put
  // in its place would lead elsewhere), and where the path ends held: a folder whole, a file,
  // or the first missing name on its way not made (nothing below it can be made then).
  // Where it leads, or none when the links cannot be followed.
  std::optional<fs::path> hold_named(const fs::path& p) {
    if (!p.is_absolute()) return std::nullopt;
    std::vector<std::string> pending;
    for (const auto& part : p.relative_path()) pending.push_back(part.native());
    std::reverse(pending.begin(), pending.end());
    fs::path cur = p.root_path();
    auto rest = [&](fs::path at) {
      for (auto it = pending.rbegin(); it != pending.rend(); ++it) at /= *it;
      return at;
    };
    int hops = 0;
    while (!pending.empty()) {
      std::string name = std::move(pending.back());
      pending.pop_back();
      if (name.empty() || name == ".") continue;
      if (name == "..") {
        if (!cur.has_relative_path()) continue;
        // A work tree or a root standing in for itself is what every rule here rests on.
        if (writable(cur) && kind_at(cur / ".git") == EntryType::missing &&
            std::none_of(writable_.begin(), writable_.end(),
                         [&](const fs::path& r) { return path_confinement::paths_coincide(r, cur); }))
          out_.held.push_back(cur);
        cur = cur.parent_path();
        continue;
      }
      fs::path next = cur / name;
      switch (kind_at(next)) {
        case EntryType::link: {
          if (writable(next)) out_.held.push_back(next);
          std::error_code ec;
          fs::path target = fs::read_symlink(next, ec);
          if (ec || ++hops > 40) {
            if (writable(next)) out_.unplaceable.push_back(next.string() + " is a link that cannot be followed");
            return std::nullopt;
          }
          std::vector<std::string> parts;
          for (const auto& part : target.relative_path()) parts.push_back(part.native());
          pending.insert(pending.end(), parts.rbegin(), parts.rend());
          if (target.is_absolute()) cur = target.root_path();
          continue;
        }
        case EntryType::missing: hold_missing(next); return rest(next);
        case EntryType::file:
        case EntryType::other:
          if (!pending.empty()) {
            // Nothing lies below it while it stays what it is.
            hold(next);
            return rest(next);
          }
          break;
        case EntryType::folder: break;
      }
      cur = std::move(next);
    }
    hold(cur);
    return cur;
  }

  // The installation `p` lies in within the writable roots, held whole: a virtual
  // environment (the folder holding pyvenv.cfg), a node_modules folder (its packages need
  // each other, and its .bin leads into them). By the path as named, then where it leads.
  bool hold_installation(const fs::path& p) {
    std::vector<fs::path> ways = {p};
    if (auto real = path_confinement::real_location(p); real && *real != p) ways.push_back(std::move(*real));
    for (const auto& way : ways) {
      std::optional<fs::path> found;
      fs::path at;
      for (const auto& part : way) {
        at /= part;
        if (part == "node_modules" && writable(at)) {
          found = at;
          break;
        }
      }
      for (fs::path up = way; !found && writable(up); up = up.parent_path()) {
        if (kind_at(up / "pyvenv.cfg") != EntryType::missing) found = up;
        if (!up.has_relative_path()) break;
      }
      if (!found) continue;
      if (out_of_review(*found)) return true;  // the rule's, as above
      if (auto real = path_confinement::real_location(*found); real && kind_at(*real) == EntryType::folder) {
        hold_real(*real);
        out_.run_by_hooks.push_back(*real);
      }
      return true;
    }
    return false;
  }

  // Whether the user's review does not show the folder `p` (git ignores it, most often).
  bool out_of_review(const fs::path& p) {
    if (!review_) review_ = ReviewScope{writable_, {}, {}, {}};
    return hidden_from_review(*review_, p, true).has_value();
  }

  // False when the file could not be read whole (too large, too many includes). Relative
  // names are taken from each of `bases` (the work trees); with none, only names of a path of
  // their own count.
  bool configuration(const fs::path& file, const std::vector<fs::path>& bases, int depth, std::size_t& read) {
    if (depth > kIncludeDepth) return true;  // git refuses to run past it
    if (++read > kConfigFilesPerRepository) return false;
    const Settings& settings = settings_file(file);
    if (!settings.there) return true;
    if (!settings.plain) return !writable(file);
    if (!settings.entries) return false;
    for (const auto& e : *settings.entries) {
      const auto kind = git_config_target(e);
      if (kind == GitConfigTarget::Program) {
        // A command line: every word of it, as its program finds it.
        std::string_view line = *e.value;
        if (line.starts_with('!')) line.remove_prefix(1);
        code_named_by(line, bases, {}, 0);
        continue;
      }
      for (const auto& t : git_config_target_texts(e, kind)) {
        if (kind == GitConfigTarget::Include) {
          auto p = git_config_path(t, file.parent_path(), home_);
          if (!p) continue;
          // Read as git reads it, by the path as written; held as it leads there.
          hold_named(*p);
          if (!configuration(*p, bases, depth + 1, read)) return false;
          continue;
        }
        const bool own_path = fs::path(t).is_absolute() || t.starts_with('~');
        const std::vector<fs::path> from = own_path ? std::vector<fs::path>{fs::path("/")} : bases;
        for (const auto& b : from) {
          auto p = git_config_path(t, b, home_);
          if (!p) continue;
          if (kind == GitConfigTarget::Path) {
            // Held whatever it is, and not made when missing.
            const fs::path at = hold_named(*p).value_or(*p);
            if (e.section == "core" && e.key == "hookspath") hooks_folder(at, own_path ? fs::path() : b);
            if (e.section == "init" && e.key == "templatedir") hook_folders_.push_back(at / "hooks");
            continue;
          }
          // A command's words are held when they name a program there.
          auto real = path_confinement::real_location(*p);
          if (real && kind_at(*real) == EntryType::file) hold_named(*p);
        }
      }
    }
    return true;
  }

  // A hooks folder of the settings': its hooks are read, and a folder of the work tree
  // holding it is held whole, with the scripts of the hooks' names in it read too (a hooks
  // runner finds the user's scripts beside its folder: husky's `.husky/pre-commit`).
  void hooks_folder(const fs::path& folder, const fs::path& work_tree) {
    hook_folders_.push_back(folder);
    const fs::path parent = folder.parent_path();
    if (work_tree.empty() || !path_lies_inside(parent, work_tree) ||
        path_confinement::paths_coincide(parent, work_tree))
      return;
    if (auto real = hold_named(parent); real && kind_at(*real) == EntryType::folder && writable(*real)) {
      out_.run_by_hooks.push_back(*real);
      beside_hooks_.push_back(*real);
    }
  }

  // A plain file's text, up to the size a configuration takes.
  static std::optional<std::string> small_file(const fs::path& p) { return read_plain_file(p, kConfigFileBytes); }

  // A settings file as this walk read it first: the user's are read once for all the
  // repositories (what they name from a work tree is taken from each).
  struct Settings {
    bool there = false;
    bool plain = false;
    std::optional<std::vector<GitConfigEntry>> entries;  // none when it could not be read whole
  };
  const Settings& settings_file(const fs::path& file) {
    auto [at, first] = settings_.try_emplace(file.native());
    if (!first) return at->second;
    Settings& s = at->second;
    struct stat st{};
    s.there = ::stat(file.c_str(), &st) == 0;
    s.plain = s.there && S_ISREG(st.st_mode);
    if (s.plain)
      if (auto text = small_file(file)) s.entries = parse_git_config(*text);
    return s;
  }

  struct Seen {
    bool counted_out = false;
    std::set<std::string> bases;
  };
  std::vector<fs::path> writable_;
  std::optional<ReviewScope> review_;
  bool git_owns_;
  std::optional<fs::path> home_;
  std::vector<fs::path> user_configs_;
  std::map<std::string, Seen> seen_;
  std::map<std::string, Settings> settings_;
  std::vector<fs::path> hook_folders_;  // the hooks folders of the repository being read
  std::vector<fs::path> beside_hooks_;  // the folders holding them, whose scripts of a hook's name run
  std::size_t scripts_read_ = 0;        // of the repository being read
  std::set<std::string> texts_read_;    // the files whose texts were read for it
  bool scripts_whole_ = true;           // every text read to its end
  WriteShields out_;
};

}  // namespace

Shield shield_of_name(std::string_view name) {
  if (ascii_iequal(name, ".vexa")) return Shield::VexaData;
  if (ascii_iequal(name, ".git")) return Shield::GitData;
  for (auto n : kAgentSettingsFolders)
    if (ascii_iequal(name, n)) return Shield::AgentSettings;
  for (auto n : kAgentSettingsFiles)
    if (ascii_iequal(name, n)) return Shield::AgentSettings;
  return Shield::None;
}

namespace {

// The names git looks for in a folder to take it for a repository: HEAD beside a commondir,
// or beside objects and refs (git looks no further: a config is not needed, nor HEAD's text).
constexpr std::string_view kRepositorySignature[] = {"HEAD", "commondir", "objects", "refs"};

bool repository_signature(const std::function<bool(std::string_view)>& has) {
  return has("HEAD") && (has("commondir") || (has("objects") && has("refs")));
}

}  // namespace

bool is_repository_folder(const fs::path& dir) {
  return repository_signature([&](std::string_view n) { return kind_at(dir / std::string(n)) != EntryType::missing; });
}

bool makes_repository_folder(const fs::path& dir, std::string_view name) {
  if (std::none_of(std::begin(kRepositorySignature), std::end(kRepositorySignature),
                   [&](std::string_view n) { return ascii_iequal(n, name); }))
    return false;
  return repository_signature(
      [&](std::string_view n) { return ascii_iequal(n, name) || kind_at(dir / std::string(n)) != EntryType::missing; });
}

std::optional<fs::path> hidden_home_entry(const fs::path& root, const fs::path& path, const fs::path& home) {
  if (!path_lies_inside(home, root) || !path_lies_inside(path, home)) return std::nullopt;
  const auto names = path_components(path);
  fs::path entry;
  const std::size_t below = path_components(home).size();
  for (std::size_t i = 0; i < names.size(); ++i) {
    entry /= names[i];
    if (i >= below && names[i].starts_with('.')) return entry;
  }
  return std::nullopt;
}

std::vector<fs::path> secret_stores(const std::optional<fs::path>& home) {
  std::vector<fs::path> out;
  auto dirs = config::user_base_dirs();
  if (home)
    for (auto name : kUnhiddenAppState) dirs.push_back(*home / std::string(name));
  for (auto& dir : dirs) {
    if (!dir.is_absolute()) continue;
    dir = path_confinement::normalize_path_lexically(dir);
    if (home && (path_lies_inside(*home, dir) || hidden_home_entry(*home, dir, *home))) continue;
    out.push_back(std::move(dir));
  }
  return out;
}

std::vector<fs::path> hidden_link_targets(const fs::path& home, std::span<const fs::path> skip) {
  std::vector<fs::path> out;
  for (const auto& link : find_hidden_home_entries(home, {}, skip).links) {
    auto target = path_confinement::real_location(link);
    if (!target || kind_at(*target) == EntryType::missing || path_lies_inside(home, *target)) continue;
    if (std::find(out.begin(), out.end(), *target) == out.end()) out.push_back(std::move(*target));
  }
  return out;
}

const std::vector<fs::path>& LinkTargets::get() const {
  std::call_once(once_, [&] {
    for (const auto& h : homes_) {
      auto real = path_confinement::real_location(h);
      if (!real || !is_folder(*real)) continue;
      for (auto& t : hidden_link_targets(*real, skip_))
        if (std::find(found_.begin(), found_.end(), t) == found_.end()) found_.push_back(std::move(t));
    }
  });
  return found_;
}

std::vector<ReadShield> read_shields(const fs::path& workspace_root, const std::optional<fs::path>& home) {
  std::vector<ReadShield> out;
  if (home) {
    auto parts = path_components(workspace_root);
    if (!parts.empty() && workspace_root.has_relative_path()) {
      fs::path parent;
      for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent /= parts[i];
      if (!parent.empty() && path_lies_inside(parent, *home) && !path_confinement::paths_coincide(parent, *home))
        out.push_back({parent, true});
    }
  }
  auto add = [&](const fs::path& p, bool folder) {
    if (!p.is_absolute()) return;
    fs::path entry = path_confinement::normalize_path_lexically(p);
    // What holds the home folder would shut every grant of it.
    if (home && path_lies_inside(*home, entry)) return;
    if (std::none_of(out.begin(), out.end(), [&](const ReadShield& r) { return r.path == entry; }))
      out.push_back({std::move(entry), folder});
  };
  add(config::app_home_dir(), true);
  for (const auto& store : secret_stores(home)) add(store, true);
  // The CLI agents' own state, wherever their environment puts it (sign-ins, sessions, the
  // user's settings for them): theirs, inside their walls only.
  for (const auto& state : config::cli_agent_states()) {
    for (const auto& f : state.folders) add(f, true);
    for (const auto& f : state.read_only) add(f, true);
    for (const auto& f : state.files) add(f, false);
  }
  return out;
}

std::vector<fs::path> read_shield_paths(const fs::path& workspace_root, const std::optional<fs::path>& home) {
  std::vector<fs::path> out;
  for (auto& s : read_shields(workspace_root, home)) out.push_back(std::move(s.path));
  return out;
}

bool barred_by(const fs::path& root, const fs::path& path, const fs::path& shield) {
  return path_lies_inside(path, shield) && path_lies_inside(shield, root) &&
         !path_confinement::paths_coincide(shield, root);
}

ReadBarrier read_barrier(const fs::path& workspace_root, const std::optional<fs::path>& home) {
  ReadBarrier out;
  auto both = [](std::vector<fs::path>& into, const fs::path& p) {
    into.push_back(p);
    if (auto real = path_confinement::real_location(p); real && *real != p) into.push_back(std::move(*real));
  };
  for (const auto& s : read_shield_paths(workspace_root, home)) both(out.shields, s);
  if (home) {
    both(out.homes, *home);
    out.link_targets = std::make_shared<const LinkTargets>(std::vector<fs::path>{*home}, out.shields);
  }
  return out;
}

std::optional<fs::path> home_rule_entry(const fs::path& root, const fs::path& path, const ReadBarrier& barrier) {
  bool above = false;
  for (const auto& h : barrier.homes) {
    if (auto entry = hidden_home_entry(root, path, h)) return entry;
    above = above || path_lies_inside(h, root);
  }
  // Only for a root at or above the home folder, as the links' own names; none of the
  // targets holds the home folder, so none holds such a root either.
  if (!above || !barrier.link_targets) return std::nullopt;
  for (const auto& t : barrier.link_targets->get())
    if (path_lies_inside(path, t)) return t;
  return std::nullopt;
}

std::optional<fs::path> barring_entry(const fs::path& root, const fs::path& path, const ReadBarrier& barrier) {
  for (const auto& s : barrier.shields)
    if (barred_by(root, path, s)) return s;
  return home_rule_entry(root, path, barrier);
}

bool barred(const fs::path& root, const fs::path& path, const ReadBarrier& barrier) {
  return barring_entry(root, path, barrier).has_value();
}

HiddenHomeEntries find_hidden_home_entries(const fs::path& home, std::span<const fs::path> shown,
                                           std::span<const fs::path> skip) {
  std::set<std::string> passed;
  for (const auto& p : shown) passed.insert(path_confinement::normalize_path_lexically(p).native());
  for (const auto& p : skip) passed.insert(path_confinement::normalize_path_lexically(p).native());
  static WalkCache<HiddenHomeEntries> walks;
  const fs::path homes[] = {home};
  std::string key = walk_key(homes, passed, false);
  if (auto earlier = walks.find(key)) return earlier->value;
  const auto last = walks.latest(key);
  HiddenHomeEntries out;
  WalkRecord record;
  std::size_t visited = 0;
  auto visit = [&](const fs::path& folder, const std::vector<FolderEntry>& entries, int) {
    std::vector<std::string> into;
    for (auto& e : entries) {
      const bool is_folder = e.kind == path_confinement::EntryKind::Folder;
      if (e.name.starts_with('.')) {
        // A link is kept apart: a mount over it would land where it leads, which is hidden instead.
        (e.kind == path_confinement::EntryKind::Link ? out.links
         : is_folder                                 ? out.folders
                                                     : out.files)
            .push_back(folder / e.name);
        continue;
      }
      if (is_folder && !passed.contains((folder / e.name).native())) into.push_back(e.name);
    }
    return into;
  };
  walk_folders(
      home, visited, record, visit, [&](const fs::path& p) { out.past_bounds.push_back(p); },
      last ? &last->record : nullptr);
  out.past_bounds_count = out.past_bounds.size();
  out.past_bounds = merged_past_bounds(std::move(out.past_bounds), homes);
  walks.keep(std::move(key), std::move(record), out);
  return out;
}

WriteShields find_write_shields(std::span<const fs::path> writable_roots, bool git_owns_repository,
                                std::span<const fs::path> skip, std::span<const fs::path> along) {
  ShieldWalk walk(writable_roots, git_owns_repository);
  for (const auto& folder : along) walk.look_at(folder);
  walk.take_in(*folder_findings(writable_roots, git_owns_repository, skip));
  walk.user_settings();
  return walk.take();
}

std::vector<fs::path> host_socket_paths() {
  std::vector<fs::path> out;
  auto text = read_file("/proc/net/unix");
  if (!text) return out;
  std::string_view all = *text;
  // "Num RefCount Protocol Flags Type St Inode Path": the path is the eighth field, when
  // bound; abstract names start with "@".
  std::size_t line_end = all.find('\n');
  while (line_end != std::string_view::npos) {
    std::size_t start = line_end + 1;
    line_end = all.find('\n', start);
    std::string_view line =
        all.substr(start, line_end == std::string_view::npos ? all.size() - start : line_end - start);
    std::size_t field = 0, i = 0;
    while (field < 7 && i < line.size()) {
      while (i < line.size() && line[i] == ' ') ++i;
      while (i < line.size() && line[i] != ' ') ++i;
      ++field;
    }
    while (i < line.size() && line[i] == ' ') ++i;
    if (field == 7 && i < line.size() && line[i] == '/') out.emplace_back(std::string(line.substr(i)));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace vexa::assistant::tools
