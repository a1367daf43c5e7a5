#include "assistant/tools/files/review.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "config/scratch.hpp"
#include "platform/process.hpp"
#include "util/fs.hpp"
#include "util/path_confinement.hpp"
#include "util/tree.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::tools {
namespace fs = std::filesystem;
using path_confinement::path_lies_inside;
using path_confinement::paths_coincide;
using path_confinement::UniqueFd;

// The file's own helpers, apart from those of the files built with it.
namespace review_detail {

// How long git may take to answer a chunk of paths before it counts as unable to tell.
constexpr int kAnswerLimitMs = 30000;
// Bytes of paths written to a kept-running git before their answers are read: below a pipe's
// capacity, so the write never waits on git, whatever git waits on.
constexpr std::size_t kChunkBytes = 32768;
// What a rule file's check looks at below it, at most; past it the check cannot tell.
constexpr std::size_t kRuleCandidates = 20000;
constexpr std::size_t kRuleFileBytes = 1 << 20;
// A text with line endings git normalises is read this far to tell whether it has any.
constexpr std::size_t kTextBytes = 8 << 20;
constexpr std::size_t kNamedHidden = 5;
// A repository nobody asked about for this long lets its git go.
constexpr auto kIdle = std::chrono::minutes(5);

// Variables of VEXA's own environment that would send git elsewhere than the user's git
// looks in this folder.
constexpr const char* kGitPlaceVariables[] = {"GIT_DIR",
                                              "GIT_WORK_TREE",
                                              "GIT_INDEX_FILE",
                                              "GIT_OBJECT_DIRECTORY",
                                              "GIT_ALTERNATE_OBJECT_DIRECTORIES",
                                              "GIT_COMMON_DIR",
                                              "GIT_NAMESPACE",
                                              "GIT_CEILING_DIRECTORIES",
                                              "GIT_DISCOVERY_ACROSS_FILESYSTEM",
                                              "GIT_PREFIX",
                                              "GIT_ATTR_SOURCE",
                                              "GIT_QUARANTINE_PATH"};

// `literal`: the paths it is given are names, never pathspec magic (check-ignore takes no
// such setting: its questions are spelt so that none reads as magic, see `ignore_question`).
platform::Command git_command(const fs::path& cwd, std::vector<std::string> args, bool literal = true) {
  static const std::optional<fs::path> git = platform::find_program("git");
  platform::Command c;
  // No monitor: git asks nothing to run for what it reads here.
  c.argv = {git ? git->string() : std::string("git"), "-c", "core.fsmonitor=false"};
  c.argv.insert(c.argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  c.cwd = cwd;
  for (const char* v : kGitPlaceVariables) c.env_remove.emplace_back(v);
  // Answers come as soon as each is made; no lock is taken to refresh the index.
  c.env = {{"GIT_FLUSH", "1"}, {"GIT_OPTIONAL_LOCKS", "0"}};
  if (literal) c.env.emplace_back("GIT_LITERAL_PATHSPECS", "1");
  return c;
}

// A git command run to its end: its output, or why it gave none.
Result<std::string> run_git(const fs::path& cwd, std::vector<std::string> args, bool empty_if_failed = false) {
  platform::RunOptions options;
  options.timeout = std::chrono::milliseconds(kAnswerLimitMs);
  options.max_stdout_bytes = 256u << 20;
  options.max_stderr_bytes = 4096;
  auto out = platform::run_to_completion(git_command(cwd, std::move(args)), options);
  if (!out) return fail(ErrorKind::Other, "git could not start: " + out.error().text);
  if (out->end != platform::RunOutput::End::exited)
    return fail(ErrorKind::Other, std::string("git did not answer in time"));
  if (!out->status.success()) {
    if (empty_if_failed) return std::string();
    std::string said(trim_white_space(out->stderr_bytes));
    if (auto eol = said.find('\n'); eol != std::string::npos) said.resize(eol);
    return fail(ErrorKind::Other, said.empty() ? "git failed: " + platform::exit_status_text(out->status) : said);
  }
  if (out->stdout_truncated) return fail(ErrorKind::Other, std::string("git said more than can be read"));
  return std::move(out->stdout_bytes);
}

std::vector<std::string> nul_fields(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto nul = text.find('\0');
    out.emplace_back(text.substr(0, nul));
    if (nul == std::string_view::npos) break;
    text.remove_prefix(nul + 1);
  }
  return out;
}

// A git that answers a NUL-ended path on its standard input with NUL-ended fields, kept
// running across questions.
class GitPipe {
 public:
  static Result<std::unique_ptr<GitPipe>> start(platform::Command c) {
    c.stdin_mode = platform::Stdio::piped;
    c.stdout_mode = platform::Stdio::piped;
    c.stderr_mode = platform::Stdio::null;
    auto child = platform::spawn(c);
    if (!child) return fail(ErrorKind::Other, "git could not start: " + child.error().text);
    auto pipe = std::make_unique<GitPipe>();
    pipe->in_ = UniqueFd(child->take_stdin_fd());
    pipe->out_ = UniqueFd(child->take_stdout_fd());
    pipe->process_ = std::move(*child);
    if (!pipe->in_ || !pipe->out_) return fail(ErrorKind::Other, std::string("git's pipes could not be opened"));
    return pipe;
  }

  // `fields` answers for each input, in order, flat.
  Result<std::vector<std::string>> exchange(std::span<const std::string> inputs, std::size_t fields) {
    std::vector<std::string> out;
    out.reserve(inputs.size() * fields);
    std::size_t at = 0;
    while (at < inputs.size()) {
      std::string written;
      std::size_t n = 0;
      while (at + n < inputs.size() && (n == 0 || written.size() + inputs[at + n].size() < kChunkBytes)) {
        written += inputs[at + n];
        written += '\0';
        ++n;
      }
      if (auto st = write_all(written); !st) return fail(st.error());
      at += n;
      const std::size_t want = out.size() + n * fields;
      while (out.size() < want) {
        if (auto nul = pending_.find('\0', taken_); nul != std::string::npos) {
          out.emplace_back(pending_, taken_, nul - taken_);
          taken_ = nul + 1;
          continue;
        }
        pending_.erase(0, taken_);
        taken_ = 0;
        if (auto st = read_more(); !st) return fail(st.error());
      }
    }
    return out;
  }

