/*
 * Keeps the live bindings by token and turns an Authorization header into the binding it stands
 * for. bearer_token takes the token out of the header, and find compares it with the stored ones
 * under a shared lock, while insert and remove lock exclusively.
 */
#include "assistant/local_mcp/registry.hpp"

#include <mutex>

#include "mcp/jsonrpc.hpp"
#include "util/uuid.hpp"

namespace vexa::assistant::local_mcp {

namespace {

bool equal_in_constant_time(std::string_view a, std::string_view b) {
  // The length of our tokens is no secret (36 characters); their bytes are.
  if (a.size() != b.size()) return false;
  // Collects the differing bits of every byte pair: 'a' against 'c' gives 0x02, and later equal
  // bytes cannot clear it. Returning at the first difference would let the timing tell how much
  // matched.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

}  // namespace

namespace detail {

std::string BindingRegistry::insert(LocalMcpBinding binding, CancellationToken ended) {
  std::string token = new_uuid();
  std::unique_lock lock(mutex);
  entries.insert_or_assign(token, BindingEntry{std::move(binding), std::move(ended)});
  return token;
}

void BindingRegistry::remove(const std::string& token) {
  std::unique_lock lock(mutex);
  entries.erase(token);
}

std::optional<BindingEntry> BindingRegistry::find(std::string_view token) const {
  std::shared_lock lock(mutex);
  const BindingEntry* found = nullptr;
  // Walks all entries without stopping at a match; a hash lookup or an early exit would make the
  // time depend on the token.
  for (const auto& [key, entry] : entries)
    if (equal_in_constant_time(key, token)) found = &entry;
  if (!found) return std::nullopt;
  // A copy, made while the lock is held, so the caller can use it after remove() has erased the
  // entry.
  return *found;
}

}  // namespace detail

std::optional<std::string> bearer_token(std::optional<std::string_view> authorization) {
  if (!authorization) return std::nullopt;
  std::string_view v = *authorization;
  for (char c : v)
    if (c != '\t' && (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e))
      return std::nullopt;
  constexpr std::string_view kScheme = "Bearer ";
  // The scheme is matched with its case: "Bearer  abc " gives "abc", "bearer abc" gives none.
  if (!v.starts_with(kScheme)) return std::nullopt;
  v.remove_prefix(kScheme.size());
  while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

std::expected<BindingEntry, nlohmann::json> authorize_local_mcp_request(const detail::BindingRegistry& registry,
                                                                        std::optional<std::string_view> authorization) {
  namespace rpc = mcp::jsonrpc;
  auto token = bearer_token(authorization);
  if (!token)
    return std::unexpected(rpc::error_object(rpc::kInvalidRequest, "missing bearer token for VEXA MCP request"));
  auto entry = registry.find(*token);
  if (!entry)
    return std::unexpected(rpc::error_object(rpc::kInvalidRequest, "invalid bearer token for VEXA MCP request"));
  return std::move(*entry);
}

}  // namespace vexa::assistant::local_mcp
