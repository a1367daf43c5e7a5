/*
 * Serves tool calls without any built-in tools: the model is offered just the MCP tools it is
 * given, and each call is passed on to call_mcp_tool.
 */
#include "assistant/tool_router.hpp"

#include "assistant/mcp_discovery.hpp"

namespace vexa::assistant {

namespace {

class NoBuiltinTools final : public ToolRouter {
 public:
  std::vector<tools::ToolDefinition> build_tool_definitions(const records::SessionContext&,
                                                            std::span<const McpTool> mcp_tools) const override {
    std::vector<tools::ToolDefinition> out;
    for (const auto& t : mcp_tools) out.push_back({t.name, t.description, t.input_schema});
    return out;
  }
  boost::asio::awaitable<ToolResult> route_tool_call(const ToolHost& host, const ToolCallContext& context,
                                                     std::string name, nlohmann::json arguments) const override {
    // The prefix is exactly 11 characters, so mcp__vexa__foo becomes foo; a name without it goes
    // through unchanged.
    if (name.starts_with("mcp__vexa__")) name.erase(0, 11);
    co_return co_await call_mcp_tool(host.app, context, std::move(name), std::move(arguments));
  }
};

}  // namespace

// One stateless router serves all callers, created on first use.
std::shared_ptr<const ToolRouter> default_tool_router() {
  static const auto router = std::make_shared<const NoBuiltinTools>();
  return router;
}

}  // namespace vexa::assistant
