// Prints the input schemas of the tools whose schemas are fixed documents, as one JSON
// object keyed by tool name, written the way the tool list writes them.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "assistant/tools/params.hpp"
#include "json/writer.hpp"

int main() {
  using namespace vexa::assistant::tools;
  vexa::json::Writer w;
  w.begin_object();
  w.key("ask_user");
  w.value(ask_user_params_schema());
  w.key("workspace_assignTask");
  w.value(assign_workspace_task_params_schema());
  w.key("workspace_listAgents");
  w.value(list_workspace_agents_params_schema());
  w.key("workspace_getTaskResult");
  w.value(get_workspace_task_result_params_schema());
  w.end_object();
  std::fputs(w.text().c_str(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