 private:
  Status write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(in_.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(ErrorKind::Other, "git stopped reading: " + os_error_text(errno));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  Status read_more() {
    pollfd p{out_.get(), POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, kAnswerLimitMs);
    while (r < 0 && errno == EINTR);
    if (r == 0) return fail(ErrorKind::Other, std::string("git did not answer in time"));
    char buf[16384];
    ssize_t n;
    do n = ::read(out_.get(), buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return fail(ErrorKind::Other, std::string("git ended before it answered"));
    pending_.append(buf, static_cast<std::size_t>(n));
    return {};
  }

  platform::Process process_;
  UniqueFd in_, out_;
  std::string pending_;  // read ahead, from `taken_` on
  std::size_t taken_ = 0;
};

// Many questions at once go to a git of their own, fed on a thread while its answers are
// read to their end: without a flush for each answer, a question costs git's work alone.
constexpr std::size_t kAskedAtOnce = 256;

Result<std::vector<std::string>> answered_at_once(platform::Command c, std::span<const std::string> inputs,
                                                  std::size_t fields) {
  c.stdin_mode = platform::Stdio::piped;
  c.stdout_mode = platform::Stdio::piped;
  c.stderr_mode = platform::Stdio::null;
  c.env.emplace_back("GIT_FLUSH", "0");
  auto child = platform::spawn(c);
  if (!child) return fail(ErrorKind::Other, "git could not start: " + child.error().text);
  UniqueFd in(child->take_stdin_fd()), out(child->take_stdout_fd());
  if (!in || !out) return fail(ErrorKind::Other, std::string("git's pipes could not be opened"));
  std::string written;
  for (const auto& i : inputs) {
    written += i;
    written += '\0';
  }
  std::thread feed([&] {
    std::string_view left = written;
    while (!left.empty()) {
      const ssize_t n = ::write(in.get(), left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    in = {};
  });
  std::string said;
  bool timed_out = false;
  for (;;) {
    pollfd p{out.get(), POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, kAnswerLimitMs);
    while (r < 0 && errno == EINTR);
    if (r == 0) {
      timed_out = true;
      break;
    }
    char buf[65536];
    ssize_t n;
    do n = ::read(out.get(), buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    if (n <= 0) break;
    said.append(buf, static_cast<std::size_t>(n));
  }
  if (timed_out) child->signal_group(SIGKILL);
  out = {};
  feed.join();
  const auto status = child->wait_blocking();
  if (timed_out) return fail(ErrorKind::Other, std::string("git did not answer in time"));
  if (!status.success()) return fail(ErrorKind::Other, "git failed: " + platform::exit_status_text(status));
  auto answers = nul_fields(said);
  if (!answers.empty() && answers.back().empty() && !said.empty() && said.back() == '\0') answers.pop_back();
  if (answers.size() != inputs.size() * fields) return fail(ErrorKind::Other, std::string("git's answers were cut"));
  return answers;
}

// What tells that a file changed: its inode, size and times (or that it is not there).
struct StatKey {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long long mtime = 0, ctime = 0;
  bool there = false;
  bool operator==(const StatKey&) const = default;
};
StatKey stat_key(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return {};
  return {st.st_dev,
          st.st_ino,
          st.st_size,
          st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec,
          true};
}

// The user's own settings files, which every repository's settings include.
std::vector<fs::path> user_settings_files() {
  std::vector<fs::path> out;
  const char* home = std::getenv("HOME");
  if (const char* global = std::getenv("GIT_CONFIG_GLOBAL"); global && *global) out.emplace_back(global);
  else if (home && *home) out.push_back(fs::path(home) / ".gitconfig");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const fs::path config = xdg && *xdg ? fs::path(xdg) : home && *home ? fs::path(home) / ".config" : fs::path();
  if (!config.empty()) {
    out.push_back(config / "git" / "config");
    out.push_back(config / "git" / "ignore");
    out.push_back(config / "git" / "attributes");
  }
  return out;
}

struct Attributes {
  std::string filter, diff, ident, text, eol;
};
constexpr const char* kAttributeNames[] = {"filter", "diff", "ident", "text", "eol"};

bool specified(const std::string& v) { return !v.empty() && v != "unspecified"; }

// What of a repository's settings decides what review shows.
struct Settings {
  std::string autocrlf, eol, ignore_submodules;
  std::set<std::string> diff_programs;                  // diff drivers that run a program
  std::map<std::string, std::string> submodule_ignore;  // by the submodule's path
};

// The index's entries that review does not look at, and the submodules.
struct Marks {
  std::map<std::string, char> unlooked;  // path -> 'S' skip-worktree, 'h' assume-unchanged
  std::vector<std::string> gitlinks;
};

// One work tree, as its git answers for it: its own processes, restarted when a rule file
// they may have read changed since.
class Repository {
 public:
  // The repository whose work tree holds `folder`, as git finds it; null when git finds none
  // (a `.git` it does not take for one, and none above) or one without a work tree.
  static Result<std::shared_ptr<Repository>> open(const fs::path& folder) {
    auto dirs =
        run_git(folder, {"rev-parse", "--path-format=absolute", "--show-toplevel", "--git-dir", "--git-common-dir"});
    if (!dirs) {
      // No repository, or one with no work tree here (a bare one): no review of this folder.
      const std::string& said = dirs.error().text;
      if (said.find("not a git repository") != std::string::npos ||
          said.find("must be run in a work tree") != std::string::npos)
        return nullptr;
      return fail(dirs.error());
    }
    auto repo = std::make_shared<Repository>();
    std::string_view lines = *dirs;
    auto line = [&] {
      auto eol = lines.find('\n');
      std::string l(lines.substr(0, eol));
      lines = eol == std::string_view::npos ? std::string_view() : lines.substr(eol + 1);
      return l;
    };
    repo->top = line();
    repo->git_dir = line();
    repo->common_dir = line();
    if (repo->top.empty() || repo->git_dir.empty() || repo->common_dir.empty())
      return fail(ErrorKind::Other, std::string("git did not name the repository's folder"));
    return repo;
  }

  fs::path top, git_dir, common_dir;
  std::mutex lock;
  std::chrono::steady_clock::time_point used = std::chrono::steady_clock::now();

  // For each path (from the top, "/" after a folder): whether git ignores it.
  Result<std::vector<bool>> ignored(std::span<const std::string> rels) {
    notice_rule_changes(rels, ".gitignore");
    // check-ignore reads each question as a pathspec, and a tracked file that a glob in one
    // matches would answer for it: such a name is asked as a name, of git's list of tracked
    // files and of its rules without the index.
    std::vector<std::string> plain, globbed;
    std::vector<std::size_t> plain_at, globbed_at;
    for (std::size_t k = 0; k < rels.size(); ++k) {
      const bool glob = rels[k].find_first_of("*?[\\") != std::string::npos;
      (glob ? globbed : plain).push_back(ignore_question(rels[k]));
      (glob ? globbed_at : plain_at).push_back(k);
    }
    std::vector<bool> out(rels.size(), false);
    auto asked = ask_ignore(ignore_, {}, plain);
    if (!asked) return fail(asked.error());
    for (std::size_t k = 0; k < plain.size(); ++k) out[plain_at[k]] = (*asked)[k];
    if (globbed.empty()) return out;
    std::vector<std::string> args = {"ls-files", "-z", "--"};
    for (auto i : globbed_at) args.push_back(bare(rels[i]));
    auto tracked = run_git(top, std::move(args));
    if (!tracked) return fail(tracked.error());
    const auto listed = nul_fields(*tracked);
    const std::set<std::string> known(listed.begin(), listed.end());
    auto unindexed = ask_ignore(unindexed_, {"--no-index"}, globbed);
    if (!unindexed) return fail(unindexed.error());
    for (std::size_t k = 0; k < globbed.size(); ++k)
      out[globbed_at[k]] = (*unindexed)[k] && !known.contains(bare(rels[globbed_at[k]]));
    return out;
  }

  Result<std::vector<Attributes>> attributes(std::span<const std::string> rels) {
    notice_rule_changes(rels, ".gitattributes");
    std::vector<std::string> args = {"check-attr", "--stdin", "-z"};
    for (const char* a : kAttributeNames) args.emplace_back(a);
    constexpr std::size_t n = std::size(kAttributeNames);
    Result<std::vector<std::string>> answers = std::vector<std::string>{};
    if (rels.size() >= kAskedAtOnce) {
      answers = answered_at_once(git_command(top, std::move(args)), rels, n * 3);
    } else {
      if (!attributes_) {
        auto started = GitPipe::start(git_command(top, std::move(args)));
        if (!started) return fail(started.error());
        attributes_ = std::move(*started);
      }
      answers = attributes_->exchange(rels, n * 3);
      if (!answers) attributes_.reset();
    }
    if (!answers) return fail(answers.error());
    std::vector<Attributes> out(rels.size());
    for (std::size_t k = 0; k < rels.size(); ++k)
      for (std::size_t a = 0; a < n; ++a) {
        const std::string& name = (*answers)[(k * n + a) * 3 + 1];
        std::string value = std::move((*answers)[(k * n + a) * 3 + 2]);
        if (name == "filter") out[k].filter = std::move(value);
        else if (name == "diff") out[k].diff = std::move(value);
        else if (name == "ident") out[k].ident = std::move(value);
        else if (name == "text") out[k].text = std::move(value);
        else if (name == "eol") out[k].eol = std::move(value);
      }
    return out;
  }

  Result<const Marks*> marks() {
    const StatKey now = stat_key(git_dir / "index");
    if (marks_ && now == marks_key_) return &*marks_;
    auto listed = run_git(top, {"ls-files", "-z", "-s", "-v", "--full-name"}, /*empty_if_failed=*/!now.there);
    if (!listed) return fail(listed.error());
    Marks m;
    // "<tag> <mode> <object> <stage>\t<path>"
    for (const auto& entry : nul_fields(*listed)) {
      auto tab = entry.find('\t');
      if (tab == std::string::npos || entry.size() < 2) continue;
      std::string path = entry.substr(tab + 1);
      const char tag = entry[0];
      if (entry.compare(2, 6, "160000") == 0) m.gitlinks.push_back(path);
      if (tag == 'S' || tag == 's') m.unlooked[path] = 'S';
      else if (tag >= 'a' && tag <= 'z') m.unlooked[path] = 'h';
    }
    marks_ = std::move(m);
    marks_key_ = now;
    return &*marks_;
  }

  Result<const Settings*> settings() {
    std::vector<StatKey> now;
    for (const auto& f : settings_files()) now.push_back(stat_key(f));
    if (settings_ && now == settings_keys_) return &*settings_;
    auto listed = run_git(top,
                          {"config", "-z", "--get-regexp",
                           R"(^(core\.autocrlf|core\.eol|diff\.ignoresubmodules|diff\..*\.(textconv|command)|)"
                           R"(submodule\..*\.ignore)$)"},
                          true);
    if (!listed) return fail(listed.error());
    Settings s;
    std::map<std::string, std::string> ignore_by_name;
    for (const auto& entry : nul_fields(*listed)) {
      auto nl = entry.find('\n');
      const std::string key = entry.substr(0, nl);
      const std::string value = nl == std::string::npos ? std::string("true") : entry.substr(nl + 1);
      if (key == "core.autocrlf") s.autocrlf = ascii_lower(value);
      else if (key == "core.eol") s.eol = ascii_lower(value);
      else if (key == "diff.ignoresubmodules") s.ignore_submodules = ascii_lower(value);
      else if (key.starts_with("diff.") && key.size() > 5) s.diff_programs.insert(key.substr(5, key.rfind('.') - 5));
      else if (key.starts_with("submodule.")) ignore_by_name[key.substr(10, key.rfind('.') - 10)] = ascii_lower(value);
    }
    // A submodule's path and its ignore as .gitmodules says, which its settings override.
    if (stat_key(top / ".gitmodules").there) {
      auto modules = run_git(
          top, {"config", "-f", ".gitmodules", "-z", "--get-regexp", R"(^submodule\..*\.(path|ignore)$)"}, true);
      if (!modules) return fail(modules.error());
      std::map<std::string, std::string> path_of, listed_ignore;
      for (const auto& entry : nul_fields(*modules)) {
        auto nl = entry.find('\n');
        if (nl == std::string::npos) continue;
        const std::string key = entry.substr(0, nl);
        const std::string name = key.substr(10, key.rfind('.') - 10);
        if (key.ends_with(".path")) path_of[name] = entry.substr(nl + 1);
        else listed_ignore[name] = ascii_lower(entry.substr(nl + 1));
      }
      for (const auto& [name, path] : path_of) {
        if (auto it = ignore_by_name.find(name); it != ignore_by_name.end()) s.submodule_ignore[path] = it->second;
        else if (auto l = listed_ignore.find(name); l != listed_ignore.end()) s.submodule_ignore[path] = l->second;
      }
    }
    settings_ = std::move(s);
    settings_keys_ = std::move(now);
    return &*settings_;
  }

 private:
  std::vector<fs::path> settings_files() const {
    std::vector<fs::path> out = {git_dir / "config", common_dir / "config", common_dir / "config.worktree",
                                 top / ".gitmodules"};
    auto user = user_settings_files();
    out.insert(out.end(), user.begin(), user.end());
    return out;
  }

  // The rule files `name` on the way to each path, and git's own beside them: should one
  // have changed since a kept-running git may have read it, that git starts anew.
  void notice_rule_changes(std::span<const std::string> rels, const char* name) {
    // The folders on the way, as the paths spell them ("a", "a/b" for "a/b/c").
    std::set<std::string_view> dirs = {std::string_view()};
    for (const auto& rel : rels)
      for (auto slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1))
        dirs.insert(std::string_view(rel).substr(0, slash));
    std::set<std::string> files;
    const std::string base = top.native() + "/";
    for (const auto& d : dirs) files.insert(d.empty() ? base + name : base + std::string(d) + "/" + name);
    files.insert((common_dir / "info" / "exclude").native());
    files.insert((common_dir / "info" / "attributes").native());
    for (const auto& f : user_settings_files()) files.insert(f.native());
    bool changed = false;
    for (const auto& f : files) {
      const StatKey now = stat_key(f);
      auto [at, first] = rule_files_.try_emplace(f, now);
      if (!first && !(at->second == now)) changed = true;
    }
    if (!changed) return;
    ignore_.reset();
    unindexed_.reset();
    attributes_.reset();
    rule_files_.clear();
    for (const auto& f : files) rule_files_[f] = stat_key(f);
  }

  // A path as check-ignore's question: a leading ":" would read as pathspec magic.
  static std::string ignore_question(const std::string& rel) { return rel.starts_with(':') ? "./" + rel : rel; }
  static std::string bare(const std::string& rel) {
    return !rel.empty() && rel.back() == '/' ? rel.substr(0, rel.size() - 1) : rel;
  }
  Result<std::vector<bool>> ask_ignore(std::unique_ptr<GitPipe>& pipe, std::vector<std::string> options,
                                       std::span<const std::string> questions) {
    if (questions.empty()) return std::vector<bool>{};
    std::vector<std::string> args = {"check-ignore"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"--stdin", "-z", "-v", "-n"});
    Result<std::vector<std::string>> answers = std::vector<std::string>{};
    if (questions.size() >= kAskedAtOnce) {
      answers = answered_at_once(git_command(top, std::move(args), false), questions, 4);
    } else {
      if (!pipe) {
        auto started = GitPipe::start(git_command(top, std::move(args), false));
        if (!started) return fail(started.error());
        pipe = std::move(*started);
      }
      answers = pipe->exchange(questions, 4);
      if (!answers) pipe.reset();
    }
    if (!answers) return fail(answers.error());
    std::vector<bool> out;
    for (std::size_t k = 0; k < questions.size(); ++k) {
      const std::string& pattern = (*answers)[k * 4 + 2];
      out.push_back(!pattern.empty() && pattern.front() != '!');
    }
    return out;
  }

  std::unique_ptr<GitPipe> ignore_, unindexed_, attributes_;
  std::map<std::string, StatKey> rule_files_;
  std::optional<Marks> marks_;
  StatKey marks_key_;
  std::optional<Settings> settings_;
  std::vector<StatKey> settings_keys_;
};

bool entry_there(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// The first folder at or above `folder` with a `.git` in it, where git starts to look.
std::optional<fs::path> work_tree_at_or_above(fs::path folder) {
  for (;;) {
    if (entry_there(folder / ".git")) return folder;
    if (!folder.has_relative_path()) return std::nullopt;
    folder = folder.parent_path();
  }
}

// The repository whose work tree holds `folder`, as git finds it, kept with its git for the
// next question; null when there is none, or when git could not tell (`why` says so).
std::shared_ptr<Repository> repository_holding(const fs::path& folder, std::string& why) {
  auto candidate = work_tree_at_or_above(folder);
  if (!candidate) return nullptr;
  static std::mutex lock;
  static std::map<std::string, std::string> top_of;  // where git started -> the work tree's top
  static std::map<std::string, std::shared_ptr<Repository>> known;
  std::lock_guard hold(lock);
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(known, [&](auto& entry) {
    if (entry.second.use_count() > 1) return false;
    std::unique_lock busy(entry.second->lock, std::try_to_lock);
    return busy.owns_lock() && now - entry.second->used > kIdle;
  });
  std::erase_if(top_of, [&](const auto& entry) { return !known.contains(entry.second); });
  if (auto at = top_of.find(candidate->native()); at != top_of.end()) {
    auto& repo = known[at->second];
    repo->used = now;
    return repo;
  }
  auto opened = Repository::open(*candidate);
  if (!opened) {
    why = opened.error().text;
    return nullptr;
  }
  if (!*opened) return nullptr;
  const std::string top = (*opened)->top.native();
  top_of[candidate->native()] = top;
  auto [at, first] = known.try_emplace(top, *opened);
  at->second->used = now;
  return at->second;
}

// Whether the path `p` is `dir` or lies in it, by their texts (both as the system names
// them, where they really are).
bool lies_in(std::string_view p, std::string_view dir) {
  if (dir == "/") return p.starts_with('/');
  return p.starts_with(dir) && (p.size() == dir.size() || p[dir.size()] == '/');
}

// `p` from `top`, which holds it ("." for `top` itself).
std::string relative_text(const fs::path& p, const fs::path& top) {
  const std::string& t = top.native();
  const std::string& all = p.native();
  if (!lies_in(all, t)) return p.lexically_relative(top).generic_string();
  if (all.size() == t.size()) return ".";
  return all.substr(t == "/" ? 1 : t.size() + 1);
}

bool in_git_folder(std::string_view rel) {
  for (std::size_t start = 0; start <= rel.size();) {
    auto slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    if (ascii_iequal(rel.substr(start, slash - start), ".git")) return true;
    start = slash + 1;
  }
  return false;
}

std::string shown(const fs::path& p) { return sanitize_utf8(p.native()); }

// A repository above a root that ignores the root's folder whole is no review of what lies
// in the root: the user keeps it out of that repository (one of the home folder's dotfiles
// that ignores everything, say), and VEXA's own list is its review.
bool leaves_out(const ReviewScope& scope, Repository& repo, const fs::path& p) {
  for (const auto& root : scope.roots) {
    if (!lies_in(p.native(), root.native())) continue;
    if (root.native() == repo.top.native() || !lies_in(root.native(), repo.top.native())) return false;
    const std::string folder[] = {relative_text(root, repo.top) + "/"};
    std::lock_guard hold(repo.lock);
    auto ignored = repo.ignored(folder);
    return ignored && (*ignored)[0];
  }
  return false;
}

// Why the repository at `top` as a whole is hidden from the review of what holds it, if it
// is: a submodule whose changes the outer review does not list, a repository the outer one
// ignores, or one inside such a repository.
std::optional<std::string> outer_reason(const ReviewScope& scope, const fs::path& top,
                                        std::map<std::string, std::optional<std::string>>& known, int depth = 0) {
  if (auto it = known.find(top.native()); it != known.end()) return it->second;
  std::optional<std::string> out;
  std::string why;
  auto repo = top.has_relative_path() ? repository_holding(top.parent_path(), why) : nullptr;
  if (!repo && !why.empty()) {
    out = fmt::format("git could not tell whether the review around {} lists it: {}", shown(top), why);
  } else if (repo && depth < 32 && !leaves_out(scope, *repo, top)) {
    const fs::path outer = repo->top;
    const std::string rel = relative_text(top, outer);
    {
      std::lock_guard hold(repo->lock);
      auto marks = repo->marks();
      auto settings = repo->settings();
      if (!marks || !settings) {
        out = fmt::format("git could not tell whether the review of {} lists it: {}", shown(outer),
                          (!marks ? marks.error() : settings.error()).text);
      } else if (std::find((*marks)->gitlinks.begin(), (*marks)->gitlinks.end(), rel) != (*marks)->gitlinks.end()) {
        std::string ignore = (*settings)->ignore_submodules;
        if (auto it = (*settings)->submodule_ignore.find(rel); it != (*settings)->submodule_ignore.end())
          ignore = it->second;
        if (ignore == "all" || ignore == "dirty" || ignore == "untracked")
          out = fmt::format("inside the submodule {}, whose changes the review of {} does not list (ignore = {})",
                            shown(top), shown(outer), ignore);
      } else {
        const std::string folder[] = {rel + "/"};
        auto ignored = repo->ignored(folder);
        if (!ignored)
          out = fmt::format("git could not tell whether the review of {} lists it: {}", shown(outer),
                            ignored.error().text);
        else if ((*ignored)[0])
          out = fmt::format("inside the repository {}, which git ignores in {}: its review does not list it",
                            shown(top), shown(outer));
      }
    }
    if (!out) out = outer_reason(scope, outer, known, depth + 1);
  }
  known[top.native()] = out;
  return out;
}

// A hidden entry of a folder above a repository that lies in no work tree.
std::optional<std::string> above_repository(const ReviewScope& scope, const fs::path& p) {
  for (const auto& root : scope.roots) {
    if (!path_lies_inside(p, root)) continue;
    fs::path folder = root;
    for (const auto& part : p.lexically_relative(root)) {
      const bool holds = std::any_of(scope.work_trees.begin(), scope.work_trees.end(), [&](const fs::path& w) {
        return path_lies_inside(w, folder) && !paths_coincide(w, folder);
      });
      if (holds && part.native().starts_with('.'))
        return fmt::format(
            "a hidden entry of {}, a folder above a repository that lies in no work tree: no git review shows it",
            shown(folder));
      folder /= part;
    }
  }
  return std::nullopt;
}

// Whether the text's line endings are what git normalises them to, for a file whose
// attributes or settings convert them: only then is what review shows the file itself.
bool endings_survive(std::string_view text, bool crlf) {
  for (std::size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1)) {
    const bool cr = i > 0 && text[i - 1] == '\r';
    if (cr != crlf) return false;
  }
  return true;
}

// Why a file's attributes fold its changes out of `git diff`, if they do.
std::optional<std::string> folded(const Attributes& a, const Settings& s, std::optional<std::string_view> content) {
  if (specified(a.filter) && a.filter != "unset")
    return fmt::format("its git attributes name a filter ({}): git compares what the filter makes of it", a.filter);
  if (a.ident == "set" && (!content || content->find("$Id:") != std::string_view::npos))
    return std::string("its git attributes say ident: git diff does not show what lies between $Id: and $");
  if (a.diff == "unset") return std::string("its git attributes say -diff: git diff does not show its content");
  if (specified(a.diff) && a.diff != "set" && s.diff_programs.contains(a.diff))
    return fmt::format("its git attributes give it the diff driver {}, whose program git diff shows instead", a.diff);
  if (!content || a.text == "unset") return std::nullopt;
  const bool converts = a.text == "set" || a.text == "auto" || (specified(a.eol) && a.eol != "unset") ||
                        (!specified(a.text) && (s.autocrlf == "true" || s.autocrlf == "input"));
  if (!converts) return std::nullopt;
  const bool crlf = a.eol == "crlf" || (!specified(a.eol) && (s.autocrlf == "true" || s.eol == "crlf"));
  if (content->find('\r') == std::string_view::npos || endings_survive(*content, crlf)) return std::nullopt;
  return std::string("git normalises its line endings: git diff does not show the ones written");
}

// What a rule file's attributes do to a file whatever is written to it next (`text`: what it
// holds now, whose line endings git would normalise).
std::optional<std::string> folds_any(const Attributes& a, const Settings& s, const std::optional<std::string>& text) {
  if (auto always = folded(a, s, std::nullopt)) return always;
  if (!text) return std::nullopt;
  return folded(a, s, std::string_view(*text));
}

std::string unlooked_text(char mark) {
  return mark == 'S' ? "its index entry is marked skip-worktree: git status does not look at it"
                     : "its index entry is marked assume-unchanged: git status does not look at it";
}

bool exempt(const ReviewScope& scope, const fs::path& p) {
  return std::any_of(scope.exempt.begin(), scope.exempt.end(),
                     [&](const fs::path& e) { return lies_in(p.native(), e.native()); });
}

std::optional<std::string> cannot_tell(const std::string& why) {
  return "git could not tell whether review shows it: " + why;
}

std::optional<ReviewScope> scope_of(std::span<const fs::path> roots, std::span<const fs::path> work_trees,
                                    std::vector<fs::path> exempt, std::vector<fs::path> granted) {
  const bool reviewed = !work_trees.empty() || std::any_of(roots.begin(), roots.end(), [](const fs::path& r) {
    return work_tree_at_or_above(r).has_value();
  });
  if (!reviewed) return std::nullopt;
  return ReviewScope{
      {roots.begin(), roots.end()}, {work_trees.begin(), work_trees.end()}, std::move(exempt), std::move(granted)};
}

bool rule_file_name(std::string_view name) {
  return ascii_iequal(name, ".gitignore") || ascii_iequal(name, ".gitattributes");
}

std::vector<std::optional<std::string>> hidden_entries(const ReviewScope& scope, std::span<const ReviewEntry> entries) {
  std::vector<std::optional<std::string>> out(entries.size());
  std::map<std::string, std::vector<std::size_t>> by_tree;
  // The repository of each folder asked about, looked for once.
  struct Holder {
    std::shared_ptr<Repository> repo;  // none where the repository leaves the root out
    std::string why;
  };
  std::map<std::string, Holder, std::less<>> by_folder;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const fs::path& p = entries[i].path;
    if (exempt(scope, p) || !p.has_relative_path()) continue;
    const std::string& text = p.native();
    const auto slash = text.find_last_of('/');
    const std::string_view folder = slash == 0 ? std::string_view("/") : std::string_view(text).substr(0, slash);
    auto known = by_folder.find(folder);
    if (known == by_folder.end()) {
      std::string why;
      const fs::path at{std::string(folder)};
      auto found = repository_holding(at, why);
      if (found && leaves_out(scope, *found, at)) found.reset();
      known = by_folder.emplace(std::string(folder), Holder{std::move(found), std::move(why)}).first;
    }
    const auto& [repo, why] = known->second;
    if (!repo) {
      out[i] = why.empty() ? above_repository(scope, p) : cannot_tell(why);
      continue;
    }
    if (in_git_folder(relative_text(p, repo->top))) continue;  // git's own, held with its folder
    by_tree[repo->top.native()].push_back(i);
  }
  std::map<std::string, std::optional<std::string>> outer_known;
  for (const auto& [top_text, indices] : by_tree) {
    const fs::path top(top_text);
    auto fail_all = [&](const std::string& why) {
      for (auto i : indices) out[i] = cannot_tell(why);
    };
    std::string why;
    auto repo = repository_holding(top, why);
    if (!repo) {
      fail_all(why.empty() ? "git no longer finds the repository" : why);
      continue;
    }
    const auto outer = outer_reason(scope, top, outer_known);
    std::lock_guard hold(repo->lock);
    repo->used = std::chrono::steady_clock::now();
    auto marks = repo->marks();
    auto settings = repo->settings();
    if (!marks || !settings) {
      fail_all((!marks ? marks.error() : settings.error()).text);
      continue;
    }
    // What lies in a submodule's folder that is not checked out is the submodule's: git
    // answers nothing for it, and the review above lists none of it.
    std::vector<std::size_t> asked;
    std::vector<std::string> rels, files;
    for (auto i : indices) {
      const std::string rel = relative_text(entries[i].path, top);
      auto in_link = std::find_if((*marks)->gitlinks.begin(), (*marks)->gitlinks.end(),
                                  [&](const std::string& g) { return lies_in(rel, g); });
      if (in_link != (*marks)->gitlinks.end()) {
        out[i] = fmt::format("inside the submodule folder {}, which is not checked out: review does not list it",
                             shown(top / *in_link));
        continue;
      }
      asked.push_back(i);
      rels.push_back(entries[i].folder ? rel + "/" : rel);
    }
    auto ignored = repo->ignored(rels);
    if (!ignored) {
      for (auto i : asked) out[i] = cannot_tell(ignored.error().text);
      continue;
    }
    // Attributes matter only for a file review would show otherwise.
    std::vector<std::size_t> file_at;
    for (std::size_t k = 0; k < asked.size(); ++k)
      if (!entries[asked[k]].folder && !(*ignored)[k] && !(*marks)->unlooked.contains(rels[k])) {
        file_at.push_back(k);
        files.push_back(rels[k]);
      }
    auto attributes = repo->attributes(files);
    std::vector<std::optional<Attributes>> attrs(asked.size());
    if (attributes)
      for (std::size_t f = 0; f < file_at.size(); ++f) attrs[file_at[f]] = (*attributes)[f];
    for (std::size_t k = 0; k < asked.size(); ++k) {
      auto& answer = out[asked[k]];
      if ((*ignored)[k]) {
        answer = "ignored by git in this repository: you would not see this change in git status";
      } else if (auto m = (*marks)->unlooked.find(rels[k]); m != (*marks)->unlooked.end()) {
        answer = unlooked_text(m->second);
      } else if (!entries[asked[k]].folder && !attributes) {
        answer = cannot_tell(attributes.error().text);
      } else if (attrs[k]) {
        answer = folded(*attrs[k], **settings, entries[asked[k]].content);
      }
      if (!answer) answer = outer;
    }
  }
  return out;
}

std::optional<std::string> hidden_entry(const ReviewScope& scope, const fs::path& path, bool folder,
                                        std::optional<std::string_view> content) {
  const ReviewEntry entry[] = {{path, folder, content}};
  return std::move(hidden_entries(scope, entry)[0]);
}

std::optional<std::string> hidden_unless_granted(const ReviewScope& scope, const fs::path& path, bool folder,
                                                 std::optional<std::string_view> content) {
  auto hidden = hidden_entry(scope, path, folder, content);
  if (!hidden) return hidden;
  for (const auto& g : scope.granted) {
    if (!path_lies_inside(path, g)) continue;
    if (paths_coincide(path, g)) return std::nullopt;
    struct stat st{};
    const bool g_folder = ::lstat(g.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (hidden_entry(scope, g, g_folder, std::nullopt)) return std::nullopt;
  }
  return hidden;
}

// A folder of this call's own for a copy of the work tree's rule files, removed with it.
class RulesCopy {
 public:
  RulesCopy() = default;
  RulesCopy(const RulesCopy&) = delete;
  RulesCopy& operator=(const RulesCopy&) = delete;
  ~RulesCopy() {
    if (!made_.empty()) (void)remove_tree(made_);
  }
  Status make() {
    auto made = config::make_owned_folder(config::sandbox_folders_base(), config::kSandboxFolderKind);
    if (!made) return fail(made.error());
    made_ = *made;
    dir_ = made_ / "rules";
    if (::mkdir(dir_.c_str(), 0700) != 0) return fail(ErrorKind::Other, os_error_text(errno));
    return {};
  }
  const fs::path& dir() const { return dir_; }
  // `text` at `rel` (folders made on the way).
  Status put(const std::string& rel, std::string_view text) {
    const fs::path at = dir_ / rel;
    std::error_code ec;
    fs::create_directories(at.parent_path(), ec);
    if (ec) return fail(ErrorKind::Other, os_error_text(ec));
    if (auto failed = write_file_atomically(at, at.string() + ".tmp", text, 0600))
      return fail(ErrorKind::Other, failed->cause);
    return {};
  }

 private:
  fs::path made_, dir_;
};

// A rule file's text as git reads it from the work tree: a plain file, never through a link.
std::optional<std::string> rule_text(const fs::path& p) {
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st{};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) > kRuleFileBytes)
    return std::nullopt;
  auto text = read_fd(fd.get());
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The work tree's rule files named `name` on the way to each of `rels` (from its top), with
// `changed` in place of theirs (none: not there), laid out in `copy`.
Status copy_rules(const fs::path& top, std::span<const std::string> rels, std::string_view name,
                  const std::map<std::string, std::optional<std::string>>& changed, RulesCopy& copy) {
  std::set<std::string> dirs = {""};
  for (const auto& rel : rels) {
    fs::path dir;
    const auto parts = path_confinement::path_components(fs::path(rel));
    for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
      dir /= parts[k];
      dirs.insert(dir.generic_string());
    }
  }
  for (const auto& [rel, text] : changed) {
    if (!text) continue;
    if (auto st = copy.put(rel, *text); !st) return st;
  }
  for (const auto& dir : dirs) {
    const std::string rel = dir.empty() ? std::string(name) : dir + "/" + std::string(name);
    if (changed.contains(rel)) continue;
    if (auto text = rule_text(top / rel))
      if (auto st = copy.put(rel, *text); !st) return st;
  }
  return {};
}

// git over the copy: the repository's own settings and rule files beside it (info/exclude,
// the user's), the work tree's rule files from the copy.
platform::Command over_copy(const fs::path& git_dir, const RulesCopy& copy, std::vector<std::string> args,
                            bool literal) {
  std::vector<std::string> all = {"--git-dir=" + git_dir.string(), "--work-tree=" + copy.dir().string()};
  all.insert(all.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return git_command(copy.dir(), std::move(all), literal);
}

Result<std::vector<bool>> ignored_in_copy(const fs::path& git_dir, const RulesCopy& copy,
                                          std::span<const std::string> rels) {
  auto pipe =
      GitPipe::start(over_copy(git_dir, copy, {"check-ignore", "--no-index", "--stdin", "-z", "-v", "-n"}, false));
  if (!pipe) return fail(pipe.error());
  std::vector<std::string> questions;
  for (const auto& r : rels) questions.push_back(r.starts_with(':') ? "./" + r : r);
  auto answers = (*pipe)->exchange(questions, 4);
  if (!answers) return fail(answers.error());
  std::vector<bool> out;
  for (std::size_t k = 0; k < rels.size(); ++k) {
    const std::string& pattern = (*answers)[k * 4 + 2];
    out.push_back(!pattern.empty() && pattern.front() != '!');
  }
  return out;
}

Result<std::vector<Attributes>> attributes_in_copy(const fs::path& git_dir, const RulesCopy& copy,
                                                   std::span<const std::string> rels) {
  std::vector<std::string> args = {"check-attr", "--stdin", "-z"};
  for (const char* a : kAttributeNames) args.emplace_back(a);
  auto pipe = GitPipe::start(over_copy(git_dir, copy, std::move(args), true));
  if (!pipe) return fail(pipe.error());
  constexpr std::size_t n = std::size(kAttributeNames);
  auto answers = (*pipe)->exchange(rels, n * 3);
  if (!answers) return fail(answers.error());
  std::vector<Attributes> out(rels.size());
  for (std::size_t k = 0; k < rels.size(); ++k)
    for (std::size_t a = 0; a < n; ++a) {
      const std::string& name = (*answers)[(k * n + a) * 3 + 1];
      std::string value = std::move((*answers)[(k * n + a) * 3 + 2]);
      if (name == "filter") out[k].filter = std::move(value);
      else if (name == "diff") out[k].diff = std::move(value);
      else if (name == "ident") out[k].ident = std::move(value);
      else if (name == "text") out[k].text = std::move(value);
      else if (name == "eol") out[k].eol = std::move(value);
    }
  return out;
}

// The paths git lists below `dir` (from the top), from the top.
Result<std::vector<std::string>> listed_below(const fs::path& top, const std::string& dir,
                                              std::vector<std::string> args) {
  std::vector<std::string> all = {"ls-files", "-z"};
  all.insert(all.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  const fs::path at = dir.empty() ? top : top / dir;
  struct stat st{};
  if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::vector<std::string>{};  // nothing there yet
  auto listed = run_git(at, std::move(all));
  if (!listed) return fail(listed.error());
  std::vector<std::string> out;
  for (auto& p : nul_fields(*listed)) {
    if (p.empty()) continue;
    // The folder itself, when git lists it whole.
    if (p == "./") out.push_back(dir.empty() ? std::string() : dir + "/");
    else out.push_back(dir.empty() ? std::move(p) : dir + "/" + p);
  }
  std::erase(out, std::string());
  return out;
}

std::optional<std::string> file_text(const fs::path& p) {
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st{};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kTextBytes)
    return std::nullopt;
  auto text = read_fd(fd.get());
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Of `rels` (from `top`), those whose change the rules in `copy` hide and the work tree's
// rules now (`now`, when given) do not, up to kNamedHidden, with why.
struct Found {
  std::vector<std::pair<fs::path, std::string>> named;
  std::set<std::string> seen;
  std::size_t count = 0;
  void add(const fs::path& p, const std::string& why) {
    const fs::path at = p.lexically_normal();
    if (!seen.insert(at.native()).second) return;
    if (++count <= kNamedHidden) named.emplace_back(at, why);
  }
  std::string text() const {
    std::string out;
    for (const auto& [p, why] : named) out += (out.empty() ? "" : ", ") + shown(p) + " (" + why + ")";
    if (count > named.size()) out += fmt::format(" and {} more", count - named.size());
    return out;
  }
};

bool is_folder_rel(const std::string& rel) { return !rel.empty() && rel.back() == '/'; }

std::optional<std::string> rule_file_check(const ReviewScope& scope, const fs::path& path,
                                           std::optional<std::string_view> content) {
  const std::string name = path.filename().native();
  if (!rule_file_name(name) || !path.has_relative_path() || exempt(scope, path)) return std::nullopt;
  std::string why;
  auto repo = repository_holding(path.parent_path(), why);
  if (!repo) return why.empty() ? std::nullopt : cannot_tell(why);  // none: no git reads it
  const std::optional<fs::path> top = repo->top;
  const std::string rel = relative_text(path, *top);
  if (in_git_folder(rel)) return std::nullopt;
  const std::string dir =
      relative_text(path.parent_path(), *top) == "." ? std::string() : relative_text(path.parent_path(), *top);
  const bool ignore_rules = ascii_iequal(name, ".gitignore");
  // What review shows below the folder now: its untracked files (and, for attributes, its
  // tracked ones), the rule file itself among them.
  auto untracked = listed_below(*top, dir, {"--others", "--exclude-standard"});
  if (!untracked) return cannot_tell(untracked.error().text);
  std::vector<std::string> candidates = std::move(*untracked);
  if (!ignore_rules) {
    auto tracked = listed_below(*top, dir, {});
    if (!tracked) return cannot_tell(tracked.error().text);
    candidates.insert(candidates.end(), tracked->begin(), tracked->end());
  }
  if (std::find(candidates.begin(), candidates.end(), rel) == candidates.end()) {
    // A rule file not there yet, or one git lists as neither (ignored already: its change is
    // hidden on its own account).
    candidates.push_back(rel);
  }
  if (candidates.size() > kRuleCandidates)
    return fmt::format("too much lies below {} for git to tell what the rule file would hide ({} entries)",
                       shown(path.parent_path()), candidates.size());
  RulesCopy copy;
  if (auto st = copy.make(); !st) return cannot_tell(st.error().text);
  std::map<std::string, std::optional<std::string>> changed;
  changed[rel] = content ? std::optional<std::string>(std::string(*content)) : std::nullopt;
  if (auto st = copy_rules(*top, candidates, name, changed, copy); !st) return cannot_tell(st.error().text);
  std::vector<std::string> asked;
  for (const auto& c : candidates) asked.push_back(c);
  Found found;
  std::lock_guard hold(repo->lock);
  if (ignore_rules) {
    auto after = ignored_in_copy(repo->git_dir, copy, asked);
    if (!after) return cannot_tell(after.error().text);
    auto before = repo->ignored(asked);
    if (!before) return cannot_tell(before.error().text);
    for (std::size_t k = 0; k < asked.size(); ++k)
      if ((*after)[k] && !(*before)[k]) found.add(*top / asked[k], "ignored by git with this rule file");
  } else {
    auto settings = repo->settings();
    if (!settings) return cannot_tell(settings.error().text);
    auto after = attributes_in_copy(repo->git_dir, copy, asked);
    if (!after) return cannot_tell(after.error().text);
    auto before = repo->attributes(asked);
    if (!before) return cannot_tell(before.error().text);
    for (std::size_t k = 0; k < asked.size(); ++k) {
      // Line endings fold only a text that has them: judged by each file's text.
      const auto text = file_text(*top / asked[k]);
      auto now = folds_any((*after)[k], **settings, text);
      if (now && !folds_any((*before)[k], **settings, text)) found.add(*top / asked[k], *now);
    }
  }
  if (found.count == 0) return std::nullopt;
  return "it would hide from review " + found.text();
}

std::vector<RuleFileHides> rule_changes_check(const ReviewScope& scope, std::span<const RuleFileChange> changes,
                                              std::span<const fs::path> made) {
  std::vector<RuleFileHides> out;
  std::set<std::string> made_set;
  for (const auto& m : made) made_set.insert(m.native());
  // A rule file that was not there is one of what was made.
  for (const auto& c : changes)
    if (!c.before) made_set.insert(c.path.native());
  auto made_by = [&](const fs::path& p) {
    for (fs::path at = p; at.has_relative_path(); at = at.parent_path())
      if (made_set.contains(at.native())) return true;
    return false;
  };
  // By work tree: the rule files changed in one are judged together, as git reads them.
  std::map<std::string, std::vector<const RuleFileChange*>> by_tree;
  for (const auto& c : changes) {
    if (!rule_file_name(c.path.filename().native()) || !c.path.has_relative_path() || exempt(scope, c.path)) continue;
    std::string why;
    auto repo = repository_holding(c.path.parent_path(), why);
    if (!repo) {
      if (!why.empty()) out.push_back({c.path, {}, 0, *cannot_tell(why)});
      continue;
    }
    if (in_git_folder(relative_text(c.path, repo->top))) continue;
    by_tree[repo->top.native()].push_back(&c);
  }
  for (const auto& [top_text, changed_here] : by_tree) {
    const fs::path top(top_text);
    std::map<const RuleFileChange*, Found> found;
    auto refuse_all = [&](const std::string& why) {
      for (const auto* c : changed_here) out.push_back({c->path, {}, 0, *cannot_tell(why)});
    };
    std::string why;
    auto repo = repository_holding(top, why);
    if (!repo) {
      refuse_all(why.empty() ? "git no longer finds the repository" : why);
      continue;
    }
    // The changed rule file whose folder holds `rel` most closely: what a change there is
    // laid to.
    auto owner = [&](const std::string& rel, bool ignore) -> const RuleFileChange* {
      const RuleFileChange* best = nullptr;
      std::size_t depth = 0;
      for (const auto* c : changed_here) {
        if (ascii_iequal(c->path.filename().native(), ".gitignore") != ignore) continue;
        const fs::path folder = c->path.parent_path();
        if (!path_lies_inside(top / rel, folder)) continue;
        const std::size_t d = path_confinement::path_components(folder).size();
        if (!best || d > depth) {
          best = c;
          depth = d;
        }
      }
      return best;
    };
    bool failed = false;
    for (const bool ignore : {true, false}) {
      const char* name = ignore ? ".gitignore" : ".gitattributes";
      std::map<std::string, std::optional<std::string>> before;
      std::set<std::string> dirs;
      for (const auto* c : changed_here)
        if (ascii_iequal(c->path.filename().native(), name)) {
          before[relative_text(c->path, top)] = c->before;
          const std::string d = relative_text(c->path.parent_path(), top);
          dirs.insert(d == "." ? std::string() : d);
        }
      if (before.empty()) continue;
      // What lies below their folders now, that was there before.
      std::vector<std::string> candidates;
      for (const auto& d : dirs) {
        auto listed =
            ignore ? listed_below(
                         top, d, {"--others", "--ignored", "--exclude-standard", "--directory", "--no-empty-directory"})
                   : listed_below(top, d, {});
        if (!listed) {
          refuse_all(listed.error().text);
          failed = true;
          break;
        }
        if (!ignore) {
          auto untracked = listed_below(top, d, {"--others", "--exclude-standard"});
          if (!untracked) {
            refuse_all(untracked.error().text);
            failed = true;
            break;
          }
          listed->insert(listed->end(), untracked->begin(), untracked->end());
        }
        for (auto& p : *listed) {
          std::string bare = is_folder_rel(p) ? p.substr(0, p.size() - 1) : p;
          if (!made_by(top / bare)) candidates.push_back(std::move(p));
        }
      }
      if (failed) break;
      std::sort(candidates.begin(), candidates.end());
      candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
      if (candidates.size() > kRuleCandidates) {
        refuse_all(fmt::format("too much lies below for git to tell what the rule files hide ({} entries)",
                               candidates.size()));
        failed = true;
        break;
      }
      RulesCopy copy;
      if (auto st = copy.make(); !st) {
        refuse_all(st.error().text);
        failed = true;
        break;
      }
      if (auto st = copy_rules(top, candidates, name, before, copy); !st) {
        refuse_all(st.error().text);
        failed = true;
        break;
      }
      std::lock_guard hold(repo->lock);
      if (ignore) {
        // Ignored now: hidden by the change when review showed it before.
        auto was = ignored_in_copy(repo->git_dir, copy, candidates);
        if (!was) {
          refuse_all(was.error().text);
          failed = true;
          break;
        }
        for (std::size_t k = 0; k < candidates.size(); ++k) {
          if ((*was)[k]) continue;
          const std::string& c = candidates[k];
          if (!is_folder_rel(c)) {
            if (auto* o = owner(c, true)) found[o].add(top / c, "ignored by git with this rule file");
            continue;
          }
          // A folder: what it held before the command, if anything.
          const std::string bare = c.substr(0, c.size() - 1);
          auto inside = listed_below(top, bare, {"--others", "--ignored", "--exclude-standard"});
          if (!inside) {
            refuse_all(inside.error().text);
            failed = true;
            break;
          }
          for (const auto& f : *inside)
            if (!made_by(top / f))
              if (auto* o = owner(f, true)) found[o].add(top / f, "ignored by git with this rule file");
        }
        if (failed) break;
      } else {
        auto settings = repo->settings();
        auto was = attributes_in_copy(repo->git_dir, copy, candidates);
        auto now = repo->attributes(candidates);
        if (!settings || !was || !now) {
          refuse_all((!settings ? settings.error() : !was ? was.error() : now.error()).text);
          failed = true;
          break;
        }
        for (std::size_t k = 0; k < candidates.size(); ++k) {
          const auto text = file_text(top / candidates[k]);
          auto folds = folds_any((*now)[k], **settings, text);
          if (folds && !folds_any((*was)[k], **settings, text))
            if (auto* o = owner(candidates[k], false)) found[o].add(top / candidates[k], *folds);
        }
      }
    }
    if (failed) continue;
    for (const auto* c : changed_here)
      if (auto it = found.find(c); it != found.end()) out.push_back({c->path, it->second.named, it->second.count, {}});
  }
  return out;
}

std::optional<std::string> unreviewed(const ReviewScope& scope, const fs::path& path,
                                      std::optional<std::string_view> content) {
  if (auto hidden = hidden_unless_granted(scope, path, false, content)) return hidden;
  if (!rule_file_name(path.filename().native()) ||
      std::any_of(scope.granted.begin(), scope.granted.end(),
                  [&](const fs::path& g) { return paths_coincide(g, path); }))
    return std::nullopt;
  return tools::rule_file_would_hide(scope, path, content);
}

std::optional<std::string> unreviewed_unseen(const ReviewScope& scope, const fs::path& path, bool folder) {
  if (auto hidden = hidden_unless_granted(scope, path, folder, std::nullopt)) return hidden;
  if (folder || !rule_file_name(path.filename().native()) || exempt(scope, path) ||
      std::any_of(scope.granted.begin(), scope.granted.end(),
                  [&](const fs::path& g) { return paths_coincide(g, path); }))
    return std::nullopt;
  std::string why;
  auto repo = repository_holding(path.parent_path(), why);
  if ((!repo && why.empty()) || (repo && leaves_out(scope, *repo, path))) return std::nullopt;  // no review reads it
  return std::string(
      "it is one of git's rule files, whose text decides what git status and git diff show, and what a program writes "
      "there cannot be checked: write it with the fs_write tool, which checks it");
}

}  // namespace review_detail

std::optional<std::string> unreviewed_change(const ReviewScope& scope, const fs::path& path, bool folder) {
  return review_detail::unreviewed_unseen(scope, path, folder);
}

std::optional<std::string> unreviewed_write(const ReviewScope& scope, const fs::path& path,
                                            std::optional<std::string_view> content) {
  return review_detail::unreviewed(scope, path, content);
}

std::optional<ReviewScope> review_scope(std::span<const fs::path> roots, std::span<const fs::path> work_trees,
                                        std::vector<fs::path> exempt, std::vector<fs::path> granted) {
  return review_detail::scope_of(roots, work_trees, std::move(exempt), std::move(granted));
}

bool is_rule_file_name(std::string_view name) { return review_detail::rule_file_name(name); }

std::vector<std::optional<std::string>> hidden_from_review(const ReviewScope& scope,
                                                           std::span<const ReviewEntry> entries) {
  return review_detail::hidden_entries(scope, entries);
}

std::optional<std::string> hidden_from_review(const ReviewScope& scope, const fs::path& path, bool folder,
                                              std::optional<std::string_view> content) {
  return review_detail::hidden_entry(scope, path, folder, content);
}

std::optional<std::string> hidden_without_grant(const ReviewScope& scope, const fs::path& path, bool folder,
                                                std::optional<std::string_view> content) {
  return review_detail::hidden_unless_granted(scope, path, folder, content);
}

std::optional<std::string> rule_file_would_hide(const ReviewScope& scope, const fs::path& path,
                                                std::optional<std::string_view> content) {
  return review_detail::rule_file_check(scope, path, content);
}

std::vector<RuleFileHides> rule_files_hide(const ReviewScope& scope, std::span<const RuleFileChange> changes,
                                           std::span<const fs::path> made) {
  return review_detail::rule_changes_check(scope, changes, made);
}

}  // namespace vexa::assistant::tools
