#include "assistant/tool_router.hpp"

#include "assistant/tools/router.hpp"

namespace vexa::assistant {

std::shared_ptr<const ToolRouter> default_tool_router() { return tools::builtin_tool_router(); }

}  // namespace vexa::assistant
