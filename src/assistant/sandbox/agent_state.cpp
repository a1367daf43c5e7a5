#include "assistant/sandbox/agent_state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/bounded.hpp"
#include "util/fs.hpp"
#include "util/path_guard.hpp"
#include "util/utf8.hpp"

namespace vexa::assistant::sandbox {
namespace fs = std::filesystem;
using path_guard::normalize_path_lexically;
using path_guard::path_lies_inside;
using path_guard::real_location;

namespace {

constexpr std::size_t kLargestSettingsFile = std::size_t{4} << 20;

// What a run writes into its own settings folder on every start (OpenCode: its plugins'
// packages and their ignore file): made anew in VEXA's folder, never shown from the user's.
constexpr std::string_view kWrittenOnStart[] = {".gitignore", "package.json", "package-lock.json",
                                                "bun.lock",   "bun.lockb",    "node_modules"};

// Keys whose strings are programs a settings file runs, and their arguments: hooks, MCP
// servers, the status line, credential helpers, plugins.
constexpr std::string_view kJsonCommandKeys[] = {
    "command", "args", "plugin", "apiKeyHelper", "awsAuthRefresh", "awsCredentialExport", "otelHeadersHelper"};
constexpr std::string_view kTomlCommandKeys[] = {"command", "args", "notify"};

// Variables a settings file may name its own folders by.
constexpr const char* kFolderVariables[] = {
    "HOME", "CLAUDE_CONFIG_DIR", "CODEX_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"};

bool is_folder(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool is_file(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool is_link(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool strictly_inside(const fs::path& p, const fs::path& folder) {
  return path_lies_inside(p, folder) && !path_lies_inside(folder, p);
}

template <std::size_t N>
bool one_of(std::string_view s, const std::string_view (&names)[N]) {
  return std::find(std::begin(names), std::end(names), s) != std::end(names);
}

// JSON with comments and trailing commas as plain JSON.
std::string plain_json(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t start = i++;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      out.append(text.substr(start, std::min(i, text.size() - 1) - start + 1));
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      while (i < text.size() && text[i] != '\n') ++i;
      out += '\n';
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      auto end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 1;
      out += ' ';
    } else {
      out += c;
    }
  }
  // A comma before a closing bracket goes (strings are skipped as above).
  std::string clean;
  clean.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '"') {
      const std::size_t start = i++;
      while (i < out.size() && out[i] != '"') i += out[i] == '\\' ? 2 : 1;
      clean.append(out, start, std::min(i, out.size() - 1) - start + 1);
      continue;
    }
    if (out[i] == ',') {
      std::size_t j = i + 1;
      while (j < out.size() && std::isspace(static_cast<unsigned char>(out[j]))) ++j;
      if (j < out.size() && (out[j] == ']' || out[j] == '}')) continue;
    }
    clean += out[i];
  }
  return clean;
}

void strings_in(const nlohmann::json& v, std::vector<std::string>& out) {
  if (v.is_string()) out.push_back(v.get<std::string>());
  else if (v.is_structured())
    for (const auto& e : v) strings_in(e, out);
}

void command_strings(const nlohmann::json& v, std::vector<std::string>& out) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      if (one_of(it.key(), kJsonCommandKeys)) strings_in(it.value(), out);
      else command_strings(it.value(), out);
  } else if (v.is_array()) {
    for (const auto& e : v) command_strings(e, out);
  }
}

// The values of `key = …` lines whose last key part names a command, an array value
// running on until its brackets close.
std::vector<std::string> toml_command_values(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  auto next_line = [&]() -> std::optional<std::string_view> {
    if (pos > text.size()) return std::nullopt;
    auto nl = text.find('\n', pos);
    auto line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    return line;
  };
  // Brackets left open in `s`, outside quotes.
  auto open_brackets = [](std::string_view s, int depth) {
    char quote = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      if (quote) {
        if (c == '\\' && quote == '"') ++i;
        else if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '#') {
        break;
      } else if (c == '[') {
        ++depth;
      } else if (c == ']') {
        --depth;
      }
    }
    return depth;
  };
  while (auto line = next_line()) {
    auto eq = line->find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(trim_white_space(line->substr(0, eq)));
    if (auto dot = key.find_last_of('.'); dot != std::string::npos) key.erase(0, dot + 1);
    std::erase(key, '"');
    std::erase(key, '\'');
    if (!one_of(key, kTomlCommandKeys)) continue;
    std::string value(line->substr(eq + 1));
    for (int depth = open_brackets(value, 0); depth > 0;) {
      auto more = next_line();
      if (!more) break;
      value += '\n';
      value += *more;
      depth = open_brackets(*more, depth);
    }
    out.push_back(std::move(value));
  }
  return out;
}

