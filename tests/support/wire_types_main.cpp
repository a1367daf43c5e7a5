// Prints the page's wire types (ui/src/bridge/generated/wire.ts) and the event schemas
// (tests/node/schemas) from the native records: the events and channel messages the page
// receives, for every command of the table what its handler reads and answers (each
// handler tells it when called with `CommandCall::wire`), and the tool names the page
// reads (the built-in tools, the parts of an MCP tool's name). Regenerate with
// scripts/gen_wire.sh; the drift test fails while a file differs.
// The record headers are included here alone, so a moved header is one line to change.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <typeindex>
#include <vector>

#include <cxxabi.h>

#include <fmt/format.h>

#include "assistant/decisions/ask_user_question.hpp"
#include "assistant/decisions/decisions.hpp"
#include "assistant/decisions/permission_records.hpp"
#include "assistant/records/events.hpp"
#include "assistant/records/results.hpp"
#include "assistant/records/workspace_task.hpp"
#include "assistant/tools/catalogue.hpp"
#include "commands/provider_connection_test.hpp"
#include "commands/terminal_records.hpp"
#include "assistant/providers/catalog_records.hpp"
#include "assistant/providers/connection.hpp"
#include "assistant/records/requests.hpp"
#include "workspace/records.hpp"
#include "config/agent.hpp"
#include "config/agent_requests.hpp"
#include "config/agent_template.hpp"
#include "config/app_config.hpp"
#include "config/provider_connection.hpp"
#include "config/skill_source.hpp"
#include "startup/dispatcher.hpp"
#include "mcp/config.hpp"
#include "mcp/naming.hpp"
#include "mcp/views.hpp"
#include "support/test_app.hpp"
#include "support/wire_ts.hpp"
#include "updates/records.hpp"

