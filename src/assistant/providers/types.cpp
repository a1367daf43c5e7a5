#include "assistant/providers/types.hpp"

namespace vexa::assistant::providers {

std::string fmt_provider_error(const ProviderError& error) {
  switch (error.kind) {
    case ProviderError::Kind::NotConfigured: return "provider is not configured";
    case ProviderError::Kind::NotImplemented: return "provider transport is not implemented yet";
    case ProviderError::Kind::RequestFailed: break;
  }
  return "provider request failed: " + error.message;
}

}  // namespace vexa::assistant::providers
