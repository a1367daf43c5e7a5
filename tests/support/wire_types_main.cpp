// Prints the page's wire types (ui/src/bridge/generated/wire.ts) from the native records:
// the events and channel messages it receives and the records commands answer.
// Regenerate with scripts/gen_wire.sh; the drift test fails while the file differs.
#include <cstdio>
#include <string>

#include "assistant/decisions/ask_user_question.hpp"
#include "assistant/decisions/decisions.hpp"
#include "assistant/decisions/permission_records.hpp"
#include "assistant/records/events.hpp"
#include "assistant/records/results.hpp"
#include "assistant/records/workspace_task.hpp"
#include "commands/terminal_records.hpp"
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

namespace {

namespace ar = assistant::records;

void declare_all(Declarations& out) {
  // Events and channel messages.
  ts_of<ar::AssistantEventEnvelope>(out);
  ts_of<ar::WorkspaceTaskEvent>(out);
  ts_of<commands::TerminalEvent>(out);
  ts_of<updates::UpdateDownloadEvent>(out);
  ts_of<updates::AppUpdateAvailablePayload>(out);
  // Records commands answer or take.
  ts_of<ar::SendMessageResult>(out);
  ts_of<ar::CompactSessionResult>(out);
  ts_of<ar::MessagePage>(out);
  ts_of<ad::PendingAskUserQuestion>(out);
  ts_of<ad::PermissionRequest>(out);
  ts_of<ad::PathGrantRequest>(out);
  ts_of<ad::SegmentDecision>(out);
  ts_of<ad::PathGrantDecision>(out);
  ts_of<updates::AppUpdateStatus>(out);
}

}  // namespace
}  // namespace vexa::wire_ts

int main() {
  vexa::wire_ts::Declarations out;
  vexa::wire_ts::declare_all(out);
  std::string text =
      "// Generated from the native records by scripts/gen_wire.sh: do not edit.\n"
      "// The page's own additions live in ../types.ts.\n\n"
      "export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };\n";
  for (const auto& [name, decl] : out.decls) text += "\n" + decl + "\n";
  std::fputs(text.c_str(), stdout);
  return 0;
}
