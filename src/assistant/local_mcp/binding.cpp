/*
 * Ties a CLI turn to the loopback endpoint for as long as a lease lives. bind_local_mcp_turn gets
 * the server going, stores the binding in its registry and returns a lease with the url and token;
 * the lease's end() cancels the ended token first and then removes the entry.
 */
#include "assistant/local_mcp/binding.hpp"

#include "assistant/local_mcp/server.hpp"

namespace vexa::assistant::local_mcp {

LocalMcpBindingLease::LocalMcpBindingLease(std::shared_ptr<detail::BindingRegistry> registry, std::string url,
                                           std::string token, CancellationToken ended)
    : registry_(std::move(registry)), url_(std::move(url)), token_(std::move(token)), ended_(std::move(ended)) {}

LocalMcpBindingLease& LocalMcpBindingLease::operator=(LocalMcpBindingLease&& other) noexcept {
  if (this != &other) {
    // The binding held until now is ended first; overwritten without that, its token would stay in
    // the registry.
    end();
    registry_ = std::move(other.registry_);
    url_ = std::move(other.url_);
    token_ = std::move(other.token_);
    ended_ = std::move(other.ended_);
  }
  return *this;
}

LocalMcpBindingLease::~LocalMcpBindingLease() { end(); }

void LocalMcpBindingLease::end() {
  // Taking the pointer out marks the lease as ended: a second end(), or the destructor of a
  // moved-from lease, finds null and returns.
  auto registry = std::move(registry_);
  if (!registry) return;
  // Calls still running see the end at once; the token is refused from here on.
  ended_.cancel();
  registry->remove(token_);
}

rt::Task<Result<LocalMcpBindingLease>> bind_local_mcp_turn(AppServices& app, LocalMcpBinding binding) {
  auto server = co_await ensure_local_mcp_server(app);
  if (!server) co_return fail(std::move(server.error()));
  CancellationToken ended;
  std::string token = (*server)->bindings->insert(std::move(binding), ended);
  co_return LocalMcpBindingLease((*server)->bindings, (*server)->url, std::move(token), std::move(ended));
}

}  // namespace vexa::assistant::local_mcp
