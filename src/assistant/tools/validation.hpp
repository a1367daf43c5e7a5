#pragma once
// Checks a built-in tool call's arguments against the tool's input schema before anything
// runs. Schemas are compiled once per process; calls of tools outside the table go on
// unchecked.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "assistant/tools/params/definition.hpp"

namespace vexa::assistant::tools {

struct CompiledSchema;  // immutable once built; may be used from several threads at once

struct BuiltinToolValidator {
  std::shared_ptr<const CompiledSchema> validator;
  nlohmann::json input_schema;  // printed in the error text
};

struct BuiltinToolValidatorTable {
  std::map<std::string, BuiltinToolValidator, std::less<>> entries;
};

// Compiles each definition's schema into the table, replacing an earlier entry of the same
// name. A schema that does not compile is logged and leaves its tool without an entry.
void compile_builtin_tool_schemas(std::vector<ToolDefinition> definitions, BuiltinToolValidatorTable& table);

// The process-wide table of the thirteen built-in tools, built by the first caller.
const BuiltinToolValidatorTable& builtin_tool_validators();

// None when the tool has no entry or the arguments satisfy its schema; otherwise the text
// the tool call fails with: every failure with its JSON Pointer, then the schema.
std::optional<std::string> validate_builtin_tool_input(std::string_view name, const nlohmann::json& arguments);

// The same check against a given table.
std::optional<std::string> validate_tool_input(const BuiltinToolValidatorTable& table, std::string_view name,
                                               const nlohmann::json& arguments);

}  // namespace vexa::assistant::tools
