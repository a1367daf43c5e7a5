#include "assistant/sandbox/agent_state.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/scratch.hpp"
#include "json/bounded.hpp"
#include "util/base64.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/path_confinement.hpp"
#include "util/tree.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vexa::assistant::sandbox {
namespace fs = std::filesystem;
using path_confinement::normalize_path_lexically;
using path_confinement::path_lies_inside;
using path_confinement::real_location;

namespace {

constexpr std::size_t kLargestSettingsFile = std::size_t{4} << 20;

using config::CliAgent;

// What a turn's layer keeps of an agent's folder (its number in config::CliAgentState),
// copied back once the turn's wall is gone; everything else the turn wrote there goes with
// it. A pattern's parts match one name each: "*" any run of characters in it, "**" any
// names, "{session}" one of the turn's sessions.
struct Kept {
  CliAgent agent;
  std::size_t folder;
  std::string_view pattern;
  KeptAs as;
  std::string_view why;
};
constexpr Kept kKeptAcrossTurns[] = {
    {CliAgent::ClaudeCode, 0, ".credentials.json", KeptAs::SignIn, "its sign-in, rewritten when it refreshes it"},
    {CliAgent::ClaudeCode, 0, "projects/*/{session}.jsonl", KeptAs::Transcript,
     "the session's transcript, which --resume reads"},
    {CliAgent::ClaudeCode, 0, "projects/*/{session}/**", KeptAs::Transcript,
     "what the transcript refers to (its tool results)"},
    {CliAgent::Codex, 0, "auth.json", KeptAs::SignIn, "its sign-in, rewritten when it refreshes it"},
    {CliAgent::Codex, 0, "sessions/**/rollout-*-{session}.jsonl", KeptAs::Transcript,
     "the session's rollout, which resume reads"},
    // Its sessions live in a database of VEXA's own (CliAgentState::own_database).
    {CliAgent::OpenCode, 0, "auth.json", KeptAs::SignIn, "its providers' sign-in, rewritten when one refreshes"},
};

// How much of a layer is read back: past these the rest of it goes with the turn.
constexpr std::size_t kLayerEntries = 200'000;
constexpr std::size_t kLargestSignIn = std::size_t{1} << 20;
// How long the wall's processes may take to end once its first one is gone or killed.
constexpr int kWallEndMs = 10'000;

constexpr std::string_view kLog = "vexa_lib::assistant::sandbox";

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

// A settings file's text when it is one that can be read; none past the bound.
std::optional<std::string> settings_text(const fs::path& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) > kLargestSettingsFile)
    return std::nullopt;
  auto text = read_file(file);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::vector<fs::path> paths_named_by_settings(const fs::path& file, const std::map<std::string, fs::path>& vars) {
  auto text = settings_text(file);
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

namespace {

bool names_an_address(std::string_view key) {
  key = trim_white_space(key);
  if (key.size() >= 2 && (key.front() == '"' || key.front() == '\'') && key.back() == key.front())
    key = key.substr(1, key.size() - 2);
  if (auto dot = key.find_last_of('.'); dot != std::string_view::npos) key.remove_prefix(dot + 1);
  if (key.size() < 3) return false;
  std::string end(key.substr(key.size() - 3));
  for (auto& c : end) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return end == "url";
}

// Each `key = value` line of a TOML text, both sides as written.
template <class F>
void for_each_toml_assignment(std::string_view text, F&& f) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (auto eq = line.find('='); eq != std::string_view::npos) f(line.substr(0, eq), line.substr(eq + 1));
  }
}

void address_strings(const nlohmann::json& v, std::vector<std::string>& out) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      if (names_an_address(it.key()) && it->is_string()) out.push_back(it->get<std::string>());
      else address_strings(it.value(), out);
  } else if (v.is_array()) {
    for (const auto& e : v) address_strings(e, out);
  }
}

}  // namespace

std::vector<std::string> addresses_named_by_settings(const fs::path& file) {
  auto text = settings_text(file);
  if (!text) return {};
  std::vector<std::string> out;
  if (file.extension() == ".toml") {
    for_each_toml_assignment(*text, [&](std::string_view key, std::string_view value) {
      if (names_an_address(key)) out.emplace_back(trim_white_space(value));
    });
    return out;
  }
  auto doc = vexa::json::parse_bounded(*text);
  if (!doc) doc = vexa::json::parse_bounded(plain_json(*text));
  if (doc) address_strings(*doc, out);
  return out;
}

std::string provider_variable_prefix(std::string_view provider) {
  std::string out;
  for (char c : provider) {
    if (std::isalnum(static_cast<unsigned char>(c)))
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    else if (c == '-' || c == '_') out += '_';
    else return {};
  }
  return out.empty() ? out : out + "_";
}

