#include "assistant/tool_router.hpp"

#include <fmt/format.h>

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
  boost::asio::awaitable<ToolResult> route_tool_call(const ToolHost&, const ToolCallContext&, std::string name,
                                                     nlohmann::json) const override {
    co_return std::unexpected(fmt::format("Tool `{}` is not available", name));
  }
};

}  // namespace

std::shared_ptr<const ToolRouter> default_tool_router() {
  static const auto router = std::make_shared<const NoBuiltinTools>();
  return router;
}

}  // namespace vexa::assistant