namespace vexa::wire_ts {

namespace ad = assistant::decisions;

// Alternatives of two tagged enumerations share their names.
template <>
struct Name<ad::AllowOnceSegment> {
  static constexpr std::string_view value = "AllowOnceSegment";
};
template <>
struct Name<ad::AllowAlwaysSegment> {
  static constexpr std::string_view value = "AllowAlwaysSegment";
};
template <>
struct Name<ad::DenyOnceSegment> {
  static constexpr std::string_view value = "DenyOnceSegment";
};
template <>
struct Name<ad::DenyAlwaysSegment> {
  static constexpr std::string_view value = "DenyAlwaysSegment";
};
template <>
struct Name<ad::AllowOncePathGrant> {
  static constexpr std::string_view value = "AllowOncePathGrant";
};
template <>
struct Name<ad::AllowAlwaysPathGrant> {
  static constexpr std::string_view value = "AllowAlwaysPathGrant";
};
template <>
struct Name<ad::DenyPathGrant> {
  static constexpr std::string_view value = "DenyPathGrant";
};

// Written externally tagged by its own writer.
template <>
struct Override<assistant::providers::ModelsEndpointStyle> {
  static std::string ts(Declarations&) { return R"("standard" | "none" | { open_ai_compatible: { url: string } })"; }
};

namespace {

namespace ar = assistant::records;
namespace ap = assistant::providers;

using Emit = std::string (*)(Declarations&, Dir);

// The C++ types commands read and answer, by their type_info.
std::map<std::type_index, Emit>& known() {
  static std::map<std::type_index, Emit> table;
  return table;
}
template <class... T>
void know() {
  (known().emplace(typeid(T), &ts_of<T>), ...);
}

std::string demangled(const std::type_info& t) {
  int status = 0;
  char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 ? name : t.name();
  std::free(name);
  return out;
}

// What keeps the table from being printed, all told at the end.
std::vector<std::string>& problems() {
  static std::vector<std::string> list;
  return list;
}

std::string ts_of_type(Declarations& out, const std::type_info& t, Dir dir) {
  if (t == typeid(void)) return "null";
  auto at = known().find(t);
  if (at == known().end()) {
    problems().push_back("no TypeScript for " + demangled(t) + ": add it to know<...>");
    return "never";
  }
  return at->second(out, dir);
}

// What the channels of the commands carry, by command and key.
const std::map<std::pair<std::string, std::string>, Emit>& channel_messages() {
  static const std::map<std::pair<std::string, std::string>, Emit> table = {
      {{"terminal_open", "onEvent"}, [](Declarations& o, Dir d) { return ts_of<commands::TerminalEvent>(o, d); }},
      {{"install_app_update", "onEvent"},
       [](Declarations& o, Dir d) { return ts_of<updates::UpdateDownloadEvent>(o, d); }},
  };
  return table;
}

template <class T>
std::string written(Declarations& out, Dir dir) {
  return ts_of<T>(out, dir);
}
std::string counts(Declarations&, Dir) { return "Record<string, number>"; }
std::string any_object(Declarations&, Dir) { return "{ [key: string]: JsonValue }"; }

// What bodies that write their own JSON answer: the record they write, or what the text
// they build holds.
const std::map<std::string, Emit>& written_results() {
  static const std::map<std::string, Emit> table = {
      {"check_for_app_update", written<updates::AppUpdateStatus>},
      {"get_app_update_status", written<updates::AppUpdateStatus>},
      {"list_pending_ask_user_counts", counts},
      {"list_pending_path_grant_counts", counts},
      {"list_pending_path_grant_requests", written<std::vector<ad::PathGrantRequest>>},
      {"list_pending_permission_counts", counts},
      {"list_pending_permission_requests", written<std::vector<ad::PermissionRequest>>},
      {"system_apps_detect", any_object},  // built by hand (commands/host_apps.cpp)
      {"workspace_agent_default_execution", written<config::ExecutionCapabilityConfig>},
      {"workspace_create_agent", written<workspace::WorkspaceAgentView>},
      {"workspace_get_agent", written<std::optional<workspace::WorkspaceAgentView>>},
      {"workspace_get_or_create_session", written<workspace::SessionWithProvider>},
      {"workspace_get_snapshot", written<workspace::WorkspaceSnapshot>},
      {"workspace_list", written<std::vector<workspace::WorkspaceListItem>>},
      {"workspace_list_agents", written<std::vector<workspace::WorkspaceAgentAssignment>>},
      {"workspace_list_dir", written<std::vector<workspace::WorkspaceDirEntry>>},
      {"workspace_search_artifacts", written<std::vector<workspace::WorkspaceArtifact>>},
      {"workspace_set_agent_enabled", written<workspace::WorkspaceAgentView>},
      {"workspace_update_agent", written<workspace::WorkspaceAgentView>},
  };
  return table;
}

struct Row {
  std::string name;
  std::string args;
  std::string result;
};

Row command_row(Declarations& out, testing::TestApp& app, const CommandSpec& spec) {
  json::Node none;
  CommandWire wire;
  CommandCall call{spec.name, none, false, app.state(), &wire};
  try {
    if (spec.sync) spec.sync_handler(call);
    else testing::run_sync(app.runtime(), spec.async_handler(call));
  } catch (...) {
    wire.told = false;
  }
  Row row{std::string(spec.name), "", ""};
  if (!wire.told) {
    problems().push_back(row.name + " does not tell what it reads: make it of sync_command or async_command");
    return row;
  }
  std::string args;
  for (const auto& a : wire.args) {
    std::string type;
    if (!a.type) {
      auto ch = channel_messages().find({row.name, std::string(a.key)});
      if (ch == channel_messages().end()) {
        problems().push_back("name what the channel " + std::string(a.key) + " of " + row.name + " carries");
        return row;
      }
      type = "Channel<" + ch->second(out, Dir::Write) + ">";
    } else {
      type = ts_of_type(out, *a.type, Dir::Read);
      if (!a.required) type += " | null";
    }
    args += (args.empty() ? " " : "; ") + detail::member_key(a.key) + (a.required ? ": " : "?: ") + type;
  }
  row.args = args.empty() ? "None" : "{" + args + " }";
  if (wire.result) {
    row.result = ts_of_type(out, *wire.result, Dir::Write);
  } else if (auto w = written_results().find(row.name); w != written_results().end()) {
    row.result = w->second(out, Dir::Write);
  } else {
    problems().push_back(row.name + " writes its own JSON: name what it answers in written_results");
  }
  return row;
}

void declare_all(Declarations& out) {
  // Events and channel messages.
  ts_of<ar::AssistantEventEnvelope>(out);
  ts_of<ar::WorkspaceTaskEvent>(out);
  ts_of<commands::TerminalEvent>(out);
  ts_of<updates::UpdateDownloadEvent>(out);
  ts_of<updates::AppUpdateAvailablePayload>(out);

  know<std::string, bool, std::int64_t, std::uint64_t, std::uint32_t, std::uint16_t, double, nlohmann::json>();
  know<std::optional<std::string>, std::vector<std::string>, std::vector<std::int64_t>, std::filesystem::path>();
  // Sessions, messages, runs.
  know<ar::AssistantSession, std::optional<ar::AssistantSession>, std::vector<ar::AssistantSession>>();
  know<ar::AssistantRun, std::vector<ar::AssistantRun>, std::vector<ar::AssistantToolCall>>();
  know<std::vector<ar::AssistantMessage>, ar::MessagePage, ar::SendMessageResult, ar::CompactSessionResult,
       ar::CompactionState>();
  know<ar::ContentPart, std::optional<ar::ContentPart>, std::vector<ar::ContentPart>>();
  know<ar::CreateAssistantSessionRequest, ar::ListToolCallsRequest, ar::LoadSessionMessagesPageRequest,
       ar::AssistantSubmitUserInputRequest>();
  // Decisions.
  know<ad::PermissionRequest, std::vector<ad::PermissionRequest>, std::vector<ad::PathGrantRequest>>();
  know<std::vector<ad::SegmentDecision>, ad::PathGrantDecision, std::vector<ad::PendingRequestCount>>();
  // Providers.
  know<config::ProviderConnection, std::optional<config::ProviderConnection>,
       std::vector<config::ProviderConnection>>();
  know<std::vector<ap::ProviderModel>, std::vector<ap::ProviderDescriptor>, std::vector<ap::ProviderCatalogEntry>>();
  know<ap::AiProviderDetection, std::vector<ap::AiProviderDetection>, std::vector<ap::ModelOption>,
       ap::AiProviderStatus>();
  know<commands::ConnectionTestResult, std::vector<config::AgentTemplateView>>();
  know<ap::CreateProviderConnectionRequest, ap::UpdateProviderConnectionRequest, ap::ProbeModelsRequest>();
  know<config::AiProvider, config::SystemAppsConfig>();
  // MCP servers.
  know<mcp::McpServerView, std::optional<mcp::McpServerView>, std::vector<mcp::McpServerView>>();
  know<std::vector<mcp::McpCatalogEntry>, mcp::McpOAuthLogin, mcp::McpServerConfig>();
  know<mcp::CreateMcpServerRequest, mcp::UpdateMcpServerRequest, mcp::StartMcpOAuthLoginRequest>();
  // Skills and agents.
  know<config::SkillSourceConfig, std::optional<config::SkillSourceConfig>, std::vector<config::SkillSourceView>>();
  know<std::vector<config::SkillRecord>, config::SkillsCatalog, config::AddSkillSourceRequest,
       config::SetSkillSourceEnabledRequest>();
  know<config::WorkspaceAgentCreateRequest, config::WorkspaceAgentUpdateRequest,
       config::WorkspaceAgentEnabledRequest>();
  // Workspaces.
  know<config::ScheduleKind, config::WorkspaceConfig, workspace::FileTextContent, workspace::FileBase64Content,
       workspace::WorkspaceSnapshotOptions>();
  know<workspace::WorkspaceReadFileRequest, workspace::WorkspaceDeletePathRequest,
       workspace::WorkspaceTaskActionRequest, workspace::WorkspaceSearchArtifactsRequest,
       workspace::WorkspaceDownloadRequest, workspace::WorkspaceWriteFileRequest, workspace::WorkspaceMovePathRequest,
       workspace::WorkspaceCopyPathRequest, workspace::WorkspaceListDirRequest, workspace::WorkspaceForkRequest,
       workspace::WorkspaceStoreImageRequest, workspace::WorkspaceUpdateMcpRequest>();
  know<updates::AppUpdateStatus>();
}

// The event schemas: the envelope, one per session event, and the records they carry.
void add_schemas(nlohmann::ordered_json& files) {
  const std::string draft = "https://json-schema.org/draft/2020-12/schema";
  SchemaDefs defs;
  nlohmann::ordered_json envelope = detail::record_schema<ar::AssistantEventEnvelope>(defs);
  envelope["properties"]["event"] = {{"type", "object"}};
  nlohmann::ordered_json head = {{"$schema", draft}, {"$id", "urn:vexa:envelope"}};
  head.update(envelope);
  files["tests/node/schemas/envelope.schema.json"] = head.dump(2) + "\n";
  static_assert(json::describe<ar::AssistantUiEvent>.tagging == json::Tagging::Adjacent);
  static constexpr auto events = detail::schema_alternatives<ar::AssistantUiEvent>();
  for (const auto& alt : events) {
    const std::string tag(alt.tag);
    nlohmann::ordered_json event = {{"type", "object"},
                                    {"additionalProperties", false},
                                    {"required", {"type", "payload"}},
                                    {"properties", {{"type", {{"const", tag}}}, {"payload", alt.payload(defs)}}}};
    nlohmann::ordered_json doc = {{"$schema", draft},
                                  {"$id", "urn:vexa:event:" + tag},
                                  {"type", "object"},
                                  {"allOf", {{{"$ref", "urn:vexa:envelope"}}}},
                                  {"properties", {{"event", event}}}};
    files["tests/node/schemas/events/" + tag + ".schema.json"] = doc.dump(2) + "\n";
  }
  nlohmann::ordered_json records = {{"$schema", draft}, {"$id", "urn:vexa:records"}, {"$defs", defs.defs}};
  files["tests/node/schemas/records.schema.json"] = records.dump(2) + "\n";
}

// The tool names as values: the built-in tools in catalogue order, and the parts that
// name a server's tool.
std::string tool_names() {
  std::string names;
  for (const auto& tool : assistant::tools::builtin_tools())
    names += (names.empty() ? "" : ", ") + detail::quoted(tool.name);
  return fmt::format(
      "\n/** The built-in tools' names, in catalogue order. */\n"
      "export const BUILTIN_TOOL_NAMES = [{}] as const;\n"
      "export type BuiltinToolName = (typeof BUILTIN_TOOL_NAMES)[number];\n\n"
      "/** A server's tool is named MCP_TOOL_PREFIX + server + MCP_TOOL_SEPARATOR + tool. */\n"
      "export const MCP_TOOL_PREFIX = {};\n"
      "export const MCP_TOOL_SEPARATOR = {};\n",
      names, detail::quoted(mcp::kMcpToolPrefix), detail::quoted(mcp::kMcpToolSeparator));
}

}  // namespace
}  // namespace vexa::wire_ts

