#pragma once
// The two records every routed tool call receives. The run already builds them for its
// tool seam (`ToolCallContext`, `ToolHost`); the tools use those same records under the
// names they go by here, so the engine fills one context and every tool reads it.
//
// The notice, once-grant and command-prefix lists sit in `RunSharedLists`, one lock per
// list, each held only to copy the list or add one entry; the context holds them through
// a shared pointer, so every call of the run sees what another call added.
#include "assistant/tools/call/tool_router.hpp"

namespace vexa::assistant::tools {

using ToolContext = assistant::ToolCallContext;
using ToolHost = assistant::ToolHost;
using RunSharedLists = assistant::RunSharedLists;

}  // namespace vexa::assistant::tools
