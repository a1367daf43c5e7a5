#include "workspace/records.hpp"

namespace vexa::workspace {

std::string serialize_workspace_snapshot(const WorkspaceSnapshot& s) {
  // One writer for the whole answer; a page of messages is written in place, never
  // copied into an intermediate tree.
  json::Writer w;
  w.reserve(4096 + s.messages.size() * 256);
  json::write(w, s);
  return w.take();
}

std::string serialize_file_text_content(const FileTextContent& c) { return json::to_compact(c); }

std::string serialize_file_base64_content(const FileBase64Content& c) { return json::to_compact(c); }

std::string serialize_session_with_provider(const SessionWithProvider& s) { return json::to_compact(s); }

std::string serialize_workspace_agent_view_value(const WorkspaceAgentView& v) { return json::to_compact(v); }

}  // namespace vexa::workspace