// The words of a command's text, split where a shell would split or end a word.
std::vector<std::string_view> words_of(std::string_view s) {
  std::vector<std::string_view> out;
  auto separator = [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) ||
           std::string_view("\"'`;|&<>()=,[]{}").find(c) != std::string_view::npos;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && separator(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !separator(s[i])) {
      // A variable in braces is one word with what follows it.
      if (s[i] == '$' && i + 1 < s.size() && s[i + 1] == '{') {
        auto close = s.find('}', i + 2);
        i = close == std::string_view::npos ? s.size() : close + 1;
        continue;
      }
      ++i;
    }
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The word as an absolute path, its leading variable or "~" expanded; none for any other.
std::optional<fs::path> word_path(std::string_view w, const std::map<std::string, fs::path>& vars) {
  if (w.starts_with("file://")) w.remove_prefix(7);
  fs::path p;
  if (w == "~" || w.starts_with("~/")) {
    auto home = vars.find("HOME");
    if (home == vars.end()) return std::nullopt;
    p = home->second / std::string(w.substr(std::min<std::size_t>(2, w.size())));
  } else if (w.starts_with('$')) {
    std::string_view rest = w.substr(1);
    std::string name;
    if (rest.starts_with('{')) {
      auto close = rest.find('}');
      if (close == std::string_view::npos) return std::nullopt;
      name = rest.substr(1, close - 1);
      rest.remove_prefix(close + 1);
    } else {
      auto end = rest.find('/');
      name = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    auto var = vars.find(name);
    if (var == vars.end() || (!rest.empty() && rest.front() != '/')) return std::nullopt;
    p = var->second / std::string(rest.empty() ? rest : rest.substr(1));
  } else if (w.starts_with('/')) {
    p = std::string(w);
  } else {
    return std::nullopt;
  }
  if (!p.is_absolute()) return std::nullopt;
  return normalize_path_lexically(p);
}

std::map<std::string, fs::path> folder_variables() {
  std::map<std::string, fs::path> vars;
  for (const char* name : kFolderVariables)
    if (const char* v = std::getenv(name); v && *v && fs::path(v).is_absolute()) vars[name] = v;
  if (!vars.contains("HOME"))
    if (auto home = config::home_dir()) vars["HOME"] = *home;
  return vars;
}

void sort_unique(std::vector<fs::path>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

std::vector<fs::path> paths_named_by_settings(const fs::path& file, const std::map<std::string, fs::path>& vars) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) > kLargestSettingsFile)
    return {};
  auto text = read_file(file);
  if (!text) return {};
  std::vector<std::string> commands;
  if (file.extension() == ".toml") {
    commands = toml_command_values(*text);
  } else {
    auto doc = vexa::json::parse_bounded(*text);
    if (!doc) doc = vexa::json::parse_bounded(plain_json(*text));
    if (!doc) return {};
    command_strings(*doc, commands);
  }
  std::vector<fs::path> out;
  for (const auto& c : commands)
    for (auto w : words_of(c))
      if (auto p = word_path(w, vars); p && p->has_relative_path()) out.push_back(std::move(*p));
  sort_unique(out);
  return out;
}

std::vector<fs::path> hold_chain(const fs::path& folder, const fs::path& entry) {
  std::vector<fs::path> out;
  if (!strictly_inside(entry, folder)) return out;
  fs::path at = folder;
  for (const auto& part : normalize_path_lexically(entry).lexically_relative(normalize_path_lexically(folder))) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return {};
    at /= part;
    out.push_back(at);
    // Past a missing entry, or one that is no folder, nothing more can be made.
    if (!is_folder(at)) break;
  }
  return out;
}

