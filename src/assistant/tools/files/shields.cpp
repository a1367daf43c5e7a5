#include "assistant/tools/files/shields.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <set>
#include <string>

#include "config/paths.hpp"
#include "util/fs.hpp"
#include "util/path_guard.hpp"

namespace vexa::assistant::tools {
namespace fs = std::filesystem;
using path_guard::path_components;
using path_guard::path_lies_inside;

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool same_path(const fs::path& a, const fs::path& b) { return path_lies_inside(a, b) && path_lies_inside(b, a); }

// The well-known places of the home folder that hold keys, tokens and passwords.
constexpr SecretStore kSecretStores[] = {
    {".ssh", true},
    {".gnupg", true},
    {".local/share/keyrings", true},
    {".password-store", true},
    {".aws", true},
    {".azure", true},
    {".config/gcloud", true},
    {".kube", true},
    {".docker", true},
    {".netrc", false},
    {".git-credentials", false},
    {".pki", true},
    {".config/gh", true},
    {".mozilla", true},
    {".config/google-chrome", true},
    {".config/chromium", true},
    {".config/BraveSoftware", true},
    {".config/microsoft-edge", true},
    // The CLI agents' own credentials.
    {".codex/auth.json", false},
    {".claude/.credentials.json", false},
    {".claude.json", false},
    {".local/share/opencode/auth.json", false},
};

enum class Kind { missing, folder, file, link, other };
Kind kind_at(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return Kind::missing;
  if (S_ISDIR(st.st_mode)) return Kind::folder;
  if (S_ISREG(st.st_mode)) return Kind::file;
  if (S_ISLNK(st.st_mode)) return Kind::link;
  return Kind::other;
}

bool is_folder(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Where a `.git` file points ("gitdir: <path>"), taken from `base` when relative; none
// when it cannot be read. A pointer is one short line in a plain file.
std::optional<fs::path> pointed_folder(const fs::path& file, std::string_view prefix, const fs::path& base) {
  struct stat st{};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 4096) return std::nullopt;
  auto text = read_file(file);
  if (!text) return std::nullopt;
  std::string_view t = *text;
  if (!t.starts_with(prefix)) return std::nullopt;
  t.remove_prefix(prefix.size());
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
  if (t.empty() || t.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path target{std::string(t)};
  return path_guard::normalize_path_lexically(target.is_absolute() ? target : base / target);
}

class ShieldWalk {
 public:
  ShieldWalk(bool git_owns, std::span<const fs::path> skip) : git_owns_(git_owns), skip_(skip.begin(), skip.end()) {}

  void walk(const fs::path& root) {
    struct Folder {
      fs::path path;
      int depth;
    };
    std::deque<Folder> queue{{root, 0}};
    while (!queue.empty() && visited_ < kShieldWalkFolders) {
      Folder f = std::move(queue.front());
      queue.pop_front();
      ++visited_;
      auto entries = path_guard::list_dir(f.path, f.path);
      if (!entries) continue;
      std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
      auto named = [&](std::string_view n) {
        return std::any_of(entries->begin(), entries->end(), [&](const auto& e) { return e.name == n; });
      };
      if (!git_owns_ && named("HEAD") && ((named("objects") && named("refs")) || named("commondir")) &&
          is_repository_folder(f.path)) {
        repository(f.path);
        continue;
      }
      for (const auto& e : *entries) {
        const fs::path p = f.path / e.name;
        if (e.name == ".git") {
          if (!git_owns_) {
            out_.work_trees.push_back(f.path);
            dot_git(p, f.path, e.kind);
          }
          continue;
        }
        if (shield_of_name(e.name) == Shield::AgentSettings) {
          if (e.kind == path_guard::EntryKind::Folder || e.kind == path_guard::EntryKind::File) {
            hold(p);
          } else if (e.kind == path_guard::EntryKind::Link) {
            // A CLI agent reads what the link names: that is held instead.
            auto real = path_guard::real_location(p);
            if (real && (kind_at(*real) == Kind::folder || kind_at(*real) == Kind::file)) hold(*real);
          }
          continue;
        }
        if (e.kind != path_guard::EntryKind::Folder || f.depth + 1 > kShieldWalkDepth) continue;
        if (std::any_of(skip_.begin(), skip_.end(), [&](const fs::path& s) { return same_path(p, s); })) continue;
        queue.push_back({p, f.depth + 1});
      }
    }
  }

  WriteShields take() { return std::move(out_); }

 private:
  void hold(const fs::path& p) { out_.read_only.push_back(p); }

  void dot_git(const fs::path& p, const fs::path& folder, path_guard::EntryKind kind) {
    switch (kind) {
      case path_guard::EntryKind::Folder: repository(p); break;
      case path_guard::EntryKind::File:
        hold(p);
        if (auto dir = pointed_folder(p, "gitdir: ", folder)) repository(*dir);
        break;
      case path_guard::EntryKind::Link:
        // The link itself cannot be mounted over; the guard keeps it from being replaced.
        if (auto real = path_guard::real_location(p)) repository(*real);
        break;
      case path_guard::EntryKind::Other: break;
    }
  }

  void repository(const fs::path& given, int depth = 0) {
    auto real = path_guard::real_location(given);
    if (!real || !is_folder(*real) || depth > 4 || out_.repositories.size() >= kShieldWalkRepositories) return;
    const fs::path& dir = *real;
    if (!seen_.insert(dir.native()).second) return;
    out_.repositories.push_back(dir);
    for (auto name : kGitControlFiles)
      if (kind_at(dir / name) == Kind::file) hold(dir / name);
    for (auto name : kGitControlFolders)
      if (kind_at(dir / name) == Kind::folder) hold(dir / name);
    if (auto common = pointed_folder(dir / "commondir", "", dir)) repository(*common, depth + 1);
    // Linked worktrees keep their own pointer to the common folder and their own settings;
    // submodules are repositories of their own, under the name of the submodule (which may
    // hold slashes): a folder there with a HEAD or a config is one.
    inner(dir / "worktrees", depth + 1, 1);
    inner(dir / "modules", depth + 1, 4);
  }

  void inner(const fs::path& holder, int depth, int levels) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(holder, ec)) {
      if (kind_at(e.path()) != Kind::folder) continue;
      if (is_repository_folder(e.path()) || kind_at(e.path() / "HEAD") != Kind::missing ||
          kind_at(e.path() / "config") != Kind::missing)
        repository(e.path(), depth);
      else if (levels > 1) inner(e.path(), depth, levels - 1);
    }
  }

