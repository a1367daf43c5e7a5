#pragma once
// The error of an engine run and its one display text.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "assistant/providers/types.hpp"
#include "assistant/records/run.hpp"

namespace vexa::assistant {

struct SessionNotFound {
  std::string session_id;
};
struct ProviderNotConfigured {
  std::string connection_id;
};
struct RunConnectionMismatch {
  std::string run_id;
};
struct ProviderFailure {
  providers::ProviderError error;
};
struct Persistence {
  std::string message;
};

using AssistantRunError =
    std::variant<SessionNotFound, ProviderNotConfigured, RunConnectionMismatch, ProviderFailure, Persistence>;

// A persistence error with `text`, as the error of a result.
inline std::unexpected<AssistantRunError> persistence_error(std::string text) {
  return std::unexpected(AssistantRunError(Persistence{std::move(text)}));
}

// "session not found: {id}", "provider not configured: {id}", "run connection mismatch
// for run {id}", "provider error: {provider error}", "persistence error: {text}".
std::string fmt_run_start_error(const AssistantRunError& error);
// What the error is: the provider's kind for its failure, NotFound for a missing session,
// Other for the rest.
ErrorKind run_error_kind(const AssistantRunError& error);

// The stored run, or the persistence error "run not found: {id}".
std::expected<records::AssistantRun, AssistantRunError> make_run_not_found_error(
    std::optional<records::AssistantRun> run, std::string_view run_id);

}  // namespace vexa::assistant
