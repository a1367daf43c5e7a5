#include "assistant/sandbox/bwrap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/path_confinement.hpp"
#include "util/stable_sort.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::sandbox {
namespace fs = std::filesystem;

namespace {

constexpr const char* kSystemPaths[] = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc", "/opt"};

// At one depth: hidden entries first, so a root on one itself shows it again; the fixed
// read-only access after the roots, so no root of its depth makes it writable; the shields
// and the covered sockets last.
enum class MountKind {
  hide,
  hide_file,
  fixed_writable,
  root_read_only,
  root_writable,
  fixed_read_only,
  shield,
  socket
};
struct Mount {
  fs::path path;
  MountKind kind;
};

enum class EntryType { missing, unknown, folder, file, link, socket, other };
EntryType entry_type(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return errno == ENOENT ? EntryType::missing : EntryType::unknown;
  if (S_ISDIR(st.st_mode)) return EntryType::folder;
  if (S_ISREG(st.st_mode)) return EntryType::file;
  if (S_ISLNK(st.st_mode)) return EntryType::link;
  return S_ISSOCK(st.st_mode) ? EntryType::socket : EntryType::other;
}

// The links met on the way to `given`, in the order the system follows them: where each
// is and what it holds.
std::vector<std::pair<fs::path, fs::path>> links_on_the_way(const fs::path& given) {
  constexpr int kMostLinks = 40;  // as the system's own limit
  std::vector<std::pair<fs::path, fs::path>> out;
  if (!given.is_absolute()) return out;
  std::vector<std::string> todo;  // the names still to follow, the next one last
  auto follow = [&](const fs::path& p) {
    const fs::path rel = p.relative_path();
    std::vector<std::string> names;
    for (const auto& part : rel) names.push_back(part.string());
    todo.insert(todo.end(), names.rbegin(), names.rend());
  };
  follow(given);
  fs::path at = "/";
  while (!todo.empty() && out.size() < kMostLinks) {
    std::string name = std::move(todo.back());
    todo.pop_back();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      at = at.parent_path();
      continue;
    }
    fs::path next = at / name;
    struct stat st{};
    if (::lstat(next.c_str(), &st) != 0) break;  // nothing further is a link
    if (!S_ISLNK(st.st_mode)) {
      at = std::move(next);
      continue;
    }
    std::error_code ec;
    fs::path target = fs::read_symlink(next, ec);
    if (ec) break;
    out.emplace_back(next, target);
    follow(target);
    if (target.is_absolute()) at = "/";
  }
  return out;
}

// Whether `p` lies in one of the system entries, which show the host's own.
bool in_system(const fs::path& p, std::span<const SystemEntry> system) {
  return std::any_of(system.begin(), system.end(),
                     [&](const SystemEntry& e) { return tools::path_lies_inside(p, fs::path(e.path)); }) ||
         tools::path_lies_inside(p, "/proc") || tools::path_lies_inside(p, "/dev");
}