  bool git_owns_;
  std::vector<fs::path> skip_;
  std::size_t visited_ = 0;
  std::set<std::string> seen_;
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

bool is_git_control_name(std::string_view name) {
  for (auto n : kGitControlFiles)
    if (ascii_iequal(name, n)) return true;
  for (auto n : kGitControlFolders)
    if (ascii_iequal(name, n)) return true;
  return false;
}

bool is_repository_folder(const fs::path& dir) {
  auto has = [&](const char* n) { return kind_at(dir / n) != Kind::missing; };
  if (!has("HEAD")) return false;
  return has("commondir") || (is_folder(dir / "objects") && is_folder(dir / "refs") && has("config"));
}

std::vector<ReadShield> read_shields(const fs::path& workspace_root, const std::optional<fs::path>& home) {
  std::vector<ReadShield> out;
  if (home) {
    auto parts = path_components(workspace_root);
    if (!parts.empty() && workspace_root.has_relative_path()) {
      fs::path parent;
      for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent /= parts[i];
      if (!parent.empty() && path_lies_inside(parent, *home) && !same_path(parent, *home))
        out.push_back({parent, true});
    }
  }
  // The app home, unless it holds the home folder itself (then every grant would be shut).
  if (fs::path app = config::app_home_dir(); app.is_absolute()) {
    app = path_guard::normalize_path_lexically(app);
    if (!home || !path_lies_inside(*home, app)) out.push_back({app, true});
  }
  if (home)
    for (const auto& s : kSecretStores) out.push_back({path_guard::normalize_path_lexically(*home / s.path), s.folder});
  // The CLI agents' own state, wherever their environment puts it (sign-ins, sessions, the
  // user's settings for them): theirs, inside their walls only.
  for (const auto& state : config::cli_agent_states()) {
    auto add = [&](const fs::path& p, bool folder) {
      if (!p.is_absolute()) return;
      fs::path entry = path_guard::normalize_path_lexically(p);
      if (home && path_lies_inside(*home, entry)) return;
      if (std::none_of(out.begin(), out.end(), [&](const ReadShield& r) { return r.path == entry; }))
        out.push_back({std::move(entry), folder});
    };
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
  return path_lies_inside(path, shield) && path_lies_inside(shield, root) && !same_path(shield, root);
}

bool barred(const fs::path& root, const fs::path& path, std::span<const fs::path> shields) {
  return std::any_of(shields.begin(), shields.end(), [&](const fs::path& s) { return barred_by(root, path, s); });
}

WriteShields find_write_shields(std::span<const fs::path> writable_roots, bool git_owns_repository,
                                std::span<const fs::path> skip) {
  ShieldWalk walk(git_owns_repository, skip);
  for (const auto& root : writable_roots) walk.walk(root);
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