Result<AgentStateMounts> prepare_agent_state(const config::CliAgentState& state, const fs::path& turn_dir,
                                             std::span<const fs::path> writable_roots) {
  AgentStateMounts m;
  struct Own {
    fs::path given, real;
  };
  std::vector<Own> own;
  for (const auto& dir : state.folders) {
    // It would make them itself, and only what exists can be mounted.
    (void)create_dirs(dir, 0700);
    auto real = real_location(dir);
    if (!real || !is_folder(*real)) continue;
    own.push_back({normalize_path_lexically(dir), *real});
    m.writable.push_back(*real);
  }

  for (const auto& dir : state.made_folders) (void)create_dirs(dir, 0700);

  // Its files: a copy each for the turn, which goes with it; never made or replaced where
  // they are.
  for (std::size_t i = 0; i < state.files.size(); ++i) {
    const fs::path& file = state.files[i];
    if (is_file(file)) {
      auto text = read_file(file);
      if (!text) return fail(fmt::format("its file {} cannot be read: {}", file.string(), text.error()));
      const fs::path copy = turn_dir / fmt::format("own-{}{}", i, file.filename().string());
      if (auto e = write_file_atomically(copy, copy.string() + ".tmp", *text, 0600))
        return fail(fmt::format("no copy of its file {}: {}", file.string(), e->cause));
      // Mounted where the agent finds it: over what a link there leads to.
      auto shown = is_link(file) ? real_location(file) : std::optional<fs::path>(file);
      if (shown) m.copies.emplace_back(copy, *shown);
    }
    if (is_folder(file.parent_path())) m.held.push_back(normalize_path_lexically(file));
  }

  for (const auto& dir : state.read_only)
    if (auto real = real_location(dir); real && is_folder(*real)) m.read_only.push_back(*real);
  if (!state.settings_home_variable.empty() && !state.read_only.empty()) {
    // Its settings folder of VEXA's own, for the turn: what it writes there on every start
    // goes with it; the rest leads to the user's, read-only.
    const fs::path home = turn_dir / "settings-home";
    const fs::path mine = home / state.read_only[0].filename();
    if (auto made = create_dirs(mine, 0700); !made) return fail("no settings folder of its own: " + made.error());
    // Links to the entries of `from` in `to`, but those `skip` names.
    auto link_entries = [](const fs::path& from, const fs::path& to, auto skip) -> Status {
      auto real = real_location(from);
      if (!real || !is_folder(*real)) return {};
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(*real, ec)) {
        const std::string name = e.path().filename().string();
        if (skip(name)) continue;
        fs::create_symlink(e.path(), to / name, ec);
        if (ec) return fail(fmt::format("no settings folder of its own: {}", os_error_text(ec)));
      }
      return {};
    };
    const std::string own_name = state.read_only[0].filename().string();
    if (auto linked =
            link_entries(state.read_only[0], mine, [](const std::string& n) { return one_of(n, kWrittenOnStart); });
        !linked)
      return fail(std::move(linked.error()));
    // The variable names the settings of every program it runs: theirs are where they were.
    if (auto linked =
            link_entries(state.read_only[0].parent_path(), home, [&](const std::string& n) { return n == own_name; });
        !linked)
      return fail(std::move(linked.error()));
    m.environment.emplace_back(state.settings_home_variable, home.string());
  }

  // Its settings, and whatever they (and its files) name in its folders.
  std::vector<fs::path> settings = state.settings;
  const auto vars = folder_variables();
  for (const auto& list : {state.settings, state.files})
    for (const auto& s : list) {
      auto named = paths_named_by_settings(s, vars);
      settings.insert(settings.end(), named.begin(), named.end());
    }
  std::vector<fs::path> writable_real;
  for (const auto& o : own) writable_real.push_back(o.real);
  for (const auto& r : writable_roots)
    if (auto real = real_location(r)) writable_real.push_back(*real);
  for (const auto& s : settings) {
    const fs::path p = normalize_path_lexically(s);
    auto base = std::find_if(own.begin(), own.end(),
                             [&](const Own& o) { return strictly_inside(p, o.given) || strictly_inside(p, o.real); });
    if (base == own.end()) continue;
    // Held where the folder really is: the wall mounts it there.
    const fs::path at = strictly_inside(p, base->given) ? base->real / p.lexically_relative(base->given) : p;
    auto chain = hold_chain(base->real, at);
    m.held.insert(m.held.end(), chain.begin(), chain.end());
    // What is there is held read-only where the wall would let it be written, wherever a
    // link leads it.
    auto real = real_location(p);
    if (!real || !(is_folder(*real) || is_file(*real))) continue;
    if (std::any_of(writable_real.begin(), writable_real.end(),
                    [&](const fs::path& w) { return path_lies_inside(*real, w); }))
      m.read_only.push_back(*real);
  }
  sort_unique(m.held);
  sort_unique(m.read_only);
  return m;
}

}  // namespace vexa::assistant::sandbox
