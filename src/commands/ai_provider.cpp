/*
 * Answers the UI's questions about AI providers: which are present, which models each offers, and
 * which one is configured. The bodies in the unnamed namespace do the work, and the exported
 * functions bind them to a command call through sync_command. Detection runs afresh for both
 * listing and validation, while the configured choice lives in the config reached through
 * AppState. Setting a provider goes through the validation body first, so the config is written
 * only after a successful detection.
 */
#include "commands/ai_provider.hpp"

#include <future>

#include "app/app_state.hpp"
#include "app/command_args.hpp"
#include "assistant/providers/cli_host.hpp"

namespace vexa::commands {
namespace ap = assistant::providers;

namespace {

// Starts one detection per provider kind before waiting for any, so the call takes about as long
// as the slowest check rather than the sum of them. Results are collected in launch order, so the
// UI sees the order of the kinds array whichever check finishes first.
std::vector<ap::AiProviderDetection> available_body(AppState&) {
  const config::AiProvider kinds[] = {config::OpenCodeProvider{}, config::ClaudeProvider{}, config::GeminiProvider{},
                                      config::CodexProvider{}};
  std::vector<std::future<ap::AiProviderDetection>> checks;
  // std::launch::async forces a real concurrent start; the default policy could defer each check
  // until get() and run them one after another. The lambda copies k, so a task holds no reference
  // into the array.
  for (const auto& k : kinds)
    checks.push_back(std::async(std::launch::async, [k] { return ap::detect_ai_provider(k); }));
  std::vector<ap::AiProviderDetection> out;
  for (auto& f : checks) {
    // get() rethrows whatever the check threw. Catching it inside the loop lets one failed check
    // become an entry with an error text while the results of the others are kept.
    try {
      out.push_back(f.get());
    } catch (...) {
      out.push_back(ap::build_ai_provider_detection(config::ClaudeProvider{}, "Failed to check provider"));
    }
  }
  return out;
}

// Turns a detection that reports "not available" into a command failure, so a successful result
// here has available set. The detection's own error text is preferred, and the general wording is
// used only when it gave none.
Result<ap::AiProviderDetection> validate_body(AppState&, config::AiProvider provider) {
  auto d = ap::detect_ai_provider(provider);
  if (d.available) return d;
  return fail(ErrorKind::Other, d.error.value_or("Provider not available"));
}

// Matches the type exactly, including case, and answers an unknown type with an empty list rather
// than an error. In each list just the first entry carries true. The opencode ids have a vendor
// prefix, as in "anthropic/claude-opus-4", while the other lists use bare ids such as "opus".
std::vector<ap::ModelOption> models_body(AppState&, std::string provider_type) {
  using M = ap::ModelOption;
  if (provider_type == "opencode")
    return {M{"anthropic/claude-sonnet-4-5", "Claude Sonnet 4.5", "Fast and capable, recommended for most tasks", true},
            M{"anthropic/claude-opus-4", "Claude Opus 4", "Most powerful, best for complex reasoning", false},
            M{"openai/gpt-4o", "GPT-4o", "OpenAI's most capable model", false},
            M{"google/gemini-2.5-pro", "Gemini 2.5 Pro", "Google's most capable model", false}};
  if (provider_type == "claude")
    return {M{"sonnet", "Sonnet", "Fast and capable, recommended for most tasks", true},
            M{"opus", "Opus", "Most powerful, best for complex reasoning", false},
            M{"haiku", "Haiku", "Fastest, good for simple tasks", false}};
  if (provider_type == "gemini")
    return {M{"gemini-2.5-flash", "Gemini 2.5 Flash", "Fast and efficient, recommended for most tasks", true},
            M{"gemini-2.5-pro", "Gemini 2.5 Pro", "Most capable, best for complex tasks", false}};
  if (provider_type == "codex")
    return {M{"gpt-5.5", "GPT-5.5", "Frontier model for complex coding tasks", true},
            M{"gpt-5.4", "GPT-5.4", "Strong model for everyday coding", false},
            M{"gpt-5.4-mini", "GPT-5.4 Mini", "Fast, cost-efficient coding model", false}};
  return {};
}

ap::AiProviderStatus get_ai_provider_body(AppState& s) {
  ap::AiProviderStatus st;
  st.provider = s.config->get_ai_provider_config();
  st.is_configured = st.provider.has_value();
  // The name is filled only for a stored provider; otherwise it keeps its default, and
  // is_configured tells the two cases apart.
  if (st.provider) st.name = ap::ai_provider_name(*st.provider);
  return st;
}

Result<ap::AiProviderDetection> set_body(AppState& s, config::AiProvider provider) {
  auto d = validate_body(s, provider);
  // Returning here keeps an unavailable provider from replacing the stored one.
  if (!d) return d;
  if (auto r = s.config->set_ai_provider_config(provider); !r) return fail("Failed to save provider: " + r.error());
  return d;
}

Status clear_body(AppState& s) {
  if (auto r = s.config->clear_ai_provider_config(); !r) return fail("Failed to clear provider: " + r.error());
  return {};
}

}  // namespace

CommandOutcome get_available_ai_providers(CommandCall& c) { return sync_command<&available_body>(c); }
CommandOutcome validate_ai_provider(CommandCall& c) {
  return sync_command<&validate_body, Req<config::AiProvider, "provider">>(c);
}
CommandOutcome get_provider_models(CommandCall& c) {
  return sync_command<&models_body, Req<std::string, "providerType">>(c);
}
CommandOutcome get_ai_provider(CommandCall& c) { return sync_command<&get_ai_provider_body>(c); }
CommandOutcome set_ai_provider(CommandCall& c) {
  return sync_command<&set_body, Req<config::AiProvider, "provider">>(c);
}
CommandOutcome clear_ai_provider(CommandCall& c) { return sync_command<&clear_body>(c); }

}  // namespace vexa::commands