std::vector<std::string> variables_named_by_settings(const fs::path& file) {
  auto text = settings_text(file);
  if (!text) return {};
  std::vector<std::string> out;
  auto plain_name = [](std::string_view n) {
    return !n.empty() && !std::isdigit(static_cast<unsigned char>(n.front())) &&
           std::all_of(n.begin(), n.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
  };
  if (file.extension() == ".toml") {
    for_each_toml_assignment(*text, [&](std::string_view key, std::string_view written) {
      if (trim_white_space(key) != "env_key") return;
      std::string value(trim_white_space(written));
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      if (plain_name(value)) out.push_back(value);
    });
  } else {
    auto doc = vexa::json::parse_bounded(*text);
    if (!doc) doc = vexa::json::parse_bounded(plain_json(*text));
    if (!doc) return {};
    std::vector<std::string> strings;
    strings_in(*doc, strings);
    for (const auto& str : strings)
      for (auto at = str.find("{env:"); at != std::string::npos; at = str.find("{env:", at + 5)) {
        auto close = str.find('}', at);
        if (close == std::string::npos) break;
        if (auto name = str.substr(at + 5, close - at - 5); plain_name(name)) out.push_back(name);
      }
    if (doc->is_object()) {
      std::vector<std::string> providers;
      if (auto p = doc->find("provider"); p != doc->end() && p->is_object())
        for (auto it = p->begin(); it != p->end(); ++it) providers.push_back(it.key());
      for (const char* key : {"model", "small_model"})
        if (auto m = doc->find(key); m != doc->end() && m->is_string())
          if (auto slash = m->get<std::string>().find('/'); slash != std::string::npos)
            providers.push_back(m->get<std::string>().substr(0, slash));
      for (const auto& p : providers)
        if (auto prefix = provider_variable_prefix(p); !prefix.empty()) out.push_back(prefix);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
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
    m.layered.push_back(*real);
  }
  if (state.own_database) {
    const auto& [variable, file] = *state.own_database;
    if (auto made = create_dirs(file.parent_path(), 0700); !made)
      return fail(ErrorKind::Other,
                  fmt::format("no folder for its database {}: {}", file.parent_path().string(), made.error()));
    auto real = real_location(file.parent_path());
    if (!real || !is_folder(*real))
      return fail(ErrorKind::Other, "no folder for its database " + file.parent_path().string());
    m.writable.push_back(*real);
    m.environment.emplace_back(variable, (*real / file.filename()).string());
  }

  for (const auto& dir : state.made_folders) (void)create_dirs(dir, 0700);

  // Its files: a copy each for the turn, which goes with it; never made or replaced where
  // they are.
  for (std::size_t i = 0; i < state.files.size(); ++i) {
    const fs::path& file = state.files[i];
    if (is_file(file)) {
      auto text = read_file(file);
      if (!text)
        return fail(ErrorKind::Other, fmt::format("its file {} cannot be read: {}", file.string(), text.error()));
      const fs::path copy = turn_dir / fmt::format("own-{}{}", i, file.filename().string());
      if (auto e = write_file_atomically(copy, copy.string() + ".tmp", *text, 0600))
        return fail(ErrorKind::Other, fmt::format("no copy of its file {}: {}", file.string(), e->cause));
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
        if (ec) return fail(ErrorKind::Other, fmt::format("no settings folder of its own: {}", os_error_text(ec)));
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

namespace {

// `name` against one part of a pattern, "*" matching any run of characters.
bool glob_name(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool match_parts(std::span<const std::string> pattern, std::span<const std::string> names) {
  if (pattern.empty()) return names.empty();
  if (pattern.front() == "**") {
    for (std::size_t skip = 0; skip <= names.size(); ++skip)
      if (match_parts(pattern.subspan(1), names.subspan(skip))) return true;
    return false;
  }
  return !names.empty() && glob_name(pattern.front(), names.front()) &&
         match_parts(pattern.subspan(1), names.subspan(1));
}

std::vector<std::string> split_pattern(std::string_view pattern, std::string_view session) {
  std::vector<std::string> out;
  while (!pattern.empty()) {
    auto slash = pattern.find('/');
    std::string part(pattern.substr(0, slash));
    for (auto at = part.find("{session}"); at != std::string::npos; at = part.find("{session}", at + session.size()))
      part.replace(at, 9, session);
    out.push_back(std::move(part));
    pattern = slash == std::string_view::npos ? std::string_view() : pattern.substr(slash + 1);
  }
  return out;
}

bool plain_session_id(std::string_view id) {
  return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
}

// Copies what `from` (open) holds into a new file `tmp` of `dir`, then puts it at `name`.
Status copy_into(int from, const path_confinement::UniqueFd& dir, const std::string& name) {
  const std::string tmp = "." + name + "." + new_uuid() + ".tmp";
  auto out = path_confinement::create_new_in(dir, tmp, 0600);
  if (!out) return fail(ErrorKind::Other, out.error().text());
  std::array<char, 64 * 1024> buffer;
  auto give_up = [&](int err) -> Status {
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return fail(ErrorKind::Other, os_error_text(err));
  };
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up(errno);
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out->get(), buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return give_up(w < 0 ? errno : EIO);
      done += w;
    }
  }
  if (::fsync(out->get()) != 0) return give_up(errno);
  if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0) return give_up(errno);
  return {};
}

// The folder `rel`'s parent within `folder` (made as needed, never through a link).
path_confinement::Guarded<path_confinement::UniqueFd> open_parent_in(const fs::path& folder, const fs::path& rel) {
  auto dir = path_confinement::open_dir(folder, folder);
  if (!dir) return dir;
  for (const auto& part : rel.parent_path()) {
    auto next = path_confinement::open_dir_in(*dir, part.string(), true, 0700);
    if (!next) return next;
    dir = std::move(next);
  }
  return dir;
}

// `name` of the layer's folder `from` (at `rel` in the agent's folder) put into the folder.
Status put_back(const path_confinement::UniqueFd& from, const std::string& name, const fs::path& folder,
                const fs::path& rel, KeptAs as) {
  auto source = path_confinement::open_read_in(from, name, O_NONBLOCK);
  if (!source) return fail(ErrorKind::Other, source.error().text());
  struct stat st{};
  if (::fstat(source->get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(ErrorKind::Other, "not a file");
  auto dir = open_parent_in(folder, rel);
  if (!dir) return fail(ErrorKind::Other, dir.error().text());
  const std::string target = rel.filename().string();
  if (as == KeptAs::SignIn) {
    if (static_cast<std::size_t>(st.st_size) > kLargestSignIn) return fail(ErrorKind::Other, "too large");
    auto turn = read_fd(source->get());
    auto user = path_confinement::open_read_in(*dir, target, O_NONBLOCK);
    if (!user) return fail(ErrorKind::Other, "the user has no sign-in there to refresh");
    auto user_text = read_fd(user->get());
    if (!turn || !user_text || !refreshes_sign_in(*user_text, *turn))
      return fail(ErrorKind::Other, "it is no refresh of the user's");
    if (auto e = write_file_atomically_at(dir->get(), folder / rel.parent_path(), target,
                                          "." + target + "." + new_uuid() + ".tmp", *turn, 0600))
      return fail(ErrorKind::Other, e->cause);
    return {};
  }
  // A transcript: moved where it belongs when it can be, copied otherwise; this user's alone.
  (void)::fchmod(source->get(), 0600);
  if (::renameat(from.get(), name.c_str(), dir->get(), target.c_str()) == 0) return {};
  if (errno != EXDEV) return fail(ErrorKind::Other, os_error_text(errno));
  return copy_into(source->get(), *dir, target);
}

struct Walk {
  CliAgent agent;
  std::size_t folder_index;
  const fs::path& folder;
  std::span<const std::string> sessions;
  std::size_t entries = 0;
};

// Puts back what the layer's folder `dir` (at `rel`) holds of what is kept.
void put_back_below(Walk& w, const path_confinement::UniqueFd& dir, const fs::path& rel, int depth) {
  auto listed = path_confinement::list_open_dir(dir);
  if (!listed) return;
  for (const auto& e : *listed) {
    if (++w.entries > kLayerEntries) {
      if (w.entries == kLayerEntries + 1)
        log::warn(kLog, "A CLI agent's layer holds more than {} entries: the rest goes with the turn folder={}",
                  kLayerEntries, w.folder.string());
      return;
    }
    const fs::path at = rel / e.name;
    if (e.kind == path_confinement::EntryKind::Folder && depth < kMaxTreeDepth) {
      if (auto sub = path_confinement::open_dir_in(dir, e.name)) put_back_below(w, *sub, at, depth + 1);
    } else if (e.kind == path_confinement::EntryKind::File) {
      auto as = kept_across_turns(w.agent, w.folder_index, at, w.sessions);
      if (!as) continue;
      if (auto put = put_back(dir, e.name, w.folder, at, *as); !put)
        log::warn(kLog, "A CLI agent's turn left {} as it was: {}", (w.folder / at).string(), put.error());
    }
  }
}

// Member names that say what they hold, without case: a key, or the account a sign-in is for.
bool names_a(std::string_view name, std::string_view what) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return lower.find(what) != std::string::npos;
}
bool names_a_key(std::string_view name) { return names_a(name, "key"); }
bool names_an_account(std::string_view name) { return names_a(name, "account") || name == "sub"; }

// The claims of a JSON Web Token (three base64url parts, the middle one a JSON object);
// none for any other string. Read, never verified: a token that claims the user's account
// and is not the server's own serves no one.
std::optional<nlohmann::json> token_claims(const nlohmann::json& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string& text = v.get_ref<const std::string&>();
  const auto first = text.find('.'), second = first == std::string::npos ? first : text.find('.', first + 1);
  if (second == std::string::npos || text.find('.', second + 1) != std::string::npos) return std::nullopt;
  std::string part = text.substr(first + 1, second - first - 1);
  for (char& c : part) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  while (part.size() % 4 != 0) part += '=';
  auto decoded = base64_decode(part);
  if (!decoded) return std::nullopt;
  auto claims = vexa::json::parse_bounded(*decoded);
  if (!claims || !claims->is_object()) return std::nullopt;
  return std::move(*claims);
}

// The members of `v` whose names `names` takes, at any depth and in the claims of its
// tokens, by where they are.
using Marks = std::map<std::string, nlohmann::json>;
void collect_marks(const nlohmann::json& v, const std::string& at, bool (*names)(std::string_view), Marks& out,
                   int depth) {
  if (depth > 32) {
    out[at] = v;  // too deep to tell apart: as a whole
    return;
  }
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string here = at + "/" + it.key();
      if (names(it.key())) out[here] = *it;
      else collect_marks(*it, here, names, out, depth + 1);
    }
  } else if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) collect_marks(v[i], at + "/" + std::to_string(i), names, out, depth + 1);
  } else if (auto claims = token_claims(v)) {
    collect_marks(*claims, at + "#", names, out, depth + 1);
  }
}
Marks marks(const nlohmann::json& v, bool (*names)(std::string_view)) {
  Marks out;
  collect_marks(v, "", names, out, 0);
  return out;
}
// Whether any of them names an account (null or "" names none).
bool tells_account(const Marks& m) {
  return std::any_of(m.begin(), m.end(), [](const auto& e) { return !e.second.is_null() && e.second != ""; });
}

bool names_an_expiry(std::string_view name) { return names_a(name, "expir") || name == "expires" || name == "exp"; }
bool names_a_token(std::string_view name) {
  return names_a(name, "token") || names_a(name, "access") || names_a(name, "refresh");
}

// An expiry as a time: milliseconds or seconds since the epoch, or none.
std::optional<std::chrono::system_clock::time_point> expiry_time(const nlohmann::json& v) {
  if (!v.is_number()) return std::nullopt;
  const double n = v.get<double>();
  if (!(n > 0) || n > 1e15) return std::nullopt;
  const auto ms = static_cast<std::int64_t>(n > 1e11 ? n : n * 1000);
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

// A sign-in of opaque tokens, `before` as the user's and `after` as the turn left it: a
// refresh when the user's was due for one, the new one lasts longer, and only its tokens and
// expiry changed. An agent refreshes only a sign-in that is running out; one swapped for
// another account's while the user's still had time is not taken.
bool due_refresh(const nlohmann::json& before, const nlohmann::json& after, std::chrono::system_clock::time_point now) {
  if (!before.is_object() || !after.is_object() || before.size() != after.size()) return false;
  bool expiry_seen = false;
  for (auto it = before.begin(); it != before.end(); ++it) {
    auto now_it = after.find(it.key());
    if (now_it == after.end()) return false;
    if (names_an_expiry(it.key())) {
      auto was = expiry_time(*it), is = expiry_time(*now_it);
      if (!was || !is || *was > now + kRefreshDue || *is <= *was) return false;
      expiry_seen = true;
    } else if (!names_a_token(it.key()) && *now_it != *it) {
      return false;
    }
  }
  return expiry_seen;
}

}  // namespace

std::optional<KeptAs> kept_across_turns(CliAgent agent, std::size_t folder, const fs::path& rel,
                                        std::span<const std::string> sessions) {
  std::vector<std::string> names;
  for (const auto& part : rel) names.push_back(part.string());
  for (const auto& k : kKeptAcrossTurns) {
    if (k.agent != agent || k.folder != folder) continue;
    if (k.pattern.find("{session}") == std::string_view::npos) {
      if (match_parts(split_pattern(k.pattern, {}), names)) return k.as;
      continue;
    }
    for (const auto& s : sessions)
      if (plain_session_id(s) && match_parts(split_pattern(k.pattern, s), names)) return k.as;
  }
  return std::nullopt;
}

bool refreshes_sign_in(std::string_view user, std::string_view turn, std::chrono::system_clock::time_point now) {
  auto before = vexa::json::parse_bounded(user), after = vexa::json::parse_bounded(turn);
  if (!before || !after || !before->is_object() || !after->is_object() || before->size() != after->size()) return false;
  // An API key is never refreshed, and a refresh is the same account's.
  if (marks(*before, &names_a_key) != marks(*after, &names_a_key)) return false;
  const auto account = marks(*before, &names_an_account);
  if (account != marks(*after, &names_an_account)) return false;
  for (auto it = before->begin(); it != before->end(); ++it) {
    auto later = after->find(it.key());
    if (later == after->end()) return false;
    // Looked up, not indexed: indexing would add a "type" to what is compared below.
    const auto kind = it->is_object() ? it->find("type") : it->end();
    if (kind != it->end() && kind->is_string() &&
        (!later->is_object() || !later->contains("type") || later->at("type") != *kind))
      return false;
    if (*later == *it) continue;
    // What changed must tell whose it is: a sign-in of its own by what it holds, the file's
    // other members (a time of the last refresh) by the whole file; a sign-in that tells no
    // account, by having been due for its refresh.
    if (tells_account(it->is_object() ? marks(*it, &names_an_account) : account)) continue;
    if (!it->is_object() || !due_refresh(*it, *later, now)) return false;
  }
  return true;
}

Result<std::shared_ptr<AgentStateLayer>> AgentStateLayer::create(CliAgent agent, const std::vector<fs::path>& folders,
                                                                 bool keep) {
  const fs::path root = config::agent_layers_dir();
  if (auto made = create_dirs(root, 0700); !made) return fail("no folder for its layers: " + made.error());
  // Named for this process, so a start after a crash can tell it is gone (config/scratch.hpp).
  auto dir = config::make_owned_folder(root, config::kAgentLayerKind);
  if (!dir) return fail("no folder for its layers: " + dir.error());
  std::shared_ptr<AgentStateLayer> layer(new AgentStateLayer());
  layer->agent_ = agent;
  layer->keep_ = keep;
  layer->dir_ = std::move(*dir);
  for (std::size_t i = 0; i < folders.size(); ++i) {
    Mount m{folders[i], layer->dir_ / std::to_string(i) / "upper", layer->dir_ / std::to_string(i) / "work"};
    for (const auto& d : {m.upper, m.work})
      if (auto made = create_dirs(d, 0700); !made) return fail("no folder for its layers: " + made.error());
    layer->mounts_.push_back(std::move(m));
  }
  return layer;
}

AgentStateLayer::~AgentStateLayer() {
  finish();
  if (dir_.empty()) return;
  // The overlay leaves its work folder unreadable; it is made readable to be removed.
  for (const auto& m : mounts_) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(m.work, ec))
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  if (auto removed = remove_tree(dir_); !removed)
    log::warn(kLog, "A CLI agent's layer was not removed folder={} error={}", dir_.string(), removed.error());
}

