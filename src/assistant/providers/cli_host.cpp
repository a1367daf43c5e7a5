/*
 * Finds the agents' programs, describes how to start them on the host, and holds the table of CLI
 * protocols. Inside a Flatpak sandbox a lookup runs a shell on the host; elsewhere it searches the
 * PATH directly. Detection goes from a configured provider to its program name and on to
 * command_exists_on_path, and gives either an available entry or one with an error text. Other
 * code indexes the table by CliKind, so its order is part of the contract.
 */
#include "assistant/providers/cli_host.hpp"

#include "util/utf8.hpp"

namespace vexa::assistant::providers {

namespace {

// Inside Flatpak the host's shell looks the program up; the name is an argument, never
// part of the script.
std::optional<std::string> host_lookup(std::string_view name) {
  platform::Command c;
  // With -c, sh takes the first argument after the script as $0 and the next as $1: the second
  // "sh" fills $0 and `name` lands in $1. The -- keeps a name that starts with a dash from being
  // read as an option.
  c.argv = {"flatpak-spawn", "--host", "sh", "-c", "command -v -- \"$1\"", "sh", std::string(name)};
  c.stdout_mode = platform::Stdio::piped;
  c.stderr_mode = platform::Stdio::null;
  auto out = platform::run_to_completion(std::move(c), {.max_stdout_bytes = 64 * 1024});
  // A spawn that failed and a lookup that found nothing look the same to the caller.
  if (!out || !out->status.success()) return std::nullopt;
  std::string text = sanitize_utf8(out->stdout_bytes);
  std::size_t pos = 0;
  // The first line that is not blank, trimmed, is the answer. For "\n /usr/bin/codex\r\n" the
  // first line is empty; in the second b is 1 and e is 14, so 14 characters are kept and the
  // carriage return falls away.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    auto b = line.find_first_not_of(" \t\r");
    if (b != std::string::npos) {
      auto e = line.find_last_not_of(" \t\r");
      return line.substr(b, e - b + 1);
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

}  // namespace

bool command_exists_on_path(std::string_view name) {
  if (platform::in_flatpak_sandbox()) return host_lookup(name).has_value();
  return platform::find_program(name).has_value();
}

std::optional<std::string> resolve_program_path(std::string_view name) {
  // A name with a slash is taken as a path already and is not checked to exist.
  if (name.find('/') != std::string_view::npos) return std::string(name);
  if (platform::in_flatpak_sandbox()) return host_lookup(name);
  if (auto p = platform::find_program(name)) return p->string();
  return std::nullopt;
}

platform::Command build_host_command(const std::string& program,
                                     const std::vector<std::pair<std::string, std::string>>& env,
                                     const std::optional<std::filesystem::path>& cwd) {
  platform::Command c;
  // Only the program goes in here; callers append its arguments, as summarize_with_cli does.
  c.argv = {program};
  c.env = env;
  c.cwd = cwd;
  c.on_host = true;
  return c;
}

// The table is built once and is const, so the pointers find_cli_protocol hands out stay good for
// the life of the program. A new row needs a CliKind value at the same position and a model list
// in cli_protocol_models.
const std::vector<CliProtocolInfo>& cli_protocols() {
  static const std::vector<CliProtocolInfo> k = {
      {"claude-code", "claude", "Claude Code"},
      {"codex", "codex", "Codex CLI"},
      {"opencode", "opencode", "OpenCode"},
  };
  return k;
}

const CliProtocolInfo* find_cli_protocol(std::string_view id) {
  for (const auto& p : cli_protocols())
    if (p.id == id) return &p;
  return nullptr;
}

bool is_cli_protocol(std::string_view id) { return find_cli_protocol(id) != nullptr; }

// None, unlike an empty list, says that the id is no CLI protocol; the transport turns it into a
// not-configured error.
std::optional<std::vector<ProviderModel>> cli_protocol_models(std::string_view protocol_id) {
  if (protocol_id == "claude-code")
    return std::vector<ProviderModel>{
        {"sonnet", "Sonnet", true, true}, {"opus", "Opus", true, true}, {"haiku", "Haiku", true, true}};
  if (protocol_id == "codex")
    return std::vector<ProviderModel>{{"gpt-5.5", "GPT-5.5", true, true},
                                      {"gpt-5.4", "GPT-5.4", true, true},
                                      {"gpt-5.4-mini", "GPT-5.4 Mini", true, true},
                                      {"gpt-5.3-codex", "GPT-5.3 Codex", true, true}};
  if (protocol_id == "opencode") return std::vector<ProviderModel>{{"default", "Default", true, false}};
  return std::nullopt;
}

std::vector<ProviderDescriptor> cli_protocol_descriptors() {
  std::vector<ProviderDescriptor> out;
  for (const auto& p : cli_protocols())
    out.push_back({std::string(p.id),
                   std::string(p.display_name),
                   ProtocolFamily::Custom,
                   {AuthMode::SubscriptionLogin},
                   true,
                   true});
  return out;
}

namespace {
std::string ai_provider_program(const config::AiProvider& p) {
  // One overload per provider type and no catch-all, so a new alternative in the variant fails to
  // compile until it is given a program here.
  struct V {
    std::string operator()(const config::OpenCodeProvider&) const { return "opencode"; }
    std::string operator()(const config::ClaudeProvider&) const { return "claude"; }
    std::string operator()(const config::GeminiProvider&) const { return "gemini"; }
    std::string operator()(const config::CodexProvider&) const { return "codex"; }
    std::string operator()(const config::CustomProvider& c) const { return c.command; }
  };
  return std::visit(V{}, p);
}
}  // namespace

// Builds the unavailable entry only; detect_ai_provider fills in the available one itself.
AiProviderDetection build_ai_provider_detection(const config::AiProvider& p, std::string error) {
  AiProviderDetection d;
  d.provider = p;
  d.name = ai_provider_name(p);
  d.command = ai_provider_program(p);
  d.available = false;
  d.error = std::move(error);
  return d;
}

AiProviderDetection detect_ai_provider(const config::AiProvider& p) {
  std::string program = ai_provider_program(p);
  std::string name = ai_provider_name(p);
  if (command_exists_on_path(program)) {
    AiProviderDetection d;
    d.provider = p;
    d.name = name;
    d.command = program;
    d.available = true;
    return d;
  }
  return build_ai_provider_detection(p, "Command '" + program + "' not found. Please install " + name + ".");
}

// Inside Flatpak each probe starts a shell on the host and waits for it, one after another, so the
// call can take noticeable time.
std::vector<std::string> detect_cli_protocols() {
  std::vector<std::string> out;
  if (detect_ai_provider(config::ClaudeProvider{}).available) out.emplace_back("claude-code");
  if (detect_ai_provider(config::CodexProvider{}).available) out.emplace_back("codex");
  if (detect_ai_provider(config::OpenCodeProvider{}).available) out.emplace_back("opencode");
  return out;
}

}  // namespace vexa::assistant::providers
