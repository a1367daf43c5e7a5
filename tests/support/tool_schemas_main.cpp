// Prints the input schemas of the built-in tools as one JSON object keyed by tool name,
// written the way the tool list writes them.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "assistant/tools/catalogue.hpp"
#include "json/writer.hpp"

int main() {
  vexa::json::Writer w;
  w.begin_object();
  for (const auto& tool : vexa::assistant::tools::build_all_builtin_tool_definitions()) {
    w.key(tool.name);
    w.raw(vexa::json::to_compact(tool.input_schema));
  }
  w.end_object();
  std::fputs(w.text().c_str(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