void AgentStateLayer::keep_session(std::string_view id) {
  std::lock_guard lock(mutex_);
  if (std::find(sessions_.begin(), sessions_.end(), id) == sessions_.end()) sessions_.emplace_back(id);
}

void AgentStateLayer::watch(int pidfd) {
  std::lock_guard lock(mutex_);
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = pidfd;
}

void AgentStateLayer::finish() {
  std::vector<std::string> sessions;
  {
    std::lock_guard lock(mutex_);
    if (std::exchange(finished_, true)) return;
    sessions = sessions_;
    if (pidfd_ >= 0) {
      // Once the first process of the wall has ended nothing of it runs: its namespace went
      // with it.
      pollfd p{pidfd_, POLLIN, 0};
      int waited = 0;
      while ((waited = ::poll(&p, 1, kWallEndMs)) < 0 && errno == EINTR) {
      }
      ::close(std::exchange(pidfd_, -1));
      if (waited == 0) {
        log::warn(kLog, "A CLI agent's wall did not end: nothing of its turn is kept folder={}", dir_.string());
        return;
      }
    }
  }
  if (!keep_) return;
  for (std::size_t i = 0; i < mounts_.size(); ++i) {
    auto upper = path_confinement::open_dir(mounts_[i].upper, mounts_[i].upper);
    if (!upper) continue;
    Walk w{agent_, i, mounts_[i].folder, sessions};
    put_back_below(w, *upper, {}, 0);
  }
}

}  // namespace vexa::assistant::sandbox
