#pragma once
// A workspace's own configuration file, <root>/.vexa/config.json: load, save, and the
// locked read-change-write edits the workspace commands make.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/workspace_config.hpp"
#include "util/result.hpp"

namespace vexa::config {

struct WorkspaceConfigError {
  enum class Kind { Io, Parse, Serialize } kind;
  std::string operation;  // Io: "read", "create directory", "create", "write", "sync", "rename"
  std::filesystem::path path;
  std::string source;
  std::string text() const;
};

std::filesystem::path workspace_config_path(const std::filesystem::path& root);
std::expected<WorkspaceConfig, WorkspaceConfigError> load_workspace_config(const std::filesystem::path& root);
// Writes the whole file under the workspace configuration lock (do not hold it yourself).
std::optional<WorkspaceConfigError> save_workspace_config(const std::filesystem::path& root,
                                                          const WorkspaceConfig& cfg);

// The one process-wide lock of every read-change-write sequence on workspace configurations.
std::mutex& workspace_config_lock();

// Under the lock: load, apply `change` (which may refuse with a text), save. Answers the
// saved configuration or the error text.
Result<WorkspaceConfig> edit_workspace_config(const std::filesystem::path& root,
                                              const std::function<Status(WorkspaceConfig&)>& change);

Status change_delete_agent(WorkspaceConfig& c, std::string_view agent_id, std::int64_t now);
struct AgentUpdate {
  std::string agent_id;
  std::string name;
  std::string description;
  std::vector<std::string> provider_connection_ids;
  ExecutionCapabilityConfig execution;
  bool enabled = true;
  std::vector<SkillRef> selected_skills;  // already resolved by the caller
  std::vector<std::string> selected_mcp_server_ids;
};
Status change_update_agent(WorkspaceConfig& c, const AgentUpdate& u, std::int64_t at);
Status change_set_title(WorkspaceConfig& c, std::string title, std::int64_t now);
Status change_mark_opened(WorkspaceConfig& c, std::int64_t now);
Status change_set_starred(WorkspaceConfig& c, bool starred, std::int64_t now);
Status change_set_provider(WorkspaceConfig& c, std::string connection_id, std::int64_t at);
// `next_run` is the next run of `kind` after now, as the scheduler computed it (or its error).
Status change_set_schedule(WorkspaceConfig& c, std::optional<ScheduleKind> kind, const Result<std::int64_t>& next_run,
                           std::int64_t now);
Status change_set_schedule_paused(WorkspaceConfig& c, bool paused, std::int64_t now);
Status change_update_session_mcp(WorkspaceConfig& c, const std::optional<std::string>& agent_id,
                                 const std::vector<std::string>& enabled_ids,
                                 const std::vector<std::string>& disabled_ids, std::int64_t now);
Status change_set_default_agent(WorkspaceConfig& c, std::string_view agent_id, std::int64_t now);

}  // namespace vexa::config
