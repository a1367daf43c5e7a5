#pragma once
// A tool as it is offered to a model, a CLI agent or the local MCP server.
#include <string>

#include <nlohmann/json.hpp>

namespace vexa::assistant::tools {

struct ToolDefinition {
  std::string name;
  std::string description;  // may be empty
  nlohmann::json input_schema;
  bool waits_on_user = false;  // a built-in tool that may wait for the user's answer or approval
};

}  // namespace vexa::assistant::tools
