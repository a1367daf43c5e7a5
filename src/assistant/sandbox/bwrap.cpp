#include "assistant/sandbox/bwrap.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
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
  // One mount per path and kind: a second would only cover the first.
  std::set<std::pair<std::string, MountKind>> seen;
  std::erase_if(mounts, [&](Mount& m) {
    m.path = tools::normalize_path_lexically(m.path);
    return !seen.emplace(m.path.native(), m.kind).second;
  });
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
  std::vector<std::string> hidden;
  for (const auto& m : mounts) {
    const std::string p = m.path.string();
    MountKind kind = m.kind;
    if (!roots_writable && kind == MountKind::fixed_writable) kind = MountKind::fixed_read_only;
    if (!roots_writable && kind == MountKind::root_writable) kind = MountKind::root_read_only;
    switch (kind) {
      case MountKind::hide:
        // Only a root above it would show it; a link or a missing folder is not mounted over.
        if (!real_directory(m.path) || !below_a_root(m.path, true)) break;
        a.insert(a.end(), {"--tmpfs", p});
        hidden.push_back(p);
        layers[p] = {order++, true};
        break;
      case MountKind::hide_file: {
        // Whatever it is but a folder or a link: the null device reads as nothing.
        auto type = entry_type(m.path);
        if (type != EntryType::file && type != EntryType::socket && type != EntryType::other) break;
        if (!below_a_root(m.path, true) || !shown(m.path)) break;
        a.insert(a.end(), {"--ro-bind", "/dev/null", p});
        break;
      }
      case MountKind::fixed_read_only:
      case MountKind::fixed_writable:
        // Never more than a root shows; never through a link.
        if (!real_directory(m.path) || !below_a_root(m.path, false) || !shown(m.path)) break;
        if (kind == MountKind::fixed_writable && !writable_root_over(m.path)) break;
        a.insert(a.end(), {kind == MountKind::fixed_writable ? "--bind" : "--ro-bind", p, p});
        break;
      case MountKind::shield: {
        // Held as it is where it is (a folder or a file, never a link: mounting would land
        // where it points); what is missing the guard keeps from being made.
        auto type = entry_type(m.path);
        if (type != EntryType::folder && type != EntryType::file) break;
        if (!below_a_root(m.path, true) || !shown(m.path) || !writable_root_over(m.path)) break;
        a.insert(a.end(), {"--ro-bind", p, p});
        break;
      }
      case MountKind::socket:
        // The null device over it: connect() finds no socket there.
        if (entry_type(m.path) != EntryType::socket || !below_a_root(m.path, false) || !shown(m.path)) break;
        a.insert(a.end(), {"--ro-bind", "/dev/null", p});
        break;
      case MountKind::root_read_only:
      case MountKind::root_writable:
        // A grant whose folder does not exist (yet) must not stop the command.
        a.insert(a.end(), {kind == MountKind::root_writable ? "--bind-try" : "--ro-bind-try", p, p});
        roots[p] = {order, kind == MountKind::root_writable};
        layers[p] = {order++, false};
        break;
    }
  }
  if (!read_only) {
    for (const auto& l : spec.own_layers)
      a.insert(a.end(),
               {"--overlay-src", l.shown.string(), "--overlay", l.upper.string(), l.work.string(), l.shown.string()});
    for (const auto& p : spec.own_writable) a.insert(a.end(), {"--bind", p.string(), p.string()});
    for (const auto& [file, shown_at] : spec.own_copies)
      a.insert(a.end(), {"--bind", file.string(), shown_at.string()});
    for (const auto& p : spec.own_read_only) a.insert(a.end(), {"--ro-bind", p.string(), p.string()});
  }
  for (const auto& p : spec.programs) a.insert(a.end(), {"--ro-bind-try", p.string(), p.string()});
  if (attachments.login_profile)
    for (const auto& p : spec.login_files)
      if (shown(tools::normalize_path_lexically(p.parent_path())) && entry_type(p) == EntryType::file)
        a.insert(a.end(), {"--ro-bind", attachments.login_profile->string(), p.string()});
  // The links on the way to a root or a program, where nothing mounted shows the host's.
  std::set<std::string> linked;
  for (const auto& given : spellings)
    for (const auto& [at, target] : links_on_the_way(given)) {
      auto l = last_over(layers, at, true);
      if ((l && !l->flag) || in_system(at, system) || !linked.insert(at.native()).second) continue;
      a.insert(a.end(), {"--symlink", target.string(), at.string()});
    }
  // The empty folders stay empty: read-only once what lies inside them is mounted (but
  // for one a root or an own folder shows again, which keeps its access).
  auto shown_again = [&](const std::string& p) {
    return roots.contains(p) ||
           (!read_only &&
            std::find(spec.own_writable.begin(), spec.own_writable.end(), p) != spec.own_writable.end()) ||
           (!read_only &&
            std::any_of(spec.own_layers.begin(), spec.own_layers.end(), [&](const auto& l) { return l.shown == p; }));
  };
  for (const auto& p : hidden)
    if (!shown_again(p)) a.insert(a.end(), {"--remount-ro", p});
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
    a.push_back(kGuardInside);
    for (const auto& r : g.roots) a.insert(a.end(), {"--root", r.string()});
    for (const auto& n : g.names) a.insert(a.end(), {"--name", n});
    for (const auto& r : g.repositories) a.insert(a.end(), {"--git-dir", r.string()});
    for (const auto& w : g.work_trees) a.insert(a.end(), {"--work-tree", w.string()});
    for (const auto& h : g.held) a.insert(a.end(), {"--hold", h.string()});
    // The read-only entries: their folders are not moved away, whether mounted or held by
    // the guard alone (those of git the user approved).
    for (const auto& s : spec.shields) a.insert(a.end(), {"--shield", s.string()});
    for (const auto& s : g.shields) a.insert(a.end(), {"--shield", s.string()});
    for (const auto& p : g.git_programs) a.insert(a.end(), {"--git-program", p.string()});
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
  static Result<fs::path> result = fail("");
  std::call_once(once, [] {
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
      result = fail(fmt::format("the running program cannot be found: {}", ec.message()));
    } else {
      auto guard = self.parent_path() / "vexa-guard";
      if (::access(guard.c_str(), X_OK) != 0)
        result = fail(fmt::format("its guard program {} is missing", guard.string()));
      else result = guard;
    }
    if (!result) log::warn("vexa_lib", "Approved commands cannot run in a writable sandbox: {}", result.error());
  });
  return result;
}

const Result<fs::path>& bwrap_availability() {
  static std::once_flag once;
  static Result<fs::path> result = fail("");
  std::call_once(once, [] {
    auto bwrap = platform::find_program("bwrap");
    if (!bwrap) {
      result = fail("bubblewrap (bwrap) is not installed");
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
      result = fail(fmt::format("bwrap could not be started: {}", out.error()));
    } else if (out->end != platform::RunOutput::End::exited || !out->status.success()) {
      std::string why = sanitize_utf8(out->stderr_bytes);
      while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
      if (why.empty()) why = platform::exit_status_text(out->status);
      result = fail(fmt::format("bwrap cannot create its sandbox here: {}", why));
    } else {
      result = *bwrap;
    }
    if (!result) log::warn("vexa_lib", "Shell sandbox unavailable: {}", result.error());
  });
  return result;
}

}  // namespace vexa::assistant::sandbox
