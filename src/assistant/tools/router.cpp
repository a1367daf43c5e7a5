#include "assistant/tools/router.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "assistant/sandbox/bwrap.hpp"
#include "assistant/tools/catalogue.hpp"
#include "assistant/tools/mcp/mcp_call.hpp"
#include "assistant/tools/offered.hpp"
#include "assistant/tools/validation.hpp"
#include "mcp/naming.hpp"

namespace vexa::assistant::tools {
namespace {

constexpr std::string_view kGlobalAgentTools =
    "Global agent tools are no longer available. Use workspace-local task delegation instead.";

bool begins(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return s.starts_with(p); });
}

// A built-in tool the session was not offered is not run: a model that names one anyway
// (web_fetch with the agent's web switch off, a manager tool for another agent) is refused.
// The shell tool answers for itself: it refuses exactly when it is not offered, with its
// own texts.
std::optional<std::string> refuse_unoffered_tool(const BuiltinTool& tool, const ToolContext& context) {
  if (tool.offer == Offer::Shell) return std::nullopt;
  ToolOffer offer{context.automation_id, context.workspace_agents, context.agent_workspace_id.has_value(),
                  context.execution};
  if (offers(offer, tool.offer)) return std::nullopt;
  return fmt::format("Tool `{}` is not available in this session: it was not offered to this agent", tool.name);
}

class BuiltinToolRouter final : public ToolRouter {
 public:
  std::vector<ToolDefinition> build_tool_definitions(const records::SessionContext& context,
                                                     std::span<const McpTool> mcp_tools) const override {
    std::vector<ToolDefinition> mcp;
    mcp.reserve(mcp_tools.size());
    for (const auto& t : mcp_tools) mcp.push_back({t.name, t.description, t.input_schema});
    return tools::build_tool_definitions(context, mcp);
  }

  boost::asio::awaitable<ToolResult> route_tool_call(const ToolHost& host, const ToolCallContext& context,
                                                     std::string name, nlohmann::json arguments) const override {
    std::string tool = normalize_builtin_tool_name(name);
    if (auto invalid = validate_builtin_tool_input(tool, arguments))
      co_return fail(ErrorKind::InvalidInput, std::move(*invalid));
    if (const BuiltinTool* builtin = find_builtin_tool(tool)) {
      if (auto refused = refuse_unoffered_tool(*builtin, context))
        co_return fail(ErrorKind::Refused, std::move(*refused));
      co_return co_await builtin->run(host, context, std::move(tool), std::move(arguments));
    }
    if (begins(tool, {"fs_", "bash_", "web_"}))
      co_return fail(ErrorKind::Other, fmt::format("Unknown local tool: {}", tool));
    if (tool.starts_with("agent_")) co_return fail(ErrorKind::Other, std::string(kGlobalAgentTools));

    std::string external(mcp::strip_self_tool_prefix(name));
    // Its errors already name the tool.
    co_return co_await route_external_tool_call(host, context, std::move(external), std::move(arguments));
  }

  // Where shell commands run: bubblewrap, or nowhere when it cannot run here. Probes
  // bubblewrap on the first call (blocking, once per process).
  ShellSandbox shell_sandbox() const override {
    return sandbox::bwrap_availability() ? ShellSandbox::OsSandbox : ShellSandbox::Unavailable;
  }
};

}  // namespace

std::string normalize_builtin_tool_name(std::string_view name) {
  std::string out(mcp::strip_self_tool_prefix(name));
  if (begins(out, {"fs.", "bash.", "web.", "workspace.", "agent."})) std::replace(out.begin(), out.end(), '.', '_');
  return out;
}

boost::asio::awaitable<ToolResult> route_external_tool_call(const ToolHost& host, const ToolContext& context,
                                                            std::string name, nlohmann::json arguments) {
  co_return co_await call_mcp_tool(host.app, context, std::move(name), std::move(arguments));
}

std::shared_ptr<const ToolRouter> builtin_tool_router() {
  static const auto router = std::make_shared<const BuiltinToolRouter>();
  return router;
}

}  // namespace vexa::assistant::tools
