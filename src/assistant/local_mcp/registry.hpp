#pragma once
// The live bindings of the local MCP endpoint by bearer token, and the check of a
// request's Authorization header against them.
#include <expected>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "assistant/local_mcp/binding.hpp"

namespace vexa::assistant::local_mcp {

// A binding as the endpoint holds it, with the token that is cancelled when it ends.
struct BindingEntry {
  LocalMcpBinding binding;
  CancellationToken ended;
};

namespace detail {

struct BindingRegistry {
  mutable std::shared_mutex mutex;
  std::unordered_map<std::string, BindingEntry> entries;
  std::string url;  // of the server the bindings belong to

  // Stores the binding under a fresh random token and answers the token.
  std::string insert(LocalMcpBinding binding, CancellationToken ended);
  void remove(const std::string& token);
  // The entry whose token equals `token`; every stored token is compared in full, in time
  // that does not depend on where the texts differ.
  std::optional<BindingEntry> find(std::string_view token) const;
};

}  // namespace detail

// The token of an "Authorization: Bearer <token>" value: visible ASCII and tabs only,
// "Bearer " exactly, white space around the token dropped. None when missing or malformed.
std::optional<std::string> bearer_token(std::optional<std::string_view> authorization);

// The caller's binding, or the JSON-RPC error object to answer with (-32600, "missing
// bearer token for VEXA MCP request" / "invalid bearer token for VEXA MCP request").
std::expected<BindingEntry, nlohmann::json> authorize_local_mcp_request(const detail::BindingRegistry& registry,
                                                                        std::optional<std::string_view> authorization);

}  // namespace vexa::assistant::local_mcp