// A folder on the host that is no link.
bool real_directory(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::size_t depth(const fs::path& p) {
  std::size_t n = 0;
  for (const auto& part : p)
    if (!part.empty() && part != "/") ++n;
  return n;
}

std::string percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::atomic<std::size_t> g_shields_mounted_at_most{kShieldsMountedAtMost};

// One mount or link of the roots' part of a command, in the order made, with where it lands.
struct Step {
  enum class Kind { mount, read_only_root, hidden_folder, hidden_file, link };
  static constexpr std::size_t kNone = SIZE_MAX;
  std::vector<std::string> args;
  fs::path dest;
  Kind kind = Kind::mount;
  std::size_t root = kNone;  // of a hidden entry's cover: the step of the root it lies in
  fs::path source;           // of a mount of a file; of a link, its target
  bool folded = false;       // taken into its root's overlay
};

// The host's mount points strictly inside `root`, from this process's table.
std::vector<fs::path> host_mounts_below(const fs::path& root) {
  std::vector<fs::path> out;
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    // "id parent major:minor root mount-point options ...": the fifth field, its spaces,
    // tabs, new lines and backslashes written as octal escapes.
    std::size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; ++field) at = line.find(' ', at + 1);
    if (at == std::string::npos) continue;
    const std::size_t end = line.find(' ', at + 1);
    std::string point;
    for (std::size_t i = at + 1; i < std::min(end, line.size()); ++i) {
      if (line[i] == '\\' && i + 3 < line.size() && std::isdigit(static_cast<unsigned char>(line[i + 1]))) {
        point += static_cast<char>(std::stoi(line.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        point += line[i];
      }
    }
    fs::path p(point);
    if (tools::path_lies_inside(p, root) && !path_confinement::paths_coincide(p, root)) out.push_back(std::move(p));
  }
  return out;
}

// What a read-only root's layer of stand-ins holds, by the path below the root: folders on
// the way (shown merged with the root's own), opaque folders (a hidden folder, shown empty),
// empty files (a hidden file or socket) and the places later mounts and links land in them.
struct MaskEntry {
  enum class Kind { folder, opaque, file, link } kind;
  std::string target;  // of a link
};
using MaskPlan = std::map<std::string, MaskEntry>;

// Whether every folder on the way from `root` to `path` (strictly inside it) is a folder
// of its own, no link: a stand-in of the layer lands where the path is, then.
bool folders_on_the_way(const fs::path& root, const fs::path& path) {
  fs::path at = root;
  const fs::path rel = path.lexically_relative(root);
  for (auto it = rel.begin(); it != rel.end(); ++it) {
    if (std::next(it) == rel.end()) return true;
    at /= *it;
    if (!real_directory(at)) return false;
  }
  return true;
}

// Adds `path` (strictly inside `root`) to the plan as `kind`, with the folders on the way.
void plan_entry(MaskPlan& plan, const fs::path& root, const fs::path& path, MaskEntry entry) {
  const fs::path rel = path.lexically_relative(root);
  fs::path at;
  for (auto it = rel.begin(); it != rel.end(); ++it) {
    at /= *it;
    if (std::next(it) == rel.end()) plan.insert_or_assign(at.string(), std::move(entry));
    else plan.try_emplace(at.string(), MaskEntry{MaskEntry::Kind::folder, {}});
  }
}

// The mode and times of `real` given to `made` (a stand-in), when `real` is there.
void take_looks(const fs::path& real, const fs::path& made, bool link) {
  struct stat st{};
  if (::lstat(real.c_str(), &st) != 0) return;
  if (!link) ::chmod(made.c_str(), st.st_mode & 07777);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, made.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Lays out the plan of `root` in the new folder `mask`; false when anything of it cannot be
// made as planned (the file system keeps no extended attributes of a user's, say).
bool lay_out_mask(const fs::path& mask, const fs::path& root, const MaskPlan& plan) {
  if (::mkdir(mask.c_str(), 0700) != 0) return false;
  for (const auto& [rel, entry] : plan) {
    const fs::path made = mask / rel;
    switch (entry.kind) {
      case MaskEntry::Kind::folder:
        if (::mkdir(made.c_str(), 0755) != 0) return false;
        break;
      case MaskEntry::Kind::opaque:
        if (::mkdir(made.c_str(), 0755) != 0 || ::setxattr(made.c_str(), "user.overlay.opaque", "y", 1, 0) != 0)
          return false;
        break;
      case MaskEntry::Kind::file: {
        const int fd = ::open(made.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        ::close(fd);
        break;
      }
      case MaskEntry::Kind::link:
        if (::symlink(entry.target.c_str(), made.c_str()) != 0) return false;
        break;
    }
  }
  // The looks last, the deepest first: making an entry changes its folder's times.
  for (auto it = plan.rbegin(); it != plan.rend(); ++it)
    take_looks(root / it->first, mask / it->first, it->second.kind == MaskEntry::Kind::link);
  take_looks(root, mask, false);
  return true;
}

// Folds the covers of the read-only roots into each root's own mount, where the masks can be
// laid out in `masks`: the root becomes a read-only overlay under its layer of stand-ins,
// which also holds the places the later steps land in inside a hidden folder (a link there
// is made in the layer). A root whose layer cannot be made keeps its steps as they are.
void fold_covers(std::vector<Step>& steps, const fs::path& masks, const fs::path& bwrap) {
  std::set<std::size_t> candidates;
  for (const auto& s : steps)
    if (s.root != Step::kNone && steps[s.root].kind == Step::Kind::read_only_root) candidates.insert(s.root);
  std::erase_if(candidates, [&](std::size_t r) {
    return !steps[r].dest.has_relative_path() || !masks_usable(bwrap, steps[r].dest, masks);
  });
  if (candidates.empty()) return;
  struct Fold {
    MaskPlan plan;
    std::set<std::string> folders;   // the hidden folders folded in
    std::vector<std::size_t> steps;  // the steps folded in
  };
  std::map<std::size_t, Fold> folds;
  std::map<std::string, std::size_t> placed;  // where a mount is, by the last step making one
  auto holder_of = [&](const fs::path& p) -> std::optional<std::pair<fs::path, std::size_t>> {
    for (fs::path at = p;; at = at.parent_path()) {
      if (auto it = placed.find(at.native()); it != placed.end()) return std::pair{at, it->second};
      if (!at.has_relative_path()) return std::nullopt;
    }
  };
  for (std::size_t k = 0; k < steps.size(); ++k) {
    Step& s = steps[k];
    if (s.folded) continue;  // left out already
    const auto holder = holder_of(s.dest);
    const bool in_candidate = holder && holder->first != s.dest && candidates.contains(holder->second);
    const bool cover = s.kind == Step::Kind::hidden_folder || s.kind == Step::Kind::hidden_file;
    if (cover && in_candidate && holder->second == s.root && folders_on_the_way(steps[s.root].dest, s.dest)) {
      Fold& f = folds[s.root];
      const bool folder = s.kind == Step::Kind::hidden_folder;
      plan_entry(f.plan, steps[s.root].dest, s.dest, {folder ? MaskEntry::Kind::opaque : MaskEntry::Kind::file, {}});
      if (folder) f.folders.insert(s.dest.native());
      f.steps.push_back(k);
      s.folded = true;
      continue;
    }
    if (in_candidate) {
      // Inside a hidden folder taken into the layer: the place it lands is made there.
      Fold& f = folds[holder->second];
      std::optional<fs::path> hidden;
      for (fs::path at = s.dest.parent_path(); at != holder->first && at.has_relative_path(); at = at.parent_path())
        if (f.folders.contains(at.native())) hidden = at;
      if (hidden) {
        const fs::path& root = steps[holder->second].dest;
        if (s.kind == Step::Kind::link) {
          plan_entry(f.plan, root, s.dest, {MaskEntry::Kind::link, s.source.string()});
          f.steps.push_back(k);
          s.folded = true;
          continue;
        }
        // A mount of a folder or of a file (what a "-try" mount of nothing makes: nothing).
        fs::path source = s.source;
        if (source.empty() && s.args.size() == 3 && s.args[0].find("bind") != std::string::npos) source = s.args[1];
        const auto type = source.empty() ? EntryType::folder : entry_type(source);
        if (type == EntryType::missing && s.args[0].ends_with("-try")) continue;
        const bool folder = type == EntryType::folder || (type == EntryType::link && real_directory(source));
        plan_entry(f.plan, root, s.dest, {folder ? MaskEntry::Kind::folder : MaskEntry::Kind::file, {}});
      }
    }
    if (s.kind != Step::Kind::link) placed[s.dest.native()] = k;
  }
  for (auto& [r, f] : folds) {
    Step& root = steps[r];
    const fs::path mask = masks / ("root-" + std::to_string(r));
    if (!lay_out_mask(mask, root.dest, f.plan)) {
      for (std::size_t k : f.steps) steps[k].folded = false;
      continue;
    }
    // Read-only as a mount too (not only its file system), as a read-only bind is.
    root.args = {"--overlay-src", root.dest.string(), "--overlay-src", mask.string(),
                 "--ro-overlay",  root.dest.string(), "--remount-ro",  root.dest.string()};
  }
}
}  // namespace

std::vector<SystemEntry> host_system_layout() {
  std::vector<SystemEntry> out;
  for (const char* path : kSystemPaths) {
    struct stat st{};
    if (::lstat(path, &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      auto target = fs::read_symlink(path, ec);
      if (!ec) out.push_back({path, target.string()});
    } else if (S_ISDIR(st.st_mode)) {
      out.push_back({path, std::nullopt});
    }
  }
  return out;
}

std::optional<std::string> session_bus_socket(const std::map<std::string, std::string>& environment) {
  if (auto it = environment.find("DBUS_SESSION_BUS_ADDRESS"); it != environment.end()) {
    std::string_view all = it->second;
    while (!all.empty()) {
      auto semi = all.find(';');
      std::string_view address = all.substr(0, semi);
      all = semi == std::string_view::npos ? std::string_view() : all.substr(semi + 1);
      if (!address.starts_with("unix:")) continue;
      std::string_view keys = address.substr(5);
      while (!keys.empty()) {
        auto comma = keys.find(',');
        std::string_view kv = keys.substr(0, comma);
        keys = comma == std::string_view::npos ? std::string_view() : keys.substr(comma + 1);
        if (kv.starts_with("path=") && kv.size() > 5) return percent_decoded(kv.substr(5));
      }
    }
  }
  if (auto it = environment.find("XDG_RUNTIME_DIR"); it != environment.end() && !it->second.empty())
    return (fs::path(it->second) / "bus").string();
  return std::nullopt;
}

platform::Command build_bwrap_command(const fs::path& bwrap, std::span<const std::string> shell_argv,
                                      const fs::path& cwd, const tools::SandboxSpec& spec,
                                      std::span<const SystemEntry> system, const SandboxAttachments& attachments) {
  platform::Command c;
  auto& a = c.argv;
  // Every namespace of its own, the network included: abstract sockets live in the network
  // namespace, so the host's (its X display, a bus on an abstract address) stay out of reach.
  // Run by root, bwrap would keep the capabilities inside; they go.
  a = {bwrap.string(), "--unshare-all", "--die-with-parent", "--new-session", "--cap-drop", "ALL"};
  // A read-only sandbox has no helpers: no network of its own to attach, no bus.
  const bool read_only = spec.read_only;
  if (attachments.user_network && !read_only)
    a.insert(a.end(), {"--info-fd", std::to_string(kInfoFd), "--block-fd", std::to_string(kBlockFd)});
  for (const auto& e : system) {
    if (e.symlink_target) a.insert(a.end(), {"--symlink", *e.symlink_target, e.path});
    else a.insert(a.end(), {"--ro-bind", e.path, e.path});
  }
  a.insert(a.end(), {"--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp"});
  if (attachments.resolv_conf && !read_only) {
    const auto& [host, inside] = *attachments.resolv_conf;
    a.insert(a.end(), {"--ro-bind", host.string(), inside.string()});
  }

  // Roots are mounted where they really are; the paths they were given by lead there
  // through their links, shown as they are (below).
  std::vector<Mount> mounts;
  std::vector<fs::path> spellings = spec.spellings;
  auto root_mount = [&](const fs::path& given, const fs::path& real, MountKind kind) {
    mounts.push_back({real.empty() ? given : real, kind});
    if (!real.empty() && real != given) spellings.push_back(given);
  };
  if (!spec.sandbox_dir.empty()) root_mount(spec.sandbox_dir, spec.sandbox_real, MountKind::root_writable);
  for (const auto& r : spec.extra_roots)
    root_mount(
        r.path, r.real,
        r.access == config::FilesystemPathAccess::ReadWrite ? MountKind::root_writable : MountKind::root_read_only);
  for (const auto& f : spec.fixed_access)
    mounts.push_back({f.path, f.access == config::FilesystemPathAccess::ReadWrite ? MountKind::fixed_writable
                                                                                  : MountKind::fixed_read_only});
  // Without its guard an approved command could make what the shields keep: it gets no
  // writable root at all.
  const bool guarded = spec.guard && !read_only && attachments.guard_program;
  const bool roots_writable = !read_only && (!spec.guard || guarded);
  if (!read_only)
    for (const auto& sh : spec.shields) mounts.push_back({sh, MountKind::shield});
  for (const auto& s : spec.covered_sockets) mounts.push_back({s, MountKind::socket});
  auto add_hidden = [&](const std::vector<fs::path>& entries, MountKind kind) {
    for (const auto& h : entries) {
      mounts.push_back({h, kind});
      // Reached through a link, the entry lies where the link points: hidden there too.
      std::error_code ec;
      auto real = fs::canonical(h, ec);
      if (!ec && real != h) mounts.push_back({real, kind});
    }
  };
  add_hidden(spec.hidden_dirs, MountKind::hide);
  add_hidden(spec.hidden_files, MountKind::hide_file);
  const bool masking =
      attachments.masks && (!spec.hidden_dirs.empty() || !spec.hidden_files.empty() || !spec.covered_sockets.empty());
  // The stand-ins stay out of the command's sight (and reach), whatever root lies above them.
  if (masking) mounts.push_back({*attachments.masks, MountKind::hide});
  for (auto& m : mounts) m.path = tools::normalize_path_lexically(m.path);
  // Where hidden entries are folded into their root's mount, the host's mounts below a
  // read-only root (which an overlay does not show) are roots of their own.
  if (masking) {
    std::vector<fs::path> covered;  // what the roots may fold in (the hidden entries, the sockets)
    for (const auto& m : mounts)
      if (m.kind == MountKind::hide || m.kind == MountKind::hide_file || m.kind == MountKind::socket)
        covered.push_back(m.path);
    // A host mount in a hidden entry stays hidden with it.
    auto in_covered = [&](const fs::path& p) {
      return std::any_of(covered.begin(), covered.end(),
                         [&](const fs::path& h) { return tools::path_lies_inside(p, h); });
    };
    std::vector<fs::path> host_mounts;
    bool read = false;
    std::vector<fs::path> below;
    for (const auto& m : mounts) {
      if (m.kind != MountKind::root_read_only && !(m.kind == MountKind::root_writable && !roots_writable)) continue;
      if (!m.path.has_relative_path()) continue;  // the root of all is never an overlay
      // Only a root with something to fold in becomes an overlay.
      if (std::none_of(covered.begin(), covered.end(), [&](const fs::path& h) {
            return tools::path_lies_inside(h, m.path) && !path_confinement::paths_coincide(h, m.path);
          }))
        continue;
      if (!std::exchange(read, true)) host_mounts = host_mounts_below("/");
      for (const auto& sub : host_mounts)
        if (tools::path_lies_inside(sub, m.path) && !path_confinement::paths_coincide(sub, m.path) && !in_covered(sub))
          below.push_back(sub);
    }
    for (auto& b : below) mounts.push_back({std::move(b), MountKind::root_read_only});
  }
  // One mount per path and kind: a second would only cover the first.
  std::set<std::pair<std::string, MountKind>> seen;
  std::erase_if(mounts, [&](const Mount& m) { return !seen.emplace(m.path.native(), m.kind).second; });
  vexa::stable_sort(mounts.begin(), mounts.end(), [](const Mount& x, const Mount& y) {
    auto dx = depth(x.path), dy = depth(y.path);
    if (dx != dy) return dx < dy;
    return x.kind < y.kind;
  });

  // What is mounted where, in the order mounted: the roots with whether writable, and the
  // roots and hidden folders with whether they hide. Of the ones holding a path, the one
  // mounted last decides; only the path's own folders can hold it, so each lookup walks
  // those.
  struct Layer {
    std::size_t order;
    bool flag;
    std::size_t step = 0;  // its step below (of a root)
  };
  std::map<std::string, Layer> roots, layers;
  std::size_t order = 0;
  auto last_over = [](const std::map<std::string, Layer>& table, const fs::path& p,
                      bool strictly) -> std::optional<Layer> {
    std::optional<Layer> best;
    fs::path at = strictly ? p.parent_path() : p;
    for (bool more = !strictly || p.has_relative_path(); more; at = at.parent_path()) {
      if (auto it = table.find(at.native()); it != table.end() && (!best || it->second.order > best->order))
        best = it->second;
      more = at.has_relative_path();
    }
    return best;
  };
  auto shown = [&](const fs::path& p) {
    auto l = last_over(layers, p, false);
    return l && !l->flag;
  };
  auto below_a_root = [&](const fs::path& p, bool strictly) { return last_over(roots, p, strictly).has_value(); };
  // Whether the root mounted last over `p` (the most specific) is writable.
  auto writable_root_over = [&](const fs::path& p) {
    auto r = last_over(roots, p, false);
    return r && r->flag;
  };
  // The mounts and links of the roots' part of the command, in order, each with where it
  // lands; a cover (a hidden entry's) names the root it lies in, which may take it in.
  std::vector<Step> steps;
  auto add_step = [&](Step s) {
    steps.push_back(std::move(s));
    return steps.size() - 1;
  };
  std::vector<std::string> held, anchored;  // the shields, for the guard
  std::vector<std::size_t> shield_steps;    // their mounts, which a guard may take over
  for (const auto& m : mounts) {
    const std::string p = m.path.string();
    MountKind kind = m.kind;
    if (!roots_writable && kind == MountKind::fixed_writable) kind = MountKind::fixed_read_only;
    if (!roots_writable && kind == MountKind::root_writable) kind = MountKind::root_read_only;
    auto cover = [&](std::vector<std::string> args, Step::Kind k) {
      auto root = last_over(roots, m.path, true);
      add_step({std::move(args), m.path, k, root ? root->step : Step::kNone});
    };
    switch (kind) {
      case MountKind::hide:
        // Only a root above it would show it; a link or a missing folder is not mounted over.
        if (!real_directory(m.path) || !below_a_root(m.path, true)) break;
        cover({"--tmpfs", p}, Step::Kind::hidden_folder);
        layers[p] = {order++, true};
        break;
      case MountKind::hide_file: {
        // Whatever it is but a folder or a link: the null device reads as nothing.
        auto type = entry_type(m.path);
        if (type != EntryType::file && type != EntryType::socket && type != EntryType::other) break;
        if (!below_a_root(m.path, true) || !shown(m.path)) break;
        cover({"--ro-bind", "/dev/null", p}, Step::Kind::hidden_file);
        break;
      }
      case MountKind::fixed_read_only:
      case MountKind::fixed_writable:
        // Never more than a root shows; never through a link.
        if (!real_directory(m.path) || !below_a_root(m.path, false) || !shown(m.path)) break;
        if (kind == MountKind::fixed_writable && !writable_root_over(m.path)) break;
        add_step({{kind == MountKind::fixed_writable ? "--bind" : "--ro-bind", p, p}, m.path, Step::Kind::mount});
        break;
      case MountKind::shield: {
        // Held as it is where it is (a folder or a file, never a link: mounting would land
        // where it points); what is missing the guard keeps from being made.
        auto type = entry_type(m.path);
        const bool holds = (type == EntryType::folder || type == EntryType::file) && below_a_root(m.path, true) &&
                           shown(m.path) && writable_root_over(m.path);
        if (guarded) (holds ? held : anchored).push_back(p);
        if (holds) shield_steps.push_back(add_step({{"--ro-bind", p, p}, m.path, Step::Kind::mount}));
        break;
      }
      case MountKind::socket:
        // An empty file over it: connect() finds no socket there.
        if (entry_type(m.path) != EntryType::socket || !below_a_root(m.path, false) || !shown(m.path)) break;
        cover({"--ro-bind", "/dev/null", p}, Step::Kind::hidden_file);
        break;
      case MountKind::root_read_only:
      case MountKind::root_writable: {
        // A grant whose folder does not exist (yet) must not stop the command.
        const bool writable = kind == MountKind::root_writable;
        const auto step = add_step({{writable ? "--bind-try" : "--ro-bind-try", p, p},
                                    m.path,
                                    writable ? Step::Kind::mount : Step::Kind::read_only_root});
        roots[p] = {order, writable, step};
        layers[p] = {order++, false, step};
        break;
      }
    }
  }
  if (!read_only) {
    for (const auto& l : spec.own_layers)
      add_step({{"--overlay-src", l.shown.string(), "--overlay", l.upper.string(), l.work.string(), l.shown.string()},
                l.shown,
                Step::Kind::mount});
    for (const auto& p : spec.own_writable) add_step({{"--bind", p.string(), p.string()}, p, Step::Kind::mount});
    for (const auto& [file, shown_at] : spec.own_copies)
      add_step({{"--bind", file.string(), shown_at.string()}, shown_at, Step::Kind::mount, Step::kNone, file});
    for (const auto& p : spec.own_read_only) add_step({{"--ro-bind", p.string(), p.string()}, p, Step::Kind::mount});
  }
  for (const auto& p : spec.programs) add_step({{"--ro-bind-try", p.string(), p.string()}, p, Step::Kind::mount});
  if (attachments.login_profile)
    for (const auto& p : spec.login_files)
      if (shown(tools::normalize_path_lexically(p.parent_path())) && entry_type(p) == EntryType::file)
        add_step({{"--ro-bind", attachments.login_profile->string(), p.string()},
                  p,
                  Step::Kind::mount,
                  Step::kNone,
                  *attachments.login_profile});
  // The links on the way to a root or a program, where nothing mounted shows the host's.
  std::set<std::string> linked;
  for (const auto& given : spellings)
    for (const auto& [at, target] : links_on_the_way(given)) {
      auto l = last_over(layers, at, true);
      if ((l && !l->flag) || in_system(at, system) || !linked.insert(at.native()).second) continue;
      add_step({{"--symlink", target.string(), at.string()}, at, Step::Kind::link, Step::kNone, target});
    }
  // A few shields are mounted (their writes then need no trapped call); past that, the guard
  // holds them all and the wall's mounts stay as many whatever it holds.
  const bool shields_mounted = !guarded || held.size() <= g_shields_mounted_at_most.load();
  if (!shields_mounted)
    for (std::size_t k : shield_steps) steps[k].folded = true;
  if (masking) fold_covers(steps, *attachments.masks, bwrap);
  for (const auto& s : steps)
    if (!s.folded) a.insert(a.end(), s.args.begin(), s.args.end());
  // The empty folders stay empty: read-only once what lies inside them is mounted (but
  // for one a root or an own folder shows again, which keeps its access).
  auto shown_again = [&](const std::string& p) {
    return roots.contains(p) ||
           (!read_only &&
            std::find(spec.own_writable.begin(), spec.own_writable.end(), p) != spec.own_writable.end()) ||
           (!read_only &&
            std::any_of(spec.own_layers.begin(), spec.own_layers.end(), [&](const auto& l) { return l.shown == p; }));
  };
  for (const auto& s : steps)
    if (s.kind == Step::Kind::hidden_folder && !s.folded && !shown_again(s.dest.string()))
      a.insert(a.end(), {"--remount-ro", s.dest.string()});
  if (attachments.git_identity)
    a.insert(a.end(), {"--ro-bind", attachments.git_identity->string(), kGitIdentityInside});
  // Once everything is mounted: the scratch folders, /proc and the root read-only too (the
  // devices inside /dev keep their own mounts: the null device still takes what is dropped).
  if (read_only)
    a.insert(a.end(), {"--remount-ro", "/tmp", "--remount-ro", "/dev", "--remount-ro", "/proc", "--remount-ro", "/"});

  if (attachments.bus_proxy_socket && !read_only)
    if (auto inside = session_bus_socket(spec.environment))
      a.insert(a.end(), {"--bind", attachments.bus_proxy_socket->string(), *inside});

  if (guarded) {
    a.insert(a.end(), {"--ro-bind", attachments.guard_program->string(), kGuardInside});
  }
  // The working folder where it really is, as the roots are mounted.
  a.insert(a.end(), {"--chdir", path_confinement::real_location(cwd).value_or(cwd).string(), "--"});
  if (guarded) {
    const auto& g = *spec.guard;
    // Nothing changes what lies in a folder held read-only from every process: what the rules
    // name in one (found where it really is) needs no word of its own.
    std::vector<fs::path> read_only_folders;
    for (const auto& h : held)
      if (real_directory(h)) read_only_folders.emplace_back(h);
    std::sort(read_only_folders.begin(), read_only_folders.end());
    std::vector<fs::path> outermost;
    for (auto& f : read_only_folders)
      if (outermost.empty() || !tools::path_lies_inside(f, outermost.back())) outermost.push_back(std::move(f));
    auto in_read_only = [&](const fs::path& p) {
      auto it = std::upper_bound(outermost.begin(), outermost.end(), p);
      return it != outermost.begin() && tools::path_lies_inside(p, *std::prev(it)) &&
             !path_confinement::paths_coincide(p, *std::prev(it));
    };
    std::set<std::string> git_folders;
    for (const auto& r : g.repositories) git_folders.insert(r.native());
    for (const auto& s : held) git_folders.insert(s);
    a.push_back(kGuardInside);
    for (const auto& r : g.roots) a.insert(a.end(), {"--root", r.string()});
    for (const auto& n : g.names) a.insert(a.end(), {"--name", n});
    for (const auto& r : g.repositories)
      if (!in_read_only(r)) a.insert(a.end(), {"--git-dir", r.string()});
    // A work tree whose `.git` is named already is kept in place with it.
    for (const auto& w : g.work_trees)
      if (!in_read_only(w) && !git_folders.contains((w / ".git").native()))
        a.insert(a.end(), {"--work-tree", w.string()});
    for (const auto& h : g.held)
      if (!in_read_only(h)) a.insert(a.end(), {"--hold", h.string()});
    // The read-only entries, held by the guard alone (their folders are not moved away
    // either): the shields from every process, git's own too, as a mount held them; the
    // repositories' own entries, for git the user approved, from all but git's own processes.
    for (const auto& s : held)
      if (!in_read_only(s)) a.insert(a.end(), {shields_mounted ? "--anchor" : "--lock", s});
    for (const auto& s : g.shields) a.insert(a.end(), {"--shield", s.string()});
    for (const auto& s : anchored)
      if (!in_read_only(s)) a.insert(a.end(), {"--anchor", s});
    for (const auto& p : g.git_programs) a.insert(a.end(), {"--git-program", p.string()});
    if (attachments.review_log_fd) a.insert(a.end(), {"--review-log", std::to_string(*attachments.review_log_fd)});
    if (attachments.review_ask_fd) a.insert(a.end(), {"--review-ask", std::to_string(*attachments.review_ask_fd)});
    a.push_back("--");
  }
  a.insert(a.end(), shell_argv.begin(), shell_argv.end());

  c.clear_env = true;
  for (const auto& [name, value] : spec.environment) c.env.emplace_back(name, value);
  if (attachments.git_identity) c.env.emplace_back("GIT_CONFIG_GLOBAL", kGitIdentityInside);
  c.cwd = "/";
  return c;
}

const Result<fs::path>& guard_availability() {
  static std::once_flag once;
  static Result<fs::path> result = fail(ErrorKind::Other, "");
  std::call_once(once, [] {
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
      result = fail(ErrorKind::Other, fmt::format("the running program cannot be found: {}", ec.message()));
    } else {
      auto guard = self.parent_path() / "vexa-guard";
      if (::access(guard.c_str(), X_OK) != 0)
        result = fail(ErrorKind::Other, fmt::format("its guard program {} is missing", guard.string()));
      else result = guard;
    }
    if (!result) log::warn("vexa_lib", "Approved commands cannot run in a writable sandbox: {}", result.error());
  });
  return result;
}

const Result<fs::path>& bwrap_availability() {
  static std::once_flag once;
  static Result<fs::path> result = fail(ErrorKind::Other, "");
  std::call_once(once, [] {
    auto bwrap = platform::find_program("bwrap");
    if (!bwrap) {
      result = fail(ErrorKind::Other, "bubblewrap (bwrap) is not installed");
      return;
    }
    tools::SandboxSpec probe;
    probe.environment["PATH"] = std::string(tools::kDefaultSandboxPath);
    std::vector<std::string> argv = {"true"};
    auto layout = host_system_layout();
    auto command = build_bwrap_command(*bwrap, argv, "/", probe, layout);
    auto out = platform::run_to_completion(
        std::move(command), {.max_stdout_bytes = 4096, .max_stderr_bytes = 4096, .timeout = std::chrono::seconds(10)});
    if (!out) {
      result = fail(ErrorKind::Other, fmt::format("bwrap could not be started: {}", out.error()));
    } else if (out->end != platform::RunOutput::End::exited || !out->status.success()) {
      std::string why = sanitize_utf8(out->stderr_bytes);
      while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
      if (why.empty()) why = platform::exit_status_text(out->status);
      result = fail(ErrorKind::Other, fmt::format("bwrap cannot create its sandbox here: {}", why));
    } else {
      result = *bwrap;
    }
    if (!result) log::warn("vexa_lib", "Shell sandbox unavailable: {}", result.error());
  });
  return result;
}

void set_shields_mounted_at_most(std::size_t count) { g_shields_mounted_at_most = count; }

bool masks_usable(const fs::path& bwrap, const fs::path& root, const fs::path& masks) {
  struct stat root_st{}, masks_st{};
  if (::stat(root.c_str(), &root_st) != 0 || !S_ISDIR(root_st.st_mode) || ::stat(masks.c_str(), &masks_st) != 0)
    return false;
  static std::mutex lock;
  static std::map<std::pair<dev_t, dev_t>, bool> known;
  const std::pair key{root_st.st_dev, masks_st.st_dev};
  std::lock_guard hold(lock);
  if (auto it = known.find(key); it != known.end()) return it->second;
  // A folder of the layer's file system marked opaque over one holding a file, which must not
  // show; and the root itself under an empty layer.
  const fs::path probe = masks / "probe";
  std::error_code ec;
  fs::create_directories(probe / "lower" / "d", ec);
  fs::create_directories(probe / "top" / "d", ec);
  fs::create_directories(probe / "view", ec);
  fs::create_directories(probe / "empty", ec);
  std::ofstream(probe / "lower" / "d" / "x") << "x";
  bool usable = !ec && ::setxattr((probe / "top" / "d").c_str(), "user.overlay.opaque", "y", 1, 0) == 0;
  if (usable) {
    platform::Command c;
    c.argv = {bwrap.string(),
              "--unshare-all",
              "--die-with-parent",
              "--ro-bind",
              "/",
              "/",
              "--dev",
              "/dev",
              "--overlay-src",
              (probe / "lower").string(),
              "--overlay-src",
              (probe / "top").string(),
              "--ro-overlay",
              (probe / "view").string(),
              "--overlay-src",
              root.string(),
              "--overlay-src",
              (probe / "empty").string(),
              "--ro-overlay",
              root.string(),
              "--",
              "sh",
              "-c",
              "test -d \"$1/d\" && test ! -e \"$1/d/x\"",
              "sh",
              (probe / "view").string()};
    c.clear_env = true;
    c.env = {{"PATH", std::string(tools::kDefaultSandboxPath)}};
    auto out = platform::run_to_completion(
        std::move(c), {.max_stdout_bytes = 4096, .max_stderr_bytes = 4096, .timeout = std::chrono::seconds(10)});
    usable = out && out->end == platform::RunOutput::End::exited && out->status.success();
    if (!usable)
      log::info("vexa_lib", "Hidden entries below {} are mounted one by one: its overlay cannot be made here ({})",
                root.string(), out ? sanitize_utf8(out->stderr_bytes) : out.error().text);
  }
  fs::remove_all(probe, ec);
  known[key] = usable;
  return usable;
}

}  // namespace vexa::assistant::sandbox
