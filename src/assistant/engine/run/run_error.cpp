/*
 * Turns an engine run's error variant into display text and an ErrorKind, and turns an absent run
 * record into an error of that same variant.
 */
#include "assistant/engine/run/run_error.hpp"

namespace vexa::assistant {

namespace {
// Merges the lambdas into one visitor. None of those passed below is generic, so an alternative
// added to the variant without its own lambda fails to compile.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
}  // namespace

std::string fmt_run_start_error(const AssistantRunError& error) {
  return std::visit(
      overloaded{
          [](const SessionNotFound& e) { return "session not found: " + e.session_id; },
          [](const ProviderNotConfigured& e) { return "provider not configured: " + e.connection_id; },
          [](const RunConnectionMismatch& e) { return "run connection mismatch for run " + e.run_id; },
          [](const ProviderFailure& e) { return "provider error: " + providers::fmt_provider_error(e.error); },
          [](const Persistence& e) { return "persistence error: " + e.message; },
      },
      error);
}

ErrorKind run_error_kind(const AssistantRunError& error) {
  if (const auto* provider = std::get_if<ProviderFailure>(&error)) return provider->error.error_kind;
  if (std::holds_alternative<SessionNotFound>(error)) return ErrorKind::NotFound;
  // A run that was not found lands here too: it is held as Persistence, so it yields Other, not
  // NotFound.
  return ErrorKind::Other;
}

std::expected<records::AssistantRun, AssistantRunError> make_run_not_found_error(
    std::optional<records::AssistantRun> run, std::string_view run_id) {
  if (!run) return std::unexpected(AssistantRunError(Persistence{"run not found: " + std::string(run_id)}));
  return std::move(*run);
}

}  // namespace vexa::assistant
