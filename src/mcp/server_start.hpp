#pragma once
// The start of a configured server as discovery reports it to its caller.
#include <functional>
#include <optional>
#include <string>

namespace vexa::mcp {

// What a caller of discovery is told about a configured server it waits for: `starting`
// when the server has no open connection (this call connects it, or waits behind the
// connect of another), then `ready`; `unavailable` with the reason whenever the server
// fails. A server that is already connected with known tools reports nothing.
enum class McpServerStartState { starting, ready, unavailable };
struct McpServerStart {
  std::string server_id;
  std::string server_name;
  McpServerStartState state = McpServerStartState::starting;
  std::optional<std::string> error;  // unavailable only
};
using McpStartObserver = std::function<void(const McpServerStart&)>;

}  // namespace vexa::mcp
