#include "assistant/sandbox/bwrap.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/stable_sort.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::sandbox {
namespace fs = std::filesystem;

namespace {

constexpr const char* kSystemPaths[] = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc", "/opt"};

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
    struct stat st {};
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
                                      std::span<const SystemEntry> system) {
  platform::Command c;
  auto& a = c.argv;
  a = {bwrap.string(), "--unshare-all"};
  if (spec.network_allowed) a.push_back("--share-net");
  a.insert(a.end(), {"--die-with-parent", "--new-session"});
  for (const auto& e : system) {
    if (e.symlink_target)
      a.insert(a.end(), {"--symlink", *e.symlink_target, e.path});
    else
      a.insert(a.end(), {"--ro-bind", e.path, e.path});
  }
  a.insert(a.end(), {"--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp"});

  struct Mount {
    fs::path path;
    bool writable;
  };
  std::vector<Mount> mounts;
  if (!spec.sandbox_dir.empty()) mounts.push_back({spec.sandbox_dir, true});
  for (const auto& r : spec.extra_roots)
    mounts.push_back({r.path, r.access == config::FilesystemPathAccess::ReadWrite});
  vexa::stable_sort(mounts.begin(), mounts.end(), [](const Mount& x, const Mount& y) {
    auto dx = depth(x.path), dy = depth(y.path);
    if (dx != dy) return dx < dy;
    return !x.writable && y.writable;
  });
  for (const auto& m : mounts) {
    // A grant whose folder does not exist (yet) must not stop the command.
    const std::string p = m.path.string();
    a.insert(a.end(), {m.writable ? "--bind-try" : "--ro-bind-try", p, p});
  }
  if (spec.session_bus_allowed)
    if (auto socket = session_bus_socket(spec.environment)) a.insert(a.end(), {"--bind-try", *socket, *socket});

  a.insert(a.end(), {"--chdir", cwd.string(), "--"});
  a.insert(a.end(), shell_argv.begin(), shell_argv.end());

  c.clear_env = true;
  for (const auto& [name, value] : spec.environment) c.env.emplace_back(name, value);
  c.cwd = "/";
  return c;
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