// Prints every generated file as one JSON object: path from the repository root → text.
int main() {
  using namespace vexa::wire_ts;
  vexa::testing::TestApp app;
  Declarations out;
  declare_all(out);
  std::string table;
  for (const auto& spec : vexa::command_table()) {
    Row row = command_row(out, app, spec);
    table += "  " + row.name + ": [" + row.args + ", " + row.result + "];\n";
  }
  for (const auto& p : problems()) std::fprintf(stderr, "wire_types: %s\n", p.c_str());
  if (!problems().empty()) return 1;
  std::string text =
      "// Generated from the native records by scripts/gen_wire.sh: do not edit.\n"
      "// The page's own additions live in ../types.ts.\n\n"
      "import type { Channel } from \"../transport\";\n\n"
      "type None = Record<string, never>;\n\n"
      "export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };\n";
  for (const auto& [name, decl] : out.decls) text += "\n" + decl + "\n";
  text += "\n/** The native commands: name → arguments as sent → result. */\nexport interface CommandTable {\n" +
          table + "}\n" + tool_names();
  nlohmann::ordered_json files = nlohmann::ordered_json::object();
  files["ui/src/bridge/generated/wire.ts"] = text;
  add_schemas(files);
  std::puts(files.dump(2).c_str());
  return 0;
}
